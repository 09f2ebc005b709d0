// The periodic reordering of the communities and the opening of sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "qev/federation.h"
#include "qev/main_loop.h"
#include "qev/sn_context.h"
#include "sn_process.h"

namespace {

std::vector<std::string> order(const sn_context& ctx) {
    std::vector<std::string> names;
    for (const auto& c : ctx.communities) names.push_back(c.name());
    return names;
}

TEST(ReorderCommunities, BusiestFirstEqualCountsKeepTheirOrderEvery90Seconds) {
    sn_context ctx;
    sn_context_init(ctx);
    add_federation_to_communities(ctx);
    const struct {
        const char* name;
        uint64_t hits;
    } communities[] = {{"a", 3}, {"b", 7}, {"c", 3}, {"d", 0}, {"e", 7}};
    for (const auto& c : communities) add_community(ctx, c.name).decrypt_hits = c.hits;
    ctx.federation->decrypt_hits = 1;

    int64_t last = 1000;
    // Within 90 seconds of the last sort nothing moves and counts stay.
    reorder_communities(ctx, last, 1089);
    EXPECT_EQ(order(ctx), (std::vector<std::string>{"*Federation", "a", "b", "c", "d", "e"}));
    EXPECT_EQ(ctx.communities.find("b", 1)->decrypt_hits, 7u);

    reorder_communities(ctx, last, 1090);
    EXPECT_EQ(order(ctx), (std::vector<std::string>{"b", "e", "a", "c", "*Federation", "d"}));
    EXPECT_EQ(last, 1090);
    for (const auto& c : ctx.communities) EXPECT_EQ(c.decrypt_hits, 0u) << c.name();

    // With all counts equal the next sort keeps the order as it is.
    reorder_communities(ctx, last, 1180);
    EXPECT_EQ(order(ctx), (std::vector<std::string>{"b", "e", "a", "c", "*Federation", "d"}));
    sn_context_term(ctx);
}

TEST(OpenUdpSocket, BindsOrLogsWhyNot) {
    uint16_t port = free_udp_port();
    int sock = open_udp_socket(port, 0x7f000001u);
    ASSERT_GE(sock, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), port);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7f000001u);

    // A second socket on the same port and address is refused: the first
    // one has address reuse, but a UDP port is only shared when both ask.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t taken = free_udp_port();
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(taken);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    log_capture log(LOG_ERROR);
    EXPECT_EQ(open_udp_socket(taken, 0), -1);
    EXPECT_TRUE(log.contains("ERROR: Bind error on local port " + std::to_string(taken) +
                             " [Address already in use]\n"))
        << log.text();
    ::close(blocker);
    ::close(sock);
}

}  // namespace
