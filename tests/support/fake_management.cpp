#include "fake_management.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

fake_management::fake_management() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

fake_management::~fake_management() {
    stopping_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

int fake_management::requests(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[command];
}

int fake_management::total() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [command, count] : counts_) n += count;
    return n;
}

void fake_management::run() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // "r TAG COMMAND [ARGS]"
        std::istringstream words(std::string(buf, static_cast<std::size_t>(n)));
        std::string type, tag, command;
        words >> type >> tag >> command;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[command];
        }
        for (const std::string& row : answer(tag, command))
            ::sendto(fd_, row.data(), row.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
}

std::vector<std::string> fake_management::answer(const std::string& tag, const std::string& command) const {
    const std::string head = "{\"_tag\":\"" + tag + "\",\"_type\":";
    if (busy) return {head + "\"error\",\"error\":\"busy\"}\n"};
    if (command == "traffic" && !knows_traffic) return {head + "\"error\",\"error\":\"unknowncmd\"}\n"};
    std::vector<std::string> rows = {head + "\"begin\",\"cmd\":\"" + command + "\"}\n"};
    auto row = [&](const std::string& members) { rows.push_back(head + "\"row\"," + members + "}\n"); };
    if (command == "info") {
        row("\"version\":\"fake\",\"start_time\":1700000000,\"main_port\":17000,\"mgmt_port\":" + std::to_string(port));
    } else if (command == "packetstats") {
        row("\"type\":\"forward\",\"tx_pkt\":0");
        row("\"type\":\"broadcast\",\"tx_pkt\":0");
        row("\"type\":\"reg_super\",\"rx_pkt\":0,\"nak\":0");
        row("\"type\":\"errors\",\"tx_pkt\":0");
    } else if (command == "traffic") {
        row("\"counter\":\"relayed_frames\",\"delivery\":\"unicast\",\"count\":0");
        row("\"counter\":\"relayed_frames\",\"delivery\":\"broadcast\",\"count\":0");
        row("\"counter\":\"registrations_received\",\"count\":0");
    } else if (command == "timestamps") {
        row("\"start_time\":1700000000,\"last_fwd\":0,\"last_reg_super\":0");
    }
    rows.push_back(head + "\"end\",\"cmd\":\"" + command + "\"}\n");
    return rows;
}
