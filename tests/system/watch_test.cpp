// fork-probe-watch, run as a user would, against the real probe and deliberately broken ones.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "watch_run.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

// One timeline line: time, pid, text.
struct Step {
    // Milliseconds, as printed in the timeline or as `t_ms` gives them in the JSON. The tests
    // compare them only between steps of one process.
    double ms;
    int pid;
    std::string text;
};

// Keeps only the lines that match the pattern in full, so the summary, deviation and check lines
// drop out. "  12.5 ms  pid 4100  main returned 0" becomes {12.5, 4100, "main returned 0"}, and
// the steps stay in the order they were printed.
std::vector<Step> timeline(const std::string& out) {
    static const std::regex line(R"(^ *([0-9.]+) ms  pid (\d+) +(.*)$)");
    std::vector<Step> steps;
    for (const std::string& text : lines_of(out)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            steps.push_back({std::stod(m[1]), std::stoi(m[2]), m[3]});
        }
    }
    return steps;
}

// The texts of one process's steps, with its own and the other's pid written as P and C.
Lines texts_of(const std::vector<Step>& steps, int pid, int parent, int child) {
    // The parent's number is replaced first, then the child's. With parent 4100 and child 4101,
    // "fork with the lock count at 1: child 4101" ends as "fork with the lock count at 1: child
    // C", which makes texts of different runs comparable.
    Lines texts;
    for (const Step& step : steps) {
        if (step.pid == pid) {
            std::string text = std::regex_replace(step.text, std::regex(std::to_string(parent)), "P");
            texts.push_back(std::regex_replace(text, std::regex(std::to_string(child)), "C"));
        }
    }
    return texts;
}

// Compared as a whole with what texts_of returns, so a missing, extra, reworded or reordered line
// fails. It holds for `--fast` runs only, as the 200 ms show. W stands for the pid at the end of
// the first line, which texts_of does not replace; the test does that itself.
const Lines kParentTimeline{
    "started under the observer (its parent: W)",
    "mutex created: recursive, free, before main",
    "main entered (argc 1)",
    "lock taken: count 1",
    "fork with the lock count at 1: child C",
    "lock released: count 0",
    "sleep(100) requested, shortened to 200 ms",
    "asleep: 1 thread, for 200.0 ms",
    "main returned 0",
    "teardown destroyed the free mutex: 0",
    "teardown done",
    "exited 0",
};
// The child leaves with the lock still counted as 1 and owned by P, hence the EBUSY. The last two
// lines exist because the parent never waits: the child stays a zombie while the parent lives, and
// the watcher collects it. That last step is filed under the child's pid, not the watcher's.
const Lines kChildTimeline{
    "fork returned 0: the child's copy of the lock is held (count 1) by a thread it does not have",
    "exit(0) called",
    "teardown destroyed the mutex while held (count 1, owner P): EBUSY",
    "teardown done",
    "exited 0; left unreaped while its parent lives (zombie)",
    "reaped by fork-probe-watch",
};

// The parent's and the child's pid, from the first fork line.
std::pair<int, int> pids_of(const std::vector<Step>& steps) {
    // The step belongs to the process that forked, so its pid is the parent's and the captured
    // number is the child's. Any lock count is accepted, so a run with another count still yields
    // its pids.
    static const std::regex fork(R"(fork with the lock count at \d+: child (\d+))");
    for (const Step& step : steps) {
        std::smatch m;
        if (std::regex_match(step.text, m, fork)) {
            return {step.pid, std::stoi(m[1])};
        }
    }
    // No watched process has pid 0, so a caller can tell a run without a fork line by checking
    // that the child is greater than 0.
    return {0, 0};
}

} // namespace

// Everything printed is pinned here: the texts of both processes, the order of their times and the
// two summary lines. The pids are taken from the output first, since all later patterns are built
// from them.
TEST(Watch, FastTimelineTellsEveryEventOfBothProcessesInOrder) {
    WatchResult run = run_watch({"--fast"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    EXPECT_EQ(run.err, "");
    auto steps = timeline(run.out);
    auto [parent, child] = pids_of(steps);
    ASSERT_GT(child, 0) << run.out;

    // Must not be empty, because its first element is rewritten next.
    Lines parent_texts = texts_of(steps, parent, parent, child);
    ASSERT_FALSE(parent_texts.empty());
    // Only the number just before the closing bracket at the end of the line is replaced: "(its
    // parent: 4099)" becomes "(its parent: W)".
    parent_texts[0] = std::regex_replace(parent_texts[0], std::regex(R"(\d+\)$)"), "W)");
    EXPECT_EQ(parent_texts, kParentTimeline) << run.out;
    EXPECT_EQ(texts_of(steps, child, parent, child), kChildTimeline) << run.out;

    // Times are checked per process, since no order is asserted between a line of the parent and a
    // line of the child. Equal times pass, as two close events may print the same value.
    for (int pid : {parent, child}) {
        double last = 0;
        for (const Step& step : steps) {
            if (step.pid == pid) {
                EXPECT_GE(step.ms, last) << "out of order: " << step.text << "\n" << run.out;
                last = step.ms;
            }
        }
    }
    // Exactly two lines, parent first: a run without a wrapper has nobody else to name. The
    // assertion guards the indexing below.
    Lines summary = summary_of(run.out);
    ASSERT_EQ(summary.size(), 2U) << run.out;
    // `m?s` accepts a lifetime in seconds or in milliseconds. The child's pattern below is
    // stricter: milliseconds with one decimal.
    EXPECT_TRUE(std::regex_match(
        summary[0], std::regex("parent " + std::to_string(parent) + R"(: exited 0, lived [0-9.]+ m?s)")))
        << summary[0];
    EXPECT_TRUE(std::regex_match(
        summary[1], std::regex("child " + std::to_string(child) +
                               R"(: exited 0, lived \d+\.\d ms; unreaped until its parent ended)")))
        << summary[1];
}

// The two outputs come from two separate runs, so pids and times differ. Only the texts are
// compared, each normalised with the pids of its own run.
TEST(Watch, JsonHoldsTheSameEventsAsTheTimeline) {
    WatchResult text = run_watch({"--fast"});
    WatchResult json = run_watch({"--fast", "--json"});
    ASSERT_TRUE(exited_with(json.status, 0)) << json.described;
    // Declared outside the macro, because the assertion runs its statement in a block of its own
    // and the document is needed afterwards.
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(json.out)) << json.out;

    int parent = doc.at("parent").at("pid");
    int child = doc.at("child").at("pid");
    auto steps = timeline(text.out);
    auto [text_parent, text_child] = pids_of(steps);
    // Each tuple pairs one role with its pid in the JSON run and its pid in the text run. The role
    // also serves as the key for the exit code and signal below.
    for (auto [role, pid, text_pid] :
         {std::tuple{"parent", parent, text_parent}, std::tuple{"child", child, text_child}}) {
        std::vector<Step> json_steps;
        for (const auto& event : doc.at("events")) {
            // nlohmann's implicit conversions turn the three values into the double, int and
            // string of a Step, and throw if a type does not fit. After that both outputs go
            // through the same texts_of.
            json_steps.push_back({event.at("t_ms"), event.at("pid"), event.at("text")});
        }
        Lines from_json = texts_of(json_steps, pid, parent, child);
        Lines from_text = texts_of(steps, text_pid, text_parent, text_child);
        // For the child this changes nothing, as its first line does not end in a number and a
        // bracket. For the parent it hides the watcher's pid, which differs between the runs.
        from_json[0] = std::regex_replace(from_json[0], std::regex(R"(\d+\)$)"), "W)");
        from_text[0] = std::regex_replace(from_text[0], std::regex(R"(\d+\)$)"), "W)");
        EXPECT_EQ(from_json, from_text) << role << "\n" << json.out << "\n" << text.out;
        EXPECT_EQ(doc.at(role).at("exit_code"), 0) << role;
        // The key must be there and be null; a missing key would throw instead.
        EXPECT_TRUE(doc.at(role).at("signal").is_null()) << role;
    }
    // The shortened sleep alone takes 200 ms, so the parent cannot have lived for less.
    EXPECT_GE(doc.at("parent").at("lifetime_ms").get<double>(), 200.0);
    EXPECT_EQ(doc.at("stdout"), "");
    EXPECT_EQ(doc.at("stderr"), "");
    // Without `--check` the key is absent altogether, rather than present with an empty result.
    EXPECT_FALSE(doc.contains("check"));
}

// With no probe on the command line the watcher picks its own. Passing means three things
// together: status 0, no deviation line, and the verdict as the last line.
TEST(Watch, CheckPassesOnTheRealProbe) {
    WatchResult run = run_watch({"--check", "--fast"});
    EXPECT_TRUE(exited_with(run.status, 0)) << run.out << run.described;
    EXPECT_EQ(with_prefix(lines_of(run.out), "deviation: "), Lines{}) << run.out;
    EXPECT_EQ(lines_of(run.out).back(), "check: the probe did all it must");
}

struct BrokenProbe {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // characters googletest accepts there.
    const char* name;
    const char* path;
    // Matched by position, so they must stand in the order in which the watcher reports them.
    Lines deviations; // each must begin a deviation line, and there must be no others
};

class WatchCheck : public testing::TestWithParam<BrokenProbe> {};

// Status 1 means the probe was watched and found wanting, as opposed to status 2 in WatchBadInput,
// where it could not be watched properly.
TEST_P(WatchCheck, NamesEachDeviationOfABrokenProbe) {
    const BrokenProbe& probe = GetParam();
    WatchResult run = run_watch({"--check", "--fast", "--", probe.path});
    EXPECT_TRUE(exited_with(run.status, 1)) << run.out << run.described;
    Lines found = with_prefix(lines_of(run.out), "deviation: ");
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(found.size(), probe.deviations.size()) << run.out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // rfind with position 0 tests for a prefix: it returns 0 if the line begins with the text
        // and npos otherwise. The tail is left open because it may hold pids or other details of
        // the run.
        EXPECT_EQ(found[i].rfind(probe.deviations[i], 0), 0U) << found[i] << "\n" << run.out;
    }
    EXPECT_EQ(lines_of(run.out).back(), "check: failed");
}

INSTANTIATE_TEST_SUITE_P(
    Watch, WatchCheck,
    testing::Values(BrokenProbe{"ChildAborts",
                                PROBE_CHILD_ABORTS_PATH,
                                {"child ended by SIGABRT, expected status 0", "probe wrote "}},
                    BrokenProbe{
                        "NeverUnlocks",
                        NEVER_UNLOCKS_PATH,
                        {"parent never released the lock",
                         "parent's teardown destroyed the mutex with count 1 (EBUSY), expected it free"}},
                    BrokenProbe{"WaitsForChild",
                                WAITS_FOR_CHILD_PATH,
                                {"parent waited for its child (waitpid), expected it never to",
                                 "child reaped by its parent, expected it left unreaped"}}),
    [](const testing::TestParamInfo<BrokenProbe>& param_info) { return param_info.param.name; });

// A wrapper runs the probe: by exec, or in a child it forks (a shell's vfork, bash's fork), then
// waits for it or ends at once, leaving it orphaned. The probe is the process that runs the probe,
// whichever that is; the wrapper's processes are named, and never judged.
struct Wrapped {
    const char* name;
    const char* shell;
    // The word after the script becomes `$0` and the probe's path `$1`, so "$@" in a script
    // expands to exactly the probe.
    const char* script; // run as `shell -c script sh PROBE`
    const char* probe;
    // With 0 the JSON must have no `wrappers` key at all, and the probe's parent must be the run's
    // first process.
    int wrappers;     // the processes named as the wrapper's
    int probes_again; // other processes that ran the probe
    Lines deviations; // each must begin a deviation line, and there must be no others
};

class WatchWrapped : public testing::TestWithParam<Wrapped> {};

// Runs the same command twice, first for the text and then for the JSON, since who was judged, who
// was a wrapper and who ran the probe again can be told by pid only from the JSON.
TEST_P(WatchWrapped, JudgesTheProcessThatRunsTheProbe) {
    const Wrapped& wrapped = GetParam();
    std::vector<std::string> command{"--fast", "--check",      "--", wrapped.shell,
                                     "-c",     wrapped.script, "sh", wrapped.probe};
    // The status follows from the table: no expected deviation gives 0, one or more give 1. A
    // wrapper alone must not change it.
    int expected = wrapped.deviations.empty() ? 0 : 1;
    WatchResult text = run_watch(command);
    EXPECT_TRUE(exited_with(text.status, expected)) << text.out << text.err << text.described;
    EXPECT_EQ(text.err, "");
    Lines found = with_prefix(lines_of(text.out), "deviation: ");
    ASSERT_EQ(found.size(), wrapped.deviations.size()) << text.out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].rfind(wrapped.deviations[i], 0), 0U) << found[i] << "\n" << text.out;
    }
    EXPECT_EQ(lines_of(text.out).back(),
              expected == 0 ? "check: the probe did all it must" : "check: failed");
    Lines summary = summary_of(text.out);
    // The pattern demands that the wrapper exited 0, so one that ended otherwise is not counted
    // and the number comes out too low.
    EXPECT_EQ(std::count_if(summary.begin(), summary.end(),
                            [](const std::string& line) {
                                return std::regex_match(line, std::regex(R"(wrapper pid \d+: exited 0, .*)"));
                            }),
              wrapped.wrappers)
        << text.out;
    // Some scripts end at once and orphan the probe, so the run could leave processes behind. By
    // now the test process must have no child left.
    EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{}) << "left running";

    // Put at the front because all that follows "--" belongs to the wrapped command and would
    // reach the shell instead of the watcher.
    command.insert(command.begin(), "--json");
    WatchResult json = run_watch(command);
    ASSERT_TRUE(exited_with(json.status, expected)) << json.out << json.err << json.described;
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(json.out)) << json.out;
    EXPECT_EQ(doc.at("check").at("ok"), expected == 0) << json.out;
    EXPECT_EQ(doc.at("ignored_trace_lines"), 0) << "the probe's lines taken for another's:\n" << json.out;
    int parent = doc.at("parent").at("pid");
    // The pids that created the probe's mutex. This is the mark of a process that really ran the
    // probe; a shell that only started it has no such event.
    std::set<int> mutex_made;
    for (const auto& event : doc.at("events")) {
        if (event.at("event") == EVENT_MUTEX_INIT) {
            mutex_made.insert(event.at("pid").get<int>());
        }
    }
    // Covers a shell that replaced itself by the probe, keeping its pid, and a run in which the
    // probe's mutex never appeared. The return is needed: `at` would throw on the absent
    // `wrappers` key below.
    if (wrapped.wrappers == 0) {
        EXPECT_FALSE(doc.contains("wrappers")) << "a run whose probe came first changed:\n" << json.out;
        EXPECT_EQ(doc.at("events").at(0).at("pid"), parent) << json.out;
        return;
    }
    ASSERT_EQ(doc.at("wrappers").size(), static_cast<std::size_t>(wrapped.wrappers)) << json.out;
    ASSERT_EQ(doc.at("probes_again").size(), static_cast<std::size_t>(wrapped.probes_again)) << json.out;
    const auto& first = doc.at("wrappers").at(0);
    // The shell comes first in the events although it is not the parent, so the parent cannot
    // simply be taken from the first event.
    EXPECT_EQ(doc.at("events").at(0).at("pid"), first.at("pid")) << "the wrapper is the run's first process";
    EXPECT_NE(first.at("pid"), parent);
    EXPECT_EQ(first.at("exit_code"), 0) << json.out;
    if (std::string(wrapped.probe) == FORK_PROBE_PATH) {
        EXPECT_EQ(mutex_made.count(parent), 1U) << "the parent judged is not the probe:\n" << json.out;
        EXPECT_EQ(doc.at("parent").at("exit_code"), 0) << json.out;
        EXPECT_EQ(doc.at("child").at("exit_code"), 0) << json.out;
    }
    // A further run of the probe is not judged as the parent, but it must have created a mutex of
    // its own and its end must have been seen.
    for (const auto& again : doc.at("probes_again")) {
        EXPECT_EQ(mutex_made.count(again.at("pid").get<int>()), 1U) << json.out;
        EXPECT_FALSE(again.at("status").is_null()) << "its end not seen:\n" << json.out;
    }
}

// The trailing `true` keeps the shell from running its last command by exec, which some shells do
// to save a fork. In RunsTheProbeTwiceTheSecondByExec the shell's pid counts twice, once as the
// wrapper and once as the process that ran the probe again; the judged parent is the one it forked
// first.
INSTANTIATE_TEST_SUITE_P(
    Watch, WatchWrapped,
    testing::Values(Wrapped{"ExecsTheProbe", "/bin/sh", "exec \"$@\"", FORK_PROBE_PATH, 0, 0, {}},
                    Wrapped{"ForksAndWaits", "/bin/sh", "\"$@\"; true", FORK_PROBE_PATH, 1, 0, {}},
                    Wrapped{"ForksTracedAndWaits", "/bin/bash", "\"$@\"; true", FORK_PROBE_PATH, 1, 0, {}},
                    Wrapped{"ForksAndEndsAtOnce", "/bin/sh", "\"$@\" &", FORK_PROBE_PATH, 1, 0, {}},
                    Wrapped{"ForksTracedAndEndsAtOnce", "/bin/bash", "\"$@\" &", FORK_PROBE_PATH, 1, 0, {}},
                    Wrapped{"RunsTheProbeTwice",
                            "/bin/sh",
                            "\"$@\"; \"$@\"; true",
                            FORK_PROBE_PATH,
                            1,
                            1,
                            {"the probe ran 2 times (pids "}},
                    Wrapped{"RunsTheProbeTwiceTheSecondByExec",
                            "/bin/sh",
                            "\"$@\"; exec \"$@\"",
                            FORK_PROBE_PATH,
                            1,
                            1,
                            {"the probe ran 2 times (pids "}},
                    Wrapped{"RunsTheProbeTwiceAtOnce",
                            "/bin/sh",
                            "\"$@\" & \"$@\"; wait",
                            FORK_PROBE_PATH,
                            1,
                            1,
                            {"the probe ran 2 times (pids "}},
                    Wrapped{"NeverRunsTheProbe",
                            "/bin/sh",
                            "\"$@\"; true",
                            "/bin/true",
                            0,
                            0,
                            {"no process of the run created the probe's mutex: pid "}}),
    [](const testing::TestParamInfo<Wrapped>& param_info) { return param_info.param.name; });

struct BadInput {
    const char* name;
    // The arguments after the program's name. Whether one is an option, a value or the probe is
    // for the watcher to decide.
    std::vector<std::string> args;
    std::string message;          // the first line on stderr
    // Left out in most rows, where standard output must then stay empty. Set where the fault shows
    // only after the probe was started.
    bool timeline_before = false; // whether the run had begun, and told its first events
};

class WatchBadInput : public testing::TestWithParam<BadInput> {};

// Status 2 is kept apart from the failed check's 1. Even rows that pass `--check`, or whose run
// had begun, must show neither a deviation nor a summary, since nothing can be concluded about the
// probe.
TEST_P(WatchBadInput, ExitsTwoWithOneLine) {
    WatchResult run = run_watch(GetParam().args);
    EXPECT_TRUE(exited_with(run.status, 2)) << run.described;
    Lines err = lines_of(run.err);
    ASSERT_FALSE(err.empty());
    // Only the first line is compared, so more lines may follow it on stderr.
    EXPECT_EQ(err[0], GetParam().message);
    if (!GetParam().timeline_before) {
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.out.find("deviation: "), std::string::npos) << "blamed on the probe:\n" << run.out;
    EXPECT_EQ(run.out.find("summary"), std::string::npos) << run.out;
}

// The path macros are joined to the text around them, so each must expand to a string literal.
// "-hx" shows that short options are read letter by letter and that the unknown x wins over h. In
// EscapesInATraceLine the control bytes must come out as the visible text \x1b and \x07, so that a
// trace cannot drive the user's terminal.
INSTANTIATE_TEST_SUITE_P(
    Watch, WatchBadInput,
    testing::Values(
        BadInput{"UnknownOption", {"--fast", "--bogus"}, "fork-probe-watch: unknown option --bogus"},
        BadInput{"MissingValue", {"--observer"}, "fork-probe-watch: --observer needs a value"},
        BadInput{"EmptyValue", {"--svg="}, "fork-probe-watch: --svg needs a value"},
        BadInput{
            "ValueTwice", {"--svg", "/tmp/a.svg", "--svg=/tmp/b.svg"}, "fork-probe-watch: --svg given twice"},
        BadInput{"ValueToAFlag", {"--fast=1"}, "fork-probe-watch: --fast takes no value"},
        BadInput{"UnknownShortOption", {"-hx"}, "fork-probe-watch: unknown option -x"},
        BadInput{"MissingProbe",
                 {"--", "/nonexistent/probe"},
                 "fork-probe-watch: probe /nonexistent/probe: No such file or directory"},
        BadInput{"ProbeNotExecutable",
                 {"/etc/passwd"},
                 "fork-probe-watch: probe /etc/passwd: not an executable file"},
        BadInput{"MissingObserver",
                 {"--observer", "/nonexistent.so"},
                 "fork-probe-watch: observer /nonexistent.so: No such file or directory"},
        BadInput{"MalformedTrace",
                 {"--fast", WRITES_TRACE_PATH, "not a trace line"},
                 "fork-probe-watch: the trace stopped being read: malformed trace line 3 (not <ns> <pid> "
                 "<event>): \"not a trace line\"",
                 true},
        BadInput{"EscapesInATraceLine",
                 {"--fast", WRITES_TRACE_PATH, "\x1b[2J\a"},
                 "fork-probe-watch: the trace stopped being read: malformed trace line 3 (not <ns> <pid> "
                 "<event>): \"\\x1b[2J\\x07\"",
                 true},
        BadInput{"ProbeExecRefused",
                 {"--fast", NOT_A_PROGRAM_PATH},
                 "fork-probe-watch: execve " NOT_A_PROGRAM_PATH ": Exec format error"},
        BadInput{"PictureNotWritable",
                 {"--fast", "--svg", "/nonexistent/run.svg"},
                 "fork-probe-watch: --svg /nonexistent/run.svg: No such file or directory"},
        BadInput{"TraceEventNotWritable",
                 {"--fast", "--trace-event=/"},
                 "fork-probe-watch: --trace-event /: Is a directory"},
        BadInput{"ObserverNotElf",
                 {"--observer", "/etc/passwd"},
                 "fork-probe-watch: observer /etc/passwd: not an ELF file"},
        BadInput{"ObserverNotTheObserver",
                 {"--observer=" PRIVATE_CXX_LIBRARY_PATH},
                 "fork-probe-watch: observer " PRIVATE_CXX_LIBRARY_PATH
                 ": not the fork-probe observer (it does not define fork_observer_trace_format)"},
        BadInput{"ObserverNotALibrary",
                 {"--observer", STATIC_SLEEPER_PATH},
                 "fork-probe-watch: observer " STATIC_SLEEPER_PATH ": not a shared library"},
        // Nothing is blamed on the probe: the run is not watched at all. Told at once, however
        // long it would sleep, and whether it ends first or not.
        BadInput{"ObserverNeverStarts",
                 {"--fast", STATIC_SLEEPER_PATH},
                 "fork-probe-watch: the observer did not start in " STATIC_SLEEPER_PATH
                 ": it is a static program",
                 true},
        BadInput{"ObserverNeverStartsInAShortRun",
                 {"--check", "--fast", STATIC_PROGRAM_PATH},
                 "fork-probe-watch: the observer did not start in " STATIC_PROGRAM_PATH
                 ": it is a static program",
                 true}),
    [](const testing::TestParamInfo<BadInput>& param_info) { return param_info.param.name; });

// The parameter is the number of the signal sent to the watcher.
class WatchInterrupted : public testing::TestWithParam<int> {};

// The signal goes to the watcher, which must end the probe, collect both processes and still print
// what it saw. A child of 0 would leave no pid to check, so the test stops there.
TEST_P(WatchInterrupted, EndsAndReapsBothProcessesAndSummarises) {
    const int signal = GetParam();
    WatchedAsleep run({"--check"});
    ASSERT_NE(run.child, 0) << describe(run.watch);
    ASSERT_EQ(kill(run.watch.pid(), signal), 0);
    auto status = run.watch.wait_exit(10s);
    // The shell's convention for a death by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and
    // gives 143.
    EXPECT_TRUE(exited_with(status, 128 + signal)) << describe(run.watch);
    EXPECT_FALSE(read_stat(run.parent)) << "the probe outlived its watcher: " << describe_process(run.parent);
    EXPECT_FALSE(read_stat(run.child)) << "the child outlived its watcher: " << describe_process(run.child);
    Lines summary = summary_of(run.watch.out());
    // At least the notice, the parent and the child, in that order; the three are indexed below.
    ASSERT_GE(summary.size(), 3U) << run.watch.out();
    EXPECT_EQ(summary[0], "interrupted: what was seen until then");
    // SIGKILL whatever signal the watcher got, since it ends the probe itself. The child had
    // already exited 0 by then, so its line keeps its normal end.
    EXPECT_EQ(summary[1].rfind("parent " + std::to_string(run.parent) + ": ended by SIGKILL", 0), 0U)
        << summary[1];
    EXPECT_EQ(summary[2].rfind("child " + std::to_string(run.child) + ": exited 0", 0), 0U) << summary[2];
    EXPECT_EQ(lines_of(run.watch.out()).back(), "check: not made, the watch was interrupted");
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchInterrupted, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return signal_name(param_info.param);
                         });

// An interrupted check has three states to tell apart: `made` is false and `ok` is null, so a
// reader cannot take it for a pass or a failure. The status 130 is 128 plus SIGINT's 2.
TEST(Watch, InterruptedJsonSaysTheCheckWasNotMade) {
    WatchedAsleep run({"--json", "--check"});
    ASSERT_NE(run.child, 0) << describe(run.watch);
    ASSERT_EQ(kill(run.watch.pid(), SIGINT), 0);
    EXPECT_TRUE(exited_with(run.watch.wait_exit(10s), 130)) << describe(run.watch);
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(run.watch.out())) << run.watch.out();
    EXPECT_EQ(doc.at("interrupted_by"), "SIGINT");
    EXPECT_EQ(doc.at("check").at("made"), false) << doc.dump(2);
    EXPECT_TRUE(doc.at("check").at("ok").is_null());
}

// Here the signal hits the probe, not the watcher, so the watch runs to its end and the check is
// made. The status is therefore 1, not 128 plus the signal.
TEST(Watch, ProbeKilledBySignalIsReportedAsSuch) {
    WatchedAsleep run({"--check"});
    ASSERT_NE(run.child, 0) << describe(run.watch);
    ASSERT_EQ(kill(run.parent, SIGTERM), 0);
    auto status = run.watch.wait_exit(10s);
    EXPECT_TRUE(exited_with(status, 1)) << describe(run.watch);
    Lines found = with_prefix(lines_of(run.watch.out()), "deviation: ");
    // Searched for rather than indexed, because a probe cut short may deviate in other ways too.
    // The line must match in full.
    EXPECT_NE(std::find(found.begin(), found.end(), "parent ended by SIGTERM, expected status 0"),
              found.end())
        << run.watch.out();
    EXPECT_FALSE(read_stat(run.child)) << "the watcher left the child unreaped";
}

// Every output of one real run at once: timeline-free JSON, the check, and both pictures.
TEST(Watch, PicturesOfARealRunMatchItsEvents) {
    namespace fs = std::filesystem;
    // The pid keeps test processes that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("fork-probe-pictures-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string svg_path = (dir / "run.svg").string();
    std::string trace_path = (dir / "run.json").string();
    // All outputs must come from one run: the pids and times in the JSON are the measure for both
    // pictures.
    WatchResult run =
        run_watch({"--fast", "--check", "--json", "--svg", svg_path, "--trace-event=" + trace_path});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.out << run.described;
    nlohmann::json doc = nlohmann::json::parse(run.out);
    EXPECT_TRUE(std::regex_match(doc.at("started_at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << doc.at("started_at");
    EXPECT_GT(doc.at("start_monotonic_ns").get<long long>(), 0);
    EXPECT_FALSE(doc.at("version").get<std::string>().empty());
    int parent = doc.at("parent").at("pid");
    int child = doc.at("child").at("pid");
    // Time of the first event with this pid and name, or -1 if there is none. A non-empty `via`
    // must match too; an empty one accepts any, and an event without that field counts as having
    // an empty one.
    auto t_ms = [&doc](int pid, const std::string& name, const std::string& via = "") {
        for (const auto& event : doc.at("events")) {
            if (event.at("pid") == pid && event.at("event") == name &&
                (via.empty() || event.at("fields").value("via", "") == via)) {
                return event.at("t_ms").get<double>();
            }
        }
        return -1.0;
    };

    std::ifstream trace_file(trace_path);
    nlohmann::json trace = nlohmann::json::parse(trace_file);
    // Keyed by pid and name, so a second span of the same name in one process would replace the
    // first.
    std::map<std::pair<int, std::string>, nlohmann::json> spans;
    std::set<int> named;
    for (const auto& event : trace.at("traceEvents")) {
        if (event.at("ph") == "X") {
            // In the trace-event format "X" is a complete event with a start and a duration, and
            // "M" is metadata, such as the name of a process.
            spans[{event.at("pid").get<int>(), event.at("name").get<std::string>()}] = event;
        } else if (event.at("ph") == "M") {
            named.insert(event.at("pid").get<int>());
        }
    }
    EXPECT_EQ(named, (std::set<int>{parent, child}));
    // Indexing a missing key inserts a null value, which the next assertion catches. The reference
    // stays valid when the sleep is looked up, as std::map does not move its elements.
    const auto& lock = spans[{parent, "lock held"}];
    ASSERT_FALSE(lock.is_null()) << trace.dump(1);
    // Events are in milliseconds and `dur` is in microseconds: a lock taken at 1.250 ms and
    // released at 1.500 ms must give 250. The tolerance of 0.01 absorbs floating-point rounding.
    EXPECT_NEAR(lock.at("dur").get<double>(), (t_ms(parent, "unlock") - t_ms(parent, "lock")) * 1000, 0.01);
    const auto& sleep = spans[{parent, "sleep"}];
    ASSERT_FALSE(sleep.is_null());
    // The sleep has no end event of its own here; its end is taken from the parent's exit event
    // whose `via` is "return", as main returns straight after it.
    EXPECT_NEAR(sleep.at("dur").get<double>(),
                (t_ms(parent, "exit", "return") - t_ms(parent, "sleep")) * 1000, 0.01);

    std::string svg = file_text(svg_path);
    if (std::string(XMLLINT_PATH).empty()) {
        std::cout << "xmllint not found: the SVG's well-formedness is not checked" << std::endl;
    } else {
        ProbeOptions lint = built_program(XMLLINT_PATH);
        lint.args = {"--noout", svg_path};
        ProbeProcess xmllint(lint);
        EXPECT_TRUE(exited_with(xmllint.wait_exit(10s), 0)) << describe(xmllint);
    }
    // Not earlier: xmllint reads the picture by its path. The checks below use the text already in
    // memory.
    fs::remove_all(dir);
    EXPECT_NE(svg.find("parent " + std::to_string(parent) + ": exited 0"), std::string::npos) << svg;
    EXPECT_NE(svg.find("child " + std::to_string(child) + ": exited 0"), std::string::npos) << svg;
    // The spans in the order of the timeline: lock, then the child, then the sleep's end.
    auto x_of = [&svg](const std::string& span) {
        std::smatch m;
        // The name goes into the pattern unescaped, so a caller must escape special characters, as
        // with the brackets of "unreaped \\(zombie\\)". The first matching rectangle counts.
        std::regex_search(svg, m, std::regex("<rect class=\"" + span + "\" x=\"([0-9.]+)\""));
        return m.empty() ? -1.0 : std::stod(m[1]);
    };
    // x grows with time. The fork happens while the lock is held, so the parent's span starts
    // before the child's copy, and the child becomes a zombie only after it has ended.
    EXPECT_LT(x_of("lock held"), x_of("held copy of the lock")) << svg;
    EXPECT_LT(x_of("held copy of the lock"), x_of("unreaped \\(zombie\\)")) << svg;
}

TEST(Watch, BrokenProbesPictureShowsItsDeviation) {
    namespace fs = std::filesystem;
    std::string svg_path =
        (fs::temp_directory_path() / ("fork-probe-broken-" + std::to_string(getpid()) + ".svg")).string();
    // Without `--check` a broken probe does not change the status, so 0 is expected although the
    // child aborts; the deviation has to show in the picture.
    WatchResult run = run_watch({"--fast", "--svg", svg_path, PROBE_CHILD_ABORTS_PATH});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    std::string svg = file_text(svg_path);
    fs::remove(svg_path);
    EXPECT_TRUE(std::regex_search(
        svg, std::regex(R"(fill="#d50000" font-weight="bold">child \d+: ended by SIGABRT)")))
        << svg;
}
