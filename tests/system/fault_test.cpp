// The probe in hostile surroundings: injected failures, odd streams, signals, junk and load.

#include <gtest/gtest.h>

#include <csignal>
#include <list>

#include "finished_run.hpp"
#include "proc.hpp"
#include "program_faults.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

// Events that must not happen once the run failed before them.
void expect_none_of(const std::vector<Event>& events, const Names& names, ProbeProcess& probe) {
    for (const std::string& name : names) {
        for (const Event& event : events) {
            EXPECT_NE(event.name, name) << event.line() << "\n" << describe(probe);
        }
    }
}

} // namespace

class MutexCreationRefused : public testing::TestWithParam<const char*> {};

// The system refuses the mutex: Boost throws from static initialisation, nothing catches it.
TEST_P(MutexCreationRefused, EndsBeforeMainWithoutAChild) {
    ProbeOptions options = fast();
    inject_failure(options, std::string("mutex_init=") + GetParam());
    FinishedRun run(options);

    EXPECT_TRUE(killed_by(run.parent_status, SIGABRT)) << describe(run.probe);
    Event init = only(run.events, "mutex_init");
    EXPECT_EQ(init.field("rc"), GetParam());
    EXPECT_EQ(init.field("injected"), "1");
    expect_none_of(run.events, {"main", "lock", "fork", "sleep"}, run.probe);
    EXPECT_FALSE(run.child) << describe(run.probe);
    EXPECT_TRUE(group_gone(run.probe.pid())) << "something of the probe is left";
    // The C++ runtime's words on terminate, not the program's: recorded for the README.
    EXPECT_NE(run.probe.err().find("terminate called after throwing an instance of "
                                   "'boost::wrapexcept<boost::thread_resource_error>'"),
              std::string::npos)
        << run.probe.err();
    EXPECT_EQ(run.probe.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Fault, MutexCreationRefused, testing::Values("EAGAIN", "ENOMEM"),
                         [](const testing::TestParamInfo<const char*>& param_info) {
                             return std::string(param_info.param);
                         });

TEST(Fault, FailedAllocationOfTheInstanceTakesNoLockAndMakesNoChild) {
    ProbeOptions options = fast();
    inject_failure(options, "new");
    FinishedRun run(options);
    if (names_of(run.parent_events()) == kParentEvents) {
        GTEST_SKIP() << "this build made no allocation to fail: the compiler elided the unused instance";
    }
    EXPECT_TRUE(killed_by(run.parent_status, SIGABRT)) << describe(run.probe);
    Event allocation = only(run.events, "new");
    EXPECT_EQ(allocation.field("size"), std::to_string(sizeof(void*))) << "an instance is one vtable pointer";
    EXPECT_EQ(allocation.field("rc"), "ENOMEM");
    expect_none_of(run.events, {"lock", "fork", "sleep"}, run.probe);
    EXPECT_FALSE(run.child) << describe(run.probe);
    EXPECT_NE(run.probe.err().find("terminate called after throwing an instance of 'std::bad_alloc'"),
              std::string::npos)
        << run.probe.err();
}

class OddStreams : public testing::TestWithParam<ProbeOptions::Streams> {};

// The probe writes nothing, so streams it cannot use change nothing: every write system call
// the parent makes is one of the observer's trace lines.
TEST_P(OddStreams, ChangeNothing) {
    ProbeOptions options = fast();
    options.streams = GetParam();
    options.sleep_ms = 500;
    ProbeProcess probe(options);
    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << describe(probe);
    // AddressSanitizer's runtime probes memory by writing to a pipe of its own; only a plain
    // build has every write accounted for.
    if (!FORK_PROBE_SANITIZED) {
        auto writes = write_calls(probe.pid());
        ASSERT_TRUE(writes) << "no write count for the parent";
        EXPECT_EQ(*writes, static_cast<long long>(events_of(probe.trace(), probe.pid()).size()))
            << describe(probe);
    }

    auto status = probe.wait_exit(10s);
    auto child = child_of(probe);
    ASSERT_TRUE(child) << describe(probe);
    EXPECT_TRUE(exited_with(reap(*child, 5s), 0)) << describe(probe);
    EXPECT_TRUE(exited_with(status, 0)) << describe(probe);
    auto events = probe.trace();
    EXPECT_EQ(names_of(events_of(events, probe.pid())), kParentEvents) << describe(probe);
    EXPECT_EQ(names_of(events_of(events, *child)), kChildEvents) << describe(probe);
}

INSTANTIATE_TEST_SUITE_P(Fault, OddStreams,
                         testing::Values(ProbeOptions::Streams::closed, ProbeOptions::Streams::full_device),
                         [](const testing::TestParamInfo<ProbeOptions::Streams>& param_info) {
                             return param_info.param == ProbeOptions::Streams::closed ? "Closed" : "DevFull";
                         });

TEST(Fault, SigtermDuringTheSleepEndsTheParentAndLeavesNothingOnceReaped) {
    ProbeProcess probe(observed_probe());
    auto child = expect_asleep_beside_its_zombie(probe);
    ASSERT_TRUE(child);

    ASSERT_EQ(kill(probe.pid(), SIGTERM), 0);
    EXPECT_TRUE(killed_by(probe.wait_exit(5s), SIGTERM)) << describe(probe);
    EXPECT_TRUE(exited_with(reap(*child, 5s), 0)) << "the orphan, reaped here: " << describe(probe);
    EXPECT_TRUE(group_gone(probe.pid())) << "something of the probe is left";
}

// Whoever starts the probe with SIGCHLD ignored has the kernel reap its child at once: the
// probe sets no disposition of its own, so there is no zombie to see.
TEST(Fault, InheritedIgnoredSigchldLeavesNoZombie) {
    ProbeOptions options = fast();
    options.ignore_sigchld = true;
    options.sleep_ms = 1000;
    ProbeProcess probe(options);
    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << describe(probe);
    auto child = child_of(probe);
    ASSERT_TRUE(child) << describe(probe);
    EXPECT_TRUE(poll_until(5s, [&] { return !read_stat(*child); }))
        << "the child is still there: " << describe_process(*child);
    EXPECT_TRUE(children_of(probe.pid()).empty());

    EXPECT_TRUE(exited_with(probe.wait_exit(10s), 0)) << describe(probe);
    auto events = probe.trace();
    EXPECT_EQ(names_of(events_of(events, *child)), kChildEvents) << "the child still did all it does";
    EXPECT_EQ(only(events_of(events, *child), "exit").field("status"), "0");
}

TEST(Fault, JunkEnvironmentAndLongArgumentListChangeNothing) {
    ProbeOptions options = fast(std::vector<std::string>(5000, std::string(100, 'a')));
    for (int i = 0; i < 5000; ++i) {
        options.environment.push_back("JUNK_" + std::to_string(i) + "=" +
                                      std::string(static_cast<std::size_t>(i % 200), '\x7f'));
    }
    options.environment.push_back("LONG=" + std::string(100000, 'x'));
    FinishedRun run(options);
    EXPECT_EQ(only(run.parent_events(), "main").field("argc"), "5001") << describe(run.probe);
    EXPECT_EQ(names_of(run.parent_events()), kParentEvents) << describe(run.probe);
    EXPECT_EQ(names_of(run.child_events()), kChildEvents) << describe(run.probe);
    EXPECT_TRUE(exited_with(run.parent_status, 0)) << describe(run.probe);
    EXPECT_TRUE(exited_with(run.child_status, 0)) << describe(run.probe);
    expect_silent(run.probe);
}

// A step that fails between fork and exec is named with its error, and nothing is left running.
TEST(Harness, FailedStepBeforeExecIsNamed) {
    ProbeOptions options = fast();
    options.program = "/nonexistent/fork-probe";
    try {
        ProbeProcess probe(options);
        ADD_FAILURE() << "started " << probe.pid();
    } catch (const HarnessError& error) {
        EXPECT_STREQ(error.what(), "execve /nonexistent/fork-probe: No such file or directory");
    }
    EXPECT_TRUE(children_of(getpid()).empty()) << "the failed child was left behind";
}

// Many probes at once, each watched to its end: statuses, and nothing left behind.
TEST(Load, TwoHundredProbesAtOnce) {
    constexpr int kProbes = 200;
    ProbeOptions options = fast();
    options.sleep_ms = 1000;
    std::list<ProbeProcess> probes;
    for (int i = 0; i < kProbes; ++i) {
        probes.emplace_back(options);
    }
    int parents_ok = 0;
    int children_ok = 0;
    for (ProbeProcess& probe : probes) {
        bool parent_ok = exited_with(probe.wait_exit(60s), 0);
        auto child = child_of(probe);
        bool child_ok = child && exited_with(reap(*child, std::chrono::seconds(10)), 0);
        parents_ok += parent_ok ? 1 : 0;
        children_ok += child_ok ? 1 : 0;
        EXPECT_TRUE(parent_ok && child_ok) << describe(probe);
        EXPECT_TRUE(group_gone(probe.pid())) << describe(probe);
    }
    EXPECT_EQ(parents_ok, kProbes);
    EXPECT_EQ(children_ok, kProbes);
}
