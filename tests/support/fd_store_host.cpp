#include "fd_store_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
constexpr std::size_t FDS_PER_MESSAGE = 253;
constexpr std::size_t MESSAGE_SIZE = 4096;

std::string field(const std::string& text, const std::string& key) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, key.size(), key) == 0) return text.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

fd_store_host::fd_store_host() : current_(std::make_unique<sn_process>()) {
    static std::atomic<unsigned> serial{0};
    address_ = "qev-fd-store-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, address_.data(), address_.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size());
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sock_ < 0 || wake_ < 0 || ::bind(sock_, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        if (sock_ >= 0) ::close(sock_);
        sock_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

fd_store_host::~fd_store_host() {
    if (current_ && current_->running()) stop(std::chrono::seconds(10));
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (auto& [name, fd] : store_) ::close(fd);
    if (sock_ >= 0) ::close(sock_);
    if (wake_ >= 0) ::close(wake_);
}

std::string fd_store_host::notify_env() const {
    return "NOTIFY_SOCKET=@" + address_;
}

void fd_store_host::serve() {
    for (;;) {
        pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        std::lock_guard<std::mutex> lock(mutex_);
        take_in_locked();
    }
}

void fd_store_host::take_in_locked() {
    for (;;) {
        char text[MESSAGE_SIZE];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FDS_PER_MESSAGE)];
        iovec iov{text, sizeof text - 1};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock_, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) return;
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        handle_locked(std::string(text, static_cast<std::size_t>(n)), fds);
        changed_.notify_all();
    }
}

void fd_store_host::handle_locked(const std::string& text, std::vector<int>& fds) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) states_.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (has_line(text, "FDSTORE=1")) {
        const std::string name = field(text, "FDNAME=");
        for (int fd : fds) store_locked(name.empty() ? "stored" : name, fd);
        fds.clear();
    } else if (has_line(text, "FDSTOREREMOVE=1")) {
        remove_locked(field(text, "FDNAME="));
    }
    // What else came along (the barrier's descriptor among them): closed,
    // which answers the barrier.
    for (int fd : fds) ::close(fd);
}

void fd_store_host::store_locked(const std::string& name, int fd) {
    for (const auto& [stored_name, stored] : store_)
        if (same_file(stored, fd)) {
            ::close(fd);
            return;
        }
    if (store_.size() >= max_fds) {
        ::close(fd);
        return;
    }
    store_.emplace_back(name, fd);
}

void fd_store_host::remove_locked(const std::string& name) {
    for (auto it = store_.begin(); it != store_.end();) {
        if (it->first == name) {
            ::close(it->second);
            it = store_.erase(it);
        } else {
            ++it;
        }
    }
}

bool fd_store_host::start(const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& env) {
    args_ = args;
    cwd_ = cwd;
    env_ = env;
    std::lock_guard<std::mutex> lock(mutex_);
    take_in_locked();
    if (current_->pid() > 0) previous_ = std::move(current_);
    current_ = std::make_unique<sn_process>();
    current_->listen_fds = store_;
    current_->output_to_stderr = output_to_stderr;
    std::vector<std::string> all = env;
    all.push_back(notify_env());
    return current_->start(args, cwd, all);
}

std::optional<int> fd_store_host::stop(std::chrono::milliseconds timeout) {
    current_->signal(SIGTERM);
    return current_->wait_exit(timeout);
}

bool fd_store_host::restart() {
    return restart(args_);
}

bool fd_store_host::restart(const std::vector<std::string>& args) {
    if (!stop()) return false;
    return start(args, cwd_, env_);
}

std::vector<std::string> fd_store_host::names() {
    std::lock_guard<std::mutex> lock(mutex_);
    take_in_locked();
    std::vector<std::string> out;
    for (const auto& [name, fd] : store_) out.push_back(name);
    return out;
}

std::vector<std::string> fd_store_host::states() {
    std::lock_guard<std::mutex> lock(mutex_);
    take_in_locked();
    return states_;
}

bool fd_store_host::wait_for_state(const std::string& line, std::size_t times, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const std::string& s : states_) seen += s == line ? 1 : 0;
        return seen >= times;
    });
}

bool fd_store_host::wait_for_stored(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return store_.size() >= count; });
}
