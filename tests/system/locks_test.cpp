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
#include "run_names.hpp"
#include "terminal_job.hpp"
#include "test_files.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;
using nlohmann::json;

// What one step of a run may take, on a busy machine too.
constexpr auto kStepWait = std::chrono::seconds(10);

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

// The mutex kinds, as the trace names them, and rwlock modes; the calls that take and give back
// the lock, as the fixture names them.
struct LockKind {
    const char* type;
    const char* kind;
    const char* mode;
    const char* take;
    const char* release;
};
LockKind kind_of(const std::string& type) {
    const std::pair<const char*, LockKind> kinds[] = {
        {"mutex-normal", {"mutex", "normal", "", "pthread_mutex_lock", "pthread_mutex_unlock"}},
        {"mutex-recursive", {"mutex", "recursive", "", "pthread_mutex_lock", "pthread_mutex_unlock"}},
        {"mutex-errorcheck", {"mutex", "errorcheck", "", "pthread_mutex_lock", "pthread_mutex_unlock"}},
        {"mutex-robust", {"mutex", "robust_normal", "", "pthread_mutex_lock", "pthread_mutex_unlock"}},
        {"rwlock-read", {"rwlock", "", "read", "pthread_rwlock_rdlock", "pthread_rwlock_unlock"}},
        {"rwlock-write", {"rwlock", "", "write", "pthread_rwlock_wrlock", "pthread_rwlock_unlock"}},
        {"semaphore", {"semaphore", "", "", "sem_wait", "sem_post"}},
        {"mtx-timed", {"mutex", "normal", "", "mtx_lock", "mtx_unlock"}},
        {"mtx-recursive", {"mutex", "recursive", "", "mtx_lock", "mtx_unlock"}},
        {"mutex-alias", {"mutex", "normal", "", "__pthread_mutex_lock", "__pthread_mutex_unlock"}},
        {"rwlock-alias-read", {"rwlock", "", "read", "__pthread_rwlock_rdlock", "__pthread_rwlock_unlock"}},
        {"rwlock-alias-write", {"rwlock", "", "write", "__pthread_rwlock_wrlock", "__pthread_rwlock_unlock"}},
        {"mutex-dlsym", {"mutex", "normal", "", "pthread_mutex_lock", "pthread_mutex_unlock"}},
        {"mutex-dlvsym", {"mutex", "normal", "", "pthread_mutex_lock", "pthread_mutex_unlock"}},
    };
    for (const auto& [name, kind] : kinds) {
        if (type == name) {
            return kind;
        }
    }
    ADD_FAILURE() << "no such type in the table: " << type;
    return {"", "", "", "", ""};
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
const Outcome kDestroyRefused{"destroy-refused", ""};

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
    // An exec that failed leaves the copy the child's: a wait on it is still a hang on that lock,
    // whose futex word need not be its first (a rwlock's is not).
    {"mutex-normal", "failed-exec", "", kHung, kHung},
    {"rwlock-read", "failed-exec", "pthread_rwlock_rdlock 0", kTaken, kTaken},
    {"rwlock-write", "failed-exec", "", kHung, kHung},
    {"semaphore", "failed-exec", "", kHung, kHung},
    // The other entry points to the same locks: C11's (which answer thrd_ codes, mtx_destroy none:
    // glibc refuses to destroy a mutex in use), glibc's older __pthread_ names and a normal
    // mutex's calls fetched by dlsym from the C library's handle or by dlvsym with a version.
    {"mtx-timed", "exit", "", kLatent, kLatent},
    {"mtx-timed", "lock", "", kHung, kHung},
    {"mtx-timed", "trylock", "mtx_trylock thrd_busy", kBusy, kBusy},
    {"mtx-timed", "timedlock", "mtx_timedlock thrd_timedout", kTimedOut, kTimedOut},
    {"mtx-timed", "unlock", "mtx_unlock 0", kUnlocked, kForeign},
    {"mtx-timed", "destroy", "mtx_destroy", kDestroyRefused, kDestroyRefused},
    {"mtx-timed", "reinit", "mtx_init 0", kReinit, kReinit},
    {"mtx-recursive", "unlock", "mtx_unlock thrd_error", kRefused, kRefused},
    {"mutex-alias", "lock", "", kHung, kHung},
    {"mutex-alias", "trylock", "__pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-alias", "unlock", "__pthread_mutex_unlock 0", kUnlocked, kForeign},
    {"mutex-alias", "destroy", "__pthread_mutex_destroy EBUSY", kDestroyRefused, kDestroyRefused},
    {"mutex-alias", "reinit", "__pthread_mutex_init 0", kReinit, kReinit},
    {"rwlock-alias-read", "lock", "__pthread_rwlock_rdlock 0", kTaken, kTaken},
    {"rwlock-alias-read", "trylock", "__pthread_rwlock_tryrdlock 0", kTaken, kTaken},
    {"rwlock-alias-write", "lock", "", kHung, kHung},
    {"rwlock-alias-write", "trylock", "__pthread_rwlock_trywrlock EBUSY", kBusy, kBusy},
    {"rwlock-alias-write", "unlock", "__pthread_rwlock_unlock 0", kUnlocked, kForeign},
    {"rwlock-alias-write", "reinit", "__pthread_rwlock_init 0", kReinit, kReinit},
    {"mutex-dlsym", "lock", "", kHung, kHung},
    {"mutex-dlsym", "trylock", "pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-dlsym", "timedlock", "pthread_mutex_timedlock ETIMEDOUT", kTimedOut, kTimedOut},
    {"mutex-dlsym", "unlock", "pthread_mutex_unlock 0", kUnlocked, kForeign},
    {"mutex-dlsym", "reinit", "pthread_mutex_init 0", kReinit, kReinit},
    {"mutex-dlvsym", "lock", "", kHung, kHung},
    {"mutex-dlvsym", "trylock", "pthread_mutex_trylock EBUSY", kBusy, kBusy},
    {"mutex-dlvsym", "unlock", "pthread_mutex_unlock 0", kUnlocked, kForeign},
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
        lines.push_back(std::string("child: atfork ") + row.answer);
        lines.push_back(std::string("child: ") + kind.take + " 0");
        lines.push_back(std::string("child: ") + kind.release + " 0");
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
    EXPECT_EQ(report.value("schema_version", 0), 5);
    EXPECT_EQ(report.value("verdict", -1), hazard ? 1 : 0);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U) << result.report;
    // The child's end: its parent's waitpid collected it, after fork-locks ended it if it hung.
    bool hangs = std::string(expected.fate) == "hung";
    json ended = forks[0].value("ended", json::object());
    EXPECT_TRUE(ended.value("time_ms", json()).is_number()) << result.report;
    ended.erase("time_ms");
    EXPECT_EQ(ended, (json{{"how", hangs ? "signal" : "exited"},
                           {"code", hangs ? SIGKILL : 0},
                           {"signal", hangs ? json("SIGKILL") : json()},
                           {"collected_by", "parent"},
                           {"ended_by_fork_locks", hangs ? json("hung") : json()}}))
        << result.report;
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

// Each child ends at once, its list of 960 locks far longer than one read of the trace: its end
// is judged only after all it wrote before it, so every fork's list is whole (the five alike:
// three told, two folded into the first's shape).
TEST(Locks, ManyThreadsHoldingManyLocksAtOnce) {
    constexpr int kForks = 5;
    constexpr int kLocks = 16 * 60;
    TempDir dir;
    Result result =
        run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "many"}, dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    json report = parse(result);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 3U) << result.report;
    std::set<std::string> named;
    for (int t = 0; t < 16; ++t) {
        named.insert("holder-" + std::to_string(t));
    }
    for (const json& fork : forks) {
        const json& held = fork.value("held", json::array());
        EXPECT_EQ(static_cast<int>(held.size()) + fork.value("overflow", 0), kLocks) << "every lock";
        // The program names each holder from its main thread, and the holders may be gone by the
        // time the child tells them: the names are those the observer saw set, not /proc's.
        std::set<std::string> holders;
        for (const json& lock : held) {
            EXPECT_EQ(lock.value("fate_code", ""), "latent");
            holders.insert(lock.value("owner_name", std::string()));
        }
        EXPECT_EQ(holders, named) << "each lock named with its thread";
    }
    const json& folded = report.value("folded", json::array());
    ASSERT_EQ(folded.size(), 1U) << result.report;
    EXPECT_EQ(folded[0].value("forks", 0), kForks - 3);
    EXPECT_EQ(folded[0].value("held", 0), kLocks);
    EXPECT_EQ(report.value("latent", 0), kForks * kLocks);

    Result text = run_locks({"-o", dir / "r.txt", FORK_WITH_LOCK_PATH, "many"}, dir / "r.txt");
    EXPECT_EQ(all_lines_with(text.report, " threads, 960 locks held").size(), 3U) << text.report;
    EXPECT_EQ(text.report.find("ended early"), std::string::npos) << text.report;
}

// Two threads, one ended before the fork, each take 10,000 mutexes three times: the observer's
// table of takers has room for 4,096 locks, and every take of a lock it had no room for is
// counted, of both threads, three for each such lock.
TEST(Locks, TakesOfLocksPastTheTableOfTakersAreCountedEachOne) {
    constexpr long long kLocks = 10000;
    constexpr long long kRoom = 4096;
    constexpr long long kTakes = 2LL * 3; // two threads, three takes each
    TempDir dir;
    Result result =
        run_locks({"--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "untracked"}, dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    json report = parse(result);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U) << result.report;
    long long untracked = forks[0].value("untracked", 0LL);
    EXPECT_EQ(untracked % kTakes, 0) << untracked;
    EXPECT_GE(untracked, kTakes * (kLocks - kRoom)) << "the ended thread's takes too";
    EXPECT_LE(untracked, kTakes * kLocks);
}

// An atfork guard (its prepare handler takes a mutex, a semaphore and a rwlock for writing, both
// after-fork handlers give them back) while a worker takes and gives back each (the rwlock for
// reading) in a loop, both on one CPU: at each of 200 forks the three are held by the forking
// thread alone, whatever the worker was doing, and the child's releases are the guard's own. A
// worker's release caught between the real call and its record, and its taking after the guard
// got the lock, are told as the lock says: by its owner, or by its count.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A mutex another thread of the parent used, free at the fork: the child's take does not hang in
// this run, but a fork inside that thread's critical section would hang it. Found where that
// thread was alive at the fork and nothing made the copy safe; never where it was made safe.
struct SharedRow {
    const char* action;
    bool could_hang;
    const char* safe; // the finding's line on what would have made it safe
};

class LocksShared : public testing::TestWithParam<SharedRow> {};

TEST_P(LocksShared, FindsTheHangThatDidNotHappen) {
    const SharedRow& row = GetParam();
    TempDir dir;
    Result result = run_locks(
        {"--check=could-hang", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "shared", row.action},
        dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(row.could_hang ? 1 : 0)) << result.described << result.report;
    EXPECT_TRUE(contains(result.out, "parent: child exited 0")) << "no hang: " << result.out;
    json report = parse(result);
    EXPECT_EQ(hazard_codes(report), Lines{}) << result.report;
    const json& found = report.value("predictions", json::array());
    ASSERT_EQ(found.size(), row.could_hang ? 1U : 0U) << result.report;
    if (!row.could_hang) {
        return;
    }
    EXPECT_EQ(found[0].value("code", ""), "could-hang");
    EXPECT_EQ(found[0].value("call", ""), "pthread_mutex_lock");
    // Named by function, with its file and line (the fixture has debug information).
    EXPECT_EQ(found[0].value("site", "").rfind("fork_amid_user (fork_with_lock.c:", 0), 0U)
        << "the child's call";
    const json& users = found[0].value("users", json::array());
    ASSERT_EQ(users.size(), 1U) << result.report;
    EXPECT_EQ(users[0].value("name", ""), "user");
    EXPECT_EQ(users[0].value("site", "").rfind("take_shared (fork_with_lock.c:", 0), 0U) << result.report;
    EXPECT_NE(found[0].value("safe", "").find(row.safe), std::string::npos) << result.report;
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U);
    EXPECT_EQ(found[0].value("pid", 0), forks[0].value("child", -1));
}

INSTANTIATE_TEST_SUITE_P(Locks, LocksShared,
                         testing::Values(SharedRow{"take", true, "an atfork guard for lock 0x"},
                                         SharedRow{"exec", true, "exec first (or posix_spawn)"},
                                         SharedRow{"untouched", false, ""}, SharedRow{"joined", false, ""},
                                         SharedRow{"guarded", false, ""}, SharedRow{"reinit", false, ""},
                                         SharedRow{"own", false, ""}),
                         [](const testing::TestParamInfo<SharedRow>& row) {
                             return std::string(row.param.action);
                         });

// --check fails on hazards only, --check=could-hang on could-hang findings too; what it may be
// is one of those two.
TEST(Locks, CheckCouldHangIsItsOwnVerdict) {
    struct Row {
        std::vector<std::string> options;
        const char* action;
        int status;
    };
    for (const Row& row :
         {Row{{"--check"}, "take", 0}, Row{{"--check=hazards"}, "take", 0},
          Row{{"--check=could-hang"}, "own", 0}, Row{{"--check=could-hang"}, "take", 1},
          Row{{"--check=could-hang", "--error-exitcode=7"}, "take", 7}, Row{{}, "take", 0}}) {
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-q", FORK_WITH_LOCK_PATH, "shared", row.action});
        Result result = run_locks(args);
        EXPECT_EQ(result.status, std::optional<int>(row.status)) << result.described;
        EXPECT_EQ(contains(result.err, "\ncould-hang: child ") ||
                      result.err.rfind("could-hang: child ", 0) == 0,
                  std::string(row.action) == "take")
            << "-q tells a finding too: " << result.err;
    }
    for (const char* bad : {"--check=could", "--check=", "--check=hazards,could-hang"}) {
        Result result = run_locks({bad, FORK_WITH_LOCK_PATH, "shared", "take"});
        EXPECT_EQ(result.status, std::optional<int>(2)) << bad << result.described;
        EXPECT_EQ(lines_of(result.err).size(), 1U) << bad << ": " << result.err;
        EXPECT_TRUE(contains(result.err, "--check=")) << result.err;
        EXPECT_TRUE(result.out.empty()) << "the program never ran: " << result.out;
    }
}

TEST(Locks, AnAtforkGuardWithABusyWorkerIsHeldByTheForkerAloneAtEachFork) {
    TempDir dir;
    Result result = run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "guarded"},
                              dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    EXPECT_EQ(lines_of(result.out), Lines{"parent: 200 children exited 0"});
    json report = parse(result);
    EXPECT_EQ(hazard_codes(report), Lines{}) << result.report;
    EXPECT_EQ(report.value("fork_count", 0), 200) << result.report;
    // Forks alike are kept three times and folded into the first; each folded one is as its first.
    std::map<int, long long> exact_with_folded;
    for (const json& fork : report.value("forks", json::array())) {
        const json& held = fork.value("held", json::array());
        std::set<std::string> types;
        for (const json& lock : held) {
            if (lock.value("owner", json()) == fork.value("thread", json()) &&
                lock.value("fate_code", "") == "released-atfork") {
                types.insert(lock.value("type", ""));
            }
        }
        if (held.size() == 3 && types == std::set<std::string>{"mutex", "rwlock", "semaphore"}) {
            exact_with_folded[fork.value("child", 0)] = 1;
        }
    }
    for (const json& shape : report.value("folded", json::array())) {
        auto like = exact_with_folded.find(shape.value("like", 0));
        if (like != exact_with_folded.end()) {
            like->second += shape.value("forks", 0LL);
        }
    }
    long long exact = 0;
    for (const auto& [child, forks] : exact_with_folded) {
        exact += forks;
    }
    EXPECT_EQ(exact, 200) << "forks whose list was the guard's three locks, held by the forker, given "
                             "back by the child's handler\n"
                          << result.report;
}

// A lock a thread held at a first fork is still held in the child, by a thread it does not
// have; the child's own fork lists it again, with that holder, absent from both, and the
// grandchild's wait for it is named.
TEST(Locks, ACopyFromAnEarlierForkIsListedAtTheNextAndFollowed) {
    TempDir dir;
    Result result = run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "inherited"},
                              dir / "r.json");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.described;
    EXPECT_EQ(lines_of(result.out), (Lines{"child: pthread_mutex_timedlock ETIMEDOUT",
                                           "child: child exited 0", "parent: child exited 0"}));
    json report = parse(result);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 2U) << result.report;
    ASSERT_EQ(forks[1].value("parent", json()), forks[0].value("child", json())) << result.report;
    const json& first = forks[0].value("held", json::array());
    const json& second = forks[1].value("held", json::array());
    ASSERT_EQ(first.size(), 1U) << result.report;
    ASSERT_EQ(second.size(), 1U) << result.report;
    EXPECT_EQ(first[0].value("owner_name", json()), "holder");
    EXPECT_EQ(second[0].value("lock", ""), first[0].value("lock", ""));
    EXPECT_EQ(second[0].value("owner", json()), first[0].value("owner", json())) << "the first fork's holder";
    EXPECT_EQ(second[0].value("owner_name", json()), json()) << "a thread the child does not have";
    EXPECT_EQ(second[0].value("fate_code", ""), "timed-out") << result.report;
    ASSERT_EQ(hazard_codes(report), Lines{"wait-timed-out"}) << result.report;
    EXPECT_EQ(report["hazards"][0].value("lock", json()), first[0].value("lock", "")) << result.report;
}

// More holders than the observer follows copies of: every lock is listed; those past its table
// are told as not followed and counted, never as latent, and the child's unlock of the last
// one's is told as an unlock or not at all, as the table had room.
TEST(Locks, CopiesPastTheObserversTableAreToldAsNotFollowed) {
    TempDir dir;
    Result result = run_locks({"--check", "--json", "-o", dir / "r.json", FORK_WITH_LOCK_PATH, "thousands"},
                              dir / "r.json");
    Lines out = lines_of(result.out);
    ASSERT_EQ(out.size(), 3U) << result.described;
    EXPECT_EQ(out[1], "child: pthread_mutex_unlock 0");
    const std::string last = out[0].substr(out[0].find('=') + 1);
    json report = parse(result);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U) << result.described;
    const json& held = forks[0].value("held", json::array());
    EXPECT_EQ(held.size(), 2000U);
    EXPECT_EQ(forks[0].value("overflow", -1), 0);
    std::map<std::string, long long> fates;
    std::string last_fate;
    for (const json& lock : held) {
        ++fates[lock.value("fate_code", "")];
        if (lock.value("lock", "") == last) {
            last_fate = lock.value("fate_code", "");
        }
    }
    EXPECT_GT(fates["not-followed"], 0) << "the fixture is to hold more than the table follows";
    EXPECT_EQ(fates["latent"] + fates["not-followed"] + (last_fate == "unlocked-foreign"), 2000)
        << result.report;
    EXPECT_EQ(report.value("latent", -1), fates["latent"]);
    EXPECT_TRUE(last_fate == "unlocked-foreign" || last_fate == "not-followed") << last_fate;
    EXPECT_EQ(result.status, std::optional<int>(last_fate == "unlocked-foreign" ? 1 : 0)) << result.described;

    Result text = run_locks({"-o", dir / "r.txt", FORK_WITH_LOCK_PATH, "thousands"}, dir / "r.txt");
    EXPECT_NE(
        text.report.find(std::to_string(fates["not-followed"]) +
                         " locks held at the fork not followed (the observer's table of copies was full)"),
        std::string::npos)
        << text.report;
}

// Under a file-size limit the report ends in a write error told last, not in fork-locks' death by
// SIGXFSZ: the program runs to its own end, its output whole.
TEST(LocksCommand, AFileSizeLimitOnTheReportIsAWriteError) {
    TempDir dir;
    ProbeOptions options = built_program(PRLIMIT_PATH);
    options.args = {"--fsize=2000", FORK_LOCKS_PATH, "-o", dir / "r.txt", FORK_WITH_LOCK_PATH, "many"};
    ProbeProcess run(options);
    std::optional<int> status = exit_code(run.wait_exit(30s));
    EXPECT_EQ(status, std::optional<int>(2)) << describe(run);
    EXPECT_EQ(lines_of(run.err()),
              Lines{"fork-locks: -o " + (dir / "r.txt") + ": write error: File too large"})
        << describe(run);
    EXPECT_EQ(all_lines_with(run.out(), "parent: child exited 0").size(), 5U) << describe(run);
    EXPECT_EQ(std::filesystem::file_size(dir / "r.txt"), 2000U);
}

// A line the observer writes longer than the trace takes (an exec of a path far longer) is cut
// and says so: the program runs to its own status, the trace is read to its end.
TEST(Locks, ALineTooLongForTheTraceStopsNothing) {
    for (bool check : {false, true}) {
        TempDir dir;
        std::vector<std::string> args{"-o", dir / "r.txt", EXECS_PATH, "execv-long-missing"};
        if (check) {
            args.insert(args.begin(), "--check");
        }
        Result result = run_locks(args, dir / "r.txt");
        EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
        EXPECT_EQ(result.err, "") << "the trace was read to its end";
        EXPECT_EQ(all_lines_with(result.report, " line was cut to fit the trace (").size(), 6U)
            << result.report;
        EXPECT_NE(result.report.find("summary"), std::string::npos) << result.report;
    }
}

// The summary's lines that begin so ("    hazard hung: "), not the live lines that say the same.
Lines summary_lines(const std::string& report, const std::string& start) {
    Lines found;
    for (const std::string& line : lines_of(report)) {
        if (line.rfind(start, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// Waits longer than --hang-after that something other than a signal from outside will end are
// no hangs: a process-shared semaphore another process posts, a timed wait, a join of a sleeping
// thread; and untimed waits on memory of the process's own that another process sharing that
// memory, or a timer's signal, will end: those are told as stalls, with why, and never ended.
TEST(Locks, WaitsThatWillEndAreLeftAlone) {
    struct Case {
        const char* program;
        const char* which;
        const char* answer;
        const char* stalled; // what the note must say, "" for no note
    };
    const Case cases[] = {
        {FORK_WITH_LOCK_PATH, "shared-wait", "child: sem_wait 0", ""},
        {FORK_WITH_LOCK_PATH, "long-timedwait", "child: sem_timedwait ETIMEDOUT", ""},
        {FORK_WITH_LOCK_PATH, "joins-sleeper", "child: pthread_join 0", ""},
        {WAITS_PATH, "clone-vm", "child: woken", " shares its memory and may wake it"},
        {WAITS_PATH, "alarm", "child: woken", "it catches SIGALRM, and whether an alarm is armed"},
        {WAITS_PATH, "timer", "child: woken", "a POSIX timer of its own sends it SIGUSR1"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Result result = run_locks({"--check", "--hang-after=0.5", "-o", dir / "r.txt", c.program, c.which},
                                  dir / "r.txt");
        EXPECT_EQ(result.status, std::optional<int>(0)) << c.which << "\n" << result.report;
        EXPECT_EQ(lines_of(result.out), (Lines{c.answer, "parent: child exited 0"})) << c.which;
        EXPECT_EQ(result.report.find("hazard hung"), std::string::npos) << c.which << "\n" << result.report;
        EXPECT_EQ(result.report.find("ended by fork-locks"), std::string::npos) << c.which << "\n"
                                                                                << result.report;
        Lines notes = summary_lines(result.report, "    note stalled: ");
        if (*c.stalled == '\0') {
            EXPECT_EQ(notes, Lines{}) << c.which;
        } else {
            ASSERT_EQ(notes.size(), 1U) << c.which << "\n" << result.report;
            EXPECT_NE(notes[0].find(c.stalled), std::string::npos) << notes[0];
        }
    }
}

// The CPU time the process has used, in clock ticks; 0 once it is gone.
unsigned long long cpu_ticks(pid_t pid) {
    auto fields = stat_fields(read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or(""));
    return fields.size() < 13 ? 0 : std::stoull(fields[11]) + std::stoull(fields[12]);
}

// A child that runs on with no system call while it has a copy held by a thread it does not
// have may spin on that thread's lock for ever (a spinlock, an atomic flag the lens does not
// follow): told once, as a note naming the copies that thread held, never ended, failing no
// --check; told moved on when it stops. One with no such copy is told nothing, however long it
// computes. The test ends each child itself, by its pid; prlimit caps the CPU it may burn.
TEST(Locks, AChildSpinningWhileAnotherThreadsCopyIsHeldIsANote) {
    struct Case {
        const char* what;
        bool note;
        int stop; // the signal the test ends the spin with
        Lines out;
    };
    const Lines stopped{"child: stopped spinning", "parent: child exited 0"};
    const Case cases[] = {
        {"spinlock", true, SIGKILL, {"parent: child killed by KILL"}},
        {"flag", true, SIGUSR1, stopped},
        {"alone", false, SIGUSR1, stopped},
        {"own", false, SIGUSR1, stopped},
    };
    const double hang_after = 0.3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeProcess run(locks_options(
            {"--check", "--hang-after=0.3", PRLIMIT_PATH, "--cpu=60", FORK_WITH_LOCK_PATH, "spins", c.what}));
        auto program = wait_for_child(run.pid(), kStepWait);
        ASSERT_TRUE(program) << describe(run);
        auto child = wait_for_child(*program, kStepWait);
        ASSERT_TRUE(child) << describe(run);
        const std::string note = "note spinning: child " + std::to_string(*child) + " ran ";
        if (c.note) {
            ASSERT_TRUE(poll_until(30s, [&] { return run.err().find(note) != std::string::npos; }))
                << describe(run);
        } else {
            // Thrice as long as a spin that is told, in CPU time.
            auto enough =
                static_cast<unsigned long long>(3 * hang_after * static_cast<double>(sysconf(_SC_CLK_TCK)));
            ASSERT_TRUE(poll_until(30s, [&] { return cpu_ticks(*child) >= enough; })) << describe(run);
        }
        ASSERT_EQ(kill(*child, c.stop), 0);
        EXPECT_EQ(exit_code(run.wait_exit(30s)), std::optional<int>(0)) << describe(run);
        EXPECT_EQ(lines_of(run.out()), c.out);
        std::string report = run.err();
        EXPECT_EQ(report.find("ended by fork-locks"), std::string::npos) << report;
        Lines notes = summary_lines(report, "    note spinning: ");
        if (!c.note) {
            EXPECT_EQ(notes, Lines{}) << report;
            continue;
        }
        ASSERT_EQ(notes.size(), 1U) << report;
        EXPECT_NE(notes[0].find(": mutex 0x"), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find(" held at the fork by thread "), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find("\"holder\", taken at "), std::string::npos) << notes[0];
        bool moved = c.stop != SIGKILL;
        EXPECT_EQ(notes[0].find("; then it moved on") != std::string::npos, moved) << notes[0];
        EXPECT_EQ(report.find("moved on: it made a system call or wrote a line") != std::string::npos, moved)
            << report;
        EXPECT_EQ(all_lines_with(report, note).size(), 2U) << "once live, once in the summary\n" << report;
    }
}

// A child's end that only its parent collected is told once, in its parent's word.
TEST(Locks, AChildsEndIsToldOnceFromItsParentsWait) {
    TempDir dir;
    Result result = run_locks({"-o", dir / "r.txt", WAITS_PATH, "aborts"}, dir / "r.txt");
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.report;
    EXPECT_EQ(lines_of(result.out), Lines{"parent: child killed by ABRT"});
    Lines ends = all_lines_with(result.report, " ms  pid ");
    ends.erase(
        std::remove_if(ends.begin(), ends.end(),
                       [](const std::string& line) { return line.find("ended") == std::string::npos; }),
        ends.end());
    ASSERT_EQ(ends.size(), 1U) << result.report;
    EXPECT_NE(ends[0].find("ended by SIGABRT (its parent's wait)"), std::string::npos) << result.report;
}

// What the observer cannot follow is named, once, with why: a descendant whose image does not
// run it, a process made without a fork the observer saw (the C library's own spawn in system()).
TEST(Locks, WhatTheObserverCannotFollowIsTold) {
    struct Case {
        std::vector<std::string> program;
        std::string line; // how its summary line begins
        std::string why;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", std::string(STATIC_SLEEPER_PATH) + " & exec sleep 0.2"},
         "    not followed: pid ",
         ": the observer did not start in " + std::string(STATIC_SLEEPER_PATH) + ": it is a static program"},
        // The spawned shell lives long enough for a look at the tree (a twentieth of a second
        // apart at this --hang-after) to find it.
        {{"/usr/bin/python3", "-c", "import os; os.system('exec sleep 1')"},
         "    not followed: 1 process made by pid ",
         " without a fork the observer saw (vfork, clone, the C library's own spawn, or an unfollowed "
         "image): child "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args{"--hang-after=0.2", "-o", dir / "r.txt"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        Result result = run_locks(args, dir / "r.txt");
        EXPECT_EQ(result.status, std::optional<int>(0)) << result.report;
        Lines lost = summary_lines(result.report, "    not followed: ");
        ASSERT_EQ(lost.size(), 1U) << result.report;
        EXPECT_EQ(lost[0].rfind(c.line, 0), 0U) << lost[0];
        EXPECT_NE(lost[0].find(c.why), std::string::npos) << lost[0];
    }
}

// A wait in futex_waitv(2) on a word nobody else can reach is a hang like one in futex(2).
TEST(Locks, AWaitInFutexWaitvIsAHang) {
    TempDir dir;
    Result result = run_locks({"--check", "--hang-after=0.5", "-o", dir / "r.txt", WAITS_PATH, "futex-waitv"},
                              dir / "r.txt");
    EXPECT_EQ(result.status, std::optional<int>(1)) << result.report;
    EXPECT_EQ(lines_of(result.out), Lines{"parent: child killed by KILL"});
    EXPECT_EQ(summary_lines(result.report, "    hazard hung-unknown-lock: ").size(), 1U) << result.report;
    EXPECT_NE(result.report.find("(waits)"), std::string::npos) << "the word is named in the program\n"
                                                                << result.report;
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

// fork-locks ends with the program's own status, as a shell would give it, with or without
// --check; only a hazard under --check changes it, to 1 or the --error-exitcode.
namespace {

struct StatusRow {
    const char* name;
    std::vector<std::string> options; // before the program
    std::vector<std::string> program;
    int status;
};

const std::vector<std::string> kHazard{FORK_WITH_LOCK_PATH, "mutex-normal", "thread", "timedlock"};
const std::vector<std::string> kHungChild{FORK_WITH_LOCK_PATH, "semaphore", "thread", "lock"};

} // namespace

TEST(LocksCommand, EndsWithTheProgramsOwnStatus) {
    const StatusRow rows[] = {
        {"exit 0", {}, {"/bin/true"}, 0},
        {"exit 0, checked", {"--check"}, {"/bin/true"}, 0},
        {"exit 7", {}, {"/bin/sh", "-c", "exit 7"}, 7},
        {"exit 7, checked", {"--check"}, {"/bin/sh", "-c", "exit 7"}, 7},
        {"exit 7, checked with an error status", {"--error-exitcode=9"}, {"/bin/sh", "-c", "exit 7"}, 7},
        {"SIGSEGV", {}, {"/bin/sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV},
        {"SIGSEGV, checked", {"--check"}, {"/bin/sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV},
        {"SIGTERM", {}, {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"a hazard", {}, kHazard, 0},
        {"a hazard, checked", {"--check"}, kHazard, 1},
        {"a hazard, checked with an error status", {"--check", "--error-exitcode=9"}, kHazard, 9},
        {"a hazard, an error status alone", {"--error-exitcode", "9"}, kHazard, 9},
        {"a parent whose child hung and was ended", {}, kHungChild, 0},
        {"a parent whose child hung and was ended, checked", {"--check"}, kHungChild, 1},
    };
    for (const StatusRow& row : rows) {
        TempDir dir;
        std::vector<std::string> args{"--hang-after=1", "-o", dir / "r.txt"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), row.program.begin(), row.program.end());
        Result result = run_locks(args, dir / "r.txt");
        EXPECT_EQ(result.status, std::optional<int>(row.status)) << row.name << "\n" << result.described;
        EXPECT_NE(result.report.find("summary"), std::string::npos) << row.name << "\n" << result.report;
    }
}

// The JSON report tells the run whatever became of it, each field as man/fork-locks.1 documents
// it: a run to its end with a hazard (every field there), one interrupted, and refused ones,
// whose document replaces an old report.
namespace {

// Every member name in the JSON REPORT section's layout.
std::set<std::string> documented_fields() {
    std::string page = file_text(MAN_PAGE_PATH);
    std::size_t begin = page.find(".nf", page.find(".SH JSON REPORT"));
    std::string layout = page.substr(begin, page.find(".fi", begin) - begin);
    std::set<std::string> names;
    static const std::regex member("\"([a-z_]+)\":");
    for (std::sregex_iterator it(layout.begin(), layout.end(), member), last; it != last; ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// The member names of the value and of every value in it; or of the value alone.
std::set<std::string> keys_of(const json& value, bool nested = true) {
    std::set<std::string> keys;
    std::vector<const json*> left{&value};
    while (!left.empty()) {
        const json* next = left.back();
        left.pop_back();
        for (const auto& [key, member] : next->items()) {
            if (next->is_object()) {
                keys.insert(key);
            }
            if (nested && (member.is_object() || member.is_array())) {
                left.push_back(&member);
            }
        }
    }
    return keys;
}

} // namespace

TEST(LocksCommand, JsonTellsTheRunAsDocumented) {
    std::set<std::string> documented = documented_fields();
    ASSERT_GE(documented.size(), 40U) << "no layout in the man page";
    TempDir dir;
    Result normal = run_locks(
        {"--json", "-o", dir / "n.json", FORK_WITH_LOCK_PATH, "mutex-normal", "thread", "timedlock"},
        dir / "n.json");
    EXPECT_EQ(normal.status, std::optional<int>(0)) << normal.described;
    json doc = parse(normal);
    std::set<std::string> keys = keys_of(doc);
    keys.insert("why"); // only in "unfollowed", which this run leaves empty
    for (const char* key : {"like", "children", "children_untold", "not_followed"}) {
        keys.insert(key); // only in "folded", likewise
    }
    for (const char* key : {"predictions", "call", "atfork", "users", "takes_by_others"}) {
        keys.insert(key); // only in "predictions", likewise
    }
    EXPECT_EQ(keys, documented) << "every field there is documented, and every one is there\n"
                                << normal.report;
    const std::set<std::string> top = keys_of(doc, false);
    EXPECT_TRUE(std::regex_match(doc.value("started_at", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << normal.report;
    EXPECT_GT(doc.value("start_monotonic_ns", 0LL), 0);
    EXPECT_EQ(doc.value("status", json()), 0);
    EXPECT_EQ(doc.value("signal", json(0)), json());
    EXPECT_EQ(doc.value("interrupted", json()), false);
    EXPECT_EQ(doc.value("interrupted_by", json(0)), json());
    EXPECT_EQ(doc.value("error", json(0)), json());
    EXPECT_EQ(doc.value("verdict", json()), 1);

    // Interrupted with its child blocked on the lock: the tree ended, the program by SIGKILL.
    std::string interrupted_path = dir / "i.json";
    ProbeProcess run(locks_options({"--json", "--leave-hung", "-o", interrupted_path, FORK_WITH_LOCK_PATH,
                                    "mutex-normal", "thread", "lock"}));
    auto program = wait_for_child(run.pid(), kStepWait);
    ASSERT_TRUE(program) << describe(run);
    auto child = wait_for_child(*program, kStepWait);
    ASSERT_TRUE(child && wait_for_state(*child, 'S', kStepWait)) << describe(run);
    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    EXPECT_EQ(exit_code(run.wait_exit(kStepWait)), std::optional<int>(128 + SIGINT)) << describe(run);
    EXPECT_TRUE(tree_gone(run));
    doc = json_report(interrupted_path, describe(run));
    EXPECT_EQ(keys_of(doc, false), top) << doc.dump(1);
    keys = keys_of(doc);
    EXPECT_TRUE(std::includes(documented.begin(), documented.end(), keys.begin(), keys.end())) << doc.dump(1);
    EXPECT_EQ(doc.value("interrupted", json()), true);
    EXPECT_EQ(doc.value("interrupted_by", json()), "SIGINT");
    EXPECT_EQ(doc.value("status", json(0)), json());
    EXPECT_EQ(doc.value("signal", json()), "SIGKILL");
    EXPECT_EQ(doc.value("error", json(0)), json());

    // Refused, before the start or at it: one line on stderr, and the document with its error in
    // place of the old report.
    std::string setuid = dir / "setuid-program";
    std::filesystem::copy_file(FORK_WITH_LOCK_PATH, setuid);
    ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
    const std::pair<std::string, std::string> refused[] = {
        {setuid,
         "cannot see into " + setuid + ": a set-user-ID or set-group-ID program runs without the observer"},
        {STATIC_PROGRAM_PATH, "cannot see into " STATIC_PROGRAM_PATH},
        {"no-such-program-here", "no-such-program-here: not found in PATH"},
    };
    for (const auto& [program_path, error] : refused) {
        std::string path = dir / "r.json";
        write_file(path, "an old report\n");
        Result result = run_locks({"--json", "-o", path, program_path}, path);
        EXPECT_EQ(result.status, std::optional<int>(2)) << program_path << "\n" << result.described;
        Lines err = lines_of(result.err);
        ASSERT_EQ(err.size(), 1U) << result.err;
        EXPECT_EQ(err[0].rfind("fork-locks: " + error, 0), 0U) << err[0];
        doc = parse(result);
        EXPECT_EQ(keys_of(doc, false), top) << result.report;
        EXPECT_EQ(doc.value("error", json()).get<std::string>().rfind(error, 0), 0U) << result.report;
        EXPECT_EQ(doc.value("verdict", json(0)), json()) << result.report;
        EXPECT_EQ(doc.value("forks", json()), json::array()) << result.report;
        EXPECT_EQ(doc.value("interrupted", json()), false) << result.report;

        // As text, the report is that line.
        write_file(path, "an old report\n");
        Result text = run_locks({"-o", path, program_path}, path);
        EXPECT_EQ(text.status, std::optional<int>(2)) << text.described;
        EXPECT_EQ(text.report, result.err) << "the old report survived";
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

// -q: the hazards and the verdict, one line each, and nothing else; the program's own output
// is its own. The full report folds the forks with no lock held into one line.
TEST(LocksCommand, QuietTellsTheHazardsAndTheVerdictOnly) {
    Result hazard = run_locks({"-q", FORK_WITH_LOCK_PATH, "mutex-normal", "thread", "timedlock"});
    EXPECT_EQ(hazard.status, std::optional<int>(0)) << hazard.described;
    EXPECT_EQ(lines_of(hazard.out),
              (Lines{"child: pthread_mutex_timedlock ETIMEDOUT", "parent: child exited 0"}));
    Lines err = lines_of(hazard.err);
    ASSERT_EQ(err.size(), 2U) << hazard.err;
    EXPECT_TRUE(std::regex_match(
        err[0], std::regex(R"(hazard wait-timed-out: child \d+: mutex 0x[0-9a-f]+ held at )"
                           R"(the fork by thread \d+ "holder", taken at )"
                           R"((?:[a-z_]+ \(fork_with_lock\.c:\d+\) in fork_with_lock|[a-z_]+\+0x[0-9a-f]+ )"
                           R"(\(fork_with_lock\)): waited for by the child until its wait )"
                           R"(timed out \(pthread_mutex_timedlock: ETIMEDOUT\))")))
        << err[0];
    EXPECT_EQ(err[1], "verdict: 1, a child waited for, hung in or misused a lock held at a fork");

    Result none = run_locks({"--quiet", "/bin/bash", "-c", "/bin/true; /bin/true; exit 3"});
    EXPECT_EQ(none.status, std::optional<int>(3)) << none.described;
    EXPECT_EQ(none.err, "verdict: 0, no child waited for, hung in or misused a lock held at a fork\n");

    Result full = run_locks({"/bin/bash", "-c", "/bin/true; /bin/true; exit 3"});
    Lines after = lines_of(full.err.substr(full.err.find("\nsummary\n") + 9));
    ASSERT_EQ(after.size(), 4U) << full.err;
    EXPECT_EQ(after[1], "  2 forks, 0 locks held at them: 0 hazards, 0 latent");
    EXPECT_TRUE(std::regex_match(after[2], std::regex(R"(    2 forks with no lock held: children \d+, \d+)")))
        << full.err;
}

// On a terminal the run is a job like any other (a real bash drives it): Ctrl-Z stops it whole
// and the shell gets the terminal; bg lets it run until the program reads the terminal, which
// stops the job again; fg gives the program the terminal, and Ctrl-C then ends it.
TEST(LocksCommand, JobControlStopsTheRunAndContinuesIt) {
    if (std::string(PYTHON3_PATH).empty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    TempDir dir;
    // The markers are worked out by the program, so that its command line never matches them.
    std::string command =
        std::string(FORK_LOCKS_PATH) + " -o " + dir / "r.txt" +
        " /bin/sh -c 'echo ready-$((1+1)); read line; echo \"got-$((2+2)) $line\"; sleep 30'\\n";
    TerminalJob job = drive_terminal({"send",       "set -b\\n", "expect",   "\\$ ",   "send",
                                      command,      "expect",    "ready-2",  "send",   "\\x1a",
                                      "expect",     "Stopped",   "stopped",  "",       "expect",
                                      "\\$ ",       "send",      "bg\\n",    "expect", "Stopped",
                                      "stopped",    "",          "send",     "fg\\n",  "expect",
                                      "fork-locks", "send",      "hello\\n", "expect", "got-4 hello",
                                      "asleep",     "sleep",     "running",  "",       "send",
                                      "\\x03",      "expect",    "\\$ ",     "send",   "echo status=$?\\n",
                                      "expect",     "status=130"});
    EXPECT_TRUE(job.held) << job.err;
    EXPECT_NE(file_text(dir / "r.txt").find("summary"), std::string::npos) << file_text(dir / "r.txt");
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
// process it names goes on, and so does the program, to its own end. Both commands then say
// where the trace stopped being believed, last, and exit 2: the run was not seen whole.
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
    TempDir dir;
    std::string ran_on = dir / "ran-on";
    std::string script = std::string(WRITES_TRACE_PATH) + " \"$@\"; : > " + ran_on + "; exit 3";
    struct Row {
        const char* command;
        std::vector<std::string> args;
    };
    std::vector<pid_t> before = children_of(getpid());
    for (const Row& row :
         {Row{FORK_LOCKS_PATH, {"--hang-after=0.2"}}, Row{FORK_LOCKS_PATH, {"--check", "--hang-after=0.2"}},
          Row{FORK_PROBE_WATCH_PATH, {"--fast"}}}) {
        std::filesystem::remove(ran_on);
        ProbeOptions options = built_program(row.command);
        options.args = row.args;
        options.args.insert(options.args.end(), {"/bin/sh", "-c", script, "sh"});
        options.args.insert(options.args.end(), lines.begin(), lines.end());
        ProbeProcess run(options);
        std::optional<int> status = exit_code(run.wait_exit(30s));
        std::string name = std::filesystem::path(row.command).filename();
        std::string err = run.err();
        EXPECT_EQ(status, std::optional<int>(2)) << name << "\n" << describe(run);
        EXPECT_TRUE(std::filesystem::exists(ran_on))
            << name << ": the program did not run on after the malformed line";
        Lines err_lines = lines_of(err);
        ASSERT_FALSE(err_lines.empty()) << name;
        EXPECT_EQ(err_lines.back().rfind(name + ": the trace stopped being read: malformed trace line", 0),
                  0U)
            << err;
        std::string told = err + run.out();
        EXPECT_EQ(told.find("SIGKILL"), std::string::npos) << name << ": a forged kill was believed:\n"
                                                           << told;
        EXPECT_EQ(told.find("child " + b), std::string::npos)
            << name << ": a child not of the run was told:\n"
            << told;
        EXPECT_TRUE(tree_gone(run, before)) << name << ": a process the run started is still running";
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
        {"an error status of 0",
         {"--error-exitcode=0", "/bin/true"},
         "--error-exitcode 0: not an exit status"},
        {"a hang-after in hexadecimal", {"--hang-after=0x10", "/bin/true"}, "from 0.001 to 86400"},
        {"a hang-after with an exponent",
         {"--hang-after", "1e3", "/bin/true"},
         "--hang-after 1e3: not a number"},
        {"a hang-after below a millisecond", {"--hang-after=0.0001", "/bin/true"}, "from 0.001 to 86400"},
        {"-o twice", {"-o", dir / "a", "-o", dir / "b", "/bin/sh", "-c", program}, "-o given twice"},
        {"an ambiguous abbreviation", {"--h", "/bin/true"}, "option --h is ambiguous: --hang-after, --help"},
        {"a value to an option that takes none", {"--json=yes", "/bin/true"}, "--json takes no value"},
        {"an unknown short option in a cluster", {"-qx", "/bin/true"}, "unknown option -x"},
        {"a running process to attach to",
         {"-p", "1"},
         "-p 1: a running process cannot be followed: the observer must be preloaded when the program "
         "starts; run "
         "it under fork-locks instead"},
        {"an error status past 255", {"--error-exitcode=256", "/bin/true"}, "from 1 to 255"},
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

// The command line as every Linux tool reads one: long options abbreviated, short ones grouped,
// values after "=" or attached; the first argument that is not an option is the program, and
// everything after it its own, options too.
TEST(LocksCommand, OptionsAreParsedAsEveryToolParsesThem) {
    TempDir dir;
    std::string report = dir / "r.txt";
    Result grouped = run_locks(
        {"--che", "--hang=1", "-qo" + report, FORK_WITH_LOCK_PATH, "mutex-normal", "thread", "timedlock"},
        report);
    EXPECT_EQ(grouped.status, std::optional<int>(1)) << "--che is --check\n" << grouped.described;
    Lines lines = lines_of(grouped.report);
    ASSERT_EQ(lines.size(), 2U) << "-q, with -o's value attached\n" << grouped.report;
    EXPECT_EQ(lines[0].rfind("hazard wait-timed-out: ", 0), 0U) << lines[0];

    Result own = run_locks(
        {"-q", "-o", report, "/bin/sh", "-c", "echo \"$@\"", "sh", "--json", "-o", "x", "--"}, report);
    EXPECT_EQ(own.status, std::optional<int>(0)) << own.described;
    EXPECT_EQ(own.out, "--json -o x --\n") << "the program's arguments are its own";
    EXPECT_EQ(own.report, "verdict: 0, no child waited for, hung in or misused a lock held at a fork\n");

    Result dashes = run_locks({"--quiet", "--", "/bin/echo", "-q"});
    EXPECT_EQ(dashes.status, std::optional<int>(0)) << dashes.described;
    EXPECT_EQ(dashes.out, "-q\n");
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

// A program the observer never started in is refused with why, from what the kernel shows of
// the image that ran without it: a static program, or a dynamic one its loader did not load the
// observer into (here its limits: no descriptor left to open a library with).
TEST(LocksCommand, AProgramTheObserverNeverStartedInIsRefusedWithWhy) {
    const std::string ended = "ended without the observer having started in it: ";
    const std::string is_static = "it is a static program";
    const std::string shell = std::filesystem::canonical("/bin/sh");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{STATIC_PROGRAM_PATH}, "cannot see into " STATIC_PROGRAM_PATH ": it " + ended + is_static},
        {{STATIC_SLEEPER_PATH},
         "cannot see into " STATIC_SLEEPER_PATH ": it runs without the observer: " + is_static},
        {{"/bin/sh", "-c", "exec " STATIC_PROGRAM_PATH},
         "cannot see into /bin/sh: it exec'd " STATIC_PROGRAM_PATH ", which " + ended + is_static},
        // The shell by its real path: a sample may name the image by the kernel's word.
        {{PRLIMIT_PATH, "--nofile=4", shell, "-c", "true"},
         "cannot see into " PRLIMIT_PATH ": it exec'd " + shell + ", which " + ended +
             "the loader did not load the observer into it (its limits or its environment)"},
    };
    for (const auto& [program, error] : cases) {
        Result result = run_locks(program);
        EXPECT_EQ(result.status, std::optional<int>(2)) << result.described;
        Lines err = lines_of(result.err);
        ASSERT_FALSE(err.empty()) << result.described;
        EXPECT_EQ(err.back(), "fork-locks: " + error) << result.err; // after the loader's own words
    }
}

namespace {

// Whether an entry of the man page's OPTIONS (a .TP, then its .B, .BI or .BR line) names the
// option, as roff spells it ("\\-\\-json"), alone or before its "=".
bool has_entry(const std::string& entries, const std::string& roff) {
    for (std::size_t at = entries.find("\n.TP\n"); at != std::string::npos;
         at = entries.find("\n.TP\n", at + 1)) {
        std::istringstream head(entries.substr(at + 5, entries.find('\n', at + 5) - at - 5));
        std::string word;
        if (!(head >> word) || word.rfind(".B", 0) != 0) {
            continue;
        }
        while (head >> word) {
            if (word == roff || word == roff + "=") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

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
    static const std::regex option_line(R"(^  (-[-a-z]+)(?:, (--[-a-z]+))?[= ]?([A-Z]+)? +)");
    for (const std::string& line : lines_of(help.out)) {
        std::smatch m;
        if (std::regex_search(line, m, option_line)) {
            listed.insert(m[1]);
            if (m[2].matched) {
                listed.insert(m[2]);
            }
            columns.insert(static_cast<std::size_t>(m.length(0)));
        }
    }
    EXPECT_EQ(listed, (std::set<std::string>{"-o", "-q", "--quiet", "-p", "--json", "--trace-event",
                                             "--check", "--error-exitcode", "--hang-after", "--leave-hung",
                                             "--observer", "--help", "--version"}))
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
        EXPECT_TRUE(has_entry(entries, roff)) << option << " under OPTIONS";
        EXPECT_TRUE(std::regex_search(completion, std::regex("[ ']" + option + "[ '=\n]")))
            << option << " in the completion";
    }
}

// The report replaces an old one and the picture is put in place whole at the end, with nothing
// left beside them; the picture has the held copy as a span on the child's lane and the fork as a
// flow from the parent to it.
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

// The report is written as the run goes, so that tail -f follows it: an old one stays whole
// until the first line of the new one, each live line is there once it is told, and the summary
// at the end. The program waits on FIFOs of the test's between its steps.
TEST(LocksCommand, TheReportIsWrittenAsTheRunGoes) {
    TempDir dir;
    std::string report = dir / "r.txt";
    std::string first = dir / "first";
    std::string second = dir / "second";
    ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(second.c_str(), 0600), 0);
    write_file(report, "an old report\n");
    ProbeProcess run(locks_options({"-o", report, "/bin/bash", "-c",
                                    "read x < " + first + "; /bin/true; read y < " + second + "; exit 4"}));
    // Lets the program on from its read of the FIFO, once it is there.
    auto go_on = [&run](const std::string& fifo) {
        int fd = -1;
        bool opened = poll_until(kStepWait, [&] {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        EXPECT_TRUE(opened) << fifo << "\n" << describe(run);
        return opened && write(fd, "\n", 1) == 1 && close(fd) == 0;
    };
    // Started and blocked before its first fork: nothing told yet, the old report whole.
    ASSERT_TRUE(poll_until(kStepWait, [&] { return !children_of(run.pid()).empty(); }));
    EXPECT_EQ(file_text(report), "an old report\n");
    ASSERT_TRUE(go_on(first));
    EXPECT_TRUE(poll_until(kStepWait, [&] {
        return file_text(report).find("exec'd /bin/true") != std::string::npos;
    })) << file_text(report);
    std::string live = file_text(report);
    EXPECT_EQ(live.find("an old report"), std::string::npos) << live;
    EXPECT_EQ(live.find("summary"), std::string::npos) << "the run goes on:\n" << live;
    ASSERT_TRUE(go_on(second));
    EXPECT_EQ(exit_code(run.wait_exit(kStepWait)), std::optional<int>(4)) << describe(run);
    std::string whole = file_text(report);
    EXPECT_EQ(whole.rfind(live, 0), 0U) << "the live lines stay the report's first\n" << whole;
    EXPECT_NE(whole.find("\nsummary\n"), std::string::npos) << whole;
    EXPECT_TRUE(tree_gone(run));
}

// A report written as it goes mixed with the program's own output would be neither: the same
// file as its stdout or stderr is refused.
TEST(LocksCommand, TheReportIsNotTheProgramsOwnOutput) {
    TempDir dir;
    std::string log = dir / "log";
    write_file(log, "");
    for (const char* redirect : {">", "2>"}) {
        ProbeOptions options = built_program("/bin/sh");
        options.args = {"-c", std::string("exec \"$0\" -o \"$1\" /bin/echo hello ") + redirect + " \"$1\"",
                        FORK_LOCKS_PATH, log};
        ProbeProcess run(options);
        EXPECT_EQ(exit_code(run.wait_exit(kStepWait)), std::optional<int>(2)) << describe(run);
        std::string stream = std::string(redirect) == ">" ? "stdout" : "stderr";
        std::string said = std::string(redirect) == ">" ? run.err() : file_text(log);
        EXPECT_EQ(said,
                  "fork-locks: -o " + log + " and the program's " + stream.append(" are the same file\n"))
            << describe(run);
        write_file(log, "");
    }
}

// The trace-event file as Chrome's trace model reads it (tracium's, from npm): each lock a child
// got held on a lane of its own, so that nothing is nested in a span it does not lie within, nor
// a lock under another; the hazard in its span's name.
TEST(LocksCommand, ChromesTraceModelNestsNothingFalselyAndNamesTheHazard) {
    std::filesystem::path model =
        std::filesystem::path(FORK_PROBE_VIEWERS_DIR) / "node_modules/@sitespeed.io/tracium";
    if (std::string(NODE_PATH).empty() || !std::filesystem::exists(model / "lib/main-thread-tasks.js")) {
        GTEST_SKIP() << "node or tracium is not installed: scripts/install-viewers "
                     << FORK_PROBE_VIEWERS_DIR;
    }
    TempDir dir;
    // A child whose wait on its lock times out, and its own child with two locks held, whose
    // spans start together at that fork.
    Result run =
        run_locks({"--trace-event", dir / "t.json", "-o", dir / "r.txt", FORK_WITH_LOCK_PATH, "nested"});
    ASSERT_EQ(run.status, std::optional<int>(0)) << run.described;
    ProbeOptions node = built_program(NODE_PATH);
    node.args = {CHROME_NESTING_PATH, model.string(), dir / "t.json"};
    ProbeProcess nesting(node);
    ASSERT_TRUE(exited_with(nesting.wait_exit(30s), 0)) << describe(nesting);
    std::map<std::string, Lines> lanes; // "pid tid": "depth nested name", in order
    for (const std::string& line : lines_of(nesting.out())) {
        std::istringstream words(line);
        std::string pid;
        std::string tid;
        std::string depth;
        std::string nested;
        words >> pid >> tid >> depth >> nested;
        EXPECT_EQ(nested, "ok") << line;
        std::string name;
        std::getline(words >> std::ws, name);
        lanes[pid.append(" ").append(tid)].push_back(depth.append(" ").append(name));
    }
    int held = 0;
    int hazards = 0;
    for (const auto& [lane, spans] : lanes) {
        for (const std::string& span : spans) {
            if (span.find(" held") != std::string::npos) {
                ++held;
                EXPECT_EQ(spans, Lines{span}) << lane << ": a held copy's lane is its own";
                EXPECT_EQ(span.rfind("0 ", 0), 0U) << span;
                hazards +=
                    std::regex_match(span, std::regex(R"(0 mutex 0x[0-9a-f]+ held: hazard wait-timed-out)"))
                        ? 1
                        : 0;
            }
        }
    }
    EXPECT_EQ(held, 3) << nesting.out();
    EXPECT_EQ(hazards, 1) << nesting.out();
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

// What the program is given to find the observer and the trace by, and the run's directory gone
// however fork-locks ends.
class LocksRunNames : public testing::TestWithParam<NamesCase> {};

TEST_P(LocksRunNames, NameOnlyTheRunsOwnFilesAndLeaveNoneBehind) {
    check_run_names(GetParam(), FORK_LOCKS_PATH, "fork-locks", {"-o", "D/report"});
}

INSTANTIATE_TEST_SUITE_P(LocksCommand, LocksRunNames, testing::ValuesIn(kNamesCases), names_case_name);

TEST(LocksCommand, ADescendantOutlivingAKilledRunReachesNothingByTheTracesPath) {
    check_outliving_descendant(FORK_LOCKS_PATH, {"-o", "D/report"});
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
                   {"--", "--check", "--check=", "--error-exitcode=", "--hang-after=", "--help", "--json",
                    "--leave-hung", "--observer", "--quiet", "--trace-event", "--version"}},
        Completion{"ShortOutput",
                   "fork-locks -",
                   {"--", "--check", "--check=", "--error-exitcode=", "--hang-after=", "--help", "--json",
                    "--leave-hung", "--observer", "--quiet", "--trace-event", "--version", "-o", "-p", "-q"}},
        Completion{"FileAfterO", "fork-locks -o ", kEveryFile},
        Completion{"FileAfterTraceEventEquals", "fork-locks --json --trace-event=n", {"notes.txt"}},
        Completion{"LibraryAfterObserver", "fork-locks --observer ", {"dir", "lib.so"}},
        Completion{"WhatToCheck", "fork-locks --check=", {"could-hang", "hazards"}},
        Completion{"WhatToCheckStarted", "fork-locks --check=c", {"could-hang"}},
        Completion{"CommandAfterABareCheck", "fork-locks --check ech", {"echo"}},
        Completion{"NothingForSeconds", "fork-locks --hang-after ", {}},
        Completion{"NothingForAnExitStatus", "fork-locks --error-exitcode=", {}},
        Completion{"NothingForAPid", "fork-locks -p ", {}},
        Completion{"CommandAfterTheValues", "fork-locks -o notes.txt --hang-after 2 ech", {"echo"}},
        Completion{"NoOptionAfterDashes", "fork-locks -- --c", {}},
        Completion{"TheProgramsArguments", "fork-locks --check /bin/echo n", {"notes.txt"}}),
    [](const testing::TestParamInfo<Completion>& param_info) { return param_info.param.name; });
