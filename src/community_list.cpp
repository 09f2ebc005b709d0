// Loading the community list file.
//
// The file is read aside first (community_diff.h), compared with the
// communities in force, and only then applied: a file that cannot be opened
// or holds no valid entry changes nothing, and the communities the new list
// still admits stay with their edges. Every entry is logged as it is
// applied, in the order of the lines, whether its community is new or
// stays. Lines are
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

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "qev/auth.h"
#include "qev/auth_keys.h"
#include "qev/auto_ip.h"
#include "qev/community_diff.h"
#include "qev/edge_index.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/regex.h"
#include "qev/relay_view_feed.h"

namespace {

constexpr std::size_t LINE_SIZE = 4096;
constexpr int USER_NAME_CHARS = 15;
constexpr long KEY_TEXT_CHARS = 43;

constexpr const char* REGEX_CHARS = ".*+?[]\\";

// ---- reading the file aside ----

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

// Puts one line into the list; `current` is the community that user lines
// go to, and a pattern ends it: user lines after it have nowhere to go.
void stage_line(staged_list& list, const list_line& l, unsigned line_no, staged_community*& current) {
    switch (l.kind) {
    case LINE_USER: {
        staged_user& u = current->users.emplace_back();
        std::memcpy(u.name.data(), l.user_name, sizeof l.user_name);
        u.key_text = l.key_text;
        break;
    }
    case LINE_PATTERN:
        list.order.push_back({true, static_cast<uint32_t>(list.patterns.size())});
        list.patterns.push_back(staged_pattern{l.word, regex_compile(l.word), line_no});
        current = nullptr;
        break;
    case LINE_COMMUNITY: {
        list.order.push_back({false, static_cast<uint32_t>(list.communities.size())});
        current = &list.communities.emplace_back();
        set_community_name(current->name, l.word);
        current->has_net_word = l.has_net_word;
        if (l.has_net_word) current->net_word = l.net_word;
        break;
    }
    case LINE_SKIP:
        break;
    }
}

void stage_entries(FILE* f, staged_list& list) {
    char line[LINE_SIZE];
    list_line parsed;
    unsigned line_no = 0;
    bool starts_line = true;  // a line longer than the buffer comes in pieces
    staged_community* current = nullptr;
    while (read_line(f, line, sizeof line)) {
        if (starts_line) ++line_no;
        const std::size_t len = std::strlen(line);
        starts_line = len > 0 && line[len - 1] == '\n';
        classify_line(line, current != nullptr, parsed);
        // current is always the last community staged: the only one that
        // growing the list may have moved is replaced by the new one.
        stage_line(list, parsed, line_no, current);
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

// ---- applying it ----

// What the load has applied so far.
struct list_apply {
    sn_context& ctx;
    unsigned fixed_count = 0;
    unsigned regex_count = 0;
    // Records this load made: their dynamic keys are due.
    std::vector<community_entry*> fresh;
    // Records of staying communities whose users changed, with the digests
    // of the users they had.
    std::vector<std::pair<community_entry*, std::vector<uint64_t>>> changed_users;
};

void log_assigned(const community_entry& comm) {
    const uint32_t net = comm.subnet.net_ip;
    qlog(LOG_INFO, "assigned sub-network %u.%u.%u.%u/%u to community '%s'", (net >> 24) & 0xFF,
         (net >> 16) & 0xFF, (net >> 8) & 0xFF, net & 0xFF, static_cast<unsigned>(comm.subnet.net_prefix),
         comm.name());
}

// Settles the sub-network of a new fixed community from the optional
// second word of its line.
void settle_subnet(sn_context& ctx, community_entry& comm, const staged_community& entry) {
    const net_reading r = read_net_word(entry.has_net_word ? entry.net_word.c_str() : nullptr, comm.name(), true);
    comm.subnet_fixed = r.fixed;
    if (!r.fixed) {
        assign_community_subnet(ctx, comm);
        return;
    }
    set_community_subnet(ctx.communities, comm, r.net);
    log_assigned(comm);
}

// A staying community keeps the sub-network it has (the comparison made it
// again where the list fixes another); its line draws the same lines.
void keep_subnet(community_entry& comm, const staged_community& entry) {
    comm.subnet_fixed = read_net_word(entry.has_net_word ? entry.net_word.c_str() : nullptr, comm.name(), true).fixed;
    log_assigned(comm);
}

// The users of an entry, their keys decoded and each logged, in the order
// of the lines.
std::vector<user_entry> make_users(const staged_community& entry, const char* community) {
    std::vector<user_entry> users(entry.users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        const staged_user& s = entry.users[i];
        ascii_to_bin(users[i].public_key.data(), s.key_text.c_str());
        users[i].user_name = s.name;
        qlog(LOG_INFO, "added user '%s' with public key '%s' to community '%s'", s.name.data(),
             s.key_text.c_str(), community);
    }
    return users;
}

void install_users(community_entry& comm, std::vector<user_entry>& users) {
    comm.users.clear();
    for (user_entry& u : users) comm.users.add([&](user_entry& slot) { slot = std::move(u); });
}

// The users of a staying community become the list's; a user of the same
// name and key keeps the secret it has, the others get theirs once the load
// is done. Nothing changes while the list names the same users.
void replace_users(list_apply& a, community_entry& comm, const staged_community& entry) {
    std::vector<user_entry> users = make_users(entry, comm.name());
    std::vector<uint64_t> digests;
    digests.reserve(users.size());
    for (const user_entry& u : users) digests.push_back(user_digest(u));
    if (digests == entry.users_before) return;
    std::unordered_multimap<uint64_t, std::size_t> by_digest;
    for (std::size_t i = 0; i < users.size(); ++i) by_digest.emplace(digests[i], i);
    for (user_entry& old : comm.users) {
        const auto node = by_digest.find(user_digest(old));
        if (node == by_digest.end()) continue;
        user_entry& heir = users[node->second];
        heir.shared_secret = old.shared_secret;
        heir.secret_cipher = std::move(old.secret_cipher);
        by_digest.erase(node);
    }
    install_users(comm, users);
    relay_view_community_changed(comm);
    a.changed_users.emplace_back(&comm, entry.users_before);
}

void add_pattern(list_apply& a, staged_pattern& p) {
    a.ctx.name_patterns.push_back(community_pattern{std::move(p.compiled)});
    ++a.regex_count;
    qlog(LOG_INFO, "added regular expression for allowed communities '%s'", p.word.c_str());
}

void add_community(list_apply& a, const staged_community& entry) {
    // The name is the table key: it is set here and never changed.
    community_entry* comm = a.ctx.communities.add([&](community_entry& c) {
        c.community = entry.name;
        c.is_federation = 0;
        c.purgeable = 0;
        c.header_mode = HEADER_MODE_UNKNOWN;
    });
    header_key_setup(*comm);
    relay_view_community_changed(*comm);
    ++a.fixed_count;
    qlog(LOG_INFO, "added allowed community '%s' [total: %u]", comm->name(), a.fixed_count);
    settle_subnet(a.ctx, *comm, entry);
    std::vector<user_entry> users = make_users(entry, comm->name());
    if (!users.empty()) {
        install_users(*comm, users);
        // A community with users always uses encrypted headers.
        comm->header_mode = HEADER_MODE_ENCRYPTED;
        relay_view_community_changed(*comm);
    }
    a.fresh.push_back(comm);
    // Made again: its users are compared with the ones of the record it
    // replaces.
    if (entry.stays) a.changed_users.emplace_back(comm, entry.users_before);
}

void keep_community(list_apply& a, const staged_community& entry) {
    community_entry& comm = *entry.kept;
    ++a.fixed_count;
    qlog(LOG_INFO, "added allowed community '%s' [total: %u]", comm.name(), a.fixed_count);
    keep_subnet(comm, entry);
    // One created on demand that the list names now is the list's: it is
    // no longer purged when idle.
    if (comm.purgeable) set_community_purgeable(a.ctx.communities, comm, 0);
    replace_users(a, comm, entry);
}

// In a configuration check: a pattern that does not do what it reads as is
// a problem, named with its line.
void report_pattern_flaw(const sn_context& ctx, const staged_pattern& p) {
    if (!ctx.check_config) return;
    const char* word = p.word.c_str();
    const regex_flaw flaw = regex_find_flaw(word);
    if (flaw == regex_flaw::none) return;
    const char* hint = word[0] == '*' ? "; the line was read as a pattern, since a user line needs a "
                                        "community line above it, a user name and a key"
                                      : "";
    qlog(LOG_WARNING, "%s:%u: pattern '%s' %s%s", ctx.community_list_path.c_str(), p.line_no, word,
         regex_flaw_text(flaw), hint);
}

// The communities that go leave first, their edges with users told to come
// again as every load tells them; then every line is applied in its order.
void apply_entries(list_apply& a, staged_list& list, const std::vector<community_entry*>& going) {
    sn_context& ctx = a.ctx;
    for (community_entry* c : going) {
        if (!c->users.empty()) send_re_register_super_to(ctx, *c);
        ctx.communities.erase(c);
    }
    if (!going.empty()) {
        ++ctx.community_generation;
        ++ctx.probe_generation;
    }
    ctx.name_patterns.clear();
    for (const staged_entry& e : list.order) {
        if (e.is_pattern) {
            staged_pattern& p = list.patterns[e.index];
            add_pattern(a, p);
            report_pattern_flaw(ctx, p);
        } else if (list.communities[e.index].kept) {
            keep_community(a, list.communities[e.index]);
        } else {
            add_community(a, list.communities[e.index]);
        }
    }
    if (!a.fresh.empty()) ++ctx.probe_generation;
}

// Secrets for the users that have none yet: new ones, re-keyed ones, and
// every one should the supernode's own key have changed.
void compute_missing_secrets(sn_context& ctx) {
    const std::array<uint8_t, 32> own_before = ctx.own_private_key;
    compute_own_private_key(ctx);
    compute_user_secrets(ctx, own_before == ctx.own_private_key);
}

// The key time: the first list sets it, as a start does; later ones keep it
// unless a staying community lost a user or a user's key changed.
void settle_key_time(list_apply& a, bool first, int64_t now) {
    sn_context& ctx = a.ctx;
    if (first) {
        // Edges of communities with users learn of the change first.
        send_re_register_super(ctx);
        ctx.key_time = static_cast<uint32_t>(now);
        compute_dynamic_keys(ctx);
        refresh_federation(ctx, ctx.federation, now, true);
    }
    // A community made on demand before the first list may get users from
    // it: it is rebuilt all the same.
    bool moved = first;
    for (auto& [comm, before] : a.changed_users) users_changed_in_load(ctx, *comm, before, now, moved);
    if (moved) return;  // every community's keys were derived with the move
    qlog(LOG_INFO, "calculating dynamic keys");
    for (community_entry* c : a.fresh) compute_dynamic_key(ctx, *c);
    if (!a.fresh.empty()) ++ctx.probe_generation;
}

int64_t load_time(const sn_context& ctx) {
    return ctx.clock_seconds ? ctx.clock_seconds() : time_now_seconds();
}

}  // namespace

int load_community_list(sn_context& ctx) {
    const char* path = ctx.community_list_path.c_str();
    FILE* f = open_list(path);
    if (!f) return -1;
    staged_list list;
    stage_entries(f, list);
    std::fclose(f);
    if (list.order.empty()) {
        qlog(LOG_WARNING, "file %s does not contain any valid community names or regular expressions", path);
        return -2;
    }

    const std::vector<community_entry*> going = compare_with_list(ctx, list);
    list_apply a{ctx, 0, 0, {}, {}};
    apply_entries(a, list, going);
    qlog(LOG_NORMAL, "loaded %u fixed-name communities from %s", a.fixed_count, path);
    qlog(LOG_NORMAL, "loaded %u regular expressions for community name matching from %s", a.regex_count, path);
    compute_missing_secrets(ctx);
    settle_key_time(a, ctx.restrict_communities == 0, load_time(ctx));
    ctx.restrict_communities = 1;
    return 0;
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
