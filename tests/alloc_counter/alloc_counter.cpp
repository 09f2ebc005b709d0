// A heap allocation counter to preload (LD_PRELOAD) into the supernode for
// the allocation test: malloc and its relatives are counted by the kind of
// thread that calls them and passed on to the C library's. Counts go to the
// file that QEV_ALLOC_COUNT_FILE names; without it nothing is counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "alloc_counts.h"

namespace {

using malloc_fn = void* (*)(std::size_t);
using calloc_fn = void* (*)(std::size_t, std::size_t);
using realloc_fn = void* (*)(void*, std::size_t);
using free_fn = void (*)(void*);
using memalign_fn = void* (*)(std::size_t, std::size_t);
using posix_memalign_fn = int (*)(void**, std::size_t, std::size_t);

malloc_fn real_malloc = nullptr;
calloc_fn real_calloc = nullptr;
realloc_fn real_realloc = nullptr;
free_fn real_free = nullptr;
memalign_fn real_memalign = nullptr;
memalign_fn real_aligned_alloc = nullptr;
posix_memalign_fn real_posix_memalign = nullptr;

alloc_counts* counts = nullptr;

// What the loader asks for while the real functions are being looked up.
alignas(16) char arena[1 << 16];
std::atomic<std::size_t> arena_used{0};
bool resolving = false;

void* arena_alloc(std::size_t n) {
    n = (n + 15) & ~std::size_t{15};
    const std::size_t at = arena_used.fetch_add(n);
    return at + n <= sizeof arena ? arena + at : nullptr;
}

bool in_arena(const void* p) {
    return p >= static_cast<const void*>(arena) && p < static_cast<const void*>(arena + sizeof arena);
}

template <class F>
void look_up(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve() {
    if (resolving) return;
    resolving = true;
    look_up(real_calloc, "calloc");
    look_up(real_realloc, "realloc");
    look_up(real_free, "free");
    look_up(real_memalign, "memalign");
    look_up(real_aligned_alloc, "aligned_alloc");
    look_up(real_posix_memalign, "posix_memalign");
    look_up(real_malloc, "malloc");
    resolving = false;
}

// A thread's name is set after it starts; once it is a worker's it stays.
thread_local bool named_worker = false;

bool on_worker() {
    if (named_worker) return true;
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    named_worker = std::strncmp(name, "qev-worker-", 11) == 0;
    return named_worker;
}

void count(std::size_t n) {
    if (!counts) return;
    if (!on_worker()) {
        counts->elsewhere.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counts->on_workers.fetch_add(1, std::memory_order_relaxed);
    counts->last_worker_size.store(n, std::memory_order_relaxed);
    ::prctl(PR_GET_NAME, counts->last_worker_thread, 0, 0, 0);
}

__attribute__((constructor)) void map_counts() {
    const char* path = std::getenv(ALLOC_COUNT_FILE_VARIABLE);
    if (!path) return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, sizeof(alloc_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) counts = static_cast<alloc_counts*>(p);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
    if (!real_malloc) resolve();
    if (!real_malloc) return arena_alloc(n);
    count(n);
    return real_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) {
    if (!real_calloc) resolve();
    if (!real_calloc) return arena_alloc(n * size);  // the arena is zero
    count(n * size);
    return real_calloc(n, size);
}

void* realloc(void* p, std::size_t n) {
    if (!real_realloc) resolve();
    if (in_arena(p) || !real_realloc) {
        void* q = malloc(n);
        if (q && p) {
            const auto left = static_cast<std::size_t>(arena + sizeof arena - static_cast<char*>(p));
            std::memcpy(q, p, std::min(n, left));
        }
        return q;
    }
    count(n);
    return real_realloc(p, n);
}

void free(void* p) {
    if (!p || in_arena(p)) return;
    if (!real_free) resolve();
    if (real_free) real_free(p);
}

void* memalign(std::size_t alignment, std::size_t n) {
    if (!real_memalign) resolve();
    count(n);
    return real_memalign ? real_memalign(alignment, n) : nullptr;
}

void* aligned_alloc(std::size_t alignment, std::size_t n) {
    if (!real_aligned_alloc) resolve();
    count(n);
    return real_aligned_alloc ? real_aligned_alloc(alignment, n) : nullptr;
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    if (!real_posix_memalign) resolve();
    count(n);
    return real_posix_memalign ? real_posix_memalign(out, alignment, n) : 12;  // ENOMEM
}

}  // extern "C"
