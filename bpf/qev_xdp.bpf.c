// The kernel's fast path: a plain-header PACKET from a registered edge to a
// registered edge of the same community is relayed here, rewritten exactly as
// the supernode's own relay writes it. Everything else goes up unchanged.
// The maps are written by the supernode alone; the program only reads them.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "xdp_maps.h"

#ifndef AF_INET
#define AF_INET 2
#endif

#define PROTOCOL_VERSION 3
#define MSG_TYPE_PACKET 3
#define FLAG_FROM_SUPERNODE 0x0020
#define FLAG_SOCKET 0x0040
#define COMMON_HEADER_SIZE 24
#define OUTER (sizeof(struct ethhdr) + sizeof(struct iphdr) + sizeof(struct udphdr))
// The bytes before the socket field: outer headers, common header, two MACs.
#define BEFORE_SOCK (OUTER + COMMON_HEADER_SIZE + 12)

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, QEV_XDP_MAX_COMMUNITIES);
    __type(key, struct qev_xdp_comm_key);
    __type(value, struct qev_xdp_comm_val);
} qev_communities SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, QEV_XDP_MAX_EDGES);
    __type(key, struct qev_xdp_edge_key);
    __type(value, struct qev_xdp_edge_val);
} qev_edges SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct qev_xdp_config);
} qev_config SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, QEV_XDP_COUNTERS);
    __type(key, __u32);
    __type(value, __u64);
} qev_counters SEC(".maps");

static __always_inline void count(__u32 slot, __u64 n) {
    __u64* c = bpf_map_lookup_elem(&qev_counters, &slot);
    if (c) *c += n;
}

static __always_inline int pass(__u32 reason) {
    count(reason, 1);
    return XDP_PASS;
}

static __always_inline __u32 fold(__u64 sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__u32)sum;
}

// The ones' complement sum of n 16-bit words as they lie in memory.
static __always_inline __u64 sum16(const __u16* w, int n) {
    __u64 s = 0;
#pragma unroll
    for (int i = 0; i < n; i++) s += w[i];
    return s;
}

static __always_inline __u64 unsum16(const __u16* w, int n) {
    __u64 s = 0;
#pragma unroll
    for (int i = 0; i < n; i++) s += (__u16)~w[i];
    return s;
}

static __always_inline int is_multicast_mac(const __u8* m) {
    if (m[0] == 0xff && m[1] == 0xff && m[2] == 0xff && m[3] == 0xff && m[4] == 0xff && m[5] == 0xff) return 1;
    if (m[0] == 0x01 && m[1] == 0x00 && m[2] == 0x5e && (m[3] & 0x80) == 0) return 1;
    return m[0] == 0x33 && m[1] == 0x33;
}

// What the checks leave for the rewrite.
struct relay_plan {
    __u32 old_sock_len;  // 0, 8 or 20
    __u32 edge_addr;     // destination, network order
    __u16 edge_port;
    __u16 old_udp_check;
    __u32 src_addr;  // sender, network order
    __u32 dst_addr;  // where it came to
    __u16 src_port;
    __u16 old_udp_len;  // host order
    __u16 old_word0;    // version and TTL as they lay
    __u16 old_word1;    // type and flags as they lay
    __u16 old_sock[10];
};

SEC("xdp")
int qev_xdp_relay(struct xdp_md* ctx) {
    void* data = (void*)(long)ctx->data;
    void* end = (void*)(long)ctx->data_end;
    __u32 zero = 0;
    struct qev_xdp_config* cfg = bpf_map_lookup_elem(&qev_config, &zero);
    if (!cfg || cfg->port == 0) return XDP_PASS;

    struct ethhdr* eth = data;
    if ((void*)(eth + 1) > end) return pass(QEV_XDP_PASS_NOT_IPV4);
    if (eth->h_proto != bpf_htons(ETH_P_IP)) return pass(QEV_XDP_PASS_NOT_IPV4);
    struct iphdr* ip = (void*)(eth + 1);
    if ((void*)(ip + 1) > end) return pass(QEV_XDP_PASS_NOT_IPV4);
    if (ip->version != 4) return pass(QEV_XDP_PASS_NOT_IPV4);
    if (ip->ihl != 5) return pass(QEV_XDP_PASS_IP_OPTIONS);
    if (ip->frag_off & bpf_htons(0x3fff)) return pass(QEV_XDP_PASS_FRAGMENT);
    if (ip->protocol != IPPROTO_UDP) return pass(QEV_XDP_PASS_NOT_OURS);
    struct udphdr* udp = (void*)(ip + 1);
    if ((void*)(udp + 1) > end) return pass(QEV_XDP_PASS_NOT_OURS);
    if (udp->dest != cfg->port) return pass(QEV_XDP_PASS_NOT_OURS);
    if (cfg->addr && ip->daddr != cfg->addr) return pass(QEV_XDP_PASS_NOT_OURS);

    // The datagram as the IP and UDP lengths give it; the frame may carry
    // padding behind it, which the socket would never have seen.
    __u32 ip_len = bpf_ntohs(ip->tot_len);
    __u32 udp_len = bpf_ntohs(udp->len);
    if (udp_len < sizeof(struct udphdr) || ip_len != sizeof(struct iphdr) + udp_len ||
        (void*)ip + ip_len > end)
        return pass(QEV_XDP_PASS_SHORT);
    __u32 len = udp_len - sizeof(struct udphdr);
    __u8* msg = (void*)(udp + 1);
    if (len < COMMON_HEADER_SIZE || (void*)(msg + COMMON_HEADER_SIZE) > end) return pass(QEV_XDP_PASS_SHORT);

    // The intake's test for a plain header, byte for byte.
    __u16 word = ((__u16)msg[2] << 8) | msg[3];
    if (!(msg[23] == 0 && msg[0] == PROTOCOL_VERSION && (msg[3] & 0x1f) <= 11 && word < 0x0080))
        return pass(QEV_XDP_PASS_NOT_PLAIN);
    if ((word & 0x1f) != MSG_TYPE_PACKET) return pass(QEV_XDP_PASS_NOT_PACKET);
    if (word & FLAG_FROM_SUPERNODE) return pass(QEV_XDP_PASS_FROM_SUPERNODE);
    if (msg[1] == 0) return pass(QEV_XDP_PASS_TTL);

    struct relay_plan plan = {};
    if (word & FLAG_SOCKET) {
        if ((void*)(msg + COMMON_HEADER_SIZE + 14) > end) return pass(QEV_XDP_PASS_SHORT);
        plan.old_sock_len = (msg[COMMON_HEADER_SIZE + 12] & 0x80) ? 20 : 8;
    }
    __u32 body = 12 + plan.old_sock_len + 2;
    if (len < COMMON_HEADER_SIZE + body) return pass(QEV_XDP_PASS_SHORT);

    struct qev_xdp_comm_key ck;
    if (bpf_xdp_load_bytes(ctx, OUTER + 4, ck.name, QEV_XDP_COMMUNITY_LEN)) return pass(QEV_XDP_PASS_SHORT);
    if (!bpf_map_lookup_elem(&qev_communities, &ck)) return pass(QEV_XDP_PASS_COMMUNITY);

    struct qev_xdp_edge_key ek = {};
    __builtin_memcpy(ek.name, ck.name, QEV_XDP_COMMUNITY_LEN);
    if (bpf_xdp_load_bytes(ctx, OUTER + COMMON_HEADER_SIZE, ek.mac, 6)) return pass(QEV_XDP_PASS_SHORT);
    struct qev_xdp_edge_val* from = bpf_map_lookup_elem(&qev_edges, &ek);
    if (!from || from->addr != ip->saddr || from->port != udp->source) return pass(QEV_XDP_PASS_SENDER);

    if (bpf_xdp_load_bytes(ctx, OUTER + COMMON_HEADER_SIZE + 6, ek.mac, 6)) return pass(QEV_XDP_PASS_SHORT);
    if (is_multicast_mac(ek.mac)) return pass(QEV_XDP_PASS_DESTINATION);
    struct qev_xdp_edge_val* to = bpf_map_lookup_elem(&qev_edges, &ek);
    if (!to) return pass(QEV_XDP_PASS_DESTINATION);

    plan.edge_addr = to->addr;
    plan.edge_port = to->port;
    plan.src_addr = ip->saddr;
    plan.src_port = udp->source;
    plan.dst_addr = ip->daddr;
    plan.old_udp_check = udp->check;
    plan.old_udp_len = udp_len;
    plan.old_word0 = *(__u16*)msg;
    plan.old_word1 = *(__u16*)(msg + 2);
    if (plan.old_sock_len == 8 && bpf_xdp_load_bytes(ctx, BEFORE_SOCK, plan.old_sock, 8))
        return pass(QEV_XDP_PASS_SHORT);
    if (plan.old_sock_len == 20 && bpf_xdp_load_bytes(ctx, BEFORE_SOCK, plan.old_sock, 20))
        return pass(QEV_XDP_PASS_SHORT);

    // Where the relayed frame goes, and from which address: the route the
    // kernel would take for our socket, which picks the source when the
    // socket is bound to any address.
    __u32 new_udp_len = udp_len + 8 - plan.old_sock_len;
    struct bpf_fib_lookup fib = {};
    fib.family = AF_INET;
    fib.l4_protocol = IPPROTO_UDP;
    fib.sport = cfg->port;
    fib.dport = plan.edge_port;
    fib.tot_len = sizeof(struct iphdr) + new_udp_len;
    fib.ipv4_dst = plan.edge_addr;
    fib.ipv4_src = cfg->addr;
    fib.ifindex = ctx->ingress_ifindex;
    // An egress look-up, as for a frame our socket sends; it keeps to the
    // interface the frame came in on. The helper answers only where IPv4
    // forwarding is on for that interface (else FWD_DISABLED: passed up).
    __u32 flags = BPF_FIB_LOOKUP_OUTPUT | (cfg->addr ? 0 : BPF_FIB_LOOKUP_SRC);
    long rc = bpf_fib_lookup(ctx, &fib, sizeof fib, flags);
    if (rc == BPF_FIB_LKUP_RET_FRAG_NEEDED) return pass(QEV_XDP_PASS_MTU);
    // Without a neighbour entry user space sends, and the kernel resolves it.
    if (rc == BPF_FIB_LKUP_RET_NO_NEIGH) return pass(QEV_XDP_PASS_NO_NEIGHBOUR);
    if (rc != BPF_FIB_LKUP_RET_SUCCESS) return pass(QEV_XDP_PASS_NO_ROUTE);
    __u32 src_ip = cfg->addr ? cfg->addr : fib.ipv4_src;

    // Make the room the 8-byte socket field takes (or give back what a
    // longer one took), moving the headers in front of it.
    __u64 head[(BEFORE_SOCK + 7) / 8];
    if (bpf_xdp_load_bytes(ctx, 0, head, BEFORE_SOCK)) return pass(QEV_XDP_PASS_SHORT);
    int delta = (int)plan.old_sock_len - 8;  // > 0: shrink
    if (delta != 0 && bpf_xdp_adjust_head(ctx, delta)) return pass(QEV_XDP_PASS_HEADROOM);
    data = (void*)(long)ctx->data;
    end = (void*)(long)ctx->data_end;
    if (data + BEFORE_SOCK + 8 + 2 > end) return XDP_ABORTED;
    if (bpf_xdp_store_bytes(ctx, 0, head, BEFORE_SOCK)) return XDP_ABORTED;
    data = (void*)(long)ctx->data;
    end = (void*)(long)ctx->data_end;
    if (data + BEFORE_SOCK + 8 + 2 > end) return XDP_ABORTED;

    eth = data;
    ip = (void*)(eth + 1);
    udp = (void*)(ip + 1);
    msg = (void*)(udp + 1);
    __builtin_memcpy(eth->h_dest, fib.dmac, ETH_ALEN);
    __builtin_memcpy(eth->h_source, fib.smac, ETH_ALEN);

    // The common header as the relay writes it: one hop less, flagged as
    // from a supernode with the sender's socket.
    msg[1] = msg[1] - 1;
    msg[2] = 0;
    msg[3] = MSG_TYPE_PACKET | FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    __u8* sock = msg + COMMON_HEADER_SIZE + 12;
    sock[0] = 0;
    sock[1] = 0;
    __builtin_memcpy(sock + 2, &plan.src_port, 2);
    __builtin_memcpy(sock + 4, &plan.src_addr, 4);

    // The IP header as our socket writes it.
    ip->tot_len = bpf_htons(sizeof(struct iphdr) + new_udp_len);
    ip->id = 0;
    ip->frag_off = cfg->dont_fragment ? bpf_htons(0x4000) : 0;
    ip->ttl = cfg->ip_ttl;
    ip->tos = 0;
    ip->saddr = src_ip;
    ip->daddr = plan.edge_addr;
    ip->check = 0;
    ip->check = (__u16)~fold(sum16((const __u16*)ip, 10));

    udp->source = cfg->port;
    udp->dest = plan.edge_port;
    udp->len = bpf_htons(new_udp_len);
    if (plan.old_udp_check != 0) {
        // What changed: the pseudo header's addresses and length, the ports,
        // the length, two words of the common header and the socket field.
        __u64 s = (__u16)~plan.old_udp_check;
        __u16 old_words[10] = {(__u16)(plan.src_addr & 0xffff), (__u16)(plan.src_addr >> 16),
                               (__u16)(plan.dst_addr & 0xffff), (__u16)(plan.dst_addr >> 16),
                               plan.src_port, cfg->port, bpf_htons(plan.old_udp_len), bpf_htons(plan.old_udp_len),
                               plan.old_word0, plan.old_word1};
        s += unsum16(old_words, 10);
        if (plan.old_sock_len == 8) s += unsum16(plan.old_sock, 4);
        if (plan.old_sock_len == 20) s += unsum16(plan.old_sock, 10);
        s += sum16((const __u16*)&ip->saddr, 4);
        s += udp->source + (__u64)udp->dest + udp->len + udp->len;
        s += *(__u16*)msg + (__u64) * (__u16*)(msg + 2);
        s += sum16((const __u16*)sock, 4);
        __u16 c = (__u16)~fold(s);
        udp->check = c ? c : 0xffff;
    }

    count(QEV_XDP_RELAYED, 1);
    count(QEV_XDP_RELAYED_BYTES, new_udp_len - sizeof(struct udphdr));
    if (fib.ifindex == ctx->ingress_ifindex) return XDP_TX;
    return bpf_redirect(fib.ifindex, 0);
}

char LICENSE[] SEC("license") = "GPL";
