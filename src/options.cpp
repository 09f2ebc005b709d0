// Options of the supernode: the command line and the configuration file.
#include "qev/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev/exit_status.h"
#include "qev/federation.h"
#include "qev/forward_news.h"
#include "qev/relay_view_feed.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/help_text.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/resolver.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

namespace {

// The default range of the automatic IP address service as the -a warnings
// name it: "10.128.0.0...10.255.255.0/24".
std::string auto_ip_default_range() {
    char first[INET_ADDRSTRLEN] = {};
    char last[INET_ADDRSTRLEN] = {};
    const in_addr first_addr{htonl(AUTO_IP_DEFAULT_FIRST.net_ip)};
    const in_addr last_addr{htonl(AUTO_IP_DEFAULT_LAST.net_ip)};
    inet_ntop(AF_INET, &first_addr, first, sizeof first);
    inet_ntop(AF_INET, &last_addr, last, sizeof last);
    return std::string(first) + "..." + last + "/" + std::to_string(AUTO_IP_DEFAULT_LAST.net_prefix);
}

constexpr std::size_t CONFIG_LINE_SIZE = 4096;

// The long options of the specified settings; the rows of SETTING_OPTIONS
// add theirs.
constexpr option specified_long_options[] = {
    {"communities", required_argument, nullptr, 'c'},
    {"local-port", required_argument, nullptr, 'p'},
    {"mgmt-port", required_argument, nullptr, 't'},
    {"autoip", required_argument, nullptr, 'a'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, OPTION_LONG_HELP},
    {"management-password", required_argument, nullptr, OPTION_MANAGEMENT_PASSWORD},
};
constexpr std::size_t SPECIFIED_LONG_OPTION_COUNT = sizeof specified_long_options / sizeof specified_long_options[0];

// All long options as getopt_long takes them, ended by an all-zero entry.
constexpr auto long_options = [] {
    std::array<option, SPECIFIED_LONG_OPTION_COUNT + SETTING_OPTION_COUNT + 1> all{};
    std::size_t n = 0;
    for (const option& o : specified_long_options) all[n++] = o;
    for (std::size_t row = 0; row < SETTING_OPTION_COUNT; ++row)
        all[n++] = {SETTING_OPTIONS[row].name, SETTING_OPTIONS[row].argument[0] ? required_argument : no_argument,
                    nullptr, OPTION_SETTING_FIRST + static_cast<int>(row)};
    return all;
}();

// The value of a bound of SETTING_OPTIONS in ctx.
std::size_t bound_value(const sn_context& ctx, const setting_option& o) {
    if (o.limit) return ctx.limits.*o.limit;
    if (o.broadcast) return ctx.broadcast.*o.broadcast;
    if (o.sockets) return ctx.sockets.*o.sockets;
    return ctx.threads.*o.threads;
}

// A bound of SETTING_OPTIONS: a whole number from the row's least to its
// most; anything else keeps the bound and shows the quick reference.
int set_bound(sn_context& ctx, const setting_option& o, const char* arg) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(arg, &end, 10);
    if (errno || end == arg || *end || arg[0] == '-' || v < o.least || v > o.most) {
        qlog(LOG_WARNING, "bad value '%s' for --%s, keeping %zu", arg, o.name, bound_value(ctx, o));
        return OPTION_QUICK_HELP;
    }
    if (o.limit)
        ctx.limits.*o.limit = static_cast<std::size_t>(v);
    else if (o.broadcast)
        ctx.broadcast.*o.broadcast = static_cast<uint32_t>(v);
    else if (o.sockets)
        ctx.sockets.*o.sockets = static_cast<std::size_t>(v);
    else
        ctx.threads.*o.threads = static_cast<std::size_t>(v);
    return OPTION_ACCEPTED;
}

// --workers: a count of the table, or "auto", one worker per CPU that the
// process may run on (its affinity mask, as taskset or systemd's
// CPUAffinity= set it), at most WORKERS_AUTO_MAX.
int set_workers(sn_context& ctx, const char* arg) {
    if (std::strcmp(arg, "auto") != 0) return set_bound(ctx, *setting_of(OPTION_WORKERS), arg);
    const std::size_t cpus = platform_cpus_allowed();
    ctx.threads.workers = cpus < WORKERS_AUTO_MAX ? cpus : WORKERS_AUTO_MAX;
    return OPTION_ACCEPTED;
}

// The federation's record, whether or not it has entered the table yet.
community_entry* federation_record(sn_context& ctx) {
    if (ctx.federation) return ctx.federation;
    return ctx.pending_federation.get();
}
const community_entry* federation_record(const sn_context& ctx) {
    return ctx.federation ? ctx.federation : ctx.pending_federation.get();
}

// The secrets of the packaged configuration until the operator replaces
// them; everyone can read them there, so they protect nothing.
constexpr const char* PLACEHOLDER_FEDERATION_NAME = "*ChangeThisName";
constexpr const char* PLACEHOLDER_MGMT_PASSWORD = "ChangeThisPassword";

// A port: the leading decimal digits, as atoi reads them. A number outside
// 1..65535 gives 0, the value its callers answer with the bad-port warning
// and the default, rather than the port that its low 16 bits would name.
uint16_t port_from_text(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno == ERANGE || v < 1 || v > 65535) return 0;
    return static_cast<uint16_t>(v);
}

// A bind address in host order; 0 (any) for a text that is not a usable
// dotted address.
uint32_t bind_address_from_text(const char* text) {
    in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE) {
        qlog(LOG_WARNING, "bad address to bind to, binding to any IP address");
        return 0;
    }
    return ntohl(a);
}

uint16_t main_port_or_default(uint16_t port) {
    if (port == 0) {
        qlog(LOG_WARNING, "bad local port format, defaulting to %u",
             static_cast<unsigned>(DEFAULT_MAIN_PORT));
        return DEFAULT_MAIN_PORT;
    }
    return port;
}

void set_local_port(sn_context& ctx, const char* arg) {
    if (const char* colon = std::strchr(arg, ':')) {
        std::string ip_text(arg, colon);
        ctx.bind_ip = bind_address_from_text(ip_text.c_str());
        ctx.main_port = main_port_or_default(port_from_text(colon + 1));
    } else if (std::strchr(arg, '.')) {
        ctx.bind_ip = bind_address_from_text(arg);
    } else {
        ctx.main_port = main_port_or_default(port_from_text(arg));
    }
}

void set_federation_name(sn_context& ctx, const char* arg) {
    community_entry* fed = federation_record(ctx);
    if (!fed) return;
    char name[COMMUNITY_NAME_SIZE] = "*";
    std::strncat(name, arg, COMMUNITY_NAME_SIZE - 2);
    // The table finds a community through its name, so a federation that is
    // already in it has to leave and re-enter the index around the change.
    bool renamed = false;
    ctx.communities.rekey(fed, [&](community_entry& c) {
        set_community_name(c.community, name);
        renamed = true;
    });
    if (!renamed) set_community_name(fed->community, name);
    fed->purgeable = 0;
    federation_renamed(ctx);
}

int add_listed_supernode(sn_context& ctx, const char* arg) {
    std::size_t len = std::strlen(arg);
    if (len >= static_cast<std::size_t>(SUPERNODE_TEXT_LIMIT)) {
        qlog(LOG_WARNING, "size of -l argument too long: %zu; maximum size is %d", len,
             SUPERNODE_TEXT_LIMIT);
        return OPTION_SHORT_HELP;
    }
    if (!std::strchr(arg, ':')) {
        qlog(LOG_WARNING, "invalid -l format, missing port");
        return OPTION_SHORT_HELP;
    }
    wire_sock sock{};
    int rc = supernode2sock(sock, arg, ctx.listen6);
    if (rc == RESOLVE_NO_PORT || rc == RESOLVE_NO_HOST) {
        qlog(LOG_WARNING, "invalid supernode parameter");
        return OPTION_SHORT_HELP;
    }
    // An unresolved name is kept as it is; the resolver thread retries it.
    // The gate refuses (and logs) what no record may name; start-up goes on.
    if (!federation_record(ctx)) return OPTION_ACCEPTED;
    peer_entry* sn =
        admit_supernode(ctx, sock, mac_address{}, supernode_origin::command_line, 0).peer;
    if (!sn) return OPTION_ACCEPTED;
    sn->host_text.assign(arg, len);
    const wire_sock was = sn->sockaddr;
    sn->sockaddr = sock;
    sn->purgeable = 0;  // supernodes named on the command line are never purged
    relay_view_peer_moved(federation_record(ctx)->edges, *sn, was);
    peer_replay_cell(federation_record(ctx)->edges, *sn) = initial_peer_time_stamp();
    return OPTION_ACCEPTED;
}

int set_auto_ip_range(sn_context& ctx, const char* arg) {
    char first_text[16] = {};
    char last_text[16] = {};
    uint8_t prefix = 0;
    if (std::sscanf(arg, "%15[^\\-]-%15[^/]/%hhu", first_text, last_text, &prefix) != 3) {
        qlog(LOG_WARNING, "bad net-net/bit format '%s'.", arg);
        return OPTION_QUICK_HELP;
    }
    in_addr_t first_raw = inet_addr(first_text);
    in_addr_t last_raw = inet_addr(last_text);
    uint32_t first = ntohl(first_raw);
    uint32_t last = ntohl(last_raw);
    uint32_t mask = prefix >= 32 ? 0xffffffffu : (prefix == 0 ? 0u : 0xffffffffu << (32 - prefix));
    if (first_raw == INADDR_NONE || last_raw == INADDR_NONE || first == 0 || last == 0 ||
        first > last || (first & ~mask) || (last & ~mask)) {
        qlog(LOG_WARNING, "bad network range '%s...%s/%u' in '%s', defaulting to '%s'", first_text, last_text,
             static_cast<unsigned>(prefix), arg, auto_ip_default_range().c_str());
        return OPTION_QUICK_HELP;
    }
    if (prefix == 0 || prefix > 30) {
        qlog(LOG_WARNING, "bad prefix '%hhu' in '%s', defaulting to '%s'", prefix, arg,
             auto_ip_default_range().c_str());
        return OPTION_QUICK_HELP;
    }
    qlog(LOG_NORMAL, "the network range for community ip address service is '%s...%s/%hhu'",
         first_text, last_text, prefix);
    ctx.auto_ip_first = {first, prefix};
    ctx.auto_ip_last = {last, prefix};
    return OPTION_ACCEPTED;
}

// --listen6 "[ADDR]:PORT" or "[ADDR]" (the main port): an IPv6 address in
// brackets, then nothing or a port from 1 to 65535. Anything else keeps
// IPv6 off and shows the quick reference.
int set_listen6(sn_context& ctx, const char* arg) {
    const char* close = arg[0] == '[' ? std::strchr(arg, ']') : nullptr;
    char addr_text[INET6_ADDRSTRLEN] = {};
    in6_addr addr{};
    unsigned long port = 0;
    bool ok = close && static_cast<std::size_t>(close - arg - 1) < sizeof addr_text;
    if (ok) {
        std::memcpy(addr_text, arg + 1, static_cast<std::size_t>(close - arg - 1));
        ok = inet_pton(AF_INET6, addr_text, &addr) == 1;
    }
    if (ok && close[1] != '\0') {
        char* end = nullptr;
        ok = close[1] == ':' && close[2] >= '0' && close[2] <= '9';
        if (ok) port = std::strtoul(close + 2, &end, 10);
        ok = ok && *end == '\0' && port >= 1 && port <= 65535;
    }
    if (!ok) {
        qlog(LOG_WARNING, "bad --listen6 address '%s'; expected [ipv6 address]:port or [ipv6 address]", arg);
        return OPTION_QUICK_HELP;
    }
    ctx.listen6 = true;
    std::memcpy(ctx.bind_ip6.data(), &addr, 16);
    ctx.main_port6 = static_cast<uint16_t>(port);
    // Supernodes named with -l before this option could not take an IPv6
    // address yet; they would wait for the resolver thread's next round.
    if (community_entry* fed = federation_record(ctx))
        for (peer_entry& sn : fed->edges) {
            if (sn.sockaddr.family != SOCK_FAMILY_NONE || sn.host_text.empty()) continue;
            wire_sock resolved = sn.sockaddr;
            if (supernode2sock(resolved, sn.host_text.str().c_str(), ctx.listen6) != RESOLVE_OK) continue;
            const wire_sock was = sn.sockaddr;
            sn.sockaddr = resolved;
            relay_view_peer_moved(fed->edges, sn, was);
        }
    return OPTION_ACCEPTED;
}

// A help text that ends the program was asked for (-h, --help) or follows
// a rejected value; only the latter is a failed start.
int exit_status_of(int optkey, int result) {
    const bool asked = optkey == 'h' || optkey == OPTION_LONG_HELP;
    return result != OPTION_ACCEPTED && !asked ? EXIT_CONFIG_ERROR : EXIT_ORDERLY;
}

// getopt_long stops silently at an option it rejects, and start-up goes on
// without the rest; a configuration check says so, since that is exactly
// what it is for.
void note_unrecognised(const sn_context& ctx, int argc, char** argv) {
    if (!ctx.check_config) return;
    const int at = optind > 0 && optind <= argc ? optind - 1 : 0;
    const char* text = at > 0 && argv[at] ? argv[at] : "?";
    qlog(LOG_WARNING, "option '%s' not recognised or missing its value; it and the options after it are ignored",
         text);
}

// Hands every option getopt_long finds to set_option, until it rejects one
// or runs out; ends the program when an option asks for a help text.
void process_options(sn_context& ctx, int argc, char** argv) {
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, OPTION_SHORT_STRING, long_options.data(), nullptr);
        if (c == -1) break;
        if (c == '?') {
            note_unrecognised(ctx, argc, argv);
            break;
        }
        const int result = set_option(ctx, c, optarg);
        print_help_and_exit(result, exit_status_of(c, result));
    }
}

bool is_trim_char(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"';
}

bool is_word_separator(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool split_config_line(char* line, char*& option_token, char*& value_token) {
    char* start = line;
    while (*start && is_trim_char(*start)) ++start;
    char* end = start + std::strlen(start);
    while (end > start && is_trim_char(end[-1])) --end;
    *end = '\0';
    if (end - start < 2 || *start == '#') return false;

    option_token = start;
    value_token = nullptr;
    char* p = start;
    while (*p && !is_word_separator(*p) && *p != '=') ++p;
    if (!*p) return true;
    *p++ = '\0';
    while (*p && is_word_separator(*p)) ++p;
    if (*p) {
        value_token = p;
        while (*p && !is_word_separator(*p)) ++p;
        *p = '\0';
    }
    return true;
}

const struct option* supernode_long_options() {
    return long_options.data();
}

void federation_renamed(sn_context& ctx) {
    // The federation's header keys are derived from its name, so they follow
    // a rename; its table entry has already been re-keyed to the new name.
    if (ctx.federation) {
        header_key_setup(*ctx.federation);
        relay_view_community_changed(*ctx.federation);
    }
    ++ctx.probe_generation;
}

int set_option(sn_context& ctx, int optkey, const char* value) {
    const char* arg = value ? value : "";
    switch (optkey) {
        case 'p':
            set_local_port(ctx, arg);
            return OPTION_ACCEPTED;
        case 't':
            ctx.mgmt_port = port_from_text(arg);
            if (ctx.mgmt_port == 0) {
                qlog(LOG_WARNING, "bad management port format, defaulting to %u",
                     static_cast<unsigned>(DEFAULT_MGMT_PORT));
                ctx.mgmt_port = DEFAULT_MGMT_PORT;
            }
            return OPTION_ACCEPTED;
        case 'F':
            set_federation_name(ctx, arg);
            return OPTION_ACCEPTED;
        case 'l':
            return add_listed_supernode(ctx, arg);
        case 'm':
            text_to_mac(ctx.own_mac, arg);
            // unicast and locally administered, whatever was given
            ctx.own_mac[0] = static_cast<uint8_t>((ctx.own_mac[0] & ~0x01) | 0x02);
            ctx.own_mac_fixed = true;
            return OPTION_ACCEPTED;
        case 'M':
            ctx.spoofing_check_off = 1;
            return OPTION_ACCEPTED;
        case 'V':
            ctx.version_text.fill(0);
            std::strncpy(ctx.version_text.data(), arg, VERSION_TEXT_SIZE - 1);
            return OPTION_ACCEPTED;
        case 'c':
            ctx.community_list_path = arg;
            return OPTION_ACCEPTED;
        case 'a':
            return set_auto_ip_range(ctx, arg);
        case OPTION_MANAGEMENT_PASSWORD:
            // Only the hash is kept; the text itself is not stored anywhere.
            ctx.mgmt_pass_hash = hash64(arg, static_cast<uint32_t>(std::strlen(arg)));
            return OPTION_ACCEPTED;
        case 'v':
            traceLevel.fetch_add(1);
            return OPTION_ACCEPTED;
        case OPTION_CHECK_CONFIG:
            ctx.check_config = true;
            return OPTION_ACCEPTED;
        case OPTION_LISTEN6:
            return set_listen6(ctx, arg);
        case OPTION_WORKERS:
            return set_workers(ctx, arg);
        case OPTION_SNAPSHOT_FILE:
            ctx.snapshot_path = arg;
            return OPTION_ACCEPTED;
        case OPTION_FEDERATION_FORWARD:
            if (set_federation_forward(ctx, arg) == 0) return OPTION_ACCEPTED;
            qlog(LOG_WARNING, "bad value '%s' for --federation-forward, keeping %s", arg,
                 ctx.federation_forward_all ? "all" : "news");
            return OPTION_QUICK_HELP;
        case OPTION_XDP:
            ctx.xdp_interfaces = arg;
            return OPTION_ACCEPTED;
        case 'h':
            return OPTION_QUICK_HELP;
        case OPTION_LONG_HELP:
            return OPTION_LONG_HELP_TEXT;
        default:
            if (const setting_option* o = setting_of(optkey); o && (o->limit || o->broadcast || o->sockets))
                return set_bound(ctx, *o, arg);
            qlog(LOG_WARNING, "unknown option -%c:", static_cast<char>(optkey));
            return OPTION_QUICK_HELP;
    }
}

int load_options_from_cmdline(sn_context& ctx, int argc, char** argv) {
    optind = 0;  // a full restart of the parser, whatever it parsed before
    process_options(ctx, argc, argv);
    return 0;
}

int load_options_from_file(sn_context& ctx, const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        qlog(LOG_WARNING, "config file %s not found", path);
        return -1;
    }
    int saved_optind = optind;
    char program_name[] = "supernode";
    char line[CONFIG_LINE_SIZE];
    while (std::fgets(line, sizeof(line), f)) {
        char* option_token = nullptr;
        char* value_token = nullptr;
        if (!split_config_line(line, option_token, value_token)) continue;

        char* args[4] = {program_name, option_token, value_token, nullptr};
        int count = value_token ? 3 : 2;
        optind = 0;
        process_options(ctx, count, args);
    }
    std::fclose(f);
    optind = saved_optind;
    return 0;
}

int read_startup_options(sn_context& ctx, int argc, char** argv) {
    int rc;
    if (argc < 2) {
        rc = load_options_from_file(ctx, "supernode.conf");
    } else if (argv[1][0] == '-') {
        rc = load_options_from_cmdline(ctx, argc, argv);
    } else {
        rc = load_options_from_file(ctx, argv[1]);
        if (argc > 2) rc = load_options_from_cmdline(ctx, argc, argv);
    }
    // Without any argument the short help is what was asked for; a file that
    // was named and cannot be read is a failed start.
    if (rc < 0) print_help_and_exit(OPTION_SHORT_HELP, argc < 2 ? EXIT_ORDERLY : EXIT_CONFIG_ERROR);
    return rc;
}

unsigned refuse_placeholder_secrets(const sn_context& ctx) {
    unsigned found = 0;
    const community_entry* fed = federation_record(ctx);
    if (fed && std::strcmp(fed->name(), PLACEHOLDER_FEDERATION_NAME) == 0) {
        qlog(LOG_ERROR, "the federation name (-F) is still the placeholder of the shipped configuration; "
                        "set a name of your own");
        ++found;
    }
    const std::size_t len = std::strlen(PLACEHOLDER_MGMT_PASSWORD);
    if (ctx.mgmt_pass_hash == hash64(PLACEHOLDER_MGMT_PASSWORD, static_cast<uint32_t>(len))) {
        qlog(LOG_ERROR, "the management password (--management-password) is still the placeholder of the "
                        "shipped configuration; set one of your own");
        ++found;
    }
    return found;
}

void log_startup_warnings(const sn_context& ctx) {
    const community_entry* fed = federation_record(ctx);
    if (fed && std::strcmp(fed->name(), DEFAULT_FEDERATION_NAME) == 0)
        qlog(LOG_WARNING,
             "using default federation name; FOR TESTING ONLY, usage of a custom federation "
             "name (-F) is highly recommended!");
    // Operators grep for this exact text; -I, -J and -P are the edges'
    // options, the supernode's users come from the community list.
    if (ctx.spoofing_check_off)
        qlog(LOG_WARNING,
             "disabled MAC and IP address spoofing protection; FOR TESTING ONLY, usage of "
             "user-password authentication (-I, -J, -P) recommended instead!");
}

