// The probe's two processes, observed through the preloaded observer and /proc.
// The observer shortens the parent's sleep here; the full lifetime is in lifetime_test.cpp.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <regex>
#include <sys/wait.h>

#include "finished_run.hpp"
#include "proc.hpp"
#include "program_faults.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

// Position is what counts here, not mere presence: the init must be at index 1, main at 2 and the
// first lock at 3. The size is asserted because a shorter trace would make these indexes read past
// the end.
TEST(Probe, CreatesItsMutexRecursiveAndFreeBeforeMain) {
    FinishedRun run(fast());
    auto parent = run.parent_events();
    ASSERT_GE(parent.size(), 4U) << describe(run.probe);
    EXPECT_EQ(parent[1].name, "mutex_init") << describe(run.probe);
    EXPECT_EQ(parent[1].field("kind"), "recursive");
    EXPECT_EQ(parent[1].field("rc"), "0");
    EXPECT_EQ(parent[2].name, "main") << "the mutex must exist before main: " << describe(run.probe);
    EXPECT_EQ(parent[3].name, "lock") << "nothing may take the mutex before main: " << describe(run.probe);
}

TEST(Probe, ParentHoldsTheLockOnlyAcrossFork) {
    FinishedRun run(fast());
    auto parent = run.parent_events();
    // Comparing the whole list settles the order of lock, fork and unlock, so the checks below
    // need to look only at each event's fields.
    ASSERT_EQ(names_of(parent), kParentEvents) << describe(run.probe);
    ASSERT_TRUE(run.child) << describe(run.probe);

    Event lock = only(parent, "lock");
    EXPECT_EQ(lock.field("rc"), "0");
    EXPECT_EQ(lock.field("count"), "1");
    // A glibc mutex records its owner as a thread id, and on Linux the main thread's id equals the
    // process id, so the two can be compared.
    EXPECT_EQ(lock.field("owner"), std::to_string(run.probe.pid()));

    Event fork = only(parent, "fork");
    EXPECT_EQ(fork.field("rc"), std::to_string(*run.child));
    EXPECT_EQ(fork.field("mutex_count"), "1") << "fork must be called with the lock held";

    Event unlock = only(parent, "unlock");
    EXPECT_EQ(unlock.field("rc"), "0");
    EXPECT_EQ(unlock.field("count"), "0") << "the parent must leave the lock free";
    EXPECT_EQ(unlock.field("owner"), "0");

    // The trace carries the length the probe asked for, so it reads 100 even though this run
    // sleeps for less.
    EXPECT_EQ(only(parent, "sleep").field("seconds"), "100");
    // The same address ties both calls to the mutex created before main; without this, the counts
    // above could belong to some other mutex.
    for (const Event& e : {lock, unlock}) {
        EXPECT_EQ(e.field("addr"), only(parent, "mutex_init").field("addr")) << e.line();
    }
}

TEST(Probe, ChildEndsAtOnceWithItsCopyStillHeld) {
    FinishedRun run(fast());
    ASSERT_TRUE(run.child) << describe(run.probe);
    auto child = run.child_events();
    EXPECT_EQ(names_of(child), kChildEvents)
        << "the child must end at once, never touching the lock: " << describe(run.probe);

    EXPECT_EQ(only(child, "fork").field("rc"), "0");
    EXPECT_EQ(only(child, "exit").field("status"), "0");
    // A call to exit runs the destructors of static objects, which _exit would skip, so the
    // mutex_destroy looked up below depends on the child leaving this way.
    EXPECT_EQ(only(child, "exit").field("via"), "exit");

    // The teardown still runs on the held copy, whose owner is the parent's thread.
    Event destroy = only(child, "mutex_destroy");
    EXPECT_EQ(destroy.field("count"), "1");
    EXPECT_EQ(destroy.field("owner"), std::to_string(run.probe.pid()));
    // glibc refuses to destroy a mutex that is still held and answers EBUSY; the parent, having
    // unlocked its own copy, gets 0 from the same call.
    EXPECT_EQ(destroy.field("rc"), "EBUSY");

    EXPECT_TRUE(exited_with(run.child_status, 0))
        << "child " << (run.child_status ? describe_status(*run.child_status) : "not reaped") << "\n"
        << describe(run.probe);
    expect_silent(run.probe);
}

TEST(Probe, ParentTearsDownAFreeMutexAndExitsZero) {
    FinishedRun run(fast());
    auto parent = run.parent_events();
    Event exit = only(parent, "exit");
    EXPECT_EQ(exit.field("status"), "0");
    EXPECT_EQ(exit.field("via"), "return");

    Event destroy = only(parent, "mutex_destroy");
    EXPECT_EQ(destroy.field("count"), "0");
    EXPECT_EQ(destroy.field("rc"), "0");
    EXPECT_EQ(parent.back().name, "end") << describe(run.probe);

    EXPECT_TRUE(exited_with(run.parent_status, 0)) << describe(run.probe);
    expect_silent(run.probe);
}

// The sleep is left at its full length here; the test ends the probe once it has looked.
TEST(Probe, DuringTheSleepTheLockIsFreeAndTheChildIsAnUnreapedZombie) {
    // A live process is needed instead of a finished run, since its memory and its zombie child
    // can be inspected only while it exists.
    ProbeProcess probe(observed_probe());
    pid_t parent = probe.pid();
    auto child = expect_asleep_beside_its_zombie(probe);
    ASSERT_TRUE(child);
    EXPECT_EQ(children_of(parent), std::vector<pid_t>{*child});

    // The parent's copy of the mutex, read from its memory while it sleeps.
    auto events = probe.trace();
    Event init = only(events_of(events, parent), "mutex_init");
    ASSERT_TRUE(init.address(FIELD_ADDR)) << init.line();
    std::string bytes = read_memory(parent, *init.address(FIELD_ADDR), sizeof(pthread_mutex_t));
    // A short read must stop the test here, because the memcpy below takes a full pthread_mutex_t
    // from the buffer.
    ASSERT_EQ(bytes.size(), sizeof(pthread_mutex_t)) << "cannot read the parent's memory";
    pthread_mutex_t mutex;
    std::memcpy(&mutex, bytes.data(), sizeof mutex);
    // These are glibc's internal fields: the lock word, the recursion depth and the owner's thread
    // id. All three are zero when nobody holds a recursive mutex. The local copy is only for
    // looking at and is never locked.
    EXPECT_EQ(mutex.__data.__lock, 0);
    EXPECT_EQ(mutex.__data.__count, 0U);
    EXPECT_EQ(mutex.__data.__owner, 0);
    expect_silent(probe);
}

// The parameter is the argument list without the program's own name.
class ProbeArguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ProbeArguments, ChangeNothing) {
    FinishedRun plain(fast());
    FinishedRun with_args(fast(GetParam()));
    ASSERT_TRUE(with_args.child) << describe(with_args.probe);

    // argv[0] counts too, so three words give 4 and two empty strings give 3. Without this check,
    // lost arguments would let the comparisons below pass for the wrong reason.
    EXPECT_EQ(only(with_args.parent_events(), "main").field("argc"), std::to_string(GetParam().size() + 1))
        << "the arguments did not reach the probe";
    // Only the names are compared with the plain run, since process ids and times differ from one
    // run to the next.
    EXPECT_EQ(names_of(with_args.parent_events()), names_of(plain.parent_events()))
        << describe(with_args.probe);
    EXPECT_EQ(names_of(with_args.child_events()), names_of(plain.child_events()))
        << describe(with_args.probe);
    EXPECT_TRUE(exited_with(with_args.parent_status, 0)) << describe(with_args.probe);
    EXPECT_TRUE(exited_with(with_args.child_status, 0)) << describe(with_args.probe);
    expect_silent(with_args.probe);
}

// The sets cover ordinary words, empty strings, bytes that are not valid UTF-8, and words that
// look like options.
INSTANTIATE_TEST_SUITE_P(Probe, ProbeArguments,
                         testing::Values(std::vector<std::string>{"one", "two", "three"},
                                         std::vector<std::string>{"", ""},
                                         std::vector<std::string>{"\xff\xfe", "caf\xc3", "\x80"},
                                         std::vector<std::string>{"--help", "-v", "--", "100"}));

TEST(Probe, RefusedForkLeavesNoChildAndTheParentCarriesOn) {
    ProbeOptions options = fast();
    // The options must be changed before the run is constructed from them.
    refuse_fork(options);
    FinishedRun run(options);
    EXPECT_FALSE(run.child) << describe(run.probe);

    Event fork = only(run.events, "fork");
    EXPECT_EQ(fork.pid, run.probe.pid());
    EXPECT_EQ(fork.field("rc"), "-1");
    EXPECT_EQ(fork.field("errno"), "EAGAIN");
    // This takes the events of all processes, so a single line from a child would break the match.
    // The expected list is the one for a successful fork: the parent goes through the same steps
    // either way.
    EXPECT_EQ(names_of(run.events), kParentEvents)
        << "no process but the parent may appear: " << describe(run.probe);
    EXPECT_EQ(only(run.events, "unlock").field("count"), "0");
    EXPECT_EQ(only(run.events, "sleep").field("seconds"), "100");
    EXPECT_TRUE(exited_with(run.parent_status, 0)) << describe(run.probe);
    expect_silent(run.probe);
}

// The Boost release in the probe: the headers it was compiled with (Boost.Thread's mutexes are
// header-only, and the linker drops the unused library) and any Boost library it maps at run time.
TEST(Probe, RunsWithTheBoostItWasBuiltAgainst) {
    std::ifstream version_header(FORK_PROBE_BOOST_INCLUDE_DIR "/boost/version.hpp");
    std::string headers;
    for (std::string line; std::getline(version_header, line);) {
        std::smatch m;
        // The whole line must match, so other lines that merely mention BOOST_VERSION are passed
        // over.
        if (std::regex_match(line, m, std::regex(R"(#define BOOST_VERSION (\d+)\s*)"))) {
            int v = std::stoi(m[1]);
            // The number packs major, minor and patch: 107400 gives 107400 / 100000 = 1, 1074 %
            // 1000 = 74 and 107400 % 100 = 0, hence "1.74.0".
            headers = std::to_string(v / 100000) + "." + std::to_string(v / 100 % 1000) + "." +
                      std::to_string(v % 100);
        }
    }
    // A header that cannot be opened also ends here, as the loop then reads no line and leaves the
    // string empty.
    ASSERT_FALSE(headers.empty()) << "no BOOST_VERSION in " FORK_PROBE_BOOST_INCLUDE_DIR "/boost/version.hpp";
    EXPECT_EQ(headers, FORK_PROBE_BOOST_VERSION) << "the build found one release and compiled with another";

    ProbeProcess probe(fast());
    // By the time the probe asks to sleep it is well inside main, so the libraries it was linked
    // with are already mapped.
    ASSERT_TRUE(wait_for_sleep_request(probe.pid(), 5s)) << describe(probe);
    std::string libraries;
    for (const std::string& file : mapped_files(probe.pid())) {
        auto name = file.find("/libboost_");
        if (name != std::string::npos) {
            libraries += " " + file;
            // The release is what follows ".so.": a file ending in "libboost_thread.so.1.74.0"
            // gives "1.74.0". If no Boost library is mapped, nothing is compared and the test
            // still passes.
            EXPECT_EQ(file.substr(file.find(".so.") + 4), headers)
                << "the probe maps another release: " << file;
        }
    }
    std::cout << "Boost in use: headers " << headers
              << " from " FORK_PROBE_BOOST_INCLUDE_DIR "; libraries mapped:"
              << (libraries.empty() ? " none" : libraries) << std::endl;
}
