#include "sn_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string_view>

namespace {
// A static inside a function is constructed on first use, so the override also works during the
// initialisation of other static objects.
std::string& binary_override() {
    static std::string path;
    return path;
}
}  // namespace

const char* supernode_binary() {
    // The pointer from an override stays valid only until use_supernode_binary is called again.
    return binary_override().empty() ? QEV_SUPERNODE_BINARY : binary_override().c_str();
}

void use_supernode_binary(const std::string& path) {
    binary_override() = path;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEV_TESTS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEV_TESTS_SANITIZED 1
#endif

// The tests are built with the same options as the binary they run.
bool sanitizer_build() {
#ifdef QEV_TESTS_SANITIZED
    return true;
#else
    return false;
#endif
}

std::string sanitizer_report(const std::string& output) {
    static const char* const markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                          "runtime error:", "WARNING: ThreadSanitizer"};
    // npos is the largest size_t, so std::min ignores markers that were not found and keeps the
    // earliest hit.
    std::size_t first = std::string::npos;
    for (const char* m : markers) first = std::min(first, output.find(m));
    if (first == std::string::npos) return {};
    const std::size_t line = output.rfind('\n', first);
    // The report starts at the beginning of the marker's line. Without an earlier line feed it
    // starts at offset 0.
    return output.substr(line == std::string::npos ? 0 : line + 1);
}

// Ports are drawn at random below the kernel's ephemeral range: a port the
// kernel handed out and took back could meanwhile be given to any socket of
// a test running in parallel (every udp_client takes an ephemeral port),
// while below the range only another explicit choice can collide, and the
// random draw makes that unlikely. A port is handed out once per process.
uint16_t free_udp_port() {
    // Mixing the process id into the seed makes test processes started at the same moment draw
    // different ports.
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::set<uint16_t> handed_out;
    unsigned low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned lo = 0, hi = 0;
        // A lower bound of 12000 or less would leave too few ports above 10000, so the default
        // stays. With 12001, the draw still covers 2001 ports.
        if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 12000) low = lo;
        std::fclose(f);
    }
    std::uniform_int_distribution<unsigned> pick(10000, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(rng));
        if (port == 7654 || port == 5645 || handed_out.count(port)) continue;
        // The main port binds to any address, so check that.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(port);
        // This proves the port free only at this moment; the socket is closed again so that the
        // supernode can bind it.
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (!ok) continue;
        handed_out.insert(port);
        return port;
    }
    // No port was found in 1000 draws; callers must treat 0 as failure.
    return 0;
}

unsigned test_workers() {
    const char* text = std::getenv("QEV_TEST_WORKERS");
    if (!text || !*text) return 1;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    return *end == '\0' && n >= 1 && n <= 64 ? static_cast<unsigned>(n) : 1;
}

namespace {

// "--workers", "--workers=N" and the abbreviations getopt_long takes.
bool names_workers(const std::string& arg) {
    const std::string name = arg.substr(0, arg.find('='));
    return name.size() >= 3 && std::string_view("--workers").starts_with(name);
}

bool file_names_workers(std::ifstream& conf) {
    std::string line;
    while (std::getline(conf, line))
        if (line.find("workers") != std::string::npos) return true;
    return false;
}

}  // namespace

std::vector<std::string> with_test_workers(const std::vector<std::string>& args, const std::string& cwd) {
    const unsigned n = test_workers();
    if (n == 1 || args.empty() || std::any_of(args.begin(), args.end(), names_workers)) return args;
    std::size_t at = 0;
    if (args[0][0] != '-') {
        const std::string path = args[0][0] == '/' || cwd.empty() ? args[0] : cwd + "/" + args[0];
        std::ifstream conf(path);
        if (!conf || file_names_workers(conf)) return args;
        at = 1;
    }
    std::vector<std::string> out = args;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), {"--workers", std::to_string(n)});
    return out;
}

// A child still running is killed and reaped, so none outlives its test or stays a zombie; its
// output is then not searched for reports.
sn_process::~sn_process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    } else if (status_ && !report_checked_) {
        // Ended by itself, seen by running() only: read the rest first.
        for (int i = 0; i < 50 && out_fd_ >= 0; ++i) pump(100);
        check_for_sanitizer_report();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// Reports are written at exit (leaks) or on the spot (the process then
// ends), so one look at the whole output of an ended process finds them.
void sn_process::check_for_sanitizer_report() {
    // Set before the search, so one child's report is added as a failure at most once.
    report_checked_ = true;
    if (!sanitizer_build()) return;
    const std::string report = sanitizer_report(output_);
    if (!report.empty())
        ADD_FAILURE() << "sanitizer report in the output of supernode (pid " << pid_ << "):\n"
                      << report;
}

namespace {

// The environment entries and descriptors of listen_fds, made before the
// fork: in the child only dup2 and putenv remain.
struct passed_fds {
    std::vector<int> high;  // copies above the range they go to, close-on-exec
    std::string count;
    std::string names;
    std::string pid = "LISTEN_PID=" + std::string(24, '\0');

    explicit passed_fds(const std::vector<std::pair<std::string, int>>& fds) {
        if (fds.empty()) return;
        const int above = 3 + static_cast<int>(fds.size());
        names = "LISTEN_FDNAMES=";
        for (const auto& [name, fd] : fds) {
            high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, above));
            names += (high.size() > 1 ? ":" : "") + name;
        }
        count = "LISTEN_FDS=" + std::to_string(fds.size());
    }
    ~passed_fds() {
        for (int fd : high)
            if (fd >= 0) ::close(fd);
    }
    // In the child: fd 3 on, without close-on-exec, and the variables.
    void place() {
        if (high.empty()) return;
        for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
        std::snprintf(pid.data() + 11, pid.size() - 11, "%d", static_cast<int>(::getpid()));
        ::putenv(count.data());
        ::putenv(names.data());
        ::putenv(pid.data());
    }
};

}  // namespace

bool sn_process::start(const std::vector<std::string>& given, const std::string& cwd,
                       const std::vector<std::string>& env) {
    const std::vector<std::string> args = with_test_workers(given, cwd);
    // Leak detection is the default with AddressSanitizer on Linux, but an
    // inherited ASAN_OPTIONS could turn it off; the later setting wins.
    std::string asan_options;
    if (sanitizer_build()) {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        asan_options = std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                       (inherited && *inherited ? ":" : "") + "detect_leaks=1";
    }
    int fds[2] = {-1, -1};
    if (output_to_stderr) {
        fds[1] = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    } else {
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        // Room for a run's whole debug log: a test waiting for a reply reads
        // nothing meanwhile, and a supernode whose log write blocks on a full
        // pipe stops answering (the default 64 KiB is a few hundred
        // registrations' worth). Where the system refuses, the default stays.
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    std::string journal_stream;
    if (journal_output) {
        struct stat st {};
        if (::fstat(fds[1], &st) != 0) return false;
        journal_stream = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    passed_fds passed(listen_fds);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(supernode_binary()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (!asan_options.empty()) ::putenv(asan_options.data());
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        if (!journal_stream.empty()) ::putenv(journal_stream.data());
        if (address_space_limit > 0) {
            const rlimit limit{address_space_limit, address_space_limit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        passed.place();
        ::execv(supernode_binary(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (out_fd_ >= 0) ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    pid_ = pid;
    return true;
}

void sn_process::pump(int timeout_ms) {
    // Without a pipe (output_to_stderr, or once it has closed) a wait
    // looks again a millisecond later, not at once.
    if (out_fd_ < 0) {
        if (timeout_ms > 0) ::usleep(1000);
        return;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) {
            output_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ::close(out_fd_);
            out_fd_ = -1;
        }
        break;
    }
}

bool sn_process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search covers everything since the start, so a text logged earlier matches at once.
        if (output_.find(text) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (out_fd_ < 0) return output_.find(text) != std::string::npos;
        // Waiting in slices of at most 100 ms brings the deadline check round regularly.
        pump(static_cast<int>(std::min<long>(left.count(), 100)));
    }
}

const std::string& sn_process::output() {
    pump(0);
    return output_;
}

void sn_process::signal(int sig) {
    // Once the child has been reaped, the kernel may give its pid to another process, so no signal
    // is sent any more.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool sn_process::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    // A successful waitpid takes the status away for good, which is why it is stored at once.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // Death by a signal is recorded as -1, which no normal exit status (0 to 255) can equal.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

// Gives nullopt when the child is still running at the deadline, and also when it was never
// started.
std::optional<int> sn_process::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        if (!running()) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Reading while waiting matters: a child blocked on a full pipe would never get to exit.
        pump(20);
    }
    // Collect what the process wrote before it ended.
    while (out_fd_ >= 0) pump(100);
    if (!report_checked_) check_for_sanitizer_report();
    return status_;
}

namespace {

// The loopback address of `family` and `port`, in the form the socket calls
// take.
socklen_t loopback_address(int family, uint16_t port, sockaddr_storage& ss) {
    // Clearing the whole storage also zeroes the fields not set below, such as the IPv6 scope.
    ss = {};
    if (family == AF_INET6) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(port);
        return sizeof sa;
    }
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sizeof sa;
}

uint16_t port_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

}  // namespace

// Any family other than AF_INET6 is treated as IPv4.
udp_client::udp_client(int family) : family_(family == AF_INET6 ? AF_INET6 : AF_INET) {
    fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family_ == AF_INET6) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage ss;
    socklen_t len = loopback_address(family_, 0, ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    // getsockname reads len as the room available, so it is reset from the address size to the
    // full storage.
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = port_of(ss);
}

udp_client::~udp_client() {
    if (fd_ >= 0) ::close(fd_);
}

bool udp_client::send_to(uint16_t port, const void* data, std::size_t len) {
    sockaddr_storage ss;
    const socklen_t sa_len = loopback_address(family_, port, ss);
    return ::sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&ss), sa_len) == static_cast<ssize_t>(len);
}

std::optional<std::vector<uint8_t>> udp_client::receive(std::chrono::milliseconds timeout,
                                                        uint16_t* from_port) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload without jumbograms, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    if (from_port) *from_port = port_of(ss);
    return buf;
}

std::string ipv6_loopback_missing() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no IPv6 here (socket: ") + std::strerror(errno) + ")";
    sockaddr_storage ss;
    const socklen_t len = loopback_address(AF_INET6, 0, ss);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (ok) return {};
    return std::string("[::1] cannot be bound here (") + std::strerror(err) + "); see `ip -6 addr show lo`";
}

std::optional<std::string> udp_client::receive_text(std::chrono::milliseconds timeout) {
    auto d = receive(timeout);
    if (!d) return std::nullopt;
    return std::string(d->begin(), d->end());
}

// The time limit applies to each wait, not to the whole call: it returns after the first gap of
// that length, so a steady stream keeps it going.
std::vector<std::vector<uint8_t>> udp_client::receive_all(std::chrono::milliseconds quiet) {
    std::vector<std::vector<uint8_t>> out;
    while (auto d = receive(quiet)) out.push_back(std::move(*d));
    return out;
}

// output() pumps once more, so lines still waiting in the pipe are printed too.
void show_output_on_failure(sn_process& p) {
    if (::testing::Test::HasFailure())
        std::cout << "---- supernode log ----\n" << p.output() << "---- end of log ----\n";
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}
