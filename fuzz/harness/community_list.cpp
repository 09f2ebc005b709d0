// The community list loader on a file made of the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/log.h"

namespace {

sn_context& fuzz_context() {
    static sn_context* ctx = [] {
        traceLevel = -1;
        auto* c = new sn_context();
        make_ready_context(*c);
        c->community_list_path = "/tmp/qev-fuzz-cl-" + std::to_string(getpid()) + ".list";
        std::atexit([] { unlink(fuzz_context().community_list_path.c_str()); });
        return c;
    }();
    return *ctx;
}

}  // namespace

void feed_community_list(const uint8_t* data, std::size_t size) {
    // Each fixed name searches the other communities for a free sub-network,
    // so thousands of equal names take cubic time: keep the line count to
    // what a real list holds, but let lines be long.
    size_t lines = 0;
    for (size_t i = 0; i < size; ++i)
        if (data[i] == '\n' && ++lines > 256) return;

    sn_context& ctx = fuzz_context();
    FILE* f = std::fopen(ctx.community_list_path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    const int rc = load_community_list(ctx);
    if (rc != 0 && rc != -2) __builtin_trap();
    if (ctx.communities.empty() || !ctx.federation) __builtin_trap();
    for (const community_entry& c : ctx.communities) {
        if (c.community[COMMUNITY_NAME_SIZE - 1] != '\0') __builtin_trap();
        if (!c.is_federation && !ctx.communities.find(community_key{}(c))) __builtin_trap();
        for (const community_pattern& p : ctx.name_patterns)
            (void)regex_full_match(p.pattern.get(), c.name());
    }
    }
