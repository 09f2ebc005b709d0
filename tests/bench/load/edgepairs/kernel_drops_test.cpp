// The kernel's drop counters as the load tool reads them: lines of both
// tables, the server's sockets told from the tool's by port, and a socket
// that a restarted server opens during the run counted from zero, one that
// it closed keeping what it had dropped.
#include <gtest/gtest.h>

#include "kernel_drops.h"

TEST(KernelDrops, ReadsBothTablesLines) {
    struct line_case {
        const char* what;
        const char* line;
        bool ok;
        uint16_t port;
        uint64_t inode;
        uint64_t rx_queue;
        uint64_t drops;
    } cases[] = {
        {"udp",
         "  123: 0100007F:1F90 00000000:0000 07 00000000:00000A00 00:00000000 00000000  1000        0 45678 2 "
         "0000000000000000 17",
         true, 0x1F90, 45678, 0xA00, 17},
        {"udp, connected",
         " 4321: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 99 2 "
         "ffff8881a2b3c4d5 0",
         true, 0xD431, 99, 0, 0},
        {"udp6",
         "  988: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 07 "
         "00000000:00000000 00:00000000 00000000  1000        0 5555 2 0000000000000000 4294967296",
         true, 0x1F90, 5555, 0, 4294967296ull},
        {"the heading",
         "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
         "pointer drops",
         false, 0, 0, 0, 0},
        {"cut short", "  123: 0100007F:1F90 00000000:0000 07 00000000:00000A00", false, 0, 0, 0, 0},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.what);
        udp_socket_line l;
        ASSERT_EQ(parse_udp_line(c.line, l), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(l.local_port, c.port);
        EXPECT_EQ(l.inode, c.inode);
        EXPECT_EQ(l.rx_queue, c.rx_queue);
        EXPECT_EQ(l.drops, c.drops);
    }
}

TEST(KernelDrops, CountsSocketsThatComeAndGo) {
    drop_watch w;
    w.server_port = 4000;
    w.own_ports[5000] = true;
    // Baseline: the old server's socket had dropped 10 before the run, the
    // tool's 1; someone else's socket is none of ours.
    drop_watch_line(w, {4000, 1, 0, 10});
    drop_watch_line(w, {5000, 2, 0, 1});
    drop_watch_line(w, {6000, 3, 0, 50});
    w.started = true;
    // During the run the old socket drops 5 more, then is gone; the new
    // server's socket appears and drops 7.
    drop_watch_line(w, {4000, 1, 300, 15});
    drop_watch_line(w, {4000, 9, 100, 7});
    drop_watch_line(w, {5000, 2, 0, 3});
    drop_watch_line(w, {6000, 3, 0, 80});
    EXPECT_EQ(drops_since_start(w.server), 5u + 7u);
    EXPECT_EQ(drops_since_start(w.own), 2u);
    EXPECT_EQ(w.server_rx_queue_max, 300u);
}
