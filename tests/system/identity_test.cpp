// Which processes are the watcher's own: a trace that names others, programs that stop, change
// their user or leave the observer behind, descendants it never heard of. Each case asserts what
// is left of every process afterwards. A case that could reach processes outside its own tree
// runs only inside a user and pid namespace of its own, with its own /proc, beside an unrelated
// process that must live on.

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>

#include "terminal_job.hpp"
#include "watch_run.hpp"

using namespace forkprobe;

namespace {

struct HostileRun {
    const char* name;
    std::vector<std::string> command; // the watcher's arguments, or a wrapper around the watcher
    bool in_namespace;                // the command is run by in_namespace.sh, as pid 1 of its own namespace
    const char* interrupt;            // a signal for in_namespace.sh to send the watcher, or null
    int status;
    std::string message;          // a regex for the first line of the watcher's stderr; "" for none
    int ignored;                  // the trace lines reported as not the probe's (--json runs), or -1
    bool reuses_a_pid = false;    // in_namespace.sh has an unrelated process take the pid the program frees
    bool observer_hidden = false; // the watcher preloads a copy of the observer no other user may read
};

// Where in_namespace.sh learns the pid the program freed.
std::string reaped_pid_file() {
    return (std::filesystem::temp_directory_path() / ("fork-probe-reaped-" + std::to_string(getpid())))
        .string();
}

constexpr const char* kWatch = FORK_PROBE_WATCH_PATH;

// The watcher as the case runs it: alone, under a wrapper, or inside a namespace of its own.
ProbeOptions options_for(const HostileRun& run) {
    std::vector<std::string> command = run.command;
    if (command.empty() || command.front().front() == '-') {
        command.insert(command.begin(), kWatch);
    }
    if (run.in_namespace) {
        command.insert(command.begin(), {"unshare", "-Urpf", "--mount-proc", IN_NAMESPACE_PATH});
    }
    ProbeOptions options = watch_options({command.begin() + 1, command.end()});
    options.program =
        command.front().find('/') == std::string::npos ? "/usr/bin/" + command.front() : command.front();
    if (run.interrupt != nullptr) {
        options.environment.push_back(std::string("INTERRUPT=") + run.interrupt);
    }
    if (run.reuses_a_pid) {
        options.environment.push_back("REAPED_PID_FILE=" + reaped_pid_file());
    }
    return options;
}

// What the case left: every line of stderr but in_namespace.sh's own, which are returned apart.
Lines split_namespace_lines(const std::string& err, Lines& namespace_lines) {
    Lines watcher;
    for (const std::string& line : lines_of(err)) {
        if (line.rfind("ns: ", 0) == 0) {
            namespace_lines.push_back(line);
        } else {
            watcher.push_back(line);
        }
    }
    return watcher;
}

} // namespace

class Identity : public testing::TestWithParam<HostileRun> {};

TEST_P(Identity, OnlyTheWatchersOwnProcessesAreEndedAndNothingIsLeft) {
    const HostileRun& run = GetParam();
    if (FORK_PROBE_SANITIZED && std::string(run.name) == "NoProc") {
        GTEST_SKIP() << "the sanitizers' runtime in the watcher needs /proc itself";
    }
    std::filesystem::remove(reaped_pid_file());
    ProbeOptions options = options_for(run);
    TempDir hidden; // mode 0700, as mkdtemp makes it
    if (run.observer_hidden) {
        std::filesystem::copy_file(FORK_OBSERVER_PATH, hidden / "libfork-observer.so");
        options.args.insert(options.args.begin(), {"--observer", hidden / "libfork-observer.so"});
    }
    WatchResult result = run_watch_with(options);
    std::filesystem::remove(reaped_pid_file());
    EXPECT_TRUE(exited_with(result.status, run.status)) << result.out << result.err << result.described;
    Lines namespace_lines;
    Lines err = split_namespace_lines(result.err, namespace_lines);
    if (run.message.empty()) {
        EXPECT_EQ(err, Lines{}) << result.out;
    } else {
        ASSERT_FALSE(err.empty()) << result.out << result.described;
        EXPECT_TRUE(std::regex_match(err[0], std::regex(run.message))) << err[0] << "\n" << run.message;
        EXPECT_EQ(result.out.find("deviation: "), std::string::npos) << "blamed on the probe:\n"
                                                                     << result.out;
    }
    if (run.in_namespace) {
        Lines expected{"ns: unrelated alive", "ns: left 0"};
        if (run.reuses_a_pid) {
            expected.insert(expected.begin(),
                            {"ns: pid \\d+ taken by an unrelated process", "ns: that process alive"});
        }
        ASSERT_EQ(namespace_lines.size(), expected.size()) << result.out << result.err;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(std::regex_match(namespace_lines[i], std::regex(expected[i]))) << namespace_lines[i];
        }
    }
    if (run.ignored >= 0) {
        nlohmann::json doc = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << result.out;
        EXPECT_EQ(doc.value("ignored_trace_lines", -1), run.ignored) << result.out;
        EXPECT_EQ(doc.value("child", nlohmann::json()).is_null(), true) << "a foreign pid taken as the child";
    }
    EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{}) << "left running by the watcher";
}

namespace {
const std::string kNumber = R"(\d+)";
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Hostile, Identity,
    testing::Values(
        // A trace line is a name at most: what it names is matched against the watcher's own.
        HostileRun{"TraceNamesTheWatcher",
                   {"--json", "--fast", NAMES_A_PID_PATH, "parent"},
                   true,
                   nullptr,
                   0,
                   "",
                   1},
        HostileRun{"TraceNamesPidMinusOne",
                   {"--json", "--fast", NAMES_A_PID_PATH, "minus-one"},
                   true,
                   nullptr,
                   0,
                   "",
                   1},
        HostileRun{"TraceNamesAnUnrelatedProcess",
                   {"--json", "--fast", NAMES_A_PID_PATH, "unrelated"},
                   true,
                   nullptr,
                   0,
                   "",
                   1},
        // An honest program reaps its child, and an unrelated process takes the pid at once.
        HostileRun{"ChildsPidReusedOnceItsParentReapedIt",
                   {"--json", REAPS_ITS_CHILD_PATH},
                   true,
                   nullptr,
                   0,
                   "",
                   -1,
                   true},
        // Interrupted, the watcher ends its own tree and nothing the trace named.
        HostileRun{"InterruptedAfterTheTraceNamedPidMinusOne",
                   {"--json", NAMES_A_PID_PATH, "minus-one"},
                   true,
                   "TERM",
                   128 + SIGTERM,
                   "",
                   1},
        HostileRun{"InterruptedAfterTheTraceNamedAnUnrelatedProcess",
                   {"--json", NAMES_A_PID_PATH, "unrelated"},
                   true,
                   "TERM",
                   128 + SIGTERM,
                   "",
                   1},
        // Stops that nothing will end: told, and the run ends.
        HostileRun{"StoppedByTheTerminal",
                   {"--fast", STOPS_ITSELF_PATH, "ttin"},
                   false,
                   nullptr,
                   2,
                   "fork-probe-watch: " STOPS_ITSELF_PATH
                   " stopped by SIGTTIN: it used the terminal from the background, and cannot go on",
                   -1},
        HostileRun{"StoppedForTheWatcherAsTracer",
                   {"--fast", STOPS_ITSELF_PATH, "traceme"},
                   false,
                   nullptr,
                   2,
                   "fork-probe-watch: " STOPS_ITSELF_PATH
                   " stopped for a tracer, which is fork-probe-watch .*: it "
                   "cannot go on",
                   -1},
        // The observer could not follow: said at once, and nothing blamed on the probe. The new
        // user may not read the observer.
        HostileRun{"ObserverLostToAUserChange",
                   {"--check", "--fast", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", FORK_PROBE_PATH},
                   false,
                   nullptr,
                   2,
                   "fork-probe-watch: the observer did not start in " FORK_PROBE_PATH
                   ": it changed its user \\(uid 65534\\)",
                   -1,
                   false,
                   true},
        // One that may read it follows the program into its new user, through its real path.
        HostileRun{"ObserverKeptAcrossAUserChange",
                   {"--check", "--fast", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", FORK_PROBE_PATH},
                   false,
                   nullptr,
                   0,
                   "",
                   -1},
        HostileRun{"ObserverLostToAPidNamespace",
                   {"--check", "--fast", "/usr/bin/unshare", "-pf", FORK_PROBE_PATH},
                   false,
                   nullptr,
                   2,
                   "fork-probe-watch: the observer cannot follow (/usr/bin/unshare|" FORK_PROBE_PATH
                   ") \\(pid " +
                       kNumber + ", a descendant\\): it runs in a pid namespace of its own.*",
                   -1},
        HostileRun{"NoProc",
                   {"unshare", "-m", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\"", kWatch, "--fast"},
                   false,
                   nullptr,
                   2,
                   "fork-probe-watch: /proc is needed to follow the program's processes: /proc/self/stat: No "
                   "such file or directory",
                   -1},
        HostileRun{"ScriptsInterpreterMissing",
                   {"--fast", MISSING_INTERPRETER_PATH},
                   false,
                   nullptr,
                   2,
                   "fork-probe-watch: execve " MISSING_INTERPRETER_PATH
                   ": its interpreter /nonexistent/interpreter: No such file or directory",
                   -1}),
    [](const testing::TestParamInfo<HostileRun>& param_info) { return param_info.param.name; });

// Descendants no trace told of, by posix_spawn and after closing every descriptor: each ended
// at the end of the watch, and told so with the reason.
TEST(Identity, DescendantsNoTraceToldOfAreEndedAndTold) {
    WatchResult run = run_watch({"--json", "--fast", SPAWNS_UNSEEN_PATH, "/bin/sleep", "30"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.err << run.described;
    nlohmann::json doc = nlohmann::json::parse(run.out);
    std::istringstream printed(doc.at("stdout").get<std::string>());
    std::map<std::string, pid_t> pids;
    for (std::string name; printed >> name;) {
        printed >> pids[name];
    }
    pid_t spawned = pids["spawned"];
    pid_t closer = pids["closer"];
    ASSERT_GT(spawned, 0) << run.out;
    ASSERT_GT(closer, 0) << run.out;
    for (pid_t pid : {spawned, closer}) {
        bool told = false;
        for (const auto& event : doc.at("events")) {
            told = told || (event.at("pid") == pid && event.at("event") == EVENT_KILLED &&
                            event.at("fields").value(FIELD_REASON, "") == REASON_LEFT_OVER);
        }
        EXPECT_TRUE(told) << "pid " << pid << " ended without a word:\n" << run.out;
        EXPECT_FALSE(read_stat(pid)) << describe_process(pid);
    }
    EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{});
}

// The parent ended and its child still runs: a signal in the grace the child is given still
// stops the watch, which then ends the child.
TEST(Identity, SignalWhileTheChildOutlivesItsParentIsNotLost) {
    ProbeProcess watch(watch_options({"--check", "--fast", CHILD_OUTLIVES_PARENT_PATH}));
    // Orphaned: the watcher, as subreaper, is the child's parent now, and gives it its grace.
    // The child is the one asleep in its 30 seconds; its parent never sleeps.
    std::optional<pid_t> child;
    ASSERT_TRUE(poll_until(5s, [&] {
        for (pid_t pid : children_of(watch.pid())) {
            auto request = sleep_request(pid);
            child = request && request->tv_sec == 30 ? std::optional<pid_t>(pid) : child;
        }
        return child.has_value();
    })) << describe(watch);
    ASSERT_EQ(kill(watch.pid(), SIGINT), 0);
    EXPECT_TRUE(exited_with(watch.wait_exit(10s), 128 + SIGINT)) << describe(watch);
    EXPECT_EQ(lines_of(watch.out()).back(), "check: not made, the watch was interrupted") << watch.out();
    EXPECT_FALSE(read_stat(*child)) << "the child outlived the watcher: " << describe_process(*child);
}

// On a terminal (script(1) makes one), the program runs in the foreground and may prompt; the
// terminal comes back to the watcher's caller at the end, for the next program to read it.
TEST(Identity, ProgramOnATerminalMayPromptAndTheTerminalComesBack) {
    ProbeOptions options = watch_options(
        {"-c", "printf 'first\\nsecond\\n' | script -qec \"$0 --json --fast $1 sleep; $1\" /dev/null", kWatch,
         READS_TERMINAL_PATH});
    options.program = "/bin/sh";
    WatchResult run = run_watch_with(options);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.out << run.err << run.described;
    EXPECT_NE(run.out.find("\"stdout\": \"read: first\\n\""), std::string::npos) << "under the watcher:\n"
                                                                                 << run.out;
    EXPECT_NE(run.out.find("read: second"), std::string::npos) << "after the watcher:\n" << run.out;
    EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{});
}

// The interrupt key reaches the program, which has the terminal: the watch is interrupted, and
// nothing is blamed on the probe.
TEST(Identity, InterruptKeyOnTheTerminalInterruptsTheWatch) {
    ProbeOptions options = watch_options(
        {"-c", "(sleep 1; printf '\\003'; sleep 2) | script -qec \"$0 --check\" /dev/null", kWatch});
    options.program = "/bin/sh";
    WatchResult run = run_watch_with(options);
    EXPECT_TRUE(exited_with(run.status, 128 + SIGINT)) << run.out << run.err << run.described;
    EXPECT_NE(run.out.find("check: not made, the watch was interrupted"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("deviation: "), std::string::npos) << run.out;
    EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{});
}

// On a terminal the watch is a job like any other (a real bash drives it): Ctrl-Z stops the
// watcher and the probe, the shell gets the terminal and nothing more is drawn; fg gives the
// probe the terminal again and the live line goes on; Ctrl-C then interrupts the watch.
TEST(Identity, JobControlStopsTheWatchAndContinuesIt) {
    if (std::string(PYTHON3_PATH).empty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    TerminalJob job = drive_terminal({"send",    "set -b\\n",
                                      "expect",  "\\$ ",
                                      "send",    std::string(kWatch) + "\\n",
                                      "expect",  "parent asleep: [0-9.]+ s left",
                                      "send",    "\\x1a",
                                      "expect",  "Stopped",
                                      "stopped", "",
                                      "expect",  "\\$ ",
                                      "quiet",   "asleep",
                                      "send",    "echo mark-$((3+3))\\n",
                                      "expect",  "mark-6",
                                      "send",    "fg\\n",
                                      "expect",  "fork-probe-watch",
                                      "expect",  "parent asleep",
                                      "running", "",
                                      "send",    "\\x03",
                                      "expect",  "interrupted: what was seen until then",
                                      "expect",  "\\$ ",
                                      "send",    "echo status=$?\\n",
                                      "expect",  "status=130"});
    EXPECT_TRUE(job.held) << job.err;
    EXPECT_EQ(children_of(getpid()), std::vector<pid_t>{});
}

// A watcher that may not signal a descendant (it took root as its real user) says so, leaves
// it running rather than hang, and names the program that lost its observer. The helper takes
// root a moment after its exec; should the watcher end it within that moment, that is told too,
// and the run is made again.
TEST(Identity, DescendantThatMayNotBeSignalledIsToldNotHungOn) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("fork-probe-setuid-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path helper = dir / "keeps_root";
    fs::copy_file(KEEPS_ROOT_PATH, helper, fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(helper.c_str(), 04755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ProbeOptions options =
        watch_options({"--reuid=65534", "--regid=65534", "--clear-groups", kWatch, "--fast", "--", "/bin/sh",
                       "-c", "sleep 0.3; exec " + helper.string()});
    options.program = "/usr/bin/setpriv";
    bool refused = false;
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        WatchResult run = run_watch_with(options);
        EXPECT_TRUE(exited_with(run.status, 2)) << run.out << run.err << run.described;
        Lines err = lines_of(run.err);
        ASSERT_FALSE(err.empty()) << run.described;
        EXPECT_EQ(err[0], "fork-probe-watch: the observer did not start in " + helper.string() +
                              ": it changed its user (uid 0)");
        auto left = children_of(getpid());
        refused = run.out.find("could not end it with SIGKILL: EPERM") != std::string::npos;
        if (refused) {
            // Told as a failure, never as ended; left running, for root to end.
            EXPECT_EQ(run.out.find("ended by fork-probe-watch"), std::string::npos) << run.out;
            EXPECT_EQ(left.size(), 1U) << run.out;
        } else {
            EXPECT_NE(run.out.find("ended by fork-probe-watch with SIGKILL"), std::string::npos) << run.out;
            EXPECT_EQ(left, std::vector<pid_t>{}) << run.out;
        }
        end_every_child();
    }
    EXPECT_TRUE(refused) << "the helper was ended every time before it took root";
    fs::remove_all(dir);
}
