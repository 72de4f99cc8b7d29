// The observer's promise in ordinary programs: it records, and changes nothing else.

#include <map>
#include <sstream>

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
            << (traced ? "traced: " : "untraced: ") << describe(program);
    }
}

TEST(Observer, TraceReaderGoneLeavesTheProgramItsOwnStatus) {
    ProbeOptions options = built_program(READER_GONE_PATH);
    options.args = {FORK_OBSERVER_PATH, FORK_PROBE_PATH};
    options.environment.push_back(std::string(TRACE_ENV_SLEEP_MS) + "=" + std::to_string(kFastSleepMs));
    ProbeProcess program(options);
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << describe(program);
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
    EXPECT_TRUE(exited_with(program.wait_exit(10s), 0)) << describe(program);
    EXPECT_EQ(program.trace().size(), 0U) << describe(program);
}

namespace {

// A traced run of one of the observer's fixture programs, to its end.
struct TracedRun {
    std::vector<Event> trace;
    std::optional<int> status;
    std::string out;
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
    result.out = run.out();
    result.described = describe(run);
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
// of its own under the number) never writes into its own file, nor does an image it execs with
// that file under the number; with the trace's path they go on recording through it (the fork,
// in both processes), without the path they stop.
TEST(Observer, LostDescriptorReopensByPathOrStops) {
    struct Case {
        const char* how;
        const char* where;
        std::size_t forks; // lines of the fork after the loss: the process's and its child's
    };
    const Case cases[] = {
        {"reuse", "path", 2},    {"close-all", "path", 2},    {"reuse-exec", "path", 2},
        {"reuse", "no-path", 0}, {"close-all", "no-path", 0}, {"reuse-exec", "no-path", 0},
    };
    for (const Case& c : cases) {
        TracedRun run = traced_run(REUSES_TRACE_FD_PATH, {c.how, c.where});
        SCOPED_TRACE(std::string(c.how) + " " + c.where + "\n" + run.described);
        EXPECT_TRUE(run.status && exited_with(*run.status, 0));
        // The launcher's fork is called before its child exists, so before the child's exec;
        // the child that lost the trace calls its fork after that exec. A line's own time is
        // when it was written, which a busy machine delays past the other process's lines.
        const Event* execve = event_of(run.trace, 0, EVENT_EXECVE);
        ASSERT_NE(execve, nullptr);
        std::size_t forks = 0;
        for (const Event& event : run.trace) {
            forks += event.name == EVENT_FORK && event.number(FIELD_CALL_NS) > execve->time_ns;
        }
        EXPECT_EQ(forks, c.forks);
    }
}

namespace {

const std::string kLocksOn = std::string(TRACE_ENV_LOCKS) + "=1";

// The fixture's "name=value" words on its stdout.
std::map<std::string, std::string> words_of(const std::string& out) {
    std::map<std::string, std::string> words;
    std::istringstream in(out);
    for (std::string word; in >> word;) {
        std::size_t eq = word.find('=');
        if (eq != std::string::npos) {
            words[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return words;
}

// The children of the process's forks, in order.
std::vector<int> children_of(const std::vector<Event>& trace, int pid) {
    std::vector<int> children;
    for (const Event& event : trace) {
        if (event.pid == pid && event.name == EVENT_FORK && event.number(FIELD_RC) > 0) {
            children.push_back(static_cast<int>(event.number(FIELD_RC)));
        }
    }
    return children;
}

// The process's events of the lens (its report and what it then did with the copied locks),
// and its own fork line, in order, each as "name field=value ..." of the fields that matter.
std::vector<std::string> lens_lines(const std::vector<Event>& trace, int pid) {
    std::vector<std::string> lines;
    for (const Event& event : trace) {
        if (event.pid != pid) {
            continue;
        }
        std::string line = event.name;
        auto add = [&](const char* key) { line += std::string(" ") + key + "=" + event.field(key); };
        if (event.name == EVENT_FORK_THREAD) {
            for (const char* key : {FIELD_TID, FIELD_NAME, FIELD_STATE}) {
                add(key);
            }
        } else if (event.name == EVENT_FORK_HELD) {
            for (const char* key : {FIELD_LOCK, FIELD_TYPE, FIELD_KIND, FIELD_MODE, FIELD_OWNER, FIELD_COUNT,
                                    FIELD_SITE_OBJECT}) {
                add(key);
            }
        } else if (event.name == EVENT_FORK_DONE) {
            for (const char* key : {FIELD_THREAD, FIELD_THREADS, FIELD_HELD, FIELD_OVERFLOW}) {
                add(key);
            }
        } else if (event.name == EVENT_CHILD_OP) {
            for (const char* key : {FIELD_LOCK, FIELD_CALL, FIELD_RC, FIELD_PHASE}) {
                add(key);
            }
        } else if (event.name == EVENT_CHILD_WAIT) {
            for (const char* key : {FIELD_LOCK, FIELD_CALL, FIELD_SITE_OBJECT}) {
                add(key);
            }
        } else if (event.name == EVENT_FORK) {
            add(FIELD_RC);
        } else {
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

} // namespace

// At a fork, the child tells from its copy of the parent's memory every thread (with the name it
// was given by pthread_setname_np or prctl, or has from its program; not one that has ended) and
// every lock each held:
// a recursive mutex taken twice once with its count, each with its kind, mode, holder and the
// object of the call that took it; then its own fork line. Without the lens, none of it.
TEST(Lens, ChildTellsTheThreadsAndTheLocksHeldAtTheFork) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"held"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    const int main = std::stoi(w["main"]);
    std::vector<int> children = children_of(run.trace, main);
    ASSERT_EQ(children.size(), 1U) << run.described;
    std::vector<std::string> lines = lens_lines(run.trace, children[0]);
    // The thread named by prctl is the only one the fixture does not print; take its tid as told.
    std::string by_prctl;
    for (const Event& event : run.trace) {
        if (event.name == EVENT_FORK_THREAD && event.field(FIELD_NAME) == "by-prctl") {
            by_prctl = event.field(FIELD_TID);
        }
    }
    const std::string site = std::string(" site_object=") + LENS_CASES_PATH;
    const std::string holder = w["holder"];
    EXPECT_EQ(joined(lines),
              joined({
                  "fork_thread tid=" + w["main"] + " name=lens_cases state=ok",
                  "fork_thread tid=" + holder + " name=holder state=ok",
                  "fork_held lock=" + w["recursive"] +
                      " type=mutex kind=recursive mode=write owner=" + holder + " count=2" + site,
                  "fork_held lock=" + w["errorcheck"] +
                      " type=mutex kind=errorcheck mode=write owner=" + holder + " count=1" + site,
                  "fork_held lock=" + w["rwlock"] +
                      " type=rwlock kind=prefer_reader mode=read owner=" + holder + " count=1" + site,
                  "fork_held lock=" + w["semaphore"] +
                      " type=semaphore kind=counting mode=write owner=" + holder + " count=1" + site,
                  "fork_thread tid=" + by_prctl + " name=by-prctl state=ok",
                  "fork_done thread=" + w["main"] + " threads=3 held=4 overflow=0",
                  "fork rc=0",
              }))
        << run.described;
    // Each site lies in the holder's function, just past its call.
    const long holder_offset = std::stol(w["holder_offset"], nullptr, 16);
    for (const Event& event : run.trace) {
        if (event.name == EVENT_FORK_HELD) {
            long offset = std::stol(event.field(FIELD_SITE_OFFSET), nullptr, 16);
            EXPECT_GT(offset, holder_offset) << event.line();
            EXPECT_LT(offset, holder_offset + 0x400) << event.line();
        }
    }

    TracedRun off = traced_run(LENS_CASES_PATH, {"held"});
    ASSERT_TRUE(off.status && exited_with(*off.status, 0)) << off.described;
    for (const Event& event : off.trace) {
        for (const char* name : {EVENT_FORK_THREAD, EVENT_FORK_HELD, EVENT_FORK_DONE, EVENT_CHILD_OP}) {
            EXPECT_NE(event.name, name) << off.described;
        }
    }
}

// Threads started under the lens are as the program would have them: their start adds the same
// mappings as it does bare (a start block freed in each new thread gave it a malloc arena of its
// own, two mappings more a thread for every fork to copy). Each is told at the fork although it
// never took a lock.
TEST(Lens, StartedThreadsAddNoMappingsAndAreEachTold) {
    ProbeOptions options = built_program(LENS_CASES_PATH);
    options.args = {"threads"};
    ProbeProcess bare(options);
    ASSERT_TRUE(exited_with(bare.wait_exit(10s), 0)) << describe(bare);
    const std::string bare_added = words_of(bare.out())["mappings_added"];

    TracedRun run = traced_run(LENS_CASES_PATH, {"threads"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    EXPECT_FALSE(bare_added.empty());
    EXPECT_EQ(w["mappings_added"], bare_added) << run.described;
    std::vector<int> children = children_of(run.trace, std::stoi(w["main"]));
    ASSERT_EQ(children.size(), 1U) << run.described;
    std::vector<std::string> lines = lens_lines(run.trace, children[0]);
    ASSERT_GE(lines.size(), 2U) << joined(lines);
    EXPECT_EQ(lines[lines.size() - 2], "fork_done thread=" + w["main"] + " threads=9 held=0 overflow=0")
        << joined(lines);
}

// glibc's _Fork, without atfork handlers, is a fork like any other to the lens.
TEST(Lens, UnderscoreForkIsReportedAsAFork) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"_Fork"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    std::vector<int> children = children_of(run.trace, std::stoi(w["main"]));
    ASSERT_EQ(children.size(), 1U) << run.described;
    std::vector<std::string> lines = lens_lines(run.trace, children[0]);
    ASSERT_EQ(lines.size(), 6U) << joined(lines);
    EXPECT_EQ(lines[2], "fork_held lock=" + w["plain"] + " type=mutex kind=normal mode=write owner=" +
                            w["holder"] + " count=1 site_object=" + LENS_CASES_PATH);
    EXPECT_EQ(lines[4], "fork_done thread=" + w["main"] + " threads=2 held=2 overflow=0");
    const Event* fork = event_of(run.trace, children[0], EVENT_FORK);
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->field(FIELD_CALL), "_Fork");
}

// Past the locks the lens keeps per thread, the rest are counted.
TEST(Lens, LocksPastTheThreadsTableAreCounted) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"overflow"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    std::vector<int> children = children_of(run.trace, std::stoi(w["main"]));
    ASSERT_EQ(children.size(), 1U) << run.described;
    std::vector<std::string> lines = lens_lines(run.trace, children[0]);
    ASSERT_EQ(lines.size(), 1U + 64U + 2U) << joined(lines);
    EXPECT_EQ(lines[65], "fork_done thread=" + w["main"] + " threads=1 held=64 overflow=6");
}

// A thread parked in a condition wait has given its mutex back: it holds it again only once the
// wait has returned.
TEST(Lens, ConditionWaitGivesItsMutexBackWhileItWaits) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"cond-wait"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    std::vector<int> children = children_of(run.trace, std::stoi(w["main"]));
    ASSERT_EQ(children.size(), 2U) << run.described;
    std::vector<std::string> waiting = lens_lines(run.trace, children[0]);
    ASSERT_EQ(waiting.size(), 4U) << joined(waiting);
    EXPECT_EQ(waiting[2], "fork_done thread=" + w["main"] + " threads=2 held=0 overflow=0");
    std::vector<std::string> woken = lens_lines(run.trace, children[1]);
    ASSERT_EQ(woken.size(), 5U) << joined(woken);
    EXPECT_EQ(woken[2], "fork_held lock=" + w["plain"] + " type=mutex kind=normal mode=write owner=" +
                            w["waiter"] + " count=1 site_object=" + LENS_CASES_PATH);
}

// Locks taken by prepare handlers are held by the forking thread at the fork; the report comes
// before the child's handlers run, which then unlock one and initialise the other (phase
// atfork); once fork has returned, the child's unlock of a recursive mutex its parent's thread
// held is refused (EPERM); a lock released in the child is no longer followed.
TEST(Lens, AtforkHandlersAndTheChildTellWhatTheyDoWithCopiedLocks) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"atfork"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    std::vector<int> children = children_of(run.trace, std::stoi(w["main"]));
    ASSERT_EQ(children.size(), 1U) << run.described;
    const std::string site = std::string(" site_object=") + LENS_CASES_PATH;
    EXPECT_EQ(joined(lens_lines(run.trace, children[0])),
              joined({
                  "fork_thread tid=" + w["main"] + " name=lens_cases state=ok",
                  "fork_held lock=" + w["recursive"] +
                      " type=mutex kind=recursive mode=write owner=" + w["main"] + " count=1" + site,
                  "fork_held lock=" + w["plain"] + " type=mutex kind=normal mode=write owner=" + w["main"] +
                      " count=1" + site,
                  "fork_held lock=" + w["other"] + " type=mutex kind=normal mode=write owner=" + w["main"] +
                      " count=1" + site,
                  "fork_done thread=" + w["main"] + " threads=1 held=3 overflow=0",
                  "child_op lock=" + w["plain"] + " call=pthread_mutex_unlock rc=0 phase=atfork",
                  "child_op lock=" + w["other"] + " call=pthread_mutex_init rc=0 phase=atfork",
                  "fork rc=0",
                  "child_op lock=" + w["recursive"] + " call=pthread_mutex_unlock rc=EPERM phase=after",
              }))
        << run.described;
}

// A child that takes a lock held at the fork by a thread it does not have tells so before it
// blocks: a timed taking then answers ETIMEDOUT, a plain one never returns (its parent kills it).
TEST(Lens, ChildTellsItWaitsForACopiedLockBeforeItBlocks) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"child-waits"}, {kLocksOn});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    std::vector<int> children = children_of(run.trace, std::stoi(w["main"]));
    ASSERT_EQ(children.size(), 1U) << run.described;
    std::vector<std::string> lines = lens_lines(run.trace, children[0]);
    const std::string site = std::string(" site_object=") + LENS_CASES_PATH;
    ASSERT_GE(lines.size(), 4U) << joined(lines);
    EXPECT_EQ(joined({lines.end() - 4, lines.end()}),
              joined({
                  "fork rc=0",
                  "child_wait lock=" + w["other"] + " call=pthread_mutex_timedlock" + site,
                  "child_op lock=" + w["other"] + " call=pthread_mutex_timedlock rc=ETIMEDOUT phase=after",
                  "child_wait lock=" + w["plain"] + " call=pthread_mutex_lock" + site,
              }))
        << run.described;
}

// The probe's own mutex taken by timedlock and clocklock, lens or no lens.
TEST(Observer, TellsTimedTakingsOfTheProbeMutex) {
    TracedRun run = traced_run(LENS_CASES_PATH, {"timedlock"});
    ASSERT_TRUE(run.status && exited_with(*run.status, 0)) << run.described;
    std::map<std::string, std::string> w = words_of(run.out);
    std::vector<std::string> told;
    for (const Event& event : run.trace) {
        if (event.name == EVENT_TIMEDLOCK) {
            told.push_back(event.field(FIELD_ADDR) + " " + event.field(FIELD_RC) + " " +
                           event.field(FIELD_COUNT) + " " + event.field(FIELD_OWNER) + " " +
                           event.field(FIELD_CALL));
        }
    }
    EXPECT_EQ(joined(told), joined({
                                w["recursive"] + " 0 1 " + w["main"] + " pthread_mutex_timedlock",
                                w["recursive"] + " 0 2 " + w["main"] + " pthread_mutex_clocklock",
                            }))
        << run.described;
}
