// The service manager's file-descriptor store through libsystemd.
#include "qev/fd_store.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qev/log.h"

#ifdef QEV_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

void fd_store_collect(fd_store_inherited& in) {
#ifdef QEV_HAVE_SYSTEMD
    char** names = nullptr;
    const int n = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < n; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        // They come without close-on-exec; nothing of ours may pass them on.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        in.fds.emplace_back(names && names[i] ? names[i] : "", fd);
    }
    if (names) {
        for (int i = 0; names[i]; ++i) std::free(names[i]);
        std::free(names);
    }
    if (n < 0) qlog(LOG_WARNING, "the descriptors passed at start cannot be read: %s", std::strerror(-n));
    if (n > 0) qlog(LOG_INFO, "%d descriptors passed at start", n);
#else
    (void)in;
    if (std::getenv("NOTIFY_SOCKET"))
        qlog(LOG_NORMAL, "built without libsystemd: the sockets are not kept in the service manager's store, "
                         "a restart closes them");
#endif
}

int fd_store_take(fd_store_inherited& in, const char* name) {
    for (auto it = in.fds.begin(); it != in.fds.end(); ++it) {
        if (it->first != name) continue;
        const int fd = it->second;
        in.fds.erase(it);
        return fd;
    }
    return -1;
}

bool fd_store_available() {
#ifdef QEV_HAVE_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
#else
    return false;
#endif
}

bool fd_store_put(int fd, const char* name) {
#ifdef QEV_HAVE_SYSTEMD
    if (!fd_store_available()) return false;
    const std::string state = std::string("FDSTORE=1\nFDNAME=") + name + "\nFDPOLL=0";
    const int r = sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1);
    if (r <= 0) {
        qlog(LOG_WARNING, "unable to hand the socket %s to the service manager's store: %s", name,
             r < 0 ? std::strerror(-r) : "no manager");
        return false;
    }
    return true;
#else
    (void)fd;
    (void)name;
    return false;
#endif
}

void fd_store_remove(const char* name) {
#ifdef QEV_HAVE_SYSTEMD
    if (!fd_store_available()) return;
    const std::string state = std::string("FDSTOREREMOVE=1\nFDNAME=") + name;
    sd_notify(0, state.c_str());
#else
    (void)name;
#endif
}

void fd_store_barrier() {
#ifdef QEV_HAVE_SYSTEMD
    if (!fd_store_available()) return;
    const int r = sd_notify_barrier(0, static_cast<uint64_t>(FD_STORE_BARRIER_SECONDS) * 1000000u);
    if (r < 0) qlog(LOG_WARNING, "the service manager did not confirm its store: %s", std::strerror(-r));
#endif
}
