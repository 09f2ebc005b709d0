#include "mgmt_test.h"

#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/sn_management.h"

void mgmt_test::SetUp() {
    make_ready_context(ctx);
    ctx.keep_running = &run_flag;
    ctx.main_sock = -1;
    ctx.management_sock = io.server;
    ctx.start_time = NOW - 3600;
    ctx.mgmt_pass_hash = hash64("qev", 3);
}

void mgmt_test::TearDown() {
    // The socket is the pair's to close.
    ctx.management_sock = -1;
    sn_context_term(ctx);
}

std::vector<std::string> mgmt_test::request(const std::string& text, int64_t now) {
    process_mgmt(ctx, io.requester(), sizeof io.client_addr, reinterpret_cast<const uint8_t*>(text.data()),
                 text.size(), now);
    return io.drain();
}
