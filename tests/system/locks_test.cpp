// fork-locks, run as a user would: on a program that forks with a lock of each type held by the
// forking thread or another one, its child doing one thing with its copy; then nested forks, a
// wrapper that execs, a child that closes its descriptors, a raw futex that hangs a child, many
// locks at once; and the command line: bad input, output files, signals, statuses, streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "locks_run.hpp"
#include "test_files.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Result {
    std::optional<int> status; // fork-locks' exit status
    std::string out;           // the program's stdout, which is its own
    std::string err;           // the program's stderr, and the report unless -o
    std::string report;        // the -o file, when asked for
    std::string described;
};

Result run_locks(std::vector<std::string> args, const std::string& report_path = "") {
    std::vector<pid_t> before = children_of(getpid());
    ProbeProcess run(locks_options(std::move(args)));
    Result result;
    result.status = exit_code(run.wait_exit(30s));
    result.out = run.out();
    result.err = run.err();
    result.described = describe(run);
    EXPECT_TRUE(tree_gone(run, before)) << "a process fork-locks started is still running";
    if (!report_path.empty()) {
        result.report = file_text(report_path);
    }
    return result;
}

json parse(const Result& result) {
    try {
        return json::parse(result.report);
    } catch (const json::exception& error) {
        ADD_FAILURE() << "the report is no JSON: " << error.what() << "\n"
                      << result.report << "\n"
                      << result.described;
        return json::object();
    }
}

// One row: a lock of a type held at the fork, what the child does with its copy, the answer
// glibc gives its call (as the program prints it), and what fork-locks must make of it when the
// holder is the forking thread and when it is another thread.
struct Outcome {
    const char* fate;   // the held lock's fate_code
    const char* hazard; // the hazard's code, "" for none
};
struct Row {
    const char* type;
    const char* action;
    const char* answer; // the child's line, "" when it prints none (or is ended first)
    Outcome by_forker;
    Outcome by_thread;
};

// The mutex kinds, as the trace names them, and rwlock modes.
struct LockKind {
    const char* type;
    const char* kind;
    const char* mode;
};
LockKind kind_of(const std::string& type) {
    if (type == "mutex-normal") {
        return {"mutex", "normal", ""};
    }
    if (type == "mutex-recursive") {
        return {"mutex", "recursive", ""};
    }
    if (type == "mutex-errorcheck") {
        return {"mutex", "errorcheck", ""};
    }
    if (type == "mutex-robust") {
        return {"mutex", "robust_normal", ""};
    }
    if (type == "rwlock-read") {
        return {"rwlock", "", "read"};
    }
    if (type == "rwlock-write") {
        return {"rwlock", "", "write"};
    }
    return {"semaphore", "", ""};
}

const Outcome kLatent{"latent", ""};
const Outcome kHung{"hung", "hung"};
const Outcome kTimedOut{"timed-out", "wait-timed-out"};
const Outcome kTaken{"taken", ""};
const Outcome kBusy{"busy", ""};
const Outcome kExec{"exec", ""};
const Outcome kUnlocked{"unlocked", ""};
const Outcome kForeign{"unlocked-foreign", "unlock-foreign"};
const Outcome kRefused{"unlock-refused", "unlock-refused"};
const Outcome kReinit{"reinitialized-atfork", ""};

// glibc 2.36's answers, found by running the fixture bare; a blocking take never answers.
const Row kRows[] = {
    {"mutex-normal", "exit", "", kLatent, kLatent},
    {"mutex-normal", "lock", "", kHung, kHung},
    {"mutex-normal", "trylock", "pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-normal", "timedlock", "pthread_mutex_timedlock ETIMEDOUT", kTimedOut, kTimedOut},
    {"mutex-normal", "unlock", "pthread_mutex_unlock 0", kUnlocked, kForeign}, // a normal mutex never checks
    {"mutex-normal", "exec", "", kExec, kExec},
    {"mutex-normal", "reinit", "pthread_mutex_init 0", kReinit, kReinit},
    {"mutex-recursive", "exit", "", kLatent, kLatent},
    {"mutex-recursive", "lock", "", kHung, kHung}, // the owner's tid is the parent's, not the child's
    {"mutex-recursive", "trylock", "pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-recursive", "timedlock", "pthread_mutex_timedlock ETIMEDOUT", kTimedOut, kTimedOut},
    {"mutex-recursive", "unlock", "pthread_mutex_unlock EPERM", kRefused, kRefused},
    {"mutex-recursive", "exec", "", kExec, kExec},
    {"mutex-recursive", "reinit", "pthread_mutex_init 0", kReinit, kReinit},
    {"mutex-errorcheck", "exit", "", kLatent, kLatent},
    {"mutex-errorcheck", "lock", "", kHung, kHung}, // not EDEADLK: the owner is not the child's thread
    {"mutex-errorcheck", "trylock", "pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-errorcheck", "timedlock", "pthread_mutex_timedlock ETIMEDOUT", kTimedOut, kTimedOut},
    {"mutex-errorcheck", "unlock", "pthread_mutex_unlock EPERM", kRefused, kRefused},
    {"mutex-errorcheck", "exec", "", kExec, kExec},
    {"mutex-errorcheck", "reinit", "pthread_mutex_init 0", kReinit, kReinit},
    {"mutex-robust", "exit", "", kLatent, kLatent},
    {"mutex-robust", "lock", "", kHung, kHung}, // not EOWNERDEAD: the owner never died, it is elsewhere
    {"mutex-robust", "trylock", "pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-robust", "timedlock", "pthread_mutex_timedlock ETIMEDOUT", kTimedOut, kTimedOut},
    {"mutex-robust", "unlock", "pthread_mutex_unlock EPERM", kRefused, kRefused},
    {"mutex-robust", "exec", "", kExec, kExec},
    {"mutex-robust", "reinit", "pthread_mutex_init 0", kReinit, kReinit},
    {"rwlock-read", "exit", "", kLatent, kLatent},
    {"rwlock-read", "lock", "pthread_rwlock_rdlock 0", kTaken, kTaken}, // readers share
    {"rwlock-read", "trylock", "pthread_rwlock_tryrdlock 0", kTaken, kTaken},
    {"rwlock-read", "timedlock", "pthread_rwlock_timedrdlock 0", kTaken, kTaken},
    {"rwlock-read", "unlock", "pthread_rwlock_unlock 0", kUnlocked, kForeign},
    {"rwlock-read", "exec", "", kExec, kExec},
    {"rwlock-read", "reinit", "pthread_rwlock_init 0", kReinit, kReinit},
    {"rwlock-write", "exit", "", kLatent, kLatent},
    {"rwlock-write", "lock", "", kHung, kHung},
    {"rwlock-write", "trylock", "pthread_rwlock_trywrlock EBUSY", kBusy, kBusy},
    {"rwlock-write", "timedlock", "pthread_rwlock_timedwrlock ETIMEDOUT", kTimedOut, kTimedOut},
    {"rwlock-write", "unlock", "pthread_rwlock_unlock 0", kUnlocked, kForeign}, // glibc checks no owner
    {"rwlock-write", "exec", "", kExec, kExec},
    {"rwlock-write", "reinit", "pthread_rwlock_init 0", kReinit, kReinit},
    {"semaphore", "exit", "", kLatent, kLatent},
    {"semaphore", "lock", "", kHung, kHung},
    {"semaphore", "trylock", "sem_trywait EAGAIN", kBusy, kBusy},
    {"semaphore", "timedlock", "sem_timedwait ETIMEDOUT", kTimedOut, kTimedOut},
    {"semaphore", "unlock", "sem_post 0", kUnlocked, kUnlocked}, // a semaphore has no owner
    {"semaphore", "exec", "", kExec, kExec},
    {"semaphore", "reinit", "sem_init 0", kReinit, kReinit},
};

// What the program itself prints for the row: the child's answers, then the parent's word on it.
Lines program_output(const Row& row) {
    std::string action = row.action;
    bool hangs = std::string(row.by_forker.fate) == "hung";
    Lines lines;
    if (action == "exec") {
        lines.emplace_back("exec-ed: started afresh");
    } else if (action == "reinit") {
        LockKind kind = kind_of(row.type);
        std::string type = kind.type;
        bool mutex = type == "mutex";
        bool rwlock = type == "rwlock";
        lines.push_back(std::string("child: atfork ") + row.answer);
        lines.push_back(
            std::string("child: ") +
            (mutex    ? "pthread_mutex_lock"
             : rwlock ? (std::string(kind.mode) == "read" ? "pthread_rwlock_rdlock" : "pthread_rwlock_wrlock")
                      : "sem_wait") +
            " 0");
        lines.push_back(std::string("child: ") +
                        (mutex    ? "pthread_mutex_unlock"
                         : rwlock ? "pthread_rwlock_unlock"
                                  : "sem_post") +
                        " 0");
    } else if (*row.answer != '\0') {
        lines.push_back(std::string("child: ") + row.answer);
    }
    lines.emplace_back(hangs ? "parent: child killed by KILL" : "parent: child exited 0");
    return lines;
}

using Param = std::tuple<Row, const char*>;

class LockRow : public testing::TestWithParam<Param> {};

} // namespace

TEST_P(LockRow, ReportsTheHeldLockItsFateAndTheHazard) {
    const auto& [row, holder] = GetParam();
    const Outcome& expected = std::string(holder) == "forker" ? row.by_forker : row.by_thread;
    TempDir dir;
    Result result = run_locks({"--check", "--json", "--hang-after=1", "-o", dir / "report.json",
                               FORK_WITH_LOCK_PATH, row.type, holder, row.action},
                              dir / "report.json");
    bool hazard = *expected.hazard != '\0';
    EXPECT_EQ(result.status, std::optional<int>(hazard ? 1 : 0)) << result.described;
    EXPECT_EQ(lines_of(result.out), program_output(row)) << "the program's own stdout";
    EXPECT_EQ(result.err, "") << "the report went to -o";

    json report = parse(result);
    EXPECT_EQ(report.value("schema_version", 0), 1);
    EXPECT_EQ(report.value("verdict", -1), hazard ? 1 : 0);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U) << result.report;
    const json& held = forks[0].value("held", json::array());
    ASSERT_EQ(held.size(), 1U) << result.report;
    LockKind kind = kind_of(row.type);
    EXPECT_EQ(held[0].value("type", ""), kind.type);
    if (*kind.kind != '\0') {
        EXPECT_EQ(held[0].value("kind", ""), kind.kind);
    }
    if (*kind.mode != '\0') {
        EXPECT_EQ(held[0].value("mode", json()), kind.mode);
    }
    if (std::string(holder) == "thread" && std::string(kind.type) != "semaphore") {
        EXPECT_EQ(held[0].value("owner_name", json()), "holder") << result.report;
    }
    EXPECT_EQ(held[0].value("fate_code", ""), expected.fate) << result.report;
    if (std::string(expected.fate) == "latent") {
        EXPECT_EQ(held[0].value("fate", ""), "still held at the child's end")
            << "its _exit writes no last line: the kernel tells its end\n"
            << result.report;
    }
    EXPECT_EQ(hazard_codes(report), hazard ? Lines{expected.hazard} : Lines{}) << result.report;
    if (std::string(expected.fate) == "hung") {
        EXPECT_EQ(report["hazards"][0].value("lock", json()), held[0].value("lock", ""))
            << "the hang names the lock";
    }
}

namespace {

std::string row_name(const testing::TestParamInfo<Param>& info) {
    const auto& [row, holder] = info.param;
    std::string name = std::string(row.type) + "_" + holder + "_" + row.action;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Locks, LockRow,
                         testing::Combine(testing::ValuesIn(kRows), testing::Values("forker", "thread")),
                         row_name);

// What fork-locks writes into the events it adds (a hung thread's object and symbol) takes
// any byte through the trace's text values and back.
TEST(Locks, AnyByteSurvivesATraceValue) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    std::string encoded = percent_encoded(every);
    EXPECT_TRUE(std::all_of(encoded.begin(), encoded.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        << encoded;
    EXPECT_EQ(percent_decoded(encoded), every);
    EXPECT_EQ(percent_encoded("/a b%/c"), "/a%20b%25/c");
}

// The other shapes of a run: each a case of the fixture, the report's hazards and what it says.
TEST(Locks, NestedForksEachTellTheirOwnLocks) {
    TempDir dir;
    Result result =
        run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "nested"}, dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.described;
    EXPECT_EQ(lines_of(result.out), (Lines{"child: pthread_mutex_timedlock ETIMEDOUT",
                                           "child: child exited 0", "parent: child exited 0"}));
    json report = parse(result);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 2U) << result.report;
    // The child's fork copies the parent's lock (still held in its memory) and its own.
    EXPECT_EQ(forks[0].value("held", json::array()).size(), 1U) << result.report;
    EXPECT_EQ(forks[1].value("held", json::array()).size(), 2U) << result.report;
    EXPECT_EQ(forks[1].value("parent", json()), forks[0].value("child", json())) << result.report;
    EXPECT_EQ(hazard_codes(report), Lines{"wait-timed-out"}) << result.report;
}

TEST(Locks, AWrapperThatExecsIsSeenThrough) {
    TempDir dir;
    Result result = run_locks({"--check", "--json", "-o", dir / "r.json", EXEC_WRAPPER_PATH,
                               FORK_WITH_LOCK_PATH, "mutex-errorcheck", "thread", "timedlock"},
                              dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.described;
    json report = parse(result);
    EXPECT_EQ(report.value("forks", json::array()).size(), 1U) << result.report;
    EXPECT_EQ(hazard_codes(report), Lines{"wait-timed-out"}) << result.report;
}

TEST(Locks, AChildThatClosedEveryDescriptorIsStillTraced) {
    TempDir dir;
    Result result = run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "closes-fds"},
                              dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.described;
    EXPECT_EQ(lines_of(result.out),
              (Lines{"child: pthread_mutex_timedlock ETIMEDOUT", "parent: child exited 0"}));
    EXPECT_EQ(hazard_codes(parse(result)), Lines{"wait-timed-out"}) << result.report;
}

// A daemon outlives the program, in a session of its own, with no descriptor it inherited: still
// followed, its fork told, and let end by itself.
TEST(Locks, ADaemonThatClosedEverythingIsStillFollowed) {
    TempDir dir;
    Result result =
        run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "daemon"}, dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.described;
    EXPECT_EQ(lines_of(result.out), Lines{"parent: child exited 0"});
    json report = parse(result);
    EXPECT_EQ(report.value("forks", json::array()).size(), 3U) << result.report;
    EXPECT_EQ(hazard_codes(report), Lines{"wait-timed-out"}) << result.report;
    EXPECT_EQ(result.report.find("left_over"), std::string::npos) << "it ended by itself\n" << result.report;
}

TEST(Locks, AHangOnAFutexOfTheProgramsOwnIsFoundNamedAndEnded) {
    TempDir dir;
    Result result = run_locks(
        {"--check", "--hang-after=1", "-o", dir / "r.txt", FORK_WITH_LOCK_PATH, "raw-futex"}, dir / "r.txt");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.described;
    EXPECT_EQ(lines_of(result.out), Lines{"parent: child killed by KILL"}) << "the parent goes on";
    EXPECT_NE(result.report.find("own_futex"), std::string::npos) << "the word's symbol is named\n"
                                                                  << result.report;
    EXPECT_NE(result.report.find("hung"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("summary"), std::string::npos) << result.report;
}

TEST(Locks, ManyThreadsHoldingManyLocksAtOnce) {
    TempDir dir;
    Result result =
        run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "many"}, dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    json report = parse(result);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U) << result.report;
    const json& held = forks[0].value("held", json::array());
    EXPECT_EQ(held.size() + forks[0].value("overflow", 0U), 16U * 8U) << "every lock of the 16 threads";
    // The program names each holder from its main thread, and the holders may be gone by the
    // time the child tells them: the names are those the observer saw set, not /proc's.
    std::set<std::string> holders;
    std::set<std::string> named;
    for (const json& lock : held) {
        EXPECT_EQ(lock.value("fate_code", ""), "latent");
        holders.insert(lock.value("owner_name", std::string()));
    }
    for (int t = 0; t < 16; ++t) {
        named.insert("holder-" + std::to_string(t));
    }
    EXPECT_EQ(holders, named) << "each lock named with its thread";
    EXPECT_EQ(report.value("latent", 0), static_cast<int>(held.size()));
}

// Waits longer than --hang-after that something other than a signal will end are no hangs:
// a process-shared semaphore another process posts, a timed wait, a join of a sleeping thread.
TEST(Locks, WaitsThatWillEndAreLeftAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"shared-wait", "child: sem_wait 0"},
        {"long-timedwait", "child: sem_timedwait ETIMEDOUT"},
        {"joins-sleeper", "child: pthread_join 0"},
    };
    for (const auto& [which, answer] : cases) {
        TempDir dir;
        Result result = run_locks(
            {"--check", "--hang-after=0.5", "-o", dir / "r.txt", FORK_WITH_LOCK_PATH, which}, dir / "r.txt");
        EXPECT_EQ(result.status, std::optional<int>(0)) << which << "\n" << result.report;
        EXPECT_EQ(lines_of(result.out), (Lines{answer, "parent: child exited 0"})) << which;
        EXPECT_EQ(result.report.find("hazard hung"), std::string::npos) << which << "\n" << result.report;
        EXPECT_EQ(result.report.find("ended by fork-locks"), std::string::npos) << which << "\n"
                                                                                << result.report;
    }
}

// A build's worth of short-lived children, under a descriptor limit far below their number:
// every fork is told, every child followed to its end and let go.
TEST(Locks, ManyShortLivedChildrenUnderALowDescriptorLimit) {
    TempDir dir;
    std::string command = "ulimit -n 64 && exec " + std::string(FORK_LOCKS_PATH) + " -o " + dir / "r.txt" +
                          " /bin/bash -c 'for i in $(seq 300); do /bin/true; done; echo finished'";
    ProbeOptions options = built_program("/bin/bash");
    options.args = {"-c", command};
    std::vector<pid_t> before = children_of(getpid());
    ProbeProcess run(options);
    EXPECT_EQ(exit_code(run.wait_exit(60s)), std::optional<int>(0)) << describe(run);
    EXPECT_EQ(run.out(), "finished\n") << describe(run);
    EXPECT_TRUE(tree_gone(run, before));
    std::smatch m;
    std::string report = file_text(dir / "r.txt");
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(\n  (\d+) forks, )"))) << report;
    EXPECT_GE(std::stoi(m[1]), 300) << report;
}

// Without --check, fork-locks ends with the program's own status, as a shell would give it.
namespace {

struct StatusRow {
    const char* name;
    std::vector<std::string> program;
    int status;
};

} // namespace

TEST(LocksCommand, EndsWithTheProgramsOwnStatus) {
    const StatusRow rows[] = {
        {"an exit status", {"/bin/sh", "-c", "exit 7"}, 7},
        {"a signal", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"a parent whose child hung and was ended", {FORK_WITH_LOCK_PATH, "semaphore", "thread", "lock"}, 0},
    };
    for (const StatusRow& row : rows) {
        TempDir dir;
        std::vector<std::string> args{"--hang-after=1", "-o", dir / "r.txt"};
        args.insert(args.end(), row.program.begin(), row.program.end());
        Result result = run_locks(args);
        EXPECT_EQ(result.status, std::optional<int>(row.status)) << row.name << "\n" << result.described;
    }
}

// The caller's preloads stay the program's, beside the observer, in its descendants too.
TEST(LocksCommand, TheProgramKeepsTheCallersPreload) {
    TempDir dir;
    ProbeOptions options = locks_options(
        {"-o", dir / "r.txt", "/bin/sh", "-c", "grep -q private_cxx /proc/self/maps && echo kept"});
    options.environment.push_back(std::string("LD_PRELOAD=") + PRIVATE_CXX_LIBRARY_PATH);
    ProbeProcess run(options);
    EXPECT_EQ(exit_code(run.wait_exit(30s)), std::optional<int>(0)) << describe(run);
    EXPECT_EQ(run.out(), "kept\n") << "grep saw the caller's preload in its own maps";
    EXPECT_NE(file_text(dir / "r.txt").find("summary"), std::string::npos) << "the observer was there too";
}

// The signals the caller left ignored and blocked are the program's too, as exec would leave
// them; none of fork-locks' own (it ignores SIGPIPE and blocks the stop signals) is.
TEST(LocksCommand, TheProgramKeepsTheCallersIgnoredAndBlockedSignals) {
    TempDir dir;
    ProbeOptions options =
        locks_options({"-o", dir / "r.txt", "/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    sigaddset(&options.ignored, SIGINT);  // bit 1
    sigaddset(&options.blocked, SIGUSR1); // bit 9
    ProbeProcess run(options);
    EXPECT_EQ(exit_code(run.wait_exit(30s)), std::optional<int>(0)) << describe(run);
    EXPECT_EQ(run.out(), "SigBlk:\t0000000000000200\nSigIgn:\t0000000000000002\n") << describe(run);
}

TEST(LocksCommand, TheProgramKeepsItsStreams) {
    TempDir dir;
    Result result =
        run_locks({"-o", dir / "r.txt", "/bin/sh", "-c", "echo out; echo err >&2"}, dir / "r.txt");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_NE(result.report.find("summary"), std::string::npos) << result.report;

    // A stream the caller left closed is closed in the program too, whatever fork-locks holds
    // there meanwhile.
    ProbeOptions closed = locks_options(
        {"-o", dir / "r.txt", "/bin/sh", "-c", "[ -e /proc/self/fd/1 ] && echo open >&2 || echo closed >&2"});
    closed.streams = ProbeOptions::Streams::stdout_closed;
    ProbeProcess run(closed);
    EXPECT_EQ(exit_code(run.wait_exit(30s)), std::optional<int>(0)) << describe(run);
    EXPECT_EQ(run.err(), "closed\n") << describe(run);
}

// On a terminal, the program may read it, as it would without fork-locks: not stopped for
// reading it from a process group that is not the terminal's.
TEST(LocksCommand, TheProgramReadsTheTerminal) {
    TempDir dir;
    std::string command =
        std::string(FORK_LOCKS_PATH) + " -o " + dir / "r.txt" + " /bin/sh -c 'read x; echo read=$?'";
    ProbeOptions options = built_program(SCRIPT_PATH); // a terminal of its own, fork-locks in it
    options.args = {"-qec", command, "/dev/null"};
    ProbeProcess run(options);
    EXPECT_EQ(exit_code(run.wait_exit(10s)), std::optional<int>(0)) << describe(run);
    EXPECT_NE(run.out().find("read=1"), std::string::npos) << "the read saw the end of input\n"
                                                           << describe(run);
}

TEST(LocksCommand, TheReportGoesToStderrByDefaultWithALiveLinePerFork) {
    Result result = run_locks({FORK_WITH_LOCK_PATH, "mutex-recursive", "thread", "unlock"});
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    EXPECT_EQ(lines_of(result.out), (Lines{"child: pthread_mutex_unlock EPERM", "parent: child exited 0"}));
    Lines err = lines_of(result.err);
    auto summary = std::find(err.begin(), err.end(), "summary");
    ASSERT_NE(summary, err.end()) << result.err;
    // Live lines before the summary: the fork and the fate, each with its time and pid.
    EXPECT_GE(summary - err.begin(), 2) << result.err;
    EXPECT_NE(result.err.find("unlock-refused"), std::string::npos) << result.err;

    // As JSON, the same place has one document and no live line.
    Result as_json = run_locks({"--json", FORK_WITH_LOCK_PATH, "mutex-recursive", "thread", "unlock"});
    EXPECT_EQ(as_json.status, std::optional<int>(0)) << as_json.described;
    as_json.report = as_json.err;
    EXPECT_EQ(hazard_codes(parse(as_json)), Lines{"unlock-refused"}) << as_json.err;
}

// The trace is the program's word: it may name any process as a child of its, hung or ended,
// and break off in a malformed line. That changes what is told, never what is done: the
// process it names goes on, and so does the program, to its own status.
TEST(LocksCommand, TheTraceChangesWhatIsToldNeverWhatIsDone) {
    ProbeOptions sleeper = built_program("/bin/sleep");
    sleeper.args = {"30"};
    ProbeProcess bystander(sleeper);
    std::string b = std::to_string(bystander.pid());
    std::vector<std::string> lines{"1 1 fork rc=" + b + " mutex_count=0 call_ns=1 thread=1",
                                   "2 " + b + " fork_done thread=1 threads=1 held=0 overflow=0",
                                   "3 " + b + " hung futex=0x10 lock=0x10 object=x symbol=y",
                                   "4 " + b + " killed signal=SIGKILL reason=hung",
                                   "a line that is no event"};
    for (bool check : {false, true}) {
        std::vector<std::string> args{"--hang-after=0.2", "/bin/sh", "-c",
                                      std::string(WRITES_TRACE_PATH) + " \"$@\"; echo on; exit 3", "sh"};
        if (check) {
            args.insert(args.begin(), "--check");
        }
        args.insert(args.end(), lines.begin(), lines.end());
        Result result = run_locks(args);
        EXPECT_EQ(result.status, std::optional<int>(check ? 2 : 3)) << result.described;
        EXPECT_EQ(result.out, "on\n") << "the program ran on after the malformed line";
        EXPECT_NE(result.err.find("fork-locks: the trace stopped being read"), std::string::npos)
            << result.err;
        auto stat = read_stat(bystander.pid());
        EXPECT_TRUE(stat && stat->state != 'Z') << "the process the trace named was signalled";
    }
}

// Bad input: one line naming it, exit status 2, and the program never started.
namespace {

struct UsageRow {
    const char* name;
    std::vector<std::string> args;
    const char* says; // a piece of the one line
};

} // namespace

TEST(LocksCommand, BadInputIsOneLineAndStatus2) {
    TempDir dir;
    std::string setuid = dir / "setuid-program";
    std::filesystem::copy_file(FORK_WITH_LOCK_PATH, setuid);
    ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
    std::string copy = dir / "program"; // never the build's own, should the check fail
    std::filesystem::copy_file(FORK_WITH_LOCK_PATH, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    std::string marker = dir / "started";
    std::string program = "touch " + marker;
    const UsageRow rows[] = {
        {"no program", {}, "no program"},
        {"an unknown option", {"--frobnicate", "/bin/true"}, "unknown option --frobnicate"},
        {"-o without its file", {"-o"}, "-o needs a value"},
        {"a hang-after of 0", {"--hang-after=0", "/bin/true"}, "--hang-after 0"},
        {"a hang-after that is no number", {"--hang-after", "soon", "/bin/true"}, "--hang-after soon"},
        {"a program not in PATH", {"no-such-program-here"}, "not found in PATH"},
        {"a directory for a program", {dir.path.string()}, "not an executable file"},
        {"standard output as the report",
         {"-o", "-", "/bin/sh", "-c", program},
         "standard output is the program's"},
        {"an observer that is none", {"--observer", "/etc/passwd", "/bin/true"}, "observer /etc/passwd"},
        {"the same file twice",
         {"-o", dir / "x", "--trace-event", dir / "x", "/bin/sh", "-c", program},
         "the same file"},
        {"the program as the output", {"-o", copy, copy, "many"}, "are the same file"},
        {"an output in no directory",
         {"-o", dir / "none/r.txt", "/bin/sh", "-c", program},
         "No such file or directory"},
        {"a set-user-ID program", {setuid, "many"}, "cannot see into"},
    };
    for (const UsageRow& row : rows) {
        Result result = run_locks(row.args);
        EXPECT_EQ(result.status, std::optional<int>(2)) << row.name << "\n" << result.described;
        Lines err = lines_of(result.err);
        ASSERT_EQ(err.size(), 1U) << row.name << "\n" << result.err;
        EXPECT_EQ(err[0].rfind("fork-locks: ", 0), 0U) << row.name << ": " << err[0];
        EXPECT_NE(err[0].find(row.says), std::string::npos) << row.name << ": " << err[0];
        EXPECT_EQ(result.out, "") << row.name;
        EXPECT_FALSE(std::filesystem::exists(marker)) << row.name << ": the program ran";
    }
}

// A static program never loads the observer: said within seconds, whether it ends at once or
// sleeps far longer.
TEST(LocksCommand, AStaticProgramIsRefusedWithinSeconds) {
    for (const char* program : {STATIC_PROGRAM_PATH, STATIC_SLEEPER_PATH}) {
        auto started = std::chrono::steady_clock::now();
        Result result = run_locks({program});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << program;
        EXPECT_EQ(result.status, std::optional<int>(2)) << result.described;
        EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
        EXPECT_NE(result.err.find("fork-locks: cannot see into"), std::string::npos) << result.err;
    }
}

TEST(LocksCommand, VersionAndHelp) {
    Result version = run_locks({"--version"});
    EXPECT_EQ(version.status, std::optional<int>(0));
    Lines lines = lines_of(version.out);
    ASSERT_GE(lines.size(), 3U) << version.out;
    EXPECT_EQ(lines[0], "fork-locks (fork-probe) " FORK_PROBE_VERSION);
    EXPECT_EQ(lines[1].rfind("Copyright", 0), 0U);
    EXPECT_EQ(lines[2].rfind("License BSL-1.0", 0), 0U);
    Result help = run_locks({"--help"});
    EXPECT_EQ(help.status, std::optional<int>(0));
    // Every option --help lists, its descriptions in one column, is in the man page's SYNOPSIS
    // and OPTIONS and offered by the completion.
    std::set<std::string> listed;
    std::set<std::size_t> columns;
    static const std::regex option_line(R"(^  (-[-a-z]+)[= ]?([A-Z]+)? +)");
    for (const std::string& line : lines_of(help.out)) {
        std::smatch m;
        if (std::regex_search(line, m, option_line)) {
            listed.insert(m[1]);
            columns.insert(static_cast<std::size_t>(m.length(0)));
        }
    }
    EXPECT_EQ(listed, (std::set<std::string>{"-o", "--json", "--trace-event", "--check", "--hang-after",
                                             "--leave-hung", "--observer", "--help", "--version"}))
        << help.out;
    EXPECT_EQ(columns.size(), 1U) << "descriptions start in different columns:\n" << help.out;
    std::string page = file_text(MAN_PAGE_PATH);
    std::size_t synopsis = page.find(".SH SYNOPSIS");
    std::size_t described = page.find(".SH DESCRIPTION");
    std::size_t options = page.find(".SH OPTIONS");
    std::size_t after = page.find(".SH", options + 1);
    ASSERT_TRUE(synopsis < described && options < after && after != std::string::npos);
    std::string completion = file_text(COMPLETION_PATH);
    for (const std::string& option : listed) {
        std::string roff = std::regex_replace(option, std::regex("-"), "\\-");
        EXPECT_NE(page.substr(synopsis, described - synopsis).find(roff), std::string::npos)
            << option << " in the SYNOPSIS";
        std::string entries = page.substr(options, after - options);
        EXPECT_TRUE(entries.find("\n.B " + roff) != std::string::npos ||
                    entries.find("\n.BI " + roff) != std::string::npos)
            << option << " under OPTIONS";
        EXPECT_TRUE(std::regex_search(completion, std::regex("[ ']" + option + "[ '=\n]")))
            << option << " in the completion";
    }
}

// A regular file is put in place whole at the end, with nothing left beside it; the picture
// has the held copy as a span on the child's lane and the fork as a flow from the parent to it.
TEST(LocksCommand, OutputFilesAreReplacedWholeAndNothingIsLeftBeside) {
    TempDir dir;
    {
        std::ofstream old(dir / "r.txt");
        old << "old report\n";
    }
    Result result = run_locks({"-o", dir / "r.txt", "--trace-event", dir / "t.json", FORK_WITH_LOCK_PATH,
                               "mutex-normal", "thread", "timedlock"},
                              dir / "r.txt");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    EXPECT_EQ(result.report.find("old report"), std::string::npos);
    EXPECT_NE(result.report.find("summary"), std::string::npos) << result.report;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"r.txt", "t.json"}));

    std::string text = file_text(dir / "t.json");
    ASSERT_TRUE(json::accept(text)) << text;
    json events = json::parse(text).value("traceEvents", json::array());
    std::map<std::string, std::set<long long>> pids_by_phase; // "X held", "s fork", "f fork"
    for (const json& event : events) {
        pids_by_phase[event.value("ph", "") + " " + event.value("cat", "")].insert(event.value("pid", 0LL));
    }
    std::set<long long> parent = pids_by_phase["s fork"];
    std::set<long long> child = pids_by_phase["f fork"];
    EXPECT_EQ(parent.size(), 1U) << text;
    EXPECT_EQ(child.size(), 1U) << text;
    EXPECT_NE(parent, child);
    EXPECT_EQ(pids_by_phase["X held"], child) << "the held copy on the child's lane\n" << text;
}

// A FIFO never holds up the start: refused at once when nobody reads it, the program never
// started; written at the end when someone does.
TEST(LocksCommand, AFifoWithoutAReaderIsRefusedAtOnce) {
    TempDir dir;
    std::string fifo = dir / "report";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Result result = run_locks({"-o", fifo, FORK_WITH_LOCK_PATH, "mutex-normal", "forker", "exit"});
    EXPECT_EQ(result.status, std::optional<int>(2)) << result.described;
    EXPECT_EQ(result.err, "fork-locks: -o " + fifo + ": a FIFO that no process reads\n");
    EXPECT_EQ(result.out, "") << "the program ran";
}

TEST(LocksCommand, AFifoWithAReaderGetsTheReport) {
    TempDir dir;
    std::string fifo = dir / "report";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ProbeProcess run(locks_options({"-o", fifo, FORK_WITH_LOCK_PATH, "mutex-normal", "forker", "exit"}));
    std::optional<int> status;
    std::string report = read_until_exit(reader, run, status);
    close(reader);
    EXPECT_EQ(exit_code(status), std::optional<int>(0)) << describe(run);
    EXPECT_NE(run.out().find("parent: child exited 0"), std::string::npos) << describe(run);
    EXPECT_NE(report.find("summary"), std::string::npos) << report;
}

// Stopped by a signal: the tree is ended, the report of what was seen is written, 128 + N.
TEST(LocksCommand, ASignalEndsTheTreeAndTellsWhatWasSeen) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ProbeProcess run(locks_options(
            {"--leave-hung", "--hang-after=1", FORK_WITH_LOCK_PATH, "mutex-normal", "thread", "lock"}));
        EXPECT_TRUE(poll_until(10s, [&] { return run.err().find("hung") != std::string::npos; }))
            << describe(run);
        ASSERT_EQ(kill(run.pid(), signal), 0);
        EXPECT_EQ(exit_code(run.wait_exit(10s)), std::optional<int>(128 + signal)) << describe(run);
        EXPECT_NE(run.err().find("summary"), std::string::npos) << describe(run);
        EXPECT_TRUE(tree_gone(run)) << "signal " << signal;
    }
}

// The completion run by the real bash-completion, as bash calls it: the words of the line (split
// at blanks and around each '='), the cursor at its end.
namespace {

struct Completion {
    const char* name;
    std::string line;
    Lines expected; // COMPREPLY, sorted and without repeats
};

class LocksCompletion : public testing::TestWithParam<Completion> {};

} // namespace

TEST_P(LocksCompletion, OffersWhatTheWordTakes) {
    if (std::string(BASH_COMPLETION_PATH).empty()) {
        GTEST_SKIP() << "bash-completion is not installed";
    }
    TempDir dir;
    std::filesystem::create_directory(dir / "dir");
    for (const char* name : {"lib.so", "notes.txt"}) {
        std::ofstream(dir / name).put('\n');
    }
    EXPECT_EQ(
        completions(BASH_COMPLETION_PATH, COMPLETION_PATH, "_fork_locks", dir.path.string(), GetParam().line),
        GetParam().expected)
        << GetParam().line;
}

namespace {
const Lines kEveryFile{"dir", "lib.so", "notes.txt"};
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Locks, LocksCompletion,
    testing::Values(
        Completion{"Options",
                   "fork-locks --",
                   {"--", "--check", "--hang-after=", "--help", "--json", "--leave-hung", "--observer",
                    "--trace-event", "--version"}},
        Completion{"ShortOutput",
                   "fork-locks -",
                   {"--", "--check", "--hang-after=", "--help", "--json", "--leave-hung", "--observer",
                    "--trace-event", "--version", "-o"}},
        Completion{"FileAfterO", "fork-locks -o ", kEveryFile},
        Completion{"FileAfterTraceEventEquals", "fork-locks --json --trace-event=n", {"notes.txt"}},
        Completion{"LibraryAfterObserver", "fork-locks --observer ", {"dir", "lib.so"}},
        Completion{"NothingForSeconds", "fork-locks --hang-after ", {}},
        Completion{"CommandAfterTheValues", "fork-locks -o notes.txt --hang-after 2 ech", {"echo"}},
        Completion{"NoOptionAfterDashes", "fork-locks -- --c", {}},
        Completion{"TheProgramsArguments", "fork-locks --check /bin/echo n", {"notes.txt"}}),
    [](const testing::TestParamInfo<Completion>& param_info) { return param_info.param.name; });
