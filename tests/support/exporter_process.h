// supernode-exporter as a long-running child of an integration test, the
// supernode with edges it reads, and the HTTP requests that ask it. Header
// only: it needs cpp-httplib and SUPERNODE_EXPORTER_BINARY, which only the
// integration tests have where the exporter is built.
#pragma once

#ifdef SUPERNODE_EXPORTER_BINARY

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_edge.h"

// The exporter as a long-running child: its output (both streams) is read
// as it comes, until it says where it listens. tool_run runs programs to
// their end, which a server does not reach by itself.
class exporter_process {
public:
    exporter_process() = default;
    exporter_process(const exporter_process&) = delete;
    exporter_process& operator=(const exporter_process&) = delete;
    ~exporter_process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Starts it on a free port of 127.0.0.1 for the management port `mgmt`,
    // polling every second with a time-out of 1 s unless `extra` says
    // otherwise; true once it says it listens.
    bool start(uint16_t mgmt, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--port", std::to_string(mgmt)};
        for (const char* option : {"--poll-interval", "--timeout"})
            if (std::find(extra.begin(), extra.end(), option) == extra.end()) args.insert(args.end(), {option, "1"});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!spawn(args)) return false;
        static const std::regex listening(R"(listening on http://127\.0\.0\.1:([0-9]+)/)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::smatch m;
        while (!std::regex_search(output_, m, listening)) {
            if (std::chrono::steady_clock::now() > deadline || !pump(std::chrono::milliseconds(200))) return false;
        }
        port = static_cast<uint16_t>(std::stoi(m[1]));
        return true;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, -1 for a signal, nullopt after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pump(std::chrono::milliseconds(50));
        }
        return status_;
    }
    const std::string& output() {
        pump(std::chrono::milliseconds(0));
        return output_;
    }
    uint16_t port = 0;

private:
    bool spawn(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            std::vector<char*> argv = {const_cast<char*>(SUPERNODE_EXPORTER_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(SUPERNODE_EXPORTER_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        return pid_ > 0;
    }
    // Reads what has come within `wait`; false once the output has ended.
    bool pump(std::chrono::milliseconds wait) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

inline httplib::Result get_from(uint16_t port, const std::string& path,
                                std::chrono::seconds limit = std::chrono::seconds(10)) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(limit);
    c.set_read_timeout(limit);
    return c.Get(path.c_str());
}

// The lines of an exposition that are samples (no comments, no blank lines).
inline std::vector<std::string> samples_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

inline bool has_line(const std::string& text, const std::string& line) {
    const auto s = samples_of(text);
    return std::find(s.begin(), s.end(), line) != s.end();
}

// Scrapes /metrics (bounded, 100 ms apart) until qev_supernode_up is `up`.
inline bool wait_for_up(uint16_t port, int up, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const std::string want = "qev_supernode_up " + std::to_string(up);
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        const auto r = get_from(port, "/metrics");
        if (r && has_line(r->body, want)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The supernode with edges in two communities, one of them named in markup,
// and the exporter reading it.
struct exporter_setup {
    static inline const std::string PLAIN = "plain";
    static inline const std::string MARKUP = "<b>x</b>";
    static inline const char* const DESC = "<i>d</i>";

    test_supernode sn;
    std::deque<test_edge> edges;
    exporter_process exporter;

    bool start() {
        if (!sn.start()) return false;
        edges.emplace_back(sn.port, PLAIN, make_mac(0x02, 0, 0, 0, 0xe1, 0x01));
        edges.emplace_back(sn.port, PLAIN, make_mac(0x02, 0, 0, 0, 0xe1, 0x02));
        edges.emplace_back(sn.port, MARKUP, make_mac(0x02, 0, 0, 0, 0xe1, 0x03));
        for (auto& e : edges) {
            register_super_opts o;
            o.desc = DESC;
            const auto ack = e.register_super(o);
            if (!ack || ack->hdr.msg_type != MSG_TYPE_REGISTER_SUPER_ACK) return false;
        }
        return exporter.start(sn.mgmt_port, exporter_args) && wait_for_up(exporter.port, 1);
    }
    httplib::Result get(const std::string& path) { return get_from(exporter.port, path); }
    std::vector<std::string> exporter_args;
    // Waits (bounded) until the page's plot has a line of relayed frames,
    // relaying frames meanwhile so that the rate is not zero.
    bool wait_for_plot() {
        for (int i = 0; i < 30; ++i) {
            relay_some();
            const auto r = get("/");
            if (r && r->body.find("<polyline class=\"frames\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }
    // Frames between the two edges of PLAIN, so that the rates move.
    void relay_some() {
        for (int i = 0; i < 5; ++i) {
            edges[0].send_packet(edges[1].mac, std::vector<uint8_t>(60, 0x42));
            edges[1].receive(std::chrono::seconds(1));
        }
    }
};

#endif
