// The probe's whole life at full length: each test here takes a little over 100 seconds.

#include <gtest/gtest.h>

#include "built.hpp"
#include "proc.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

constexpr auto kLifetime = 100s;
// Thirty seconds above the lifetime, so a slow exit still counts as one; the lower bound is
// checked apart, against kLifetime.
constexpr auto kPatience = 130s;

} // namespace

TEST(ProbeLifetime, UntouchedProbeSleepsHundredSecondsThenExitsZero) {
    ProbeOptions options = observed_probe();
    // observed_probe() has set the observer's path; emptied here, which is why this test reads no
    // trace.
    options.observer.clear();
    ProbeProcess probe(options);
    pid_t parent = probe.pid();

    auto request = wait_for_sleep_request(parent, 5s);
    ASSERT_TRUE(request) << "the parent is not asleep: " << probe.describe();
    EXPECT_EQ(request->tv_sec, 100);
    EXPECT_EQ(read_stat(parent)->state, 'S');
    EXPECT_EQ(read_stat(parent)->threads, 1);

    auto child = probe.child();
    ASSERT_TRUE(child) << probe.describe();
    // The exit code in /proc means something only once the child has ended, so the zombie state
    // comes first.
    ASSERT_TRUE(wait_for_state(*child, 'Z', 5s)) << probe.describe();
    EXPECT_EQ(read_stat(*child)->exit_code, 0) << probe.describe();

    auto status = probe.wait_exit(kPatience);
    ASSERT_TRUE(status) << "still alive after " << kPatience.count() << " s: " << probe.describe();
    EXPECT_TRUE(exited_with(status, 0)) << probe.describe();
    EXPECT_GE(probe.lifetime(), kLifetime);
    // Only a parent can wait for a process, so this has to follow the probe's own exit.
    EXPECT_TRUE(exited_with(probe.reap(*child, 5s), 0)) << "the orphaned zombie, reaped by us";
    EXPECT_EQ(probe.out(), "");
    EXPECT_EQ(probe.err(), "");
}

TEST(ProbeLifetime, RefusedForkStillSleepsHundredSecondsThenExitsZero) {
    ProbeOptions options = observed_probe();
    options.refuse_fork = true;
    ProbeProcess probe(options);

    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << "the parent is not asleep: " << probe.describe();
    // Looked at only once the parent sleeps: the fork comes before the sleep, so an empty list
    // means no child rather than not yet.
    EXPECT_TRUE(children_of(probe.pid()).empty()) << probe.describe();
    auto status = probe.wait_exit(kPatience);
    ASSERT_TRUE(status) << "still alive after " << kPatience.count() << " s: " << probe.describe();
    EXPECT_TRUE(exited_with(status, 0)) << probe.describe();
    EXPECT_GE(probe.lifetime(), kLifetime);

    auto events = probe.trace();
    // The refused call still leaves its "fork" event, and the unlock still follows. A child would
    // have added events of its own to these ten.
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"start", "mutex_init", "main", "lock", "fork",
                                                          "unlock", "sleep", "exit", "mutex_destroy", "end"}))
        << probe.describe();
    EXPECT_EQ(probe.out(), "");
    EXPECT_EQ(probe.err(), "");
}
