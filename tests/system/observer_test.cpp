// The observer's promise in ordinary programs: it records, and changes nothing else.

#include <gtest/gtest.h>

#include "built.hpp"
#include "observation.hpp"
#include "wait_status.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

TEST(Observer, PassesAllocationsThroughToAPrivatelyLoadedCxxRuntime) {
    for (bool traced : {true, false}) {
        ProbeOptions options = built_program(LOADS_PRIVATE_CXX_PATH);
        options.args = {PRIVATE_CXX_LIBRARY_PATH};
        if (traced) {
            options.observer = FORK_OBSERVER_PATH;
        } else {
            options.environment.push_back("LD_PRELOAD=" FORK_OBSERVER_PATH);
        }
        ProbeProcess program(options);
        EXPECT_TRUE(exited_with(program.wait_exit(10s), 42))
            << (traced ? "traced: " : "untraced: ") << program.describe();
    }
}

TEST(Observer, NeverWritesIntoAFileTheProgramOpenedUnderTheTraceNumber) {
    ProbeOptions options = built_program(REUSES_TRACE_FD_PATH);
    options.observer = FORK_OBSERVER_PATH;
    ProbeProcess program(options);
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << program.describe();
}

TEST(Observer, TraceReaderGoneLeavesTheProgramItsOwnStatus) {
    ProbeOptions options = built_program(READER_GONE_PATH);
    options.args = {FORK_OBSERVER_PATH, FORK_PROBE_PATH};
    options.environment.push_back(std::string(TRACE_ENV_SLEEP_MS) + "=" + std::to_string(kFastSleepMs));
    ProbeProcess program(options);
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << program.describe();
}

TEST(Observer, DescriptorNumberOutOfRangeRecordsNothing) {
    ProbeOptions options = built_program(FORK_PROBE_PATH);
    options.observer = FORK_OBSERVER_PATH;
    options.sleep_ms = kFastSleepMs;
    // Ahead of the harness's own setting, so it is the one the observer reads; 2^32 + 3 in an int is 3.
    options.environment.insert(options.environment.begin(), std::string(TRACE_ENV_FD) + "=4294967299");
    ProbeProcess program(options);
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << program.describe();
    EXPECT_EQ(program.trace().size(), 0U) << program.describe();
}
