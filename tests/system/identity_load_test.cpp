// Many watchers at once on one CPU: the verdicts come from what the kernel reports of each
// process's end, not from a look at /proc that a busy machine delays, so every one passes.

#include <list>

#include "watch_run.hpp"

using namespace forkprobe;

TEST(IdentityLoad, TwoHundredWatchersOnOneCpuAllPass) {
    constexpr int kWatchers = 200;
    std::list<ProbeProcess> watchers;
    for (int i = 0; i < kWatchers; ++i) {
        ProbeOptions options = watch_options({"-c", "0", FORK_PROBE_WATCH_PATH, "--check", "--fast"});
        options.program = "/usr/bin/taskset";
        watchers.emplace_back(options);
    }
    int passed = 0;
    for (ProbeProcess& watch : watchers) {
        bool ok = exited_with(watch.wait_exit(240s), 0);
        passed += ok ? 1 : 0;
        if (!ok) {
            Lines found = with_prefix(lines_of(watch.out()), "deviation: ");
            ADD_FAILURE() << (found.empty() ? watch.err() : found.front()) << "\n" << watch.out();
        }
    }
    EXPECT_EQ(passed, kWatchers);
}
