// Every input that once made a fuzz target fail, fed again through the same
// harness the target uses, so that the fault stays fixed in this build and
// under the sanitizers too; the seeds go the same way, which keeps the
// harnesses themselves working outside libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "../fuzz/harness/harness.h"
#include "qev/log.h"

namespace {

namespace fs = std::filesystem;

struct fuzz_target {
    const char* name;
    void (*feed)(const uint8_t*, std::size_t);
};

void PrintTo(const fuzz_target& t, std::ostream* os) { *os << t.name; }

const fuzz_target TARGETS[] = {
    {"fuzz_process_udp", feed_process_udp},   {"fuzz_process_mgmt", feed_process_mgmt},
    {"fuzz_community_list", feed_community_list}, {"fuzz_regex", feed_regex},
    {"fuzz_options", feed_options},           {"fuzz_state_snapshot", feed_state_snapshot},
};

const fs::path FUZZ_DIR = fs::path(QEV_TEST_DATA_DIR) / ".." / ".." / "fuzz";

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

class FuzzInputs : public ::testing::TestWithParam<fuzz_target> {
protected:
    void SetUp() override { saved_level_ = traceLevel; }
    void TearDown() override { traceLevel = saved_level_; }

    // A fault shows as a crash or a sanitizer report of the whole test.
    static void feed_all(const fuzz_target& t, const std::vector<fs::path>& files) {
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.string());
            std::ifstream in(file, std::ios::binary);
            ASSERT_TRUE(in) << file;
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            t.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
    }

private:
    int saved_level_ = 0;
};

TEST_P(FuzzInputs, RegressionsAndSeedsRunCleanly) {
    const fuzz_target& t = GetParam();
    feed_all(t, inputs_in(FUZZ_DIR / "regressions" / t.name));
    const std::vector<fs::path> seeds = inputs_in(FUZZ_DIR / "seeds" / t.name);
    EXPECT_FALSE(seeds.empty()) << "no seeds for " << t.name;
    feed_all(t, seeds);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<fuzz_target>& target) { return std::string(target.param.name); });

}  // namespace
