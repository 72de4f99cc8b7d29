// The probe's whole life at full length: each test here takes a little over 100 seconds, and
// ctest runs them side by side.

#include <gtest/gtest.h>

#include <csignal>
#include <list>
#include <thread>

#include "finished_run.hpp"
#include "proc.hpp"
#include "program_faults.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

constexpr auto kLifetime = 100s;
// The 30 s beyond kLifetime absorb a slow machine, and they bound the wait so that a probe that
// never ends fails the test instead of blocking it.
constexpr auto kPatience = 130s;

} // namespace

TEST(ProbeLifetime, UntouchedProbeSleepsHundredSecondsThenExitsZero) {
    ProbeOptions options = observed_probe();
    options.observer.clear();
    ProbeProcess probe(options);
    // The child's pid has to be learned while the probe lives: once the probe has exited, nothing
    // links the two any more.
    auto child = expect_asleep_beside_its_zombie(probe);
    ASSERT_TRUE(child);

    auto status = probe.wait_exit(kPatience);
    ASSERT_TRUE(status) << "still alive after " << kPatience.count() << " s: " << describe(probe);
    EXPECT_TRUE(exited_with(status, 0)) << describe(probe);
    // Only a lower bound is checked here; the upper one is kPatience, through the wait above.
    EXPECT_GE(probe.lifetime(), kLifetime);
    // This must follow the probe's exit: until then the zombie is the probe's child, and a process
    // can wait only for its own children.
    EXPECT_TRUE(exited_with(reap(*child, 5s), 0)) << "the orphaned zombie, reaped by us";
    EXPECT_EQ(probe.out(), "");
    EXPECT_EQ(probe.err(), "");
}

TEST(ProbeLifetime, RefusedForkStillSleepsHundredSecondsThenExitsZero) {
    ProbeOptions options = observed_probe();
    refuse_fork(options);
    ProbeProcess probe(options);

    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << "the parent is not asleep: " << describe(probe);
    // Looked at during the sleep, because after the exit an empty list would prove nothing.
    EXPECT_TRUE(children_of(probe.pid()).empty()) << describe(probe);
    auto status = probe.wait_exit(kPatience);
    ASSERT_TRUE(status) << "still alive after " << kPatience.count() << " s: " << describe(probe);
    EXPECT_TRUE(exited_with(status, 0)) << describe(probe);
    EXPECT_GE(probe.lifetime(), kLifetime);

    auto events = probe.trace();
    EXPECT_EQ(names_of(events), kParentEvents) << describe(probe);
    EXPECT_EQ(probe.out(), "");
    EXPECT_EQ(probe.err(), "");
}

// A SIGCHLD has the default disposition, under which it is discarded: the sleep goes on.
TEST(ProbeLifetime, SigchldDuringTheSleepDoesNotCutItShort) {
    ProbeOptions options = observed_probe();
    options.observer.clear();
    ProbeProcess probe(options);
    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << describe(probe);
    // Pending standard signals of one kind merge, so three sends may arrive as fewer, but at least
    // one does.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kill(probe.pid(), SIGCHLD), 0);
    }
    std::this_thread::sleep_for(100ms);
    auto request = sleep_request(probe.pid());
    ASSERT_TRUE(request) << "the parent left its sleep: " << describe(probe);
    // The request is the time asked for, not the time left, so it still reads 100 after the pause;
    // a second sleep for the remainder would show 99.
    EXPECT_EQ(request->tv_sec, 100);

    auto status = probe.wait_exit(kPatience);
    EXPECT_TRUE(exited_with(status, 0)) << describe(probe);
    EXPECT_GE(probe.lifetime(), kLifetime);
}

// Stopped and continued, the sleep resumes with what was left of it: no shorter a life.
TEST(ProbeLifetime, StopAndContinueDuringTheSleepKeepTheFullLifetime) {
    ProbeOptions options = observed_probe();
    options.observer.clear();
    ProbeProcess probe(options);
    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << describe(probe);
    ASSERT_EQ(kill(probe.pid(), SIGSTOP), 0);
    // SIGSTOP acts asynchronously, so the two seconds are counted only once the stop is seen.
    ASSERT_TRUE(wait_for_state(probe.pid(), 'T', 5s)) << describe(probe);
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(kill(probe.pid(), SIGCONT), 0);
    // The kernel resumes the sleep through restart_syscall, which /proc shows without its request.
    ASSERT_TRUE(wait_for_state(probe.pid(), 'S', 5s)) << "not asleep again: " << describe(probe);

    auto status = probe.wait_exit(kPatience);
    EXPECT_TRUE(exited_with(status, 0)) << describe(probe);
    EXPECT_GE(probe.lifetime(), kLifetime);
}

TEST(ProbeLifetime, TwentyProbesAtOnceAllLiveTheirHundredSeconds) {
    constexpr int kProbes = 20;
    ProbeOptions options = observed_probe();
    options.observer.clear();
    // A list builds each probe in place and never moves it as more are added.
    std::list<ProbeProcess> probes;
    for (int i = 0; i < kProbes; ++i) {
        probes.emplace_back(options);
    }
    std::vector<pid_t> children;
    for (ProbeProcess& probe : probes) {
        ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 10s)) << describe(probe);
        auto child = child_of(probe);
        ASSERT_TRUE(child) << describe(probe);
        children.push_back(*child);
    }
    // The pids were stored in the order of the probes, so one iterator advanced once per probe
    // keeps each pair together.
    auto child = children.begin();
    for (ProbeProcess& probe : probes) {
        // The waits run in turn but the sleeps overlap, so the later probes are nearly done when
        // the first one ends.
        EXPECT_TRUE(exited_with(probe.wait_exit(kPatience), 0)) << describe(probe);
        EXPECT_GE(probe.lifetime(), kLifetime);
        EXPECT_TRUE(exited_with(reap(*child++, 5s), 0)) << describe(probe);
        // A zombie still belongs to its process group, so the group can be gone only after the
        // reap above.
        EXPECT_TRUE(group_gone(probe.pid())) << "something of the probe is left: " << describe(probe);
    }
}
