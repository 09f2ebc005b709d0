// Writing the snapshot: the records collected from the context, and the
// two places they go (a file that survives the process, a sealed memfd).
#include "qev/state_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qev/log.h"
#include "qev/platform.h"
#include "qev/relay_view_feed.h"
#include "qev/snapshot_format.h"
#include "qev/auth_keys.h"

namespace {

// Which main socket a peer is reached through: the family of its address
// (a peer is sent to through the socket of its family) and the worker whose
// member of that family's group fd is; the first when fd is none of them (a
// supernode's record names the first IPv4 socket whatever its family).
void socket_role(const sn_context& ctx, int fd, const wire_sock& addr, uint8_t& family, uint8_t& index) {
    const bool v6 = addr.family == SOCK_FAMILY_IPV6;
    family = v6 ? SNAP_SOCKET_IPV6 : SNAP_SOCKET_IPV4;
    index = 0;
    const socket_group& g = v6 ? ctx.main_group6 : ctx.main_group;
    for (std::size_t i = 0; i < g.count; ++i)
        if (g.fds[i] == fd) index = static_cast<uint8_t>(i);
}

snap_peer peer_of(const sn_context& ctx, const peer_table& table, const peer_entry& e) {
    snap_peer p;
    p.mac = e.mac;
    p.purgeable = e.purgeable ? 1 : 0;
    socket_role(ctx, e.fd, e.sockaddr, p.socket_family, p.socket_index);
    p.flags = static_cast<uint8_t>((e.dormant ? SNAP_PEER_DORMANT : 0) | (e.awaiting_answer ? SNAP_PEER_AWAITING : 0) |
                                   (e.cookie_replaced ? SNAP_PEER_REPLACED : 0));
    p.sockaddr = e.sockaddr;
    p.announced = e.announced_sockaddr;
    p.auth = e.auth;
    p.tunnel_ip = e.tunnel_ip;
    p.desc = e.desc;
    p.cookie = e.cookie;
    p.last_seen = e.last_seen;
    p.selection_criterion = e.selection_criterion;
    // The cell the workers checked stamps against: the view record's.
    p.last_stamp = peer_replay_cell(table, const_cast<peer_entry&>(e)).load();
    return p;
}

void write_state(snap_writer& w, const sn_context& ctx, int64_t now) {
    w.begin(SNAP_STATE);
    w.u64(static_cast<uint64_t>(now));
    w.u64(static_cast<uint64_t>(ctx.start_time));
    w.u32(ctx.key_time);
    w.u64(time_stamp_generator_state());
    w.bytes(ctx.own_mac.data(), ctx.own_mac.size());
    w.token(ctx.own_auth);
    std::array<char, COMMUNITY_NAME_SIZE> fed{};
    if (ctx.federation) fed = ctx.federation->community;
    w.bytes(fed.data(), fed.size());
    w.net(ctx.auto_ip_first);
    w.net(ctx.auto_ip_last);
    w.end();
}

void write_community(snap_writer& w, const sn_context& ctx, const community_entry& c) {
    w.begin(SNAP_COMMUNITY);
    w.bytes(c.community.data(), c.community.size());
    w.u8(c.purgeable ? 1 : 0);
    w.u8(c.header_mode);
    w.net(c.subnet);
    w.u32(static_cast<uint32_t>(c.users.size()));
    for (const user_entry& u : c.users) w.u64(user_digest(u));
    w.end();
    // What the reader would refuse is left out here, lest it refuse all.
    for (const peer_entry& e : c.edges)
        if (e.sockaddr.family == SOCK_FAMILY_IPV4 || e.sockaddr.family == SOCK_FAMILY_IPV6)
            snap_encode_peer(w, SNAP_EDGE, peer_of(ctx, c.edges, e));
    for (const remote_edge_entry& r : c.remote_edges) {
        const std::size_t n = r.sn_addr_len > 0 ? static_cast<std::size_t>(r.sn_addr_len) : 0;
        if (!snap_association_address_ok(r.sn_addr.data(), n)) continue;
        w.begin(SNAP_ASSOCIATION);
        w.bytes(r.mac.data(), r.mac.size());
        w.u8(static_cast<uint8_t>(n));
        w.bytes(r.sn_addr.data(), n);
        w.u64(static_cast<uint64_t>(r.last_seen));
        w.end();
    }
}

// A file descriptor's whole contents written, retried on interruption.
bool write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The clock the tables' times were read from (the main loop's).
int64_t clock_now(const sn_context& ctx) {
    return ctx.clock_seconds ? ctx.clock_seconds() : time_now_seconds();
}

}  // namespace

void snapshot_encode(const sn_context& ctx, int64_t now, std::vector<uint8_t>& out) {
    const std::size_t at = out.size();
    std::size_t edges = 0;
    for (const community_entry& c : ctx.communities) edges += c.edges.size();
    out.reserve(at + SNAPSHOT_HEAD_SIZE + 256 + edges * (SNAP_PEER_FIXED + SNAPSHOT_RECORD_HEAD_SIZE));
    out.resize(at + SNAPSHOT_HEAD_SIZE);
    snap_writer w{out};
    write_state(w, ctx, now);
    for (std::size_t i = 0; i < ctx.own.external_count; ++i) {
        const own_external_address& x = ctx.own.external[i];
        w.begin(SNAP_EXTERNAL);
        w.u32(x.ip);
        w.u16(x.port);
        w.u64(static_cast<uint64_t>(x.last_reported));
        w.end();
    }
    for (const community_entry& c : ctx.communities)
        if (!c.is_federation) write_community(w, ctx, c);
    if (ctx.federation)
        for (const peer_entry& sn : ctx.federation->edges) {
            snap_peer p = peer_of(ctx, ctx.federation->edges, sn);
            p.host_text = sn.host_text.str();
            snap_encode_peer(w, SNAP_SUPERNODE, p);
        }
    snapshot_seal(out, at);
}

bool snapshot_write_file(const sn_context& ctx, const std::string& path) {
    std::vector<uint8_t> bytes;
    snapshot_encode(ctx, clock_now(ctx), bytes);
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qlog(LOG_WARNING, "snapshot not written: %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    // The mode asked for at creation passes the umask; an existing file
    // kept its own.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        qlog(LOG_WARNING, "snapshot not written: %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    // The rename itself lasts once the directory is on disk.
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    qlog(LOG_NORMAL, "snapshot of %zu bytes written to %s", bytes.size(), path.c_str());
    return true;
}

int snapshot_to_memfd(const sn_context& ctx) {
    std::vector<uint8_t> bytes;
    snapshot_encode(ctx, clock_now(ctx), bytes);
    const int fd = ::memfd_create("snapshot", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (fd < 0) {
        qlog(LOG_WARNING, "snapshot not kept: memfd: %s", std::strerror(errno));
        return -1;
    }
    if (!write_all(fd, bytes.data(), bytes.size()) ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        qlog(LOG_WARNING, "snapshot not kept: memfd: %s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
