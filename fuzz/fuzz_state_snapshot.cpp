// libFuzzer entry; the input's layout and the state it meets are in
// harness/state_snapshot.cpp, shared with the regression test.
#include <cstddef>
#include <cstdint>

#include "harness/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feed_state_snapshot(data, size);
    return 0;
}
