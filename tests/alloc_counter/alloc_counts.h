// What the allocation counter (alloc_counter.cpp, preloaded into a process)
// counts, in a file that the process and the test both map: every heap
// allocation of the process, by the kind of thread that made it, told by
// the thread's name.
#pragma once

#include <atomic>
#include <cstdint>

struct alloc_counts {
    std::atomic<uint64_t> on_workers{0};  // threads named qev-worker-*
    std::atomic<uint64_t> elsewhere{0};   // every other thread
    // The latest allocation on a worker, to say what it was.
    std::atomic<uint64_t> last_worker_size{0};
    char last_worker_thread[16] = {};
};

// The environment variable that names the file (sizeof(alloc_counts) bytes,
// zero at the start).
constexpr const char* ALLOC_COUNT_FILE_VARIABLE = "QEV_ALLOC_COUNT_FILE";
