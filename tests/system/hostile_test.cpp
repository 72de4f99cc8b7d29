// fork-probe-watch against hostile programs and callers: floods, escapes, odd descriptors and
// signal dispositions, a full disk. Each ends with a clear answer, and nothing is left behind.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "watch_run.hpp"

using namespace forkprobe;

namespace {

// On bad JSON the test is marked as failed and a null value is returned. Reading a field of null
// throws, so the caller does not go on to check made-up contents.
nlohmann::json json_of(const WatchResult& run) {
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << run.out << run.described;
        return {};
    }
}

} // namespace

// 256 MiB to each stream: what the watcher keeps is the first 64 KiB and the count.
TEST(Hostile, FloodingProbeKeepsTheWatcherSmallAndIsCounted) {
    // 256 << 20 is 268435456 bytes, counted per stream, so the probe writes twice that.
    constexpr long long kFlood = 256LL << 20;
    // Started without waiting for its end, because the peak memory can be read only while the
    // watcher is alive.
    ProbeProcess watch(watch_options({"--json", "--fast", FLOODS_OUTPUT_PATH, std::to_string(kFlood)}));
    auto probe = wait_for_child(watch.pid(), 5s);
    ASSERT_TRUE(probe) << describe(watch);
    // The probe asks for its sleep after the flood, so once the request shows, both streams have
    // been written in full and the watcher has met its heaviest load.
    ASSERT_TRUE(wait_for_sleep_request(*probe, 20s)) << "the flood did not end: " << describe(watch);
    // Must come before the wait below: the figure belongs to the running process and is gone once
    // that has ended.
    auto peak = peak_memory_kb(watch.pid());
    ASSERT_TRUE(exited_with(watch.wait_exit(20s), 0)) << describe(watch);
    ASSERT_TRUE(peak) << "no VmHWM for the watcher";
    // The bound is 64 MiB, an eighth of what was written, so a watcher that stored the flood
    // instead of counting it would go far beyond it.
    EXPECT_LT(*peak, 64 * 1024) << "kB at the peak, while the probe wrote 512 MiB";

    nlohmann::json doc = nlohmann::json::parse(watch.out());
    for (const char* stream : {"stdout", "stderr"}) {
        // The count covers everything written, while the text below is cut at the limit; both are
        // checked so that cutting the one does not cut the other.
        EXPECT_EQ(doc.at(std::string(stream) + "_bytes"), kFlood) << stream;
        EXPECT_EQ(doc.at(stream).get<std::string>().size(), kCaptureLimit) << stream;
    }
}

TEST(Hostile, FloodIsToldAsCountedAndCutInTheSummary) {
    WatchResult run = run_watch({"--fast", FLOODS_OUTPUT_PATH, "100000"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    Lines summary = summary_of(run.out);
    // The line must match in full: the true count, the 65536 bytes kept, and only the first line
    // of the output as a sample.
    EXPECT_NE(std::find(summary.begin(), summary.end(),
                        "the probe wrote 100000 bytes to stdout (the first 65536 kept), first: \"y\""),
              summary.end())
        << run.out;
}

// Shells, service managers and runtimes may start the watcher so; its probe still has a zombie.
TEST(Hostile, CallerIgnoringSigchldChangesNothing) {
    ProbeOptions options = watch_options({"--check", "--fast"});
    // An ignored SIGCHLD is inherited through exec, and the kernel then discards ended children at
    // once. A watcher that left it so would have no zombie to observe and no exit status to
    // collect.
    options.ignore_sigchld = true;
    WatchResult run = run_watch_with(options);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.out << run.described;
    // The verdict is the last line of the output, so nothing may be printed after it.
    EXPECT_EQ(lines_of(run.out).back(), "check: the probe did all it must") << run.out;
}

struct OddOutput {
    const char* name;
    ProbeOptions::Streams streams;
    std::string message; // all that stderr holds
};

// Holds no state of its own; each case differs only in what stdout is when the watcher starts and
// in the message that has to follow.
class HostileOutput : public testing::TestWithParam<OddOutput> {};

// Nowhere for the results to go: a clear error, never a silent success.
TEST_P(HostileOutput, IsAClearError) {
    ProbeOptions options = watch_options({"--fast", "--json"});
    options.streams = GetParam().streams;
    WatchResult run = run_watch_with(options);
    EXPECT_TRUE(exited_with(run.status, 2)) << run.described;
    // Compared whole, so the error is told once and without other text around it.
    EXPECT_EQ(run.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileOutput,
    testing::Values(OddOutput{"Closed", ProbeOptions::Streams::stdout_closed,
                              "fork-probe-watch: standard output is closed: nowhere to tell the run\n"},
                    OddOutput{"FullDisk", ProbeOptions::Streams::stdout_full,
                              "fork-probe-watch: write error: No space left on device\n"}),
    [](const testing::TestParamInfo<OddOutput>& param_info) { return param_info.param.name; });

// The probe's own output must reach its own capture, never the trace.
TEST(Hostile, ClosedStandardInputChangesNothing) {
    ProbeOptions options = watch_options({"--json", "--fast", FLOODS_OUTPUT_PATH, "10"});
    // With descriptor 0 free, the next file or pipe opened gets that number. The watcher's own
    // descriptors can then fall among the standard ones and be mixed up when the probe's streams
    // are set.
    options.streams = ProbeOptions::Streams::stdin_closed;
    WatchResult run = run_watch_with(options);
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    nlohmann::json doc = json_of(run);
    // Ten bytes are five times "y" and a newline, all there and in order.
    EXPECT_EQ(doc.at("stdout"), "y\ny\ny\ny\ny\n");
    // Had any of that output gone into the trace, it would be counted here as lines that are not
    // the probe's.
    EXPECT_EQ(doc.at("ignored_trace_lines"), 0);
}

// Forty thousand events arrive in pieces that split lines: none may be taken half-written.
TEST(Hostile, LongTraceIsReadWholeLineByLine) {
    // Each of the 20000 rounds takes and releases the lock, which makes 40000 events on top of the
    // usual few.
    WatchResult run = run_watch({"--check", "--fast", MANY_LOCKS_PATH, "20000"});
    EXPECT_TRUE(exited_with(run.status, 1)) << run.err << run.described;
    EXPECT_EQ(run.err, "");
    Lines found = with_prefix(lines_of(run.out), "deviation: ");
    // The probe's lines and the watcher's ends of both processes, and the parent seen asleep
    // if the watcher, reading the long trace on a busy machine, looked within the 200 ms.
    const int asleep = run.out.find(" asleep: ") != std::string::npos ? 1 : 0;
    // The list is compared whole and in order. The 20001 locks are the 20000 extra ones and the
    // program's own. The total is 40000 + 17, or 40018 if the parent was also seen asleep. The
    // counts stay exact although only 1000 events of a kind are kept.
    EXPECT_EQ(found, (Lines{"parent took the lock 20001 times, expected once",
                            "parent released the lock before fork, expected after",
                            "trace held " + std::to_string(40017 + asleep) +
                                " events, more than the 1000 of a kind kept, expected the probe's few"}))
        << run.out.substr(run.out.find("summary"));
}

TEST(Hostile, ChildOutlivingItsParentIsEndedAndToldSo) {
    WatchResult run = run_watch({"--check", "--fast", CHILD_OUTLIVES_PARENT_PATH});
    EXPECT_TRUE(exited_with(run.status, 1)) << run.out << run.described;
    Lines found = with_prefix(lines_of(run.out), "deviation: ");
    ASSERT_FALSE(found.empty()) << run.out;
    EXPECT_NE(std::find(found.begin(), found.end(),
                        "child still running when its parent ended, expected it to end at once"),
              found.end())
        << run.out;
    // The watcher ended this child itself, so no deviation may speak of its being reaped by its
    // parent.
    for (const std::string& line : found) {
        EXPECT_EQ(line.find("reaped by its parent"), std::string::npos) << line;
    }
    Lines summary = summary_of(run.out);
    // The child is told on the second line of the summary, which is reached by index below.
    ASSERT_GE(summary.size(), 2U) << run.out;
    EXPECT_NE(summary[1].find("ended by SIGKILL"), std::string::npos) << summary[1];
    EXPECT_NE(summary[1].find("still running when its parent ended, so ended here"), std::string::npos)
        << summary[1];
}

TEST(Hostile, DescendantOutsideTheGroupEndsWithTheWatch) {
    WatchResult run = run_watch({"--json", "--fast", LEAVES_ITS_GROUP_PATH});
    // Only that the watcher ended is required; its status is not what this test is about.
    ASSERT_TRUE(run.status) << run.described;
    nlohmann::json doc = json_of(run);
    // The program prints the pid of its grandchild. With no stdout the default "0" is parsed, and
    // the check below stops there.
    pid_t escaped =
        static_cast<pid_t>(std::strtol(doc.value("stdout", std::string("0")).c_str(), nullptr, 10));
    ASSERT_GT(escaped, 0) << run.out;
    // A signal to the probe's process group would not reach this process, so the watcher has to
    // find it in another way.
    EXPECT_FALSE(read_stat(escaped)) << "the grandchild outlived the watcher: " << describe_process(escaped);
}

TEST(Hostile, ForeignAndImpossibleTraceLinesAreReportedNotDrawn) {
    WatchResult run = run_watch({"--fast", WRITES_TRACE_PATH, "5 999999 lock count=1"});
    ASSERT_TRUE(run.status) << run.described;
    // Searching from both ends gives the same position only if the pid occurs no more than once.
    // The summary line checked below accounts for that one occurrence, so there is none left for
    // the drawing.
    EXPECT_EQ(run.out.find("999999"), run.out.rfind("999999")) << "drawn as well as reported:\n" << run.out;
    Lines summary = summary_of(run.out);
    EXPECT_NE(std::find(summary.begin(), summary.end(),
                        "ignored 1 trace lines that are not the probe's (another pid, an impossible time, "
                        "or what only the watcher tells), first: \"5 999999 lock count=1\""),
              summary.end())
        << run.out;
}

TEST(Hostile, ObserverPathWithSpaceAndColonStillLoads) {
    namespace fs = std::filesystem;
    // The loader splits LD_PRELOAD at spaces and colons, so this name holds one of each. The pid
    // keeps test processes that run at the same time apart.
    fs::path dir = fs::temp_directory_path() / ("fork-probe my tools:" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Overwriting is allowed so that a directory left by an earlier process with the same pid does
    // not make the copy fail.
    fs::copy_file(FORK_OBSERVER_PATH, dir / "libfork-observer.so", fs::copy_options::overwrite_existing);
    WatchResult run = run_watch({"--check", "--fast", "--observer", (dir / "libfork-observer.so").string()});
    // Removed before the checks, once the watcher has ended, so the directory goes away even when
    // they fail.
    fs::remove_all(dir);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.out << run.described;
    EXPECT_NE(run.out.find("sleep(100) requested, shortened to 200 ms"), std::string::npos) << run.out;
}
