// The observer's promise in ordinary programs: it records, and changes nothing else.

#include <gtest/gtest.h>

#include "built.hpp"
#include "observation.hpp"
#include "wait_status.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

TEST(Observer, PassesAllocationsThroughToAPrivatelyLoadedCxxRuntime) {
    for (bool traced : {true, false}) {
        ProbeOptions options = built_program(LOADS_PRIVATE_CXX_PATH);
        options.args = {PRIVATE_CXX_LIBRARY_PATH};
        if (traced) {
            options.observer = FORK_OBSERVER_PATH;
        } else {
            options.environment.push_back("LD_PRELOAD=" FORK_OBSERVER_PATH);
        }
        ProbeProcess program(options);
        EXPECT_TRUE(exited_with(program.wait_exit(10s), 42))
            << (traced ? "traced: " : "untraced: ") << program.describe();
    }
}

TEST(Observer, TraceReaderGoneLeavesTheProgramItsOwnStatus) {
    ProbeOptions options = built_program(READER_GONE_PATH);
    options.args = {FORK_OBSERVER_PATH, FORK_PROBE_PATH};
    options.environment.push_back(std::string(TRACE_ENV_SLEEP_MS) + "=" + std::to_string(kFastSleepMs));
    ProbeProcess program(options);
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << program.describe();
}

TEST(Observer, DescriptorNumberOutOfRangeRecordsNothing) {
    ProbeOptions options = built_program(FORK_PROBE_PATH);
    options.observer = FORK_OBSERVER_PATH;
    options.sleep_ms = kFastSleepMs;
    // Ahead of the harness's own settings, so they are the ones the observer reads; 2^32 + 3 in an
    // int is 3. With no path to open the trace by, nothing else is left to record to.
    options.environment.insert(options.environment.begin(), std::string(TRACE_ENV_FD) + "=4294967299");
    options.environment.insert(options.environment.begin(), std::string(TRACE_ENV_PATH) + "=");
    ProbeProcess program(options);
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << program.describe();
    EXPECT_EQ(program.trace().size(), 0U) << program.describe();
}

namespace {

// A traced run of one of the observer's fixture programs, to its end.
struct TracedRun {
    std::vector<Event> trace;
    std::optional<int> status;
    std::string described;
};

TracedRun traced_run(const char* program, std::vector<std::string> args,
                     std::vector<std::string> environment = {}) {
    ProbeOptions options = built_program(program);
    options.args = std::move(args);
    options.observer = FORK_OBSERVER_PATH;
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    ProbeProcess run(options);
    TracedRun result;
    result.status = run.wait_exit(10s);
    result.trace = run.trace();
    result.described = run.describe();
    return result;
}

// The nth event of that name (of that process; 0: of any), or null.
const Event* event_of(const std::vector<Event>& trace, int pid, const std::string& name,
                      std::size_t nth = 0) {
    for (const Event& event : trace) {
        if ((pid == 0 || event.pid == pid) && event.name == name && nth-- == 0) {
            return &event;
        }
    }
    return nullptr;
}

} // namespace

// Each exec function and spawn, as a program calls it: told with the path as given (a
// descriptor's by the file it names), and the new image traced from its start, also when the
// caller's environment dropped the observer's settings.
TEST(Observer, TellsEachExecAndTracesTheNewImage) {
    struct Case {
        const char* name;
        bool by_search; // the path told is the file's name alone, found through PATH
    };
    const Case cases[] = {
        {"execve", false},       {"execv", false},
        {"execvp", true},        {"execvpe", true},
        {"execl", false},        {"execlp", true},
        {"execle", false},       {"fexecve", false},
        {"execveat", false},     {"execveat-empty-path", false},
        {"execve-env-i", false}, {"execle-env-i", false},
        {"vfork-execv", false},
    };
    const std::string self = EXECS_PATH;
    const std::string base = self.substr(self.rfind('/') + 1);
    for (const Case& c : cases) {
        TracedRun run = traced_run(EXECS_PATH, {c.name});
        SCOPED_TRACE(std::string(c.name) + "\n" + run.described);
        EXPECT_TRUE(run.status && exited_with(*run.status, 0));
        const Event* execve = event_of(run.trace, 0, EVENT_EXECVE);
        ASSERT_NE(execve, nullptr);
        EXPECT_EQ(execve->field(FIELD_PATH), c.by_search ? base : self);
        // The same process starts again as the new image, which is traced to its main.
        const Event* start =
            event_of(run.trace, execve->pid, EVENT_START, execve->pid == run.trace.front().pid);
        ASSERT_NE(start, nullptr);
        EXPECT_GT(start->time_ns, execve->time_ns);
        const Event* main =
            event_of(run.trace, execve->pid, EVENT_MAIN, execve->pid == run.trace.front().pid);
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->number(FIELD_ARGC), 2);
        EXPECT_EQ(event_of(run.trace, execve->pid, EVENT_EXEC_FAILED), nullptr);
    }
}

TEST(Observer, TellsEachSpawnAndTracesTheSpawnedImage) {
    const std::string self = EXECS_PATH;
    const std::string base = self.substr(self.rfind('/') + 1);
    struct Case {
        const char* name;
        const char* call;
        std::string path;
    };
    const Case cases[] = {
        {"posix_spawn", "posix_spawn", self},
        {"posix_spawnp", "posix_spawnp", base},
        {"posix_spawn-env-i", "posix_spawn", self},
    };
    for (const Case& c : cases) {
        TracedRun run = traced_run(EXECS_PATH, {c.name});
        SCOPED_TRACE(std::string(c.name) + "\n" + run.described);
        EXPECT_TRUE(run.status && exited_with(*run.status, 0));
        ASSERT_FALSE(run.trace.empty());
        const int parent = run.trace.front().pid;
        const Event* spawn = event_of(run.trace, parent, EVENT_SPAWN);
        ASSERT_NE(spawn, nullptr);
        EXPECT_EQ(spawn->field(FIELD_CALL), c.call);
        EXPECT_EQ(spawn->field(FIELD_PATH), c.path);
        EXPECT_EQ(spawn->field(FIELD_ERRNO), "");
        const Event* start = event_of(run.trace, static_cast<int>(spawn->number(FIELD_RC)), EVENT_START);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->number(FIELD_PPID), parent);
    }
}

// A failed exec or spawn is told with its error, the path percent-encoded, errno the program's.
TEST(Observer, TellsAFailedExecWithItsError) {
    TracedRun exec = traced_run(EXECS_PATH, {"execv-missing"});
    EXPECT_TRUE(exec.status && exited_with(*exec.status, 0)) << exec.described;
    const Event* failed = event_of(exec.trace, 0, EVENT_EXEC_FAILED);
    ASSERT_NE(failed, nullptr) << exec.described;
    EXPECT_EQ(failed->field(FIELD_PATH), "/nonexistent%20dir/%FF");
    EXPECT_EQ(failed->field(FIELD_ERRNO), "ENOENT");
    ASSERT_NE(event_of(exec.trace, 0, EVENT_EXECVE), nullptr);
    EXPECT_EQ(event_of(exec.trace, 0, EVENT_EXECVE)->field(FIELD_PATH), "/nonexistent%20dir/%FF");

    TracedRun spawn = traced_run(EXECS_PATH, {"posix_spawn-missing"});
    EXPECT_TRUE(spawn.status && exited_with(*spawn.status, 0)) << spawn.described;
    const Event* told = event_of(spawn.trace, 0, EVENT_SPAWN);
    ASSERT_NE(told, nullptr) << spawn.described;
    EXPECT_EQ(told->field(FIELD_RC), "-1");
    EXPECT_EQ(told->field(FIELD_ERRNO), "ENOENT");
}

// A process that lost the trace's descriptor (closed it, or every descriptor, and opened a file
// of its own under the number) never writes into its own file; with the trace's path it goes
// on recording through it (its fork, in both processes), without the path it stops.
TEST(Observer, LostDescriptorReopensByPathOrStops) {
    struct Case {
        const char* how;
        const char* where;
        std::size_t forks; // lines of the fork after the loss: the process's and its child's
    };
    const Case cases[] = {
        {"reuse", "path", 2},
        {"close-all", "path", 2},
        {"reuse", "no-path", 0},
        {"close-all", "no-path", 0},
    };
    for (const Case& c : cases) {
        TracedRun run = traced_run(REUSES_TRACE_FD_PATH, {c.how, c.where});
        SCOPED_TRACE(std::string(c.how) + " " + c.where + "\n" + run.described);
        EXPECT_TRUE(run.status && exited_with(*run.status, 0));
        // The launcher's fork comes first; the child that lost the trace forks after its exec.
        const Event* execve = event_of(run.trace, 0, EVENT_EXECVE);
        ASSERT_NE(execve, nullptr);
        std::size_t forks = 0;
        for (const Event& event : run.trace) {
            forks += event.name == EVENT_FORK && event.time_ns > execve->time_ns;
        }
        EXPECT_EQ(forks, c.forks);
    }
}
