// Each rule of the check, provoked from trace text: what fork-probe does, with one thing changed.

#include <functional>

#include "check.hpp"
#include "run_from_trace.hpp"

using namespace forkprobe;
using Lines = std::vector<std::string>;

namespace {

// One variation on the conforming run, together with the verdict it must get. The trace text is
// edited first and turned into an Observation, then adjust may change fields of that Observation,
// and the check runs last. The defaults on the final two fields let most cases give only a name,
// edits and expected deviations; a case that needs fast = false has to spell out nullptr for
// adjust to reach it.
struct CheckCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite, so it
    // must be unique and hold only letters, digits or underscores, as googletest demands.
    const char* name;
    // Each pair is the text to find and the text to put in its place. An empty replacement takes
    // the event out, and a replacement with \n in it adds events. To move an event, one pair drops
    // it and another adds it after a neighbour, as UnlockedBeforeFork does with the unlock, from
    // 1500 to 1350.
    std::vector<std::pair<std::string, std::string>> edits; // of kConformingTrace
    // Compared as a whole list, so a surplus, missing or reordered deviation fails the case. Empty
    // means the variation is still conforming, as when the lock is taken by trylock instead of
    // lock.
    std::vector<Deviation> expected;                        // every deviation, in order
    // Left null when the trace text says everything. It serves facts set straight on the
    // Observation, such as captured output or counters: TooManyEvents sets 10000 dropped events,
    // which with the 18 in the trace make the 10018 of its message.
    std::function<void(Observation&)> adjust = nullptr;     // what the watcher saw besides the trace
    // Passed on to run_from_trace. False stands for a run whose sleep is not shortened, where the
    // parent is held to living at least 100 s; the conforming trace, which lasts about 200 ms,
    // would fail that.
    bool fast = true;
};

// Only the TEST_P below uses this fixture. The plain TEST cases share its name but not the class;
// they run as Check.X, while the parameterised ones run as Rules/Check.NamesTheDeviation/X, so the
// two sets don't collide.
class Check : public testing::TestWithParam<CheckCase> {};

// Carries two facts at once: the child ended with status 0, and it was still unreaped while its
// parent, pid 10, lived. Cases that drop it must therefore supply another end for the child or
// expect child_not_seen_unreaped. Like the two constants below, it is search text for edits and
// has to match the trace's line exactly.
const std::string kChildEnd = "2100 11 zombie status=0 ppid=10";
// The one taking of the lock: rc=0 with count=1 and owner=10 means pid 10 holds it once. Cases
// swap in other calls or results to show that success, not the kind of call, is what counts as
// taking it.
const std::string kLock = "1300 10 lock addr=0x1 rc=0 count=1 owner=10";
// The status is in the form wait() gives, not a plain exit code: 0 is a clean exit, 768 is 3 * 256
// and so exit code 3, and 15 is death by SIGTERM. The time is in nanoseconds, about 200 ms into
// the run.
const std::string kParentEnd = "200000300 10 ended status=0";

} // namespace

namespace forkprobe {

// googletest finds this by argument-dependent lookup when an assertion fails, so it has to be in
// the namespace of Deviation; inside the unnamed namespace above it would not be found, and a
// failure would not show the code and text this way.
void PrintTo(const Deviation& deviation, std::ostream* os) {
    *os << deviation.code << ": " << deviation.text;
}

} // namespace forkprobe

// Guards against false alarms: the plain trace and three unusual but acceptable runs must each
// give an empty list.
TEST(Check, PassesWhatTheProbeMustDo) {
    EXPECT_EQ(find_deviations(run_from_trace(kConformingTrace)), std::vector<Deviation>{});
    // Three changes go together: the sleep loses its shortened_ms, the end moves past 100 s, and
    // fast is false. The lifetime is 100000200300 - 1000 ns, just over 100 s. The parent's exit
    // and teardown lines stay near 200 ms, which does no harm because the lifetime is counted to
    // the end line.
    EXPECT_EQ(find_deviations(run_from_trace(
                  edited(kConformingTrace,
                         {{"1600 10 sleep seconds=100 shortened_ms=200", "1600 10 sleep seconds=100"},
                          {kParentEnd, "100000200300 10 ended status=0"}}),
                  false)),
              std::vector<Deviation>{})
        << "a full-length run";
    // The parent's fork returns -1 and the child's own return from fork is dropped. The later
    // lines of pid 11 stay in the text, so this also demands that they raise nothing once no fork
    // has succeeded.
    EXPECT_EQ(find_deviations(run_from_trace(
                  edited(kConformingTrace, {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350",
                                             "1400 10 fork rc=-1 errno=EAGAIN mutex_count=1 call_ns=1350"},
                                            {"1410 11 fork rc=0 mutex_count=1 call_ns=1350", ""}}))),
              std::vector<Deviation>{})
        << "a refused fork is no fault of the probe's";
    // The child's return from fork is moved after the parent's end at 200000300, so all it did
    // came after "outlived" at 200000350. That is what sets it apart from the ChildOutlived cases
    // in the suite, where the child's fork line stays at 1410: it had already run while the parent
    // lived, and is reported. No zombie line is left either, yet child_not_seen_unreaped must not
    // be raised.
    EXPECT_EQ(
        find_deviations(run_from_trace(edited(
            kConformingTrace,
            {{"1410 11 fork rc=0 mutex_count=1 call_ns=1350", ""},
             {"1700 11 exit status=0 via=exit", ""},
             {"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""},
             {"1900 11 end cpu_ns=5", ""},
             {kChildEnd, ""},
             {"200000400 11 reaped by=fork-probe-watch",
              "200000350 11 outlived\n200000360 11 fork rc=0 mutex_count=1 call_ns=1350\n"
              "200000370 11 exit status=0 via=exit\n200000380 11 mutex_destroy addr=0x1 rc=EBUSY count=1 "
              "owner=10\n200000390 11 end cpu_ns=5\n200000395 11 ended status=0\n"
              "200000400 11 reaped by=fork-probe-watch"}}))),
        std::vector<Deviation>{})
        << "a child a busy machine ran only after its parent's end, straight from the fork to exit(0)";
}

// A wrapper (nice, env, taskset, a shell's exec) runs first in the parent's process, under the
// observer too; the check is about the image that is the probe.
TEST(Check, PassesAProbeThatWrappersExec) {
    // Pid 10 starts, reaches main and execs, all before the probe's own start at 1000. Exec keeps
    // the pid, so only a later start line separates one image's events from the next.
    const std::string nice = "900 10 start ppid=9\n910 10 main argc=4\n920 10 execve path=/usr/bin/nice\n";
    // The execve at 945 fails, as the exec_failed at 946 tells, so the same image carries on and
    // tries again at 950. A failed exec must not be taken for the start of a new image.
    const std::string env = "930 10 start ppid=9\n940 10 main argc=3\n"
                            "945 10 execve path=/no/such%20dir/fork-probe\n946 10 exec_failed "
                            "path=/no/such%20dir/fork-probe errno=ENOENT\n"
                            "950 10 execve path=/usr/bin/fork-probe\n";
    EXPECT_EQ(find_deviations(run_from_trace(nice + kConformingTrace)), std::vector<Deviation>{});
    EXPECT_EQ(find_deviations(run_from_trace(nice + env + kConformingTrace)), std::vector<Deviation>{})
        << "two wrappers, one exec failed on the way";
    // With the start at 1000 gone, nothing parts the probe from nice, and the main that counts is
    // the one at 910. The mutex created at 1100 then comes after main, although the probe's own
    // main is only at 1200.
    EXPECT_EQ(
        find_deviations(run_from_trace(nice + edited(kConformingTrace, {{"1000 10 start ppid=9", ""}}))),
        (std::vector<Deviation>{{"mutex_not_before_main", "no mutex created before main"}}))
        << "without a start of its own, the probe's main is the wrapper's";
}

// A wrapper (a shell running it as a command) forks the probe: the probe is judged, from its own
// start, and the wrapper's lines are the wrapper's.
TEST(Check, PassesAProbeAWrapperForked) {
    // Here the wrapper keeps a pid of its own, 8, and outlives the probe, so its events lie both
    // before and after the probe's and can be told apart only by pid.
    const std::string wrapper =
        "900 8 start ppid=7\n910 8 main argc=3\n920 9 execve path=/usr/bin/fork-probe\n";
    Observation run = run_from_trace(wrapper + kConformingTrace +
                                     "200000500 8 exit status=0 via=return\n"
                                     "200000600 8 ended status=0\n");
    // The roles are set by hand before the check: 10 is judged as the parent, 11 as the child, and
    // 8 is listed as a wrapper so that its main, exit and end are not held against the probe.
    run.parent = 10;
    run.child = 11;
    run.wrappers = {8};
    EXPECT_EQ(find_deviations(run), std::vector<Deviation>{});
    // Nanoseconds turned into milliseconds: 199.9993 ms, counted from the start at 1000 and not
    // from the wrapper's at 900. EXPECT_EQ on doubles is exact, so lifetime_ms must arrive at the
    // very same value.
    EXPECT_EQ(lifetime_ms(run, 10), (200000300 - 1000) / 1e6) << "from the probe's own start";
    // The wrapper's span runs from 900 to its end at 200000600, which gives 199.9997 ms.
    EXPECT_EQ(lifetime_ms(run, 8), (200000600 - 900) / 1e6) << "the wrapper's from the run's";

    // Set only after the assertions above, which need a run with a single probe. The message
    // counts the judged probe as well, so one extra pid makes 2 times, and pid 10 still gets its
    // usual judgement, here with nothing to add.
    run.probes_again = {12};
    EXPECT_EQ(
        find_deviations(run),
        (std::vector<Deviation>{
            {"probe_ran_again", "the probe ran 2 times (pids 10, 12), expected once; the first is judged"}}));
}

// Nothing created the probe's mutex, and another program started: the probe never ran, and that
// alone is said. Without another program, the first process is the probe and judged as such.
TEST(Check, NamesARunThatNeverRanTheProbe) {
    // Pid 10 reaches main but never creates a mutex. The two halves, ran and end, are used both
    // with and without the other program between them, so that program is the only difference
    // between the two verdicts.
    const std::string ran = "1000 10 start ppid=9\n1100 10 main argc=3\n";
    // The start line with ppid=10 is the evidence that pid 10 forked another program.
    const std::string other =
        "1200 11 start ppid=10\n1300 11 main argc=1\n1400 11 exit status=0 via=return\n";
    const std::string end = "1500 10 exit status=0 via=return\n1600 10 ended status=0\n";
    // The list must hold this one entry. Reporting a missing lock, fork or sleep as well would
    // blame a probe that was never there.
    EXPECT_EQ(
        find_deviations(run_from_trace(ran + other + end)),
        (std::vector<Deviation>{{"probe_never_ran", "no process of the run created the probe's mutex: pid "
                                                    "10 forked another program, and the probe never ran"}}));
    // With no other program, pid 10 is itself taken for the probe and the ordinary rules apply.
    // Only the first deviation is pinned down; whatever follows it is left open.
    std::vector<Deviation> alone = find_deviations(run_from_trace(ran + end));
    // Has to be an ASSERT, which leaves the test on failure: front() on an empty vector is
    // undefined behaviour.
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(alone.front().code, "mutex_not_before_main");
}

// Runs once for each CheckCase in the suite below, every time from a fresh copy of the conforming
// trace, so no case depends on another.
TEST_P(Check, NamesTheDeviation) {
    const CheckCase& c = GetParam();
    Observation run = run_from_trace(edited(kConformingTrace, c.edits), c.fast);
    // An empty std::function tests false, and calling one would throw std::bad_function_call. The
    // adjustment comes after the trace is read and before the check, so the check sees it.
    if (c.adjust) {
        c.adjust(run);
    }
    EXPECT_EQ(find_deviations(run), c.expected);
}

// The cases follow the run: lock calls, mutex creation, lock, fork, unlock, sleep, parent's end,
// child, then what the watcher counted. One cause should give one deviation: AllocationFailed has
// no lock either, yet lock_never_taken is not expected. Two are listed where two separate rules
// break, as in ReturnedNonZero, where both the exit call and the end status (768, exit code 3) are
// wrong. A new case should change as little as possible and list everything that follows from it,
// in the check's order.
INSTANTIATE_TEST_SUITE_P(
    Rules, Check,
    testing::Values(
        CheckCase{"TimedlockTakesTheLock",
                  {{kLock, "1300 10 timedlock addr=0x1 rc=0 count=1 owner=10 call=timedlock"}},
                  {}},
        CheckCase{"ClocklockTakesTheLock",
                  {{kLock, "1300 10 timedlock addr=0x1 rc=0 count=1 owner=10 call=clocklock"}},
                  {}},
        CheckCase{"TrylockTakesTheLock", {{kLock, "1300 10 trylock addr=0x1 rc=0 count=1 owner=10"}}, {}},
        CheckCase{"TimedOutIsNoTaking",
                  {{kLock, "1300 10 timedlock addr=0x1 rc=ETIMEDOUT count=0 owner=0 call=timedlock"}},
                  {{"lock_never_taken", "parent never took the lock"}}},
        CheckCase{"FailedLockIsNoTaking",
                  {{kLock, "1300 10 lock addr=0x1 rc=EINVAL count=0 owner=0"}},
                  {{"lock_never_taken", "parent never took the lock"}}},
        CheckCase{"LockThenTrylock",
                  {{kLock, kLock + "\n1310 10 trylock addr=0x1 rc=0 count=2 owner=10"}},
                  {{"lock_taken_again", "parent took the lock 2 times, expected once"}}},
        CheckCase{
            "ChildTimedlock",
            {{"1700 11 exit status=0 via=exit", "1650 11 timedlock addr=0x1 rc=ETIMEDOUT count=1 owner=10 "
                                                "call=timedlock\n1700 11 exit status=0 via=exit"}},
            {{"child_touched_the_lock", "child called timedlock, expected it never to touch the lock"}}},
        CheckCase{"NoObserver",
                  {{"1000 10 start ppid=9", ""}},
                  {{"no_observer", "no events from the observer, expected the probe's whole sequence"}}},
        CheckCase{"MutexCreationFailed",
                  {{"1100 10 mutex_init addr=0x1 rc=0 kind=recursive",
                    "1100 10 mutex_init addr=0x1 rc=EAGAIN kind=recursive injected=1\n1150 10 end "
                    "cpu_ns=1\n1160 10 ended status=6"}},
                  {{"mutex_init_failed",
                    "mutex creation failed before main: EAGAIN (injected), expected success"}}},
        CheckCase{
            "MutexCreatedAfterMain",
            {{"1100 10 mutex_init addr=0x1 rc=0 kind=recursive", ""},
             {"1200 10 main argc=1", "1200 10 main argc=1\n1250 10 mutex_init addr=0x1 rc=0 kind=recursive"}},
            {{"mutex_not_before_main", "no mutex created before main"}}},
        CheckCase{"MutexNotRecursive",
                  {{"1100 10 mutex_init addr=0x1 rc=0 kind=recursive",
                    "1100 10 mutex_init addr=0x1 rc=0 kind=normal"}},
                  {{"mutex_not_recursive", "mutex created normal, expected recursive"}}},
        CheckCase{
            "AllocationFailed",
            {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10", "1300 10 new size=8 rc=ENOMEM injected=1"}},
            {{"allocation_failed",
              "allocation of the instance failed: ENOMEM (injected), expected success"}}},
        CheckCase{"LockNeverTaken",
                  {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10", ""}},
                  {{"lock_never_taken", "parent never took the lock"}}},
        CheckCase{
            "LockTakenTwice",
            {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10",
              "1300 10 lock addr=0x1 rc=0 count=1 owner=10\n1310 10 lock addr=0x1 rc=0 count=2 owner=10"}},
            {{"lock_taken_again", "parent took the lock 2 times, expected once"}}},
        CheckCase{
            "LockCountNotOne",
            {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10", "1300 10 lock addr=0x1 rc=0 count=2 owner=10"}},
            {{"lock_count_not_one", "lock count 2 after the parent's lock, expected 1"}}},
        CheckCase{"NeverForked",
                  {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350", ""}},
                  {{"fork_never_called", "parent never called fork"}}},
        CheckCase{"ForkedTwice",
                  {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350",
                    "1400 10 fork rc=11 mutex_count=1 call_ns=1350\n1420 10 fork rc=12 mutex_count=1 "
                    "call_ns=1415"}},
                  {{"fork_called_again", "parent called fork 2 times, expected once"}}},
        CheckCase{"ForkedWithoutTheLock",
                  {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350",
                    "1400 10 fork rc=11 mutex_count=0 call_ns=1350"}},
                  {{"fork_without_the_lock", "fork called with the lock count at 0, expected 1 (held)"}}},
        CheckCase{"NeverUnlocked",
                  {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""}},
                  {{"lock_never_released", "parent never released the lock"}}},
        CheckCase{
            "UnlockedBeforeFork",
            {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""},
             {"1300 10 lock addr=0x1 rc=0 count=1 owner=10",
              "1300 10 lock addr=0x1 rc=0 count=1 owner=10\n1350 10 unlock addr=0x1 rc=0 count=0 owner=0"}},
            {{"released_before_fork", "parent released the lock before fork, expected after"}}},
        CheckCase{"UnlockedAfterSleep",
                  {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""},
                   {"2000 10 asleep threads=1 request_ms=200",
                    "2000 10 asleep threads=1 request_ms=200\n2050 10 unlock addr=0x1 rc=0 count=0 owner=0"}},
                  {{"released_after_sleep", "parent released the lock after its sleep, expected before"}}},
        CheckCase{"UnlockLeftItHeld",
                  {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0",
                    "1500 10 unlock addr=0x1 rc=0 count=1 owner=10"}},
                  {{"unlock_count_not_zero", "lock count 1 after the parent's unlock, expected 0"}}},
        CheckCase{"NeverSlept",
                  {{"1600 10 sleep seconds=100 shortened_ms=200", ""},
                   {"2000 10 asleep threads=1 request_ms=200", ""}},
                  {{"never_slept", "parent never slept"}}},
        CheckCase{
            "SleptTooShort",
            {{"1600 10 sleep seconds=100 shortened_ms=200", "1600 10 sleep seconds=5 shortened_ms=200"}},
            {{"sleep_not_100_s", "sleep(5) requested, expected sleep(100)"}}},
        CheckCase{"ThreadsWhileAsleep",
                  {{"2000 10 asleep threads=1 request_ms=200", "2000 10 asleep threads=2 request_ms=200"}},
                  {{"threads_while_asleep", "parent had 2 threads while asleep, expected 1"}}},
        CheckCase{"WaitedForItsChild",
                  {{kChildEnd, "2100 10 wait call=waitpid rc=11 status=0\n2110 11 ended status=0"},
                   {"200000400 11 reaped by=fork-probe-watch", "200000400 11 reaped by=parent"}},
                  {{"parent_waited", "parent waited for its child (waitpid), expected it never to"},
                   {"child_reaped_by_parent", "child reaped by its parent, expected it left unreaped"}}},
        CheckCase{"ReturnedNonZero",
                  {{"200000000 10 exit status=0 via=return", "200000000 10 exit status=3 via=return"},
                   {kParentEnd, "200000300 10 ended status=768"}},
                  {{"parent_did_not_return_0", "parent did not return 0 from main"},
                   {"parent_status_not_0", "parent exited 3, expected status 0"}}},
        CheckCase{"ParentTeardownSkipped",
                  {{"200000100 10 mutex_destroy addr=0x1 rc=0 count=0 owner=0", ""}},
                  {{"parent_teardown_missing", "parent's teardown never destroyed the mutex"}}},
        CheckCase{"ParentTeardownOnAHeldMutex",
                  {{"200000100 10 mutex_destroy addr=0x1 rc=0 count=0 owner=0",
                    "200000100 10 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10"}},
                  {{"parent_teardown_on_held",
                    "parent's teardown destroyed the mutex with count 1 (EBUSY), expected it free"}}},
        CheckCase{
            "ParentEndNotSeen", {{kParentEnd, ""}}, {{"parent_end_not_seen", "parent's end was not seen"}}},
        CheckCase{"ParentKilled",
                  {{kParentEnd, "200000300 10 ended status=15"}},
                  {{"parent_status_not_0", "parent ended by SIGTERM, expected status 0"}}},
        CheckCase{"ParentLivedTooShort",
                  {{"1600 10 sleep seconds=100 shortened_ms=200", "1600 10 sleep seconds=100"}},
                  {{"parent_lived_too_short", "parent lived 200.0 ms, expected at least 100 s"}},
                  nullptr,
                  false},
        CheckCase{"ChildTookTheLock",
                  {{"1700 11 exit status=0 via=exit",
                    "1650 11 lock addr=0x1 rc=0 count=2 owner=11\n1700 11 exit status=0 via=exit"}},
                  {{"child_touched_the_lock", "child called lock, expected it never to touch the lock"}}},
        CheckCase{"ChildNeverCalledExit",
                  {{"1700 11 exit status=0 via=exit", "1700 11 exit status=0 via=return"}},
                  {{"child_never_called_exit", "child never called exit"}}},
        CheckCase{"ChildExitedNonZero",
                  {{"1700 11 exit status=0 via=exit", "1700 11 exit status=3 via=exit"},
                   {kChildEnd, "2100 11 zombie status=768 ppid=10"}},
                  {{"child_exit_not_0", "child called exit(3), expected exit(0)"},
                   {"child_status_not_0", "child exited 3, expected status 0"}}},
        CheckCase{"ChildTeardownSkipped",
                  {{"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""}},
                  {{"child_teardown_missing", "child's teardown never destroyed the mutex"}}},
        CheckCase{"ChildCopyFree",
                  {{"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10",
                    "1800 11 mutex_destroy addr=0x1 rc=0 count=0 owner=0"}},
                  {{"child_copy_free", "child's copy of the mutex was free at its teardown, expected held"}}},
        CheckCase{"ChildEndNotSeen",
                  {{kChildEnd, ""}, {"200000400 11 reaped by=fork-probe-watch", ""}},
                  {{"child_end_not_seen", "child's end was not seen"},
                   {"child_not_seen_unreaped", "child was not seen unreaped while its parent lived"}}},
        CheckCase{"ChildAborted",
                  {{kChildEnd, "2100 11 zombie status=6 ppid=10"}},
                  {{"child_status_not_0", "child ended by SIGABRT, expected status 0"}}},
        CheckCase{"ChildOutlivedItsParentAndWasKilled",
                  {{"1700 11 exit status=0 via=exit", ""},
                   {"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""},
                   {"1900 11 end cpu_ns=5", ""},
                   {kChildEnd, ""},
                   {"200000400 11 reaped by=fork-probe-watch",
                    "200000350 11 outlived\n200000360 11 killed signal=SIGKILL\n200000370 11 ended status=9\n"
                    "200000400 11 reaped by=fork-probe-watch"}},
                  {{"child_outlived_parent",
                    "child still running when its parent ended, expected it to end at once"},
                   {"child_never_called_exit", "child never called exit"},
                   {"child_teardown_missing", "child's teardown never destroyed the mutex"}}},
        CheckCase{
            "ChildOutlivedItsParentBySleepingAndEndedByItself",
            {{"1700 11 exit status=0 via=exit", "1600 11 sleep seconds=1"},
             {"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""},
             {"1900 11 end cpu_ns=5", ""},
             {kChildEnd, ""},
             {"200000400 11 reaped by=fork-probe-watch",
              "200000350 11 outlived\n1000001600 11 exit status=0 via=exit\n"
              "1000001800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10\n1000001900 11 end cpu_ns=5\n"
              "1000002000 11 ended status=0\n1000002100 11 reaped by=fork-probe-watch"}},
            {{"child_outlived_parent",
              "child still running when its parent ended, expected it to end at once"}}},
        CheckCase{"ChildNotSeenUnreaped",
                  {{kChildEnd, ""},
                   {"200000400 11 reaped by=fork-probe-watch",
                    "200000350 11 ended status=0\n200000400 11 reaped by=unknown"}},
                  {{"child_not_seen_unreaped", "child was not seen unreaped while its parent lived"}}},
        CheckCase{"TooManyEvents",
                  {},
                  {{"trace_too_long",
                    "trace held 10018 events, more than the 1000 of a kind kept, expected the probe's few"}},
                  [](Observation& run) { run.dropped_events = 10000; }},
        CheckCase{"ForeignTraceLines",
                  {},
                  {{"foreign_trace_lines",
                    "trace held 2 lines from other processes or with impossible times, expected none"}},
                  [](Observation& run) { run.ignored_count = 2; }},
        CheckCase{"WroteOutput",
                  {},
                  {{"wrote_to_stdout", "probe wrote 70000 bytes to stdout, expected nothing"},
                   {"wrote_to_stderr", "probe wrote 5 bytes to stderr, expected nothing"}},
                  [](Observation& run) {
                      // The text and the byte count are separate: two bytes of text are held, but
                      // 70000 were written. The message must report the count, so output longer
                      // than the text held is still given at its full size.
                      run.out = {"y\n", 70000};
                      // Here text and count agree, at 5 bytes. Both streams are filled in one case
                      // to fix the order of the two deviations, stdout before stderr.
                      run.err = {"oops\n", 5};
                  }}),
    [](const testing::TestParamInfo<CheckCase>& param_info) { return param_info.param.name; });
