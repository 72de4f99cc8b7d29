// fork-locks on programs the project did not write: an allocator with atfork handlers, Python's
// locks and its own fork tests, a lock inside the C library, Rust's futex mutex and a server that
// forks from many threads. Each case needs Debian packages (.ci/run installs them) and skips,
// naming the package, where one is missing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>

#include "elf_symbols.hpp"
#include "locks_run.hpp"

using namespace forkprobe;
using nlohmann::json;

namespace {

bool have(const char* path) {
    return *path != '\0' && access(path, F_OK) == 0;
}

} // namespace

// jemalloc, preloaded by the caller, locks every mutex of its own in its prepare handler and
// re-creates them in the child: a threaded program that allocates on four threads while its
// main thread forks 20 times has nothing to fear, and the lens must say so.
TEST(RealPrograms, ACarefulAllocatorIsNoFalseAlarm) {
    if (!have(JEMALLOC_PATH)) {
        GTEST_SKIP() << "libjemalloc2 is not installed";
    }
    if (FORK_PROBE_SANITIZED) {
        GTEST_SKIP()
            << "the caller's preload would come before AddressSanitizer's runtime in fork-locks itself";
    }
    TempDir dir;
    ProbeProcess run(locks_options({"--check", "--json", "-o", dir / "r.json", ALLOCATES_AND_FORKS_PATH},
                                   {std::string("LD_PRELOAD=") + JEMALLOC_PATH}));
    LocksResult result = finish(run, 60s);
    EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
    EXPECT_EQ(all_lines_with(result.out, "allocator:"), std::vector<std::string>{"allocator: jemalloc"})
        << "the caller's LD_PRELOAD kept beside the observer";
    EXPECT_EQ(all_lines_with(result.out, ": status 0").size(), 20U) << result.out;

    json report = json_report(dir / "r.json", result.described);
    EXPECT_EQ(hazard_codes(report), std::vector<std::string>{}) << result.described;
    EXPECT_TRUE(predictions_of(report).empty()) << "its guard covers every lock of its own\n"
                                                << report.value("predictions", json()).dump(1);
    EXPECT_EQ(report.value("fork_count", 0), 20);
    // Forks alike past three are folded into the first, as it is: those kept say it all.
    const json& forks = report.value("forks", json::array());
    long long folded = 0;
    for (const json& shape : report.value("folded", json::array())) {
        folded += shape.value("forks", 0LL);
    }
    EXPECT_EQ(static_cast<long long>(forks.size()) + folded, 20);
    long long fewest = -1;
    long long most = 0;
    for (const json& fork : forks) {
        EXPECT_EQ(fork.value("threads", json::array()).size(), 5U) << fork.value("threads", json()).dump();
        // The forking thread holds every mutex of jemalloc's at each fork; the child's handler
        // re-creates them. What the observer's list could not hold is counted, not lost.
        long long reinitialized = 0;
        for (const json& lock : fork.value("held", json::array())) {
            if (lock.value("fate_code", "") == "reinitialized-atfork") {
                ++reinitialized;
                EXPECT_EQ(lock.value("site_object", ""), JEMALLOC_PATH) << lock.dump();
            }
        }
        EXPECT_GE(reinitialized, 32) << "jemalloc's own locks, re-created, at the fork of child "
                                     << fork.value("child", 0);
        long long held =
            static_cast<long long>(fork.value("held", json::array()).size()) + fork.value("overflow", 0LL);
        fewest = fewest < 0 ? held : std::min(fewest, held);
        most = std::max(most, held);
    }
    // The same locks at every fork: a count that grew with each fork would be takings counted
    // and their releases not.
    EXPECT_LE(most, fewest + fewest / 4) << "locks held at the forks: from " << fewest << " to " << most;
}

// A thread walking the loaded objects holds the loader's lock inside dl_iterate_phdr, here until
// the main thread has forked; fork never takes that lock, so the program must run under the lens
// as it does bare (an observer that took it to name sites kept the fork waiting for good).
TEST(RealPrograms, AForkIsNotHeldUpByAThreadWalkingTheLoadedObjects) {
    ProbeOptions bare_options = built_program(WALKS_OBJECTS_ACROSS_FORK_PATH);
    ProbeProcess bare_run(bare_options);
    LocksResult bare = finish(bare_run, 30s);
    TempDir dir;
    ProbeProcess lens_run(locks_options({"--json", "-o", dir / "r.json", WALKS_OBJECTS_ACROSS_FORK_PATH}));
    LocksResult lens = finish(lens_run, 30s);
    EXPECT_EQ(bare.out, "walker: released by the forking thread\n") << bare.described;
    EXPECT_EQ(bare.status, std::optional<int>(0));
    EXPECT_EQ(lens.out, bare.out) << lens.described;
    EXPECT_EQ(lens.status, bare.status);
    json report = json_report(dir / "r.json", lens.described);
    EXPECT_EQ(report.value("forks", json::array()).size(), 1U) << report.dump(1);
    EXPECT_EQ(hazard_codes(report), std::vector<std::string>{});
    EXPECT_TRUE(predictions_of(report).empty()) << report.value("predictions", json()).dump(1);
}

namespace {

// A child that hangs on a lock it did not know was held, in code the project did not write:
// the hang found from outside, the program's parent going on once its child is ended.
struct HangRow {
    const char* name;
    const char* needs; // a file the case needs, "" when that was not found at build time
    const char* package;
    std::vector<std::string> program; // "{dir}" stands for the test's directory
    std::vector<std::string> environment;
    const char* code;                          // the hazard
    std::vector<std::string> named;            // in its words
    std::vector<std::string> named_with_debug; // too, where libc6-dbg's file for libc is installed
    const char* a_site;                        // in the site of a lock held at the fork, "" for none
};

std::ostream& operator<<(std::ostream& out, const HangRow& row) {
    return out << row.name;
}

const HangRow kHangRows[] = {
    // Python 3.11's threading.Lock is a semaphore; it gives its OS threads no names of their
    // own, so the fixture's holder sets its OS name to its Python name, which is what the lens
    // reads.
    // Debian's python3.11 is a fixed-address executable: a site in it is named by its symbol
    // where one is exported (PyThread_acquire_lock_timed), else by its offset.
    {"PythonLock",
     PYTHON_PATH,
     "python3",
     {PYTHON_PATH, HOLDS_LOCK_ACROSS_FORK_PATH},
     {},
     "hung",
     {"semaphore", "held at the fork by thread", "\"holder\"", "taken at python3.11+0x"},
     {},
     "PyThread_acquire_lock_timed+0x"},
    // glibc's time-zone lock, taken by localtime() in a thread blocked opening a FIFO: no call
    // of the program shows it, its address alone names it.
    {"CLibraryLock",
     LIBC_LOCK_ACROSS_FORK_PATH,
     "",
     {LIBC_LOCK_ACROSS_FORK_PATH, "{dir}/zone"},
     {},
     "hung-unknown-lock",
     {"no lock the lens knows", "(libc.so.6)"},
     {"in tzset_lock+0x0 (libc.so.6)"},
     ""},
    // Rust's std::sync::Mutex is a futex of its own, not a pthread mutex: named by its symbol.
    {"RustMutex",
     RUST_FORK_WAITER_PATH,
     "rustc",
     {RUST_FORK_WAITER_PATH},
     {},
     "hung-unknown-lock",
     {"in rust_fork_waiter::HUNG_RUST_LOCK+0x0 (rust_fork_waiter)"},
     {},
     ""},
};

class ForeignHang : public testing::TestWithParam<HangRow> {};

} // namespace

TEST_P(ForeignHang, IsFoundNamedAndEndedAndTheParentGoesOn) {
    const HangRow& row = GetParam();
    if (!have(row.needs)) {
        GTEST_SKIP() << row.package << " is not installed";
    }
    TempDir dir;
    if (mkfifo((dir / "zone").c_str(), 0600) != 0) {
        FAIL() << "mkfifo: " << std::strerror(errno);
    }
    std::vector<std::string> args{"--json", "--hang-after=1", "-o", dir / "r.json"};
    for (const std::string& arg : row.program) {
        args.push_back(std::regex_replace(arg, std::regex("\\{dir\\}"), dir.path.string()));
    }
    ProbeProcess run(locks_options(args, row.environment));
    LocksResult result = finish(run, 60s);
    EXPECT_EQ(result.status, std::optional<int>(0)) << "the program's own status\n" << result.described;

    json report = json_report(dir / "r.json", result.described);
    EXPECT_EQ(report.value("verdict", -1), 1);
    ASSERT_EQ(hazard_codes(report), std::vector<std::string>{row.code}) << report.dump(1);
    std::string what = report["hazards"][0].value("what", "");
    std::vector<std::string> named = row.named;
    if (!row.named_with_debug.empty()) {
        bool debug = have(LIBC_PATH) && !ElfSymbols::load(LIBC_PATH).debug_file().empty();
        if (debug) {
            named.insert(named.end(), row.named_with_debug.begin(), row.named_with_debug.end());
        } else {
            std::cerr << "libc6-dbg is not installed: the lock is named by its object alone\n";
        }
    }
    for (const std::string& piece : named) {
        EXPECT_NE(what.find(piece), std::string::npos) << piece << "\nin: " << what;
    }
    const json& forks = report.value("forks", json::array());
    ASSERT_FALSE(forks.empty());
    const json& hung = forks.back();
    EXPECT_EQ(hung.value("end", json()), "ended by fork-locks with SIGKILL (hung)") << hung.dump(1);
    if (std::string(row.code) == "hung") {
        bool found = false;
        for (const json& lock : hung.value("held", json::array())) {
            if (lock.value("lock", "") == report["hazards"][0].value("lock", json())) {
                found = true;
                EXPECT_EQ(lock.value("owner_name", json()), "holder") << lock.dump();
                EXPECT_EQ(lock.value("fate_code", ""), "hung") << lock.dump();
            }
        }
        EXPECT_TRUE(found) << "the hang names a lock held at the fork\n" << report.dump(1);
    }
    if (*row.a_site != '\0') {
        const json& held = hung.value("held", json::array());
        EXPECT_TRUE(std::any_of(
            held.begin(), held.end(),
            [&](const json& lock) { return lock.value("site", "").find(row.a_site) != std::string::npos; }))
            << row.a_site << " at no lock held\n"
            << hung.dump(1);
    }
}

INSTANTIATE_TEST_SUITE_P(RealPrograms, ForeignHang, testing::ValuesIn(kHangRows),
                         [](const testing::TestParamInfo<HangRow>& row) {
                             return std::string(row.param.name);
                         });

namespace {

// Python's own tests of fork, run bare and under the lens: the same result, and no hazard where
// CPython re-creates or abandons what a fork left held.
// CPython 3.11's child takes the runtime's lock of its thread states (HEAD_LOCK, a semaphore
// taken in PyThread_acquire_lock, in _PyThreadState_DeleteExcept) before it re-creates it: where
// another thread of the parent alive at the fork took it too (the main thread, or one starting or
// ending its thread state), that is a could-hang finding, held off in practice by the GIL, which
// fork-locks does not see. Whether a run makes one depends on the schedule; a finding on any
// other lock is false.
struct PythonSuite {
    const char* name;
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& out, const PythonSuite& suite) {
    return out << suite.name;
}

const PythonSuite kPythonSuites[] = {
    {"test_fork1", {"test_fork1"}},
    {"test_threading_fork", {"test_threading", "-m", "*fork*"}},
    {"test_logging_post_fork", {"test_logging", "-m", "test_post_fork_child_no_deadlock"}},
};

class PythonForkTests : public testing::TestWithParam<PythonSuite> {};

} // namespace

TEST_P(PythonForkTests, PassAsTheyDoBareWithNoFalseHazard) {
    const PythonSuite& suite = GetParam();
    if (!have(PYTHON_FORK_TEST_PATH)) {
        GTEST_SKIP() << "libpython3.11-testsuite is not installed";
    }
    TempDir dir;
    std::vector<std::string> test{PYTHON_PATH, "-m", "test"};
    test.insert(test.end(), suite.args.begin(), suite.args.end());
    std::vector<std::string> environment{"TMPDIR=" + dir.path.string()};

    ProbeOptions bare_options = built_program(PYTHON_PATH);
    bare_options.args.assign(test.begin() + 1, test.end());
    bare_options.environment.insert(bare_options.environment.end(), environment.begin(), environment.end());
    ProbeProcess bare_run(bare_options);
    LocksResult bare = finish(bare_run, 100s);

    std::vector<std::string> args{"--json", "-o", dir / "r.json", "--"};
    args.insert(args.end(), test.begin(), test.end());
    ProbeProcess lens_run(locks_options(args, environment));
    LocksResult lens = finish(lens_run, 100s);

    EXPECT_EQ(bare.status, std::optional<int>(0)) << bare.described;
    EXPECT_EQ(lens.status, bare.status) << lens.described;
    std::vector<std::string> verdict = all_lines_with(bare.out, "Tests result:");
    EXPECT_FALSE(verdict.empty()) << bare.out;
    EXPECT_EQ(all_lines_with(lens.out, "Tests result:"), verdict) << lens.out;
    json report = json_report(dir / "r.json", lens.described);
    EXPECT_FALSE(report.value("forks", json::array()).empty()) << "the suite forks";
    EXPECT_EQ(hazard_codes(report), std::vector<std::string>{}) << report.value("hazards", json()).dump(1);
    std::vector<PredictionSeen> found = predictions_of(report);
    const json& predictions = report.value("predictions", json::array());
    ASSERT_EQ(predictions.size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const json& one = predictions[i];
        EXPECT_EQ(found[i].code, "could-hang");
        EXPECT_EQ(one.value("call", ""), "sem_wait") << one.dump(1);
        EXPECT_EQ(one.value("site", "").rfind("PyThread_acquire_lock", 0), 0U) << one.dump(1);
        EXPECT_FALSE(found[i].users.empty()) << one.dump(1);
        for (long long user : found[i].users) {
            EXPECT_NE(user, found[i].thread) << "a thread other than the forking one\n" << one.dump(1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RealPrograms, PythonForkTests, testing::ValuesIn(kPythonSuites),
                         [](const testing::TestParamInfo<PythonSuite>& suite) {
                             return std::string(suite.param.name);
                         });

namespace {

// A free port on the loopback, as the kernel picks one.
std::string free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        int error = errno;
        close(s);
        throw std::runtime_error("bind: " + std::string(std::strerror(error)));
    }
    close(s);
    return std::to_string(ntohs(address.sin_port));
}

// What redis-cli answers.
std::string ask(const std::string& port, std::vector<std::string> command) {
    ProbeOptions options = built_program(REDIS_CLI_PATH);
    options.args = {"-h", "127.0.0.1", "-p", port};
    options.args.insert(options.args.end(), command.begin(), command.end());
    ProbeProcess cli(options);
    cli.wait_exit(10s);
    return cli.out();
}

// What the server did for a background save, in its replies and its files.
struct ServerRun {
    std::vector<std::string> replies;
    bool dump_written = false;
    LocksResult result;
};

ServerRun background_save(const TempDir& dir, bool under_lens) {
    std::string data = dir / (under_lens ? "lens" : "bare");
    std::filesystem::create_directory(data);
    std::string port = free_port();
    std::vector<std::string> server{
        REDIS_SERVER_PATH, "--port", port,        "--bind", "127.0.0.1",   "--dir", data, "--save", "",
        "--appendonly",    "no",     "--logfile", "",       "--daemonize", "no"};
    ProbeOptions options = built_program(REDIS_SERVER_PATH);
    options.args.assign(server.begin() + 1, server.end());
    if (under_lens) {
        std::vector<std::string> args{"--json", "-o", dir / "r.json", "--"};
        args.insert(args.end(), server.begin(), server.end());
        options = locks_options(args);
    }
    ProbeProcess run(options);
    ServerRun seen;
    EXPECT_TRUE(poll_until(10s, [&] { return ask(port, {"PING"}) == "PONG\n"; })) << describe(run);
    seen.replies.push_back(ask(port, {"SET", "key", "value"}));
    seen.replies.push_back(ask(port, {"BGSAVE"}));
    EXPECT_TRUE(poll_until(10s, [&] {
        std::string info = ask(port, {"INFO", "persistence"});
        return info.find("rdb_bgsave_in_progress:0") != std::string::npos &&
               info.find("rdb_saves:1") != std::string::npos;
    })) << describe(run);
    std::string info = ask(port, {"INFO", "persistence"});
    seen.replies.push_back(all_lines_with(info, "rdb_last_bgsave_status:").at(0));
    ask(port, {"SHUTDOWN", "NOSAVE"});
    seen.result = finish(run, 20s);
    seen.dump_written = std::filesystem::exists(data + "/dump.rdb");
    return seen;
}

} // namespace

// Redis forks its background save from a process with threads of its own (bio_*, jemalloc's):
// each fork told with those threads, no hazard, and the server as it is without the lens.
TEST(RealPrograms, AThreadedServerForksABackgroundSave) {
    if (!have(REDIS_SERVER_PATH) || !have(REDIS_CLI_PATH)) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    TempDir dir;
    ServerRun bare = background_save(dir, false);
    ServerRun lens = background_save(dir, true);
    EXPECT_EQ(bare.replies, (std::vector<std::string>{"OK\n", "Background saving started\n",
                                                      "rdb_last_bgsave_status:ok\r"}));
    EXPECT_EQ(lens.replies, bare.replies);
    EXPECT_TRUE(bare.dump_written);
    EXPECT_TRUE(lens.dump_written);
    EXPECT_EQ(bare.result.status, std::optional<int>(0)) << bare.result.described;
    EXPECT_EQ(lens.result.status, std::optional<int>(0)) << lens.result.described;

    json report = json_report(dir / "r.json", lens.result.described);
    EXPECT_EQ(hazard_codes(report), std::vector<std::string>{});
    EXPECT_TRUE(predictions_of(report).empty()) << report.value("predictions", json()).dump(1);
    const json& forks = report.value("forks", json::array());
    ASSERT_EQ(forks.size(), 1U) << "one fork: the background save\n" << report.dump(1);
    std::set<std::string> names;
    for (const json& thread : forks[0].value("threads", json::array())) {
        names.insert(thread.value("name", ""));
    }
    EXPECT_GE(names.size(), 4U) << forks[0].dump(1);
    EXPECT_EQ(names.count("bio_close_file"), 1U) << forks[0].dump(1);
    EXPECT_EQ(names.count("bio_lazy_free"), 1U) << forks[0].dump(1);
}
