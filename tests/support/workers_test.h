// For tests of the relay workers that only pass once every worker of a
// group serves its socket: they run in a build configured with
// QEV_WORKERS_TESTS (tests/CMakeLists.txt) and skip themselves in any other,
// saying why.
#pragma once

#include <gtest/gtest.h>

#ifdef QEV_WORKERS_TESTS
#define QEV_REQUIRE_SERVING_WORKERS() \
    do {                              \
    } while (0)
#else
#define QEV_REQUIRE_SERVING_WORKERS() \
    GTEST_SKIP() << "needs every relay worker serving; configure with -DQEV_WORKERS_TESTS=ON"
#endif
