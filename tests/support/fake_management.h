// A management port of the test's own on 127.0.0.1, for the operator tools:
// it counts the read requests by command and answers each with the rows of
// a small supernode (no communities, edges or drops), or with the error row
// "busy" that a supernode gives past its budget of requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fake_management {
public:
    fake_management();
    ~fake_management();
    fake_management(const fake_management&) = delete;
    fake_management& operator=(const fake_management&) = delete;

    // Requests of `command` so far, and of every command.
    int requests(const std::string& command);
    int total();

    uint16_t port = 0;  // 0 when no socket could be bound
    std::atomic<bool> busy{false};
    // False: answers "traffic" as a supernode older than the command does.
    std::atomic<bool> knows_traffic{true};

private:
    void run();
    std::vector<std::string> answer(const std::string& tag, const std::string& command) const;

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};
