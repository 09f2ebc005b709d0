// The control thread's side of a hand-over: each item resumes on the table
// path where the worker's intake left it, and its replies leave through the
// worker's socket it arrived on.
#include "qev/control_resume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include <unistd.h>

#include "communities.h"
#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/send.h"
#include "qev/socket_group.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "wire_values.h"

namespace {

constexpr int64_t NOW = 1700000000;

std::vector<uint8_t> register_super(const char* community, uint8_t id) {
    msg_register_super reg{};
    reg.cookie = 0x5151u + id;
    reg.edge_mac = {0x02, 0xC0, 0, 0, 0, id};
    return encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super(b, i, make_header(community, MSG_TYPE_REGISTER_SUPER), reg);
    });
}

// The worker's socket, bound beside the context's main socket as a second
// member of its group would be.
struct worker_socket {
    int fd = open_udp_socket(0, 0x7f000001u);
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    ~worker_socket() { ::close(fd); }
};

class ControlResume : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        ctx.main_group.fds[0] = ctx.main_sock;
        ctx.main_group.fds[1] = worker.fd;
        ctx.main_group.count = 2;
    }
    void TearDown() override {
        ctx.main_group = socket_group{};  // the fixture closes main_sock; the test closes its own
        handler_test::TearDown();
    }

    control_item item_of(const std::vector<uint8_t>& bytes, const loopback_endpoint& from, bool encrypted,
                         const char* community = "") {
        control_item item;
        item.now = NOW;
        item.socket = worker.fd;
        std::memcpy(&item.sender, &from.addr, sizeof from.addr);
        item.sender_len = sizeof from.addr;
        item.encrypted = encrypted;
        set_community_name(item.community, community);
        item.key_used = encrypted ? 1 : 0;  // the static pair
        item.stamp = encrypted ? make_time_stamp() : 0;
        item.len = static_cast<uint32_t>(bytes.size());
        std::memcpy(item.data, bytes.data(), bytes.size());
        return item;
    }
    std::size_t drops(drop_reason r) const { return ctx.counters.drops[static_cast<std::size_t>(r)]; }

    worker_socket worker;
};

// A plain header starts over on the table path: the edge is registered
// behind the worker's socket, which sends its ACK and counts as a main
// socket.
TEST_F(ControlResume, APlainItemIsTakenInFromTheStartAndAnsweredThroughTheWorkersSocket) {
    add_community(ctx, "plain", {.header_mode = HEADER_MODE_PLAIN});
    loopback_endpoint edge;
    control_resume(ctx, item_of(register_super("plain", 1), edge, false));

    uint16_t from_port = 0;
    const auto ack = edge.sock.receive(std::chrono::seconds(2), &from_port);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)[3] & 0x1f, MSG_TYPE_REGISTER_SUPER_ACK);
    EXPECT_EQ(from_port, worker.port()) << "answered through the socket it arrived on";
    const peer_entry* e = ctx.communities.find("plain", 5)->edges.find(mac_address{0x02, 0xC0, 0, 0, 0, 1}.data(), 6);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fd, worker.fd);
    EXPECT_TRUE(is_main_socket(ctx, e->fd));
}

// An encrypted item resumes with the community it names and what the
// worker's intake found: an undecided community is locked as trial
// decryption locks it, and its hit counted; one gone or locked to plain
// headers since drops the item, counted.
TEST_F(ControlResume, AnEncryptedItemResumesWithItsCommunityByName) {
    struct resume_case {
        const char* what;
        const char* community;
        uint8_t mode;  // 0xff: not in the table
        bool answered;
        std::optional<drop_reason> counted;
        uint8_t mode_after;
    } cases[] = {
        {"undecided", "undecided", HEADER_MODE_UNKNOWN, true, std::nullopt, HEADER_MODE_ENCRYPTED},
        {"encrypted", "secret", HEADER_MODE_ENCRYPTED, true, std::nullopt, HEADER_MODE_ENCRYPTED},
        {"gone", "gone", 0xff, false, drop_reason::unknown_community, 0},
        {"plain since", "plainnow", HEADER_MODE_PLAIN, false, drop_reason::no_matching_keys, HEADER_MODE_PLAIN},
    };
    uint8_t id = 10;
    for (const resume_case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture logs(LOG_INFO);
        community_entry* comm = nullptr;
        if (c.mode != 0xff) comm = &add_community(ctx, c.community, {.header_mode = c.mode, .keys = header_keys::from_name});
        loopback_endpoint edge;
        const std::size_t dropped = c.counted ? drops(*c.counted) : 0;
        control_resume(ctx, item_of(register_super(c.community, ++id), edge, true, c.community));

        const auto reply = edge.next(c.answered ? 2000 : 100);
        EXPECT_EQ(reply.has_value(), c.answered);
        if (c.counted) {
            EXPECT_EQ(drops(*c.counted), dropped + 1);
        }
        if (!comm) continue;
        EXPECT_EQ(comm->header_mode, c.mode_after);
        EXPECT_EQ(comm->decrypt_hits, c.answered ? 1u : 0u);
        const bool locked = logs.text().find(std::string("locked community '") + c.community +
                                             "' to encrypted headers") != std::string::npos;
        EXPECT_EQ(locked, c.mode == HEADER_MODE_UNKNOWN);
    }
}

// A pass takes a bounded number of items, sends what they sent, and only
// then pops them; the rest waits for the next pass.
TEST_F(ControlResume, APassTakesItsBoundAndPopsWhatItHandled) {
    add_community(ctx, "plain", {.header_mode = HEADER_MODE_PLAIN});
    auto q = std::make_unique<control_queue>();
    loopback_endpoint edge;
    int key = 0;
    const std::size_t queued = CONTROL_ITEMS_PER_PASS + 6;
    for (std::size_t i = 0; i < queued; ++i) {
        control_item item = item_of(register_super("plain", static_cast<uint8_t>(i)), edge, false);
        item.order_key = &key;
        ASSERT_TRUE(control_queue_push(*q, item));
    }
    tx_queue_create(ctx);
    EXPECT_TRUE(control_resume_queued(ctx, *q, CONTROL_ITEMS_PER_PASS)) << "more were waiting";
    EXPECT_EQ(edge.drain().size(), CONTROL_ITEMS_PER_PASS) << "every answer sent by the end of the pass";
    EXPECT_TRUE(control_queue_community_waiting(*q, &key));
    EXPECT_FALSE(control_resume_queued(ctx, *q, CONTROL_ITEMS_PER_PASS));
    EXPECT_EQ(edge.drain().size(), 6u);
    EXPECT_FALSE(control_queue_community_waiting(*q, &key)) << "all popped";
}

}  // namespace
