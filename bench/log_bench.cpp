// Cost of a line that the limit on datagram-caused lines holds back, beside
// a line that is not written at all (its level above the verbosity) and one
// that is written (to /dev/null), so that a flood's held-back lines can be
// seen to cost next to nothing.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qev/log.h"

namespace {

struct null_log {
    null_log() : out(std::fopen("/dev/null", "w")), saved(log_output) { log_output = out; }
    ~null_log() {
        log_output = saved;
        if (out) std::fclose(out);
    }
    FILE* out;
    FILE* saved;
};

const char TEXT[] = "127.0.0.1:40000";

void bench_line_held_back(benchmark::State& state) {
    null_log sink;
    traceLevel = LOG_NORMAL;
    int i = 0;
    for (auto _ : state) qlog_limited(LOG_WARNING, "held back %d %s", ++i, TEXT);
    log_limit_flush();
}
BENCHMARK(bench_line_held_back);

void bench_line_below_verbosity(benchmark::State& state) {
    null_log sink;
    traceLevel = LOG_NORMAL;
    int i = 0;
    for (auto _ : state) qlog(LOG_DEBUG, "not shown %d %s", ++i, TEXT);
    benchmark::DoNotOptimize(i);
}
BENCHMARK(bench_line_below_verbosity);

void bench_line_written(benchmark::State& state) {
    null_log sink;
    traceLevel = LOG_NORMAL;
    int i = 0;
    for (auto _ : state) qlog(LOG_WARNING, "written %d %s", ++i, TEXT);
}
BENCHMARK(bench_line_written);

}  // namespace
