// Loading the community list file.
//
// Each load starts from scratch: every community except the federation and
// every name pattern goes, then the file is read line by line. Lines are
//   # comment                  (only in the first column)
//   name [a.b.c.d/prefix]      a fixed community, optionally with its own
//                              sub-network
//   pattern                    a word with any of . * + ? [ ] \ is a regular
//                              expression for further allowed names
//   * user key                 a user of the community named last before it
//
// A line of blanks only is skipped like an empty line. A line that starts
// with '*' but is not a complete user line, or that has no community to go
// to, is read as a community line: its first word contains '*', so it
// becomes a regular expression. A pattern starting with a quantifier matches
// nothing, so such a line admits no name; it still ends the current
// community and counts as an entry of the file. A configuration check names
// every such pattern, with its line, among the problems; loading takes it all
// the same.
#include "qev/community_list.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qev/auth.h"
#include "qev/auto_ip.h"
#include "qev/edge_index.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/platform.h"
#include "qev/regex.h"

namespace {

constexpr std::size_t LINE_SIZE = 4096;
constexpr int USER_NAME_CHARS = 15;
constexpr long KEY_TEXT_CHARS = 43;
// The sub-network word has a 20-byte buffer: at most 19 characters.
constexpr std::size_t NET_WORD_MAX = 19;
constexpr uint8_t MAX_FIXED_PREFIX = 30;

constexpr const char* REGEX_CHARS = ".*+?[]\\";

// Settles the sub-network of a fixed community from the optional second
// word of its line.
void settle_subnet(sn_context& ctx, community_entry& comm, const char* net_word) {
    if (!net_word) {
        assign_community_subnet(ctx, comm);
        return;
    }

    char ip_text[16] = {0};
    uint8_t prefix = 0;
    if (std::strlen(net_word) > NET_WORD_MAX ||
        std::sscanf(net_word, "%15[^/]/%hhu", ip_text, &prefix) != 2) {
        // Operators grep for this exact text; "community.list" stands for
        // whatever file -c names.
        qlog(LOG_WARNING,
             "bad net/bit format '%s' for community '%s', ignoring; see comments inside "
             "community.list file",
             net_word, comm.name());
        assign_community_subnet(ctx, comm);
        return;
    }

    // inet_addr also takes shortened and hexadecimal forms; its "invalid"
    // value is 255.255.255.255, which is refused as a network anyway.
    const in_addr_t addr = inet_addr(ip_text);
    const uint32_t net = ntohl(addr);
    const uint32_t mask = netmask_of_prefix(prefix);
    bool rejected = false;
    if (addr == INADDR_NONE || net == 0 || (net & ~mask) != 0) {
        qlog(LOG_WARNING, "bad network '%s/%u' in '%s' for community '%s', ignoring", ip_text,
             static_cast<unsigned>(prefix), net_word, comm.name());
        rejected = true;
    }
    if (prefix == 0 || prefix > MAX_FIXED_PREFIX) {
        qlog(LOG_WARNING, "bad prefix '%hhu' in '%s' for community '%s', ignoring", prefix,
             net_word, comm.name());
        assign_community_subnet(ctx, comm);
        return;
    }
    if (rejected) {
        assign_community_subnet(ctx, comm);
        return;
    }
    set_community_subnet(ctx.communities, comm, ipv4_net{net, prefix});
    comm.subnet_fixed = 1;
    qlog(LOG_INFO, "assigned sub-network %u.%u.%u.%u/%u to community '%s'", (net >> 24) & 0xFF,
         (net >> 16) & 0xFF, (net >> 8) & 0xFF, net & 0xFF, static_cast<unsigned>(prefix),
         comm.name());
}

// Reads the next line into buf as a text-mode reader would: a carriage
// return before the line feed goes with it. false at the end of the file.
bool read_line(FILE* f, char* buf, std::size_t size) {
    if (!std::fgets(buf, static_cast<int>(size), f)) return false;
    std::size_t len = std::strlen(buf);
    if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
        buf[len - 2] = '\n';
        buf[len - 1] = '\0';
    }
    return true;
}

// Edges of communities with users learn of the change before their
// communities go, so that they come back under the new list.
void start_afresh(sn_context& ctx) {
    send_re_register_super(ctx);
    ctx.communities.erase_if([](community_entry& c) { return !c.is_federation; });
    ++ctx.community_generation;
    ++ctx.probe_generation;  // covers what the file adds before the next datagram
    ctx.name_patterns.clear();

    ctx.key_time = static_cast<uint32_t>(time_now_seconds());
    refresh_federation(ctx, ctx.federation, 0, true);
}

enum line_kind { LINE_SKIP, LINE_USER, LINE_PATTERN, LINE_COMMUNITY };

// One line of the file taken apart into the words that its kind uses.
struct list_line {
    line_kind kind;
    char user_name[USER_NAME_CHARS + 1];
    char key_text[KEY_TEXT_CHARS + 1];
    char word[LINE_SIZE];  // the name or the pattern
    char net_word[LINE_SIZE];
    bool has_net_word;
};

// What the file has given so far; current is the community that user lines
// go to.
struct list_load {
    sn_context& ctx;
    unsigned fixed_count;
    unsigned regex_count;
    community_entry* current;
};

// Whether line is a complete user line, "* name key"; its words go to out.
bool read_user_words(const char* line, list_line& out) {
    char user_format[32];
    std::snprintf(user_format, sizeof user_format, "%c %%%ds %%%lds", '*', USER_NAME_CHARS,
                  KEY_TEXT_CHARS);
    // Cleared each time: the user name is stored with all its bytes.
    std::memset(out.user_name, 0, sizeof out.user_name);
    std::memset(out.key_text, 0, sizeof out.key_text);
    return std::sscanf(line, user_format, out.user_name, out.key_text) == 2;
}

// Tells what kind of entry line is and takes it apart into out; a user line
// counts only while there is a community for it. Trims the line end.
void classify_line(char* line, bool in_community, list_line& out) {
    out.kind = LINE_SKIP;
    std::size_t len = std::strlen(line);
    if (len < 2 || line[0] == '#') return;
    while (len > 1 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';

    if (line[0] == '*' && in_community && read_user_words(line, out)) {
        out.kind = LINE_USER;
        return;
    }
    const int words = std::sscanf(line, "%4095s %4095s", out.word, out.net_word);
    if (words < 1) return;  // blanks only
    out.has_net_word = words >= 2;
    out.kind = std::strpbrk(out.word, REGEX_CHARS) ? LINE_PATTERN : LINE_COMMUNITY;
}

void add_user(community_entry& comm, const list_line& l) {
    comm.users.add([&](user_entry& u) {
        ascii_to_bin(u.public_key.data(), l.key_text);
        std::memcpy(u.user_name.data(), l.user_name, sizeof l.user_name);
    });
    // A community with users always uses encrypted headers.
    comm.header_mode = HEADER_MODE_ENCRYPTED;
    header_key_setup(comm);
    relay_view_community_changed(comm);
    qlog(LOG_INFO, "added user '%s' with public key '%s' to community '%s'", l.user_name,
         l.key_text, comm.name());
}

// A pattern ends the community before it: user lines after it have nowhere
// to go.
void add_pattern(list_load& load, const char* word) {
    load.ctx.name_patterns.push_back(community_pattern{regex_compile(word)});
    ++load.regex_count;
    qlog(LOG_INFO, "added regular expression for allowed communities '%s'", word);
    load.current = nullptr;
}

void add_community(list_load& load, const char* word, const char* net_word) {
    // The name is the table key: it is set here and never changed.
    community_entry* comm = load.ctx.communities.add([&](community_entry& c) {
        set_community_name(c.community, word);
        c.is_federation = 0;
        c.purgeable = 0;
        c.header_mode = HEADER_MODE_UNKNOWN;
    });
    header_key_setup(*comm);
    relay_view_community_changed(*comm);
    ++load.fixed_count;
    qlog(LOG_INFO, "added allowed community '%s' [total: %u]", comm->name(), load.fixed_count);
    load.current = comm;
    settle_subnet(load.ctx, *comm, net_word);
}

void apply_line(list_load& load, const list_line& l) {
    switch (l.kind) {
    case LINE_USER:
        add_user(*load.current, l);
        break;
    case LINE_PATTERN:
        add_pattern(load, l.word);
        break;
    case LINE_COMMUNITY:
        add_community(load, l.word, l.has_net_word ? l.net_word : nullptr);
        break;
    case LINE_SKIP:
        break;
    }
}

// In a configuration check: a pattern that does not do what it reads as is
// a problem, named with its line.
void report_pattern_flaw(const list_load& load, unsigned line_no, const char* word) {
    if (!load.ctx.check_config) return;
    const regex_flaw flaw = regex_find_flaw(word);
    if (flaw == regex_flaw::none) return;
    const char* hint = word[0] == '*' ? "; the line was read as a pattern, since a user line needs a "
                                        "community line above it, a user name and a key"
                                      : "";
    qlog(LOG_WARNING, "%s:%u: pattern '%s' %s%s", load.ctx.community_list_path.c_str(), line_no, word,
         regex_flaw_text(flaw), hint);
}

void read_entries(FILE* f, list_load& load) {
    char line[LINE_SIZE];
    list_line parsed;
    unsigned line_no = 0;
    bool starts_line = true;  // a line longer than the buffer comes in pieces
    while (read_line(f, line, sizeof line)) {
        if (starts_line) ++line_no;
        const std::size_t len = std::strlen(line);
        starts_line = len > 0 && line[len - 1] == '\n';
        classify_line(line, load.current != nullptr, parsed);
        apply_line(load, parsed);
        if (parsed.kind == LINE_PATTERN) report_pattern_flaw(load, line_no, parsed.word);
    }
}

// The list's file for reading, or nullptr once the failure is logged. A
// file that is there but cannot be read (no permission, a directory) gets
// the system's reason on a line of its own.
FILE* open_list(const char* path) {
    FILE* f = std::fopen(path, "r");
    int err = f ? 0 : errno;
    struct stat st {};
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        f = nullptr;
        err = EISDIR;
    }
    if (f) return f;
    qlog(LOG_WARNING, "File %s not found", path);
    if (err != ENOENT) qlog(LOG_WARNING, "community list %s cannot be read: %s", path, std::strerror(err));
    return nullptr;
}

// -2 when the file gave neither a name nor a pattern; otherwise the keys
// are derived for the new communities and they are restricted from now on.
int finish_load(const list_load& load, const char* path) {
    if (load.fixed_count == 0 && load.regex_count == 0) {
        qlog(LOG_WARNING,
             "file %s does not contain any valid community names or regular expressions", path);
        return -2;
    }
    qlog(LOG_NORMAL, "loaded %u fixed-name communities from %s", load.fixed_count, path);
    qlog(LOG_NORMAL, "loaded %u regular expressions for community name matching from %s",
         load.regex_count, path);
    compute_shared_secrets(load.ctx);
    compute_dynamic_keys(load.ctx);
    load.ctx.restrict_communities = 1;
    return 0;
}

}  // namespace

int load_community_list(sn_context& ctx) {
    const char* path = ctx.community_list_path.c_str();
    FILE* f = open_list(path);
    if (!f) return -1;
    start_afresh(ctx);
    list_load load{ctx, 0, 0, nullptr};
    read_entries(f, load);
    std::fclose(f);
    return finish_load(load, path);
}

int reload_community_list(sn_context& ctx) {
    if (ctx.community_list_path.empty()) return RELOAD_NO_FILE;
    const int result = load_community_list(ctx);
    // The relay workers decrypt with the published probe list: publish the
    // new one before the reload is reported done (READY, the management
    // answer), or the first encrypted datagram of a community the list
    // just admitted would find no keys.
    relay_view_pass(ctx);
    return result;
}

bool name_matches_patterns(const sn_context& ctx, const char* name) {
    for (const community_pattern& p : ctx.name_patterns)
        if (p.pattern && regex_full_match(p.pattern.get(), name)) return true;
    return false;
}

bool community_admissible(const sn_context& ctx, const char* name) {
    return !ctx.restrict_communities || name_matches_patterns(ctx, name);
}
