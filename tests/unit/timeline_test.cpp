// The timeline's words and the summary, from trace text.

#include <algorithm>

#include "run_from_trace.hpp"
#include "timeline.hpp"

using namespace forkprobe;
using Lines = std::vector<std::string>;

namespace {

// describe takes the whole run beside the event, because some words depend on other events, such
// as whether a mutex was created before main.
Lines texts(const Observation& run) {
    Lines lines;
    for (const Event& event : run.events) {
        lines.push_back(describe(run, event));
    }
    return lines;
}

} // namespace

// The list has one text for each of the fixture's 18 lines, in order. Similar events are worded by
// their fields: an exit with via=exit is a call of exit, one with via=return is main returning,
// and the mutex_destroy lines read differently for the held and the free lock.
TEST(Timeline, TellsEachEventOfTheProbeInWords) {
    Observation run = run_from_trace(kConformingTrace);
    EXPECT_EQ(
        texts(run),
        (Lines{
            "started under the observer (its parent: 9)",
            "mutex created: recursive, free, before main",
            "main entered (argc 1)",
            "lock taken: count 1",
            "fork with the lock count at 1: child 11",
            "fork returned 0: the child's copy of the lock is held (count 1) by a thread it does not have",
            "lock released: count 0",
            "sleep(100) requested, shortened to 200 ms",
            "exit(0) called",
            "teardown destroyed the mutex while held (count 1, owner 10): EBUSY",
            "teardown done",
            "asleep: 1 thread, for 200.0 ms",
            "exited 0; left unreaped while its parent lives (zombie)",
            "main returned 0",
            "teardown destroyed the free mutex: 0",
            "teardown done",
            "exited 0",
            "reaped by fork-probe-watch",
        }));
    // Times are shown from the run's start at 1000 ns, to a tenth of a millisecond. The lock at
    // 1300 ns is 300 ns in and shows as 0.0; the end at 200000300 ns is 199.9993 ms in and rounds
    // to 200.0.
    EXPECT_EQ(timeline_line(run, run.events[3]), "       0.0 ms  pid 10      lock taken: count 1");
    EXPECT_EQ(timeline_line(run, run.events[16]), "     200.0 ms  pid 10      exited 0");
}

// One trace line and the words it must give. The name becomes the test's suffix, so it must be
// unique and hold only letters, digits or underscores.
struct Words {
    const char* name;
    std::string line;
    std::string text;
};

class TimelineWords : public testing::TestWithParam<Words> {};

TEST_P(TimelineWords, SayWhatHappened) {
    // The start line comes first because run_from_trace takes the parent and the start time from
    // the first event. Each case is stamped 1100, after the start's 1000, so it is the last event
    // kept.
    Observation run = run_from_trace("1000 10 start ppid=9\n" + GetParam().line + "\n");
    EXPECT_EQ(describe(run, run.events.back()), GetParam().text);
}

// The cases cover the branches of the wording. A lock call reads "taken" when rc is 0 and "tried"
// with the error's name otherwise. The two-line run has no main event, so its mutex is created
// before main. Paths are decoded and then escaped: %1b comes out as the four characters \x1b, so
// no control byte reaches the terminal. A request of 100000 ms is told in seconds, one of 200 ms
// in milliseconds. A kill without a reason ends at the signal's name, and an event of unknown name
// falls back to its own trace line.
INSTANTIATE_TEST_SUITE_P(
    Timeline, TimelineWords,
    testing::Values(
        Words{"MutexRefused", "1100 10 mutex_init addr=0x1 rc=EAGAIN kind=recursive injected=1",
              "mutex creation failed (recursive): EAGAIN (injected), before main"},
        Words{"AllocationFailed", "1100 10 new size=8 rc=ENOMEM injected=1",
              "operator new(8) failed: ENOMEM (injected)"},
        Words{"Trylock", "1100 10 trylock addr=0x1 rc=EBUSY count=1 owner=3", "lock tried: count 1, EBUSY"},
        Words{"TrylockTaken", "1100 10 trylock addr=0x1 rc=0 count=1 owner=10",
              "lock taken (trylock): count 1"},
        Words{"TimedlockTaken", "1100 10 timedlock addr=0x1 rc=0 count=1 owner=10 call=timedlock",
              "lock taken (timedlock): count 1"},
        Words{"ClocklockTimedOut", "1100 10 timedlock addr=0x1 rc=ETIMEDOUT count=1 owner=3 call=clocklock",
              "lock tried (clocklock): count 1, ETIMEDOUT"},
        Words{"Execve", "1100 10 execve path=/opt/my%20probes/fork-probe",
              "exec'd /opt/my probes/fork-probe"},
        Words{"ExecveEscapesWhatItDecodes", "1100 10 execve path=/tmp/%1b%5b2J%0a%22",
              "exec'd /tmp/\\x1b[2J\\n\\\""},
        Words{"ExecFailed", "1100 10 exec_failed path=/no/probe errno=ENOENT",
              "exec of /no/probe failed: ENOENT"},
        Words{"Spawned", "1100 10 spawn call=posix_spawn rc=12 path=/bin/true",
              "posix_spawn of /bin/true: child 12"},
        Words{"SpawnFailed", "1100 10 spawn call=posix_spawnp rc=-1 errno=ENOENT path=nope",
              "posix_spawnp of nope failed: ENOENT"},
        Words{"StoppedBySignal", "1100 10 stopped signal=SIGTTIN", "stopped by SIGTTIN"},
        Words{"StoppedByATracer", "1100 10 stopped by=tracer", "stopped by a tracer"},
        Words{"StoppedSeenInProcAlone", "1100 10 stopped", "stopped, seen in /proc: by what is not known"},
        Words{"KilledOutlived", "1100 10 killed signal=SIGKILL reason=outlived",
              "ended by fork-probe-watch with SIGKILL: still running when its parent ended"},
        Words{"KilledHung", "1100 10 killed signal=SIGKILL reason=hung",
              "ended by fork-probe-watch with SIGKILL: blocked with no progress"},
        Words{"KilledInterrupted", "1100 10 killed signal=SIGKILL reason=interrupted",
              "ended by fork-probe-watch with SIGKILL: the watch was interrupted"},
        Words{"KilledLeftOver", "1100 10 killed signal=SIGKILL reason=left_over",
              "ended by fork-probe-watch with SIGKILL: still running at the end of the watch"},
        Words{"KilledWatchFailed", "1100 10 killed signal=SIGKILL reason=watch_failed",
              "ended by fork-probe-watch with SIGKILL: the watch could not go on"},
        Words{"KillFailed", "1100 10 kill_failed signal=SIGKILL errno=EPERM",
              "fork-probe-watch could not end it with SIGKILL: EPERM"},
        Words{"ForkRefused", "1100 10 fork rc=-1 errno=EAGAIN mutex_count=1 call_ns=1",
              "fork failed: EAGAIN; no child"},
        Words{"Wait", "1100 10 wait call=waitpid rc=11 status=0", "waited for a child (waitpid): 11"},
        Words{"FullSleep", "1100 10 sleep seconds=100", "sleep(100) requested"},
        Words{"AsleepLong", "1100 10 asleep threads=2 request_ms=100000", "asleep: 2 threads, for 100.0 s"},
        Words{"Outlived", "1100 10 outlived", "still running when its parent ended"},
        Words{"Killed", "1100 10 killed signal=SIGKILL", "ended by fork-probe-watch with SIGKILL"},
        Words{"EndedBySignal", "1100 10 ended status=6", "ended by SIGABRT"},
        Words{"ReapedByParent", "1100 10 reaped by=parent", "reaped by its parent"},
        Words{"ReapedByNobodySeen", "1100 10 reaped by=unknown",
              "gone, collected by no wait the watcher saw"},
        Words{"Interrupted", "1100 10 interrupted signal=SIGINT",
              "interrupted by SIGINT: ending the probe and its child"},
        Words{"UnknownEvent", "1100 10 mystery count=1", "1100 10 mystery count=1"}),
    [](const testing::TestParamInfo<Words>& param_info) { return param_info.param.name; });

// The watcher stamps its own events (asleep, zombie) when it looks; the trace's lines may arrive
// after them, and still take their place by time.
TEST(Timeline, EventsAreKeptInTimeOrderWhateverTheOrderSeen) {
    // The child's lines from 1700 to 1900 are taken out and put back after the parent's asleep at
    // 2000, so they are recorded late. The zombie moves from 2100 to 2000, which gives it the same
    // time as asleep and so tests a tie.
    Observation run = run_from_trace(edited(
        kConformingTrace, {{"1700 11 exit status=0 via=exit", ""},
                           {"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""},
                           {"1900 11 end cpu_ns=5", ""},
                           {"2000 10 asleep threads=1 request_ms=200",
                            "2000 10 asleep threads=1 request_ms=200\n1700 11 exit status=0 via=exit\n"
                            "1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10\n1900 11 end cpu_ns=5\n"
                            "2000 11 zombie status=0 ppid=10"},
                           {"2100 11 zombie status=0 ppid=10", ""}}));
    std::vector<long long> times;
    for (const Event& event : run.events) {
        times.push_back(event.time_ns);
    }
    // Equal neighbours count as sorted, so this alone would not notice a tie in the wrong order;
    // the names below do.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << testing::PrintToString(times);
    EXPECT_EQ(names_of(run.events), (Lines{"start", "mutex_init", "main", "lock", "fork", "fork", "unlock",
                                           "sleep", "exit", "mutex_destroy", "end", "asleep", "zombie",
                                           "exit", "mutex_destroy", "end", "ended", "reaped"}))
        << "of the same time, the one seen first first";
}

// A wrapper's main does not make the probe's mutex "after main": each image has its own.
TEST(Timeline, EachImageHasItsOwnMain) {
    // The wrapper and the probe share pid 10, as an exec keeps the pid. The wrapper's main at 910
    // comes before the mutex at 1100, but the execve at 920 lies between them, so that main
    // belongs to the earlier image. The three lines put in front shift the indexes: the fixture's
    // start is events[3] and its mutex_init events[4].
    Observation run = run_from_trace(
        "900 10 start ppid=9\n910 10 main argc=4\n920 10 execve path=/usr/bin/nice\n" + kConformingTrace);
    EXPECT_EQ(describe(run, run.events[2]), "exec'd /usr/bin/nice");
    EXPECT_EQ(describe(run, run.events[4]), "mutex created: recursive, free, before main");
}

TEST(Timeline, SummaryGivesEndsLifetimesAndWhatWasDropped) {
    Observation run = run_from_trace(kConformingTrace);
    // The parent's span runs from 1000 ns to its end at 200000300 ns, which rounds to 200.0 ms.
    // The child lives for less than a microsecond and shows as 0.0.
    EXPECT_EQ(summary(run), (Lines{"parent 10: exited 0, lived 200.0 ms",
                                   "child 11: exited 0, lived 0.0 ms; unreaped until its parent ended"}));

    // The text kept and the count of bytes written are separate. Here 12 bytes are kept of
    // 1000000000, so the summary says how many it kept; it quotes the first line alone, with the
    // escape byte made visible.
    run.out = {std::string("\x1b[2Jyes\nmore"), 1000000000};
    // All 3 bytes are kept, so the summary has no note of how many were. The literal is an a, the
    // bell character and a b.
    run.err = {"a\ab", 3};
    // Added to the 18 events kept, this gives the 23 the summary says the trace held.
    run.dropped_events = 5;
    run.ignored_count = 2;
    // Two lines are stored, but only the first is quoted; the number told comes from the count.
    run.ignored_lines = {"1 99 lock", "2 98 lock"};
    run.interrupted_by = 2;
    const std::string ignored =
        "ignored 2 trace lines that are not the probe's (another pid, an impossible time, or what "
        "only the watcher tells), first: \"1 99 lock\"";
    // The order matters: the interruption leads, then the two processes, then what was dropped or
    // ignored, then the output, stdout before stderr. Each of the extra lines appears only when
    // there is something to tell, as the plain run above gives just two.
    EXPECT_EQ(summary(run),
              (Lines{"interrupted: what was seen until then", "parent 10: exited 0, lived 200.0 ms",
                     "child 11: exited 0, lived 0.0 ms; unreaped until its parent ended",
                     "the trace held 23 events; 18 kept, at most 1000 of a kind", ignored,
                     "the probe wrote 1000000000 bytes to stdout (the first 12 kept), first: \"\\x1b[2Jyes\"",
                     "the probe wrote 3 bytes to stderr, first: \"a\\x07b\""}));
}

TEST(Timeline, SummaryTellsAChildThatOutlivedItsParent) {
    // Every sign of the child's own end is removed, and its reaping becomes four lines: outlived
    // at 200000350 ns, after the parent's end at 200000300, then killed, ended with status 9,
    // which is SIGKILL, and reaped.
    Observation run = run_from_trace(
        edited(kConformingTrace, {{"1700 11 exit status=0 via=exit", ""},
                                  {"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""},
                                  {"1900 11 end cpu_ns=5", ""},
                                  {"2100 11 zombie status=0 ppid=10", ""},
                                  {"200000400 11 reaped by=fork-probe-watch",
                                   "200000350 11 outlived\n200000360 11 killed signal=SIGKILL\n"
                                   "200000370 11 ended status=9\n200000400 11 reaped by=fork-probe-watch"}}));
    // The child's line is the last one here because nothing was dropped, ignored or written. It
    // lived from 1410 ns to 200000370 ns, about 199.999 ms, shown as 200.0.
    EXPECT_EQ(
        summary(run).back(),
        "child 11: ended by SIGKILL, lived 200.0 ms; still running when its parent ended, so ended here");
}
