// What a relay worker hands to the control thread: the datagrams that
// change or need control state, with what its intake learned; and the
// order rule that makes a community's later datagrams follow them.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "communities.h"
#include "qev/control_queue.h"
#include "qev/relay_view_feed.h"
#include "qev/timestamp.h"
#include "qev/worker_path.h"
#include "wire_values.h"
#include "worker_cases.h"

namespace {

using bytes = std::vector<uint8_t>;
const mac_address NOBODY = {0x02, 0, 0, 0, 0, 0x33};

class WorkerHandOver : public worker_cases {
public:
    void SetUp() override {
        worker_cases::SetUp();
        // A community whose first datagram is still to fix its header mode.
        open = &add_community(ctx, "open", {.keys = header_keys::from_name});
        add_peer_at(open->edges, worker_case_mac(1), at(A), WORKER_CASE_NOW);
        relay_view_pass(ctx);
    }

    bytes registration(const std::string& comm, uint8_t type) const {
        msg_register_super r{};
        r.cookie = 5;
        r.edge_mac = worker_case_mac(1);
        return encoded([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, make_header(comm, type), r); });
    }
    bytes unregistration(const std::string& comm) const {
        msg_unregister_super u{};
        u.src_mac = worker_case_mac(1);
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_unregister_super(b, i, make_header(comm, MSG_TYPE_UNREGISTER_SUPER), u);
        });
    }
    bytes peer_info(const std::string& comm) const {
        msg_peer_info p{};
        p.src_mac = worker_case_mac(1);
        p.peer_mac = worker_case_mac(40);
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_peer_info(b, i, make_header(comm, MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE), p);
        });
    }

protected:
    // The item at the front of the queue, popped.
    control_item pop_one() {
        const control_item* item = control_queue_front(*worker->queue);
        EXPECT_NE(item, nullptr);
        if (!item) return {};
        control_item copy = *item;
        control_queue_pop(*worker->queue);
        return copy;
    }

    community_entry* open = nullptr;
};

struct hand_over_case {
    const char* what;
    worker_cases::who from;
    std::function<bytes(WorkerHandOver&)> plain;  // the datagram in plain form
    const char* community;                        // sealed with its dynamic pair; nullptr: sent plain
    const char* item_community;                   // the name the item carries ("": none)
};

// Each goes to the queue as it came (its header in plain form), with the
// sender, the socket, the time and the intake's findings; the worker
// itself sends and counts nothing.
TEST_F(WorkerHandOver, ControlStateAndUndecidedCommunitiesGoToTheControlThread) {
    using self = WorkerHandOver;
    const std::vector<hand_over_case> cases = {
        {"REGISTER_SUPER", A, [](self& t) { return t.registration("plain", MSG_TYPE_REGISTER_SUPER); }, nullptr, "plain"},
        {"REGISTER_SUPER of an unknown community", A,
         [](self& t) { return t.registration("newcomer", MSG_TYPE_REGISTER_SUPER); }, nullptr, ""},
        {"UNREGISTER_SUPER", A, [](self& t) { return t.unregistration("plain"); }, nullptr, "plain"},
        {"REGISTER_SUPER_NAK", SN, [](self& t) { return t.registration("plain", MSG_TYPE_REGISTER_SUPER_NAK); }, nullptr,
         "plain"},
        {"PEER_INFO", SN, [](self& t) { return t.peer_info("plain"); }, nullptr, "plain"},
        {"REGISTER_ACK", A, [](self& t) { return t.registration("plain", MSG_TYPE_REGISTER_ACK); }, nullptr, "plain"},
        {"a type nobody handles", A, [](self& t) { return t.registration("plain", 2); }, nullptr, "plain"},
        {"QUERY_PEER for an edge not here", A, [](self& t) { return t.query("plain", 1, NOBODY); }, nullptr, "plain"},
        {"PING of an unknown community", STRANGER, [](self& t) { return t.query("newcomer", 1, mac_address{}); },
         nullptr, ""},
        {"plain header, header mode not fixed", A, [](self& t) { return t.packet("open", 1, worker_case_mac(2)); },
         nullptr, "open"},
        {"encrypted header, header mode not fixed", A, [](self& t) { return t.packet("open", 1, worker_case_mac(2)); },
         "open", "open"},
        {"encrypted REGISTER_SUPER", A, [](self& t) { return t.registration("crypt", MSG_TYPE_REGISTER_SUPER); },
         "crypt", "crypt"},
    };
    for (const hand_over_case& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes as_plain = c.plain(*this);
        const time_stamp stamp = make_time_stamp();
        const bytes wire = c.community ? sealed(c.community, as_plain, true, 0, stamp) : as_plain;
        const path_outcome out = through_worker(c.from, {wire});
        EXPECT_EQ(out.handed_over, 1u);
        EXPECT_TRUE(out.sent.empty());
        EXPECT_EQ(out.drops, path_outcome{}.drops);
        EXPECT_EQ(out.relayed, path_outcome{}.relayed);

        const control_item item = pop_one();
        EXPECT_EQ(bytes(item.data, item.data + item.len), as_plain);
        EXPECT_EQ(item.now, WORKER_CASE_NOW);
        EXPECT_EQ(item.socket, worker->w.sock4);
        ASSERT_EQ(item.sender_len, sizeof(sockaddr_in));
        EXPECT_EQ(std::memcmp(&item.sender, &at(c.from).addr, sizeof(sockaddr_in)), 0);
        EXPECT_EQ(std::string(item.community.data(), strnlen(item.community.data(), 20)), c.item_community);
        EXPECT_EQ(item.order_key == nullptr, *c.item_community == 0);
        EXPECT_EQ(item.encrypted, c.community != nullptr);
        if (c.community) {
            EXPECT_EQ(item.key_used, 2);  // the dynamic pair
            EXPECT_EQ(item.stamp, stamp);
            EXPECT_EQ(item.checked_len, item.len);
        } else {
            EXPECT_EQ(item.key_used, 0);
        }
    }
    EXPECT_EQ(control_queue_front(*worker->queue), nullptr);
}

// While a community has a datagram of this worker queued, its later ones
// follow through the queue (a registration is not overtaken by the frames
// after it); other communities' are relayed at once, and once the control
// thread is done with the item the community's are too.
TEST_F(WorkerHandOver, ACommunitysDatagramsFollowItsQueuedOne) {
    // Communities share an order slot when their view records' addresses
    // hash alike (one in 64, more where the heap puts the two close): then
    // one follows the other's queued items too, by design. This test is
    // about communities apart, so "crypt" gets a view record of another
    // slot first.
    auto slot_of = [&](const char* name) {
        return control_queue_order_slot(ctx.communities.find(name)->edges.hooks().view);
    };
    for (int i = 0; i < 16 && slot_of("plain") == slot_of("crypt"); ++i) {
        relay_view_detach(*ctx.view.writer, *crypt);
        relay_view_attach(*ctx.view.writer, *crypt);
    }
    ASSERT_NE(slot_of("plain"), slot_of("crypt"));
    relay_view_pass(ctx);

    EXPECT_EQ(through_worker(A, {registration("plain", MSG_TYPE_REGISTER_SUPER)}).handed_over, 1u);

    const path_outcome waiting = through_worker(A, {packet("plain", 1, worker_case_mac(2))});
    EXPECT_EQ(waiting.handed_over, 1u);
    EXPECT_TRUE(waiting.sent.empty());

    const path_outcome other = through_worker(A, {sealed("crypt", packet("crypt", 1, worker_case_mac(2)), true, 38)});
    EXPECT_EQ(other.handed_over, 0u);
    EXPECT_EQ(other.sent.size(), 1u);

    pop_one();
    const path_outcome still = through_worker(A, {packet("plain", 1, worker_case_mac(3))});
    EXPECT_EQ(still.handed_over, 1u) << "the frame queued behind it is not done yet";
    pop_one();
    pop_one();

    const path_outcome after = through_worker(A, {packet("plain", 1, worker_case_mac(2))});
    EXPECT_EQ(after.handed_over, 0u);
    ASSERT_EQ(after.sent.size(), 1u);
    EXPECT_EQ(after.sent[0].first, B);
}

// A hit of a community's keys counts once: in the worker's slot for what
// it handles itself, not for what the control thread takes up (it counts
// those); a datagram the full queue drops was placed all the same.
TEST_F(WorkerHandOver, AHitOfTheKeysCountsWhereTheDatagramIsHandled) {
    const rv_community* view = relay_view_find_community(*worker->w.view, "crypt");
    ASSERT_NE(view, nullptr);
    auto hits = [&] { return relay_view_worker_slot(*view, 0).decrypt_hits.load(); };
    const uint64_t before = hits();
    through_worker(A, {sealed("crypt", packet("crypt", 1, worker_case_mac(2)), true, 38)});
    EXPECT_EQ(hits(), before + 1);
    EXPECT_EQ(through_worker(A, {sealed("crypt", registration("crypt", MSG_TYPE_REGISTER_SUPER))}).handed_over, 1u);
    EXPECT_EQ(hits(), before + 1);
    pop_one();

    control_item filler;
    filler.len = 24;
    while (control_queue_push(*worker->queue, filler)) {
    }
    through_worker(A, {sealed("crypt", registration("crypt", MSG_TYPE_REGISTER_SUPER))});
    EXPECT_EQ(hits(), before + 2);
}

// A full queue drops what would go there and counts it; the control thread
// is woken after a batch that queued something, and only then.
TEST_F(WorkerHandOver, AFullQueueDropsAndCountsAndTheControlThreadIsWoken) {
    const int wake = control_wake_open();
    ASSERT_GE(wake, 0);
    worker->w.control_wake_fd = wake;
    auto woken = [wake] {
        pollfd p{wake, POLLIN, 0};
        const bool readable = ::poll(&p, 1, 0) == 1;
        control_wake_clear(wake);
        return readable;
    };

    through_worker(A, {packet("plain", 1, worker_case_mac(2))});
    EXPECT_FALSE(woken());
    EXPECT_EQ(through_worker(A, {registration("plain", MSG_TYPE_REGISTER_SUPER)}).handed_over, 1u);
    EXPECT_TRUE(woken());

    control_item filler;
    filler.len = 24;
    while (control_queue_push(*worker->queue, filler)) {
    }
    const path_outcome full = through_worker(A, {registration("plain", MSG_TYPE_REGISTER_SUPER)});
    EXPECT_EQ(full.handed_over, 0u);
    EXPECT_EQ(full.drops[static_cast<std::size_t>(drop_reason::control_queue_full)], 1u);
    EXPECT_FALSE(woken());
    ::close(wake);
}

}  // namespace
