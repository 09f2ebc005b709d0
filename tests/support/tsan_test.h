// Declarations of the tests worth the ThreadSanitizer run: those in which a
// second thread works beside the test's own -- the resolver thread and the
// log's threads in unit tests, and in integration tests every supernode
// started with -l. They are TEST, TEST_F and TEST_P under another name: the
// build reads these declarations from the test sources and gives the tests
// they declare the label of that run (tests/CMakeLists.txt), so a test
// keeps its label however it is renamed or moved.
#pragma once

#include <gtest/gtest.h>

#define TSAN_TEST(suite, name) TEST(suite, name)
#define TSAN_TEST_F(fixture, name) TEST_F(fixture, name)
#define TSAN_TEST_P(fixture, name) TEST_P(fixture, name)
