// ampmeter: how much a supernode sends toward an address that somebody
// else's datagrams name, per datagram it receives. For any supernode binary
// (so the same meter measures one build against another), inside a network
// namespace of its own: see amp_scenarios.h for the scenarios. Prints the
// table on standard output, progress on standard error.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "amp_scenarios.h"
#include "private_network.h"
#include "sn_process.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: ampmeter --supernode PATH [--scenarios abcd] [--k N (1..20000)] [--joins N (1..1000)]\n"
                 "                [--federated F (1..200)] [--probes N (1..1000)] [--join-window S (0..120)]\n"
                 "                [--quiet-ms MS (10..5000)] [--confirm-wait-ms MS (0..30000)] [--sn-option ARG]...\n");
}

bool parse(int argc, char** argv, amp_config& cfg, std::string& supernode, std::string& which) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        const long n = std::strtol(v, nullptr, 10);
        if (a == "--supernode") supernode = v;
        else if (a == "--scenarios" && std::strspn(v, "abcd") == std::strlen(v)) which = v;
        else if (a == "--sn-option") cfg.sn_options.push_back(v);
        else if (a == "--k" && n >= 1 && n <= 20000) cfg.k = static_cast<unsigned>(n);
        else if (a == "--joins" && n >= 1 && n <= 1000) cfg.joins = static_cast<unsigned>(n);
        else if (a == "--federated" && n >= 1 && n <= 200) cfg.federated = static_cast<unsigned>(n);
        else if (a == "--probes" && n >= 1 && n <= 1000) cfg.probes = static_cast<unsigned>(n);
        else if (a == "--join-window" && n >= 0 && n <= 120) cfg.join_window = std::chrono::seconds(n);
        else if (a == "--quiet-ms" && n >= 10 && n <= 5000) cfg.quiet = std::chrono::milliseconds(n);
        else if (a == "--confirm-wait-ms" && n >= 0 && n <= 30000) cfg.confirm_wait = std::chrono::milliseconds(n);
        else return false;
    }
    return argc % 2 == 1 && !supernode.empty();
}

// K sockets of one address need as many descriptors.
void raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    amp_config cfg;
    std::string supernode, which = "abcd";
    if (!parse(argc, argv, cfg, supernode, which)) {
        usage();
        return 2;
    }
    // The supernode is made to send to addresses taken from datagrams:
    // nothing of it may leave the machine.
    std::string why;
    if (!enter_private_network(why)) {
        std::fprintf(stderr, "ampmeter: refusing to run: %s\n", why.c_str());
        return 3;
    }
    raise_descriptor_limit();
    use_supernode_binary(supernode);
    std::vector<amp_row> rows;
    const bool ok = run_amp_scenarios(cfg, which, rows, why);
    std::printf("supernode %s, K=%u, joins=%u, F=%u, %u datagrams a row\n\n%s", supernode.c_str(), cfg.k,
                cfg.joins, cfg.federated, cfg.probes, amp_table(rows).c_str());
    if (!ok) std::fprintf(stderr, "ampmeter: %s\n", why.c_str());
    return ok ? 0 : 1;
}
