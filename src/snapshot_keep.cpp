// The snapshot's places across a restart.
#include "qev/snapshot_keep.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qev/fd_store.h"
#include "qev/log.h"
#include "qev/state_snapshot.h"

bool snapshot_keep(const sn_context& ctx) {
    bool kept = false;
    if (fd_store_available()) {
        const int fd = snapshot_to_memfd(ctx);
        if (fd >= 0) {
            kept = fd_store_put(fd, SNAPSHOT_STORE_NAME);
            if (!kept) qlog(LOG_WARNING, "snapshot not kept: the service manager did not take it");
            ::close(fd);
        }
    }
    if (!ctx.snapshot_path.empty() && snapshot_write_file(ctx, ctx.snapshot_path)) kept = true;
    return kept;
}

bool snapshot_take_back(sn_context& ctx, int64_t now) {
    bool restored = false;
    const int fd = fd_store_take(ctx.inherited, SNAPSHOT_STORE_NAME);
    if (fd >= 0) {
        // Out of the store first: should the restore crash, the next start
        // finds none.
        fd_store_remove(SNAPSHOT_STORE_NAME);
        restored = snapshot_restore_fd(ctx, fd, now);
        ::close(fd);
        // The file of the same stop holds the same state; a later start
        // must not find it.
        if (!ctx.snapshot_path.empty() && ::unlink(ctx.snapshot_path.c_str()) != 0 && errno != ENOENT)
            qlog(LOG_WARNING, "snapshot %s not removed: %s", ctx.snapshot_path.c_str(), std::strerror(errno));
    } else if (!ctx.snapshot_path.empty()) {
        restored = snapshot_restore_file(ctx, ctx.snapshot_path, now);
    }
    for (auto& [name, other] : ctx.inherited.fds) {
        qlog(LOG_NORMAL, "closed %s, handed over by the service manager and not used", name.c_str());
        ::close(other);
        fd_store_remove(name.c_str());
    }
    ctx.inherited.fds.clear();
    return restored;
}
