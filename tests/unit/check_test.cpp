// Each rule of the check, provoked from trace text: what fork-probe does, with one thing changed.

#include <functional>

#include "check.hpp"
#include "run_from_trace.hpp"

using namespace forkprobe;
using Lines = std::vector<std::string>;

namespace {

struct CheckCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits; // of kConformingTrace
    Lines expected;                                         // every deviation, in order
    std::function<void(Observation&)> adjust = nullptr;     // what the watcher saw besides the trace
    bool fast = true;
};

class Check : public testing::TestWithParam<CheckCase> {};

const std::string kChildEnd = "2100 11 zombie status=0 ppid=10";
const std::string kParentEnd = "200000300 10 ended status=0";

} // namespace

TEST(Check, PassesWhatTheProbeMustDo) {
    EXPECT_EQ(deviations(run_from_trace(kConformingTrace)), Lines{});
    EXPECT_EQ(
        deviations(run_from_trace(edited(kConformingTrace, {{"1600 10 sleep seconds=100 shortened_ms=200",
                                                             "1600 10 sleep seconds=100"},
                                                            {kParentEnd, "100000200300 10 ended status=0"}}),
                                  false)),
        Lines{})
        << "a full-length run";
    EXPECT_EQ(deviations(run_from_trace(
                  edited(kConformingTrace, {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350",
                                             "1400 10 fork rc=-1 errno=EAGAIN mutex_count=1 call_ns=1350"},
                                            {"1410 11 fork rc=0 mutex_count=1 call_ns=1350", ""}}))),
              Lines{})
        << "a refused fork is no fault of the probe's";
}

TEST_P(Check, NamesTheDeviation) {
    const CheckCase& c = GetParam();
    Observation run = run_from_trace(edited(kConformingTrace, c.edits), c.fast);
    if (c.adjust) {
        c.adjust(run);
    }
    EXPECT_EQ(deviations(run), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Check,
    testing::Values(
        CheckCase{"NoObserver",
                  {{"1000 10 start ppid=9", ""}},
                  {"no events from the observer, expected the probe's whole sequence"}},
        CheckCase{"MutexCreationFailed",
                  {{"1100 10 mutex_init addr=0x1 rc=0 kind=recursive",
                    "1100 10 mutex_init addr=0x1 rc=EAGAIN kind=recursive injected=1\n1150 10 end "
                    "cpu_ns=1\n1160 10 ended status=6"}},
                  {"mutex creation failed before main: EAGAIN (injected), expected success"}},
        CheckCase{
            "MutexCreatedAfterMain",
            {{"1100 10 mutex_init addr=0x1 rc=0 kind=recursive", ""},
             {"1200 10 main argc=1", "1200 10 main argc=1\n1250 10 mutex_init addr=0x1 rc=0 kind=recursive"}},
            {"no mutex created before main"}},
        CheckCase{"MutexNotRecursive",
                  {{"1100 10 mutex_init addr=0x1 rc=0 kind=recursive",
                    "1100 10 mutex_init addr=0x1 rc=0 kind=normal"}},
                  {"mutex created normal, expected recursive"}},
        CheckCase{
            "AllocationFailed",
            {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10", "1300 10 new size=8 rc=ENOMEM injected=1"}},
            {"allocation of the instance failed: ENOMEM (injected), expected success"}},
        CheckCase{"LockNeverTaken",
                  {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10", ""}},
                  {"parent never took the lock"}},
        CheckCase{
            "LockTakenTwice",
            {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10",
              "1300 10 lock addr=0x1 rc=0 count=1 owner=10\n1310 10 lock addr=0x1 rc=0 count=2 owner=10"}},
            {"parent took the lock 2 times, expected once"}},
        CheckCase{
            "LockCountNotOne",
            {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10", "1300 10 lock addr=0x1 rc=0 count=2 owner=10"}},
            {"lock count 2 after the parent's lock, expected 1"}},
        CheckCase{"NeverForked",
                  {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350", ""}},
                  {"parent never called fork"}},
        CheckCase{"ForkedTwice",
                  {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350",
                    "1400 10 fork rc=11 mutex_count=1 call_ns=1350\n1420 10 fork rc=12 mutex_count=1 "
                    "call_ns=1415"}},
                  {"parent called fork 2 times, expected once"}},
        CheckCase{"ForkedWithoutTheLock",
                  {{"1400 10 fork rc=11 mutex_count=1 call_ns=1350",
                    "1400 10 fork rc=11 mutex_count=0 call_ns=1350"}},
                  {"fork called with the lock count at 0, expected 1 (held)"}},
        CheckCase{"NeverUnlocked",
                  {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""}},
                  {"parent never released the lock"}},
        CheckCase{
            "UnlockedBeforeFork",
            {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""},
             {"1300 10 lock addr=0x1 rc=0 count=1 owner=10",
              "1300 10 lock addr=0x1 rc=0 count=1 owner=10\n1350 10 unlock addr=0x1 rc=0 count=0 owner=0"}},
            {"parent released the lock before fork, expected after"}},
        CheckCase{"UnlockedAfterSleep",
                  {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""},
                   {"2000 10 asleep threads=1 request_ms=200",
                    "2000 10 asleep threads=1 request_ms=200\n2050 10 unlock addr=0x1 rc=0 count=0 owner=0"}},
                  {"parent released the lock after its sleep, expected before"}},
        CheckCase{"UnlockLeftItHeld",
                  {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0",
                    "1500 10 unlock addr=0x1 rc=0 count=1 owner=10"}},
                  {"lock count 1 after the parent's unlock, expected 0"}},
        CheckCase{"NeverSlept",
                  {{"1600 10 sleep seconds=100 shortened_ms=200", ""},
                   {"2000 10 asleep threads=1 request_ms=200", ""}},
                  {"parent never slept"}},
        CheckCase{
            "SleptTooShort",
            {{"1600 10 sleep seconds=100 shortened_ms=200", "1600 10 sleep seconds=5 shortened_ms=200"}},
            {"sleep(5) requested, expected sleep(100)"}},
        CheckCase{"ThreadsWhileAsleep",
                  {{"2000 10 asleep threads=1 request_ms=200", "2000 10 asleep threads=2 request_ms=200"}},
                  {"parent had 2 threads while asleep, expected 1"}},
        CheckCase{"WaitedForItsChild",
                  {{kChildEnd, "2100 10 wait call=waitpid rc=11 status=0\n2110 11 ended status=0"},
                   {"200000400 11 reaped by=fork-probe-watch", "200000400 11 reaped by=parent"}},
                  {"parent waited for its child (waitpid), expected it never to",
                   "child reaped by its parent, expected it left unreaped"}},
        CheckCase{"ReturnedNonZero",
                  {{"200000000 10 exit status=0 via=return", "200000000 10 exit status=3 via=return"},
                   {kParentEnd, "200000300 10 ended status=768"}},
                  {"parent did not return 0 from main", "parent exited 3, expected status 0"}},
        CheckCase{"ParentTeardownSkipped",
                  {{"200000100 10 mutex_destroy addr=0x1 rc=0 count=0 owner=0", ""}},
                  {"parent's teardown never destroyed the mutex"}},
        CheckCase{"ParentTeardownOnAHeldMutex",
                  {{"200000100 10 mutex_destroy addr=0x1 rc=0 count=0 owner=0",
                    "200000100 10 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10"}},
                  {"parent's teardown destroyed the mutex with count 1 (EBUSY), expected it free"}},
        CheckCase{"ParentEndNotSeen", {{kParentEnd, ""}}, {"parent's end was not seen"}},
        CheckCase{"ParentKilled",
                  {{kParentEnd, "200000300 10 ended status=15"}},
                  {"parent ended by SIGTERM, expected status 0"}},
        CheckCase{"ParentLivedTooShort",
                  {{"1600 10 sleep seconds=100 shortened_ms=200", "1600 10 sleep seconds=100"}},
                  {"parent lived 200.0 ms, expected at least 100 s"},
                  nullptr,
                  false},
        CheckCase{"ChildTookTheLock",
                  {{"1700 11 exit status=0 via=exit",
                    "1650 11 lock addr=0x1 rc=0 count=2 owner=11\n1700 11 exit status=0 via=exit"}},
                  {"child called lock, expected it never to touch the lock"}},
        CheckCase{"ChildNeverCalledExit",
                  {{"1700 11 exit status=0 via=exit", "1700 11 exit status=0 via=return"}},
                  {"child never called exit"}},
        CheckCase{"ChildExitedNonZero",
                  {{"1700 11 exit status=0 via=exit", "1700 11 exit status=3 via=exit"},
                   {kChildEnd, "2100 11 zombie status=768 ppid=10"}},
                  {"child called exit(3), expected exit(0)", "child exited 3, expected status 0"}},
        CheckCase{"ChildTeardownSkipped",
                  {{"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""}},
                  {"child's teardown never destroyed the mutex"}},
        CheckCase{"ChildCopyFree",
                  {{"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10",
                    "1800 11 mutex_destroy addr=0x1 rc=0 count=0 owner=0"}},
                  {"child's copy of the mutex was free at its teardown, expected held"}},
        CheckCase{"ChildEndNotSeen",
                  {{kChildEnd, ""}, {"200000400 11 reaped by=fork-probe-watch", ""}},
                  {"child's end was not seen", "child was not seen unreaped while its parent lived"}},
        CheckCase{"ChildAborted",
                  {{kChildEnd, "2100 11 zombie status=6 ppid=10"}},
                  {"child ended by SIGABRT, expected status 0"}},
        CheckCase{"ChildOutlivedItsParentAndWasKilled",
                  {{"1700 11 exit status=0 via=exit", ""},
                   {"1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10", ""},
                   {"1900 11 end cpu_ns=5", ""},
                   {kChildEnd, ""},
                   {"200000400 11 reaped by=fork-probe-watch",
                    "200000350 11 outlived\n200000360 11 killed signal=SIGKILL\n200000370 11 ended status=9\n"
                    "200000400 11 reaped by=fork-probe-watch"}},
                  {"child still running when its parent ended, expected it to end at once",
                   "child never called exit", "child's teardown never destroyed the mutex"}},
        CheckCase{
            "ChildOutlivedItsParentAndEndedByItself",
            {{kChildEnd, ""},
             {"200000400 11 reaped by=fork-probe-watch",
              "200000350 11 outlived\n200000370 11 ended status=0\n200000400 11 reaped by=fork-probe-watch"}},
            {"child still running when its parent ended, expected it to end at once"}},
        CheckCase{"ChildNotSeenUnreaped",
                  {{kChildEnd, ""},
                   {"200000400 11 reaped by=fork-probe-watch",
                    "200000350 11 ended status=0\n200000400 11 reaped by=unknown"}},
                  {"child was not seen unreaped while its parent lived"}},
        CheckCase{"TooManyEvents",
                  {},
                  {"trace held 10018 events, more than the 1000 of a kind kept, expected the probe's few"},
                  [](Observation& run) { run.dropped_events = 10000; }},
        CheckCase{"ForeignTraceLines",
                  {},
                  {"trace held 2 lines from other processes or with impossible times, expected none"},
                  [](Observation& run) { run.ignored_count = 2; }},
        CheckCase{"WroteOutput",
                  {},
                  {"probe wrote 70000 bytes to stdout, expected nothing",
                   "probe wrote 5 bytes to stderr, expected nothing"},
                  [](Observation& run) {
                      run.out = {"y\n", 70000};
                      run.err = {"oops\n", 5};
                  }}),
    [](const testing::TestParamInfo<CheckCase>& param_info) { return param_info.param.name; });
