// fork-locks' lens from trace text: each fate rule as a row (what the child did, what it must
// come to), the live lines' words, the JSON and the trace-event file.

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <pthread.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fates.hpp"

using namespace forkprobe;
using Lines = std::vector<std::string>;

namespace {

// What a real symbolizer would say of one site of libfoo, an inlined call in a function of
// log.c; nothing of any other.
SiteName fake_symbol(const Site& site) {
    // Both parts must match. The offset is an optional, so a site that was told without one
    // compares unequal to 0x1234 and lands here too. The empty answer makes the lens fall back to
    // the object's base name and the offset, as in "app+0x40".
    if (site.object != "/usr/lib/libfoo.so.1" || site.offset != 0x1234) {
        return {};
    }
    // Frames run from the innermost outwards, and the 1 after them is the index of the frame that
    // names the site. That is why the expected texts say log_write+0x2a and not lock_log, and why
    // the JSON gives site_frame 1. The last field is the note, empty here. The second frame has no
    // file and no line, which the JSON must show as null.
    return {{{"lock_log", "log.h", 7, site.object, 0x1234, "lock_log (log.h:7) in libfoo.so.1"},
             {"log_write", "", std::nullopt, site.object, 0x1234, "log_write+0x2a (libfoo.so.1)"}},
            1,
            ""};
}

// The model of one trace together with what it said on the way. The tests check both sides: the
// records through fates, the words through lines. The 1000 is the start time in nanoseconds that
// printed times count from, the same as the start event of most traces here: an event at 101000
// prints as 0.1 ms.
struct Seen {
    Fates fates{1000, fake_symbol};
    Lines lines; // every live line, then finish()'s
};

// Plays a whole trace through a fresh Fates: parse, feed in the order of the lines, then finish.
// Finish has to come before a test reads hazards, summary or verdict, because a wait still open at
// the end of the trace becomes a hazard only there.
Seen seen(const std::string& trace) {
    Seen s;
    for (const Event& event : parse_trace(trace)) {
        // The strings are moved out of what feed returns for this one event, so the order across
        // events is kept in lines and nothing is copied.
        for (std::string& line : s.fates.feed(event)) {
            s.lines.push_back(std::move(line));
        }
    }
    // What finish says goes after the live lines. A test that needs to know which event told a
    // line cannot use this helper and has to feed the events itself.
    for (std::string& line : s.fates.finish()) {
        s.lines.push_back(std::move(line));
    }
    return s;
}

// The run as fork-locks tells it beside the trace, but for its version and program, unknown.
FatesRun run_of(const std::string& program) {
    // The start time, wait status, interrupting signal and error are left at their defaults. A
    // test on those fields fills in a FatesRun of its own, since an error set there turns the
    // JSON's verdict into null.
    FatesRun run;
    run.version = "0.1.0";
    run.program = program;
    return run;
}

// A plain, case-sensitive substring search. Empty words are found in any text, so a table row
// whose words are empty needs a guard of its own if it is not to pass for nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Whether some line holds the words, after its time and pid.
bool said(const Lines& lines, const std::string& words) {
    // The words have to lie within one line; a text broken over two lines is not found. With no
    // lines at all the answer is false, so a negated check on an empty run passes.
    return std::any_of(lines.begin(), lines.end(),
                       [&words](const std::string& line) { return contains(line, words); });
}

// Puts the lines into one text, each closed by a newline. It is mostly the message of a failing
// check, so that the reader sees the whole output; one test also searches it for bytes that must
// not be there.
std::string joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The codes in the order the model keeps its hazards. Comparing the whole vector checks three
// things at once: the right hazard, no hazard beside it, and no second copy of the same one.
std::vector<std::string> hazard_codes(const Fates& fates) {
    std::vector<std::string> codes;
    for (const Hazard& hazard : fates.hazards()) {
        codes.push_back(hazard.code);
    }
    return codes;
}

// Pid 100 (threads 100 "main" and 101 "worker-3") forks child 200 from thread 100; the child's
// copy of mutex 0x10 is held. As the observer writes it: the child's list from inside fork, then
// its own fork event, with its own tid. @LOCK@ (its type, kind, mode and owner) is filled in by each test;
// the child's own doings go where @CHILD@ is.
const std::string kForkTrace = R"(1000 100 start ppid=1
2000 100 fork rc=200 thread=100 call_ns=1900
2010 200 fork_thread tid=100 name=main state=ok
2020 200 fork_thread tid=101 name=worker-3 state=ok
2030 200 fork_held lock=0x10 @LOCK@ count=1 site_object=/usr/lib/libfoo.so.1 site_offset=0x1234
2040 200 fork_done thread=100 threads=2 held=1 overflow=0
2050 200 fork rc=0 thread=200 call_ns=1900
@CHILD@)";

// The order matters. The destroy comes after the exit line, so its EBUSY is the teardown's result
// and no misuse: the untouched lock stays latent. The same call before the exit is judged as the
// child's own doing, which the rows on destroyed locks use by placing it ahead of this text.
const std::string kExit =
    "9000 200 exit status=0 via=exit\n"
    "9050 200 child_op lock=0x10 call=pthread_mutex_destroy op=destroy rc=EBUSY phase=after\n"
    "9100 200 end cpu_ns=1\n"
    "9200 200 ended status=0\n";

// Fills a trace template. The map is walked in key order, so "@CHILD@" is replaced before
// "@LOCK@", and text put in for an earlier key is searched again for the later ones. Each
// occurrence of a key is replaced; a key that the text lacks is passed over without a word.
std::string with(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        // The search goes on behind the value just put in. Were it to start at the same place
        // again, a value that holds its own key would be replaced without end.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// One row of the rule table: a lock and what the child does with it, then the three things
// expected of it. The lock and child texts go into the trace template as they are, so they must be
// valid trace fields and whole lines with their newlines.
struct FateCase {
    const char* name;
    // Whether the owner is 100 or 101 decides much: a plain unlock that returns 0 is "unlocked"
    // for 100, the thread that forked and lives on in the child, and "unlocked_foreign" for 101.
    std::string lock;  // the held lock's type, kind, mode and owner (100: the forking thread, 101: one
                       // the child does not have)
    std::string child; // the child's lines, up to its end
    // The fate expected of the first held lock after the whole trace. Later events can replace an
    // earlier fate: a wait followed by a successful take ends as taken, a wait followed by a hang
    // as hung.
    Fate fate;
    // The codes in order. An empty list also means a verdict of 0, since the test derives the
    // expected verdict from it.
    std::vector<std::string> hazards;
    std::string words; // what some line must say
};

// googletest finds this by argument-dependent lookup, so it has to stand in the same namespace as
// FateCase. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const FateCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

namespace forkprobe {

// Fate belongs to forkprobe, so its printer must be declared there to be found by
// argument-dependent lookup; in the unnamed namespace of the tests it would be passed over. A
// failed comparison then shows the code's word and not a number.
void PrintTo(Fate fate, std::ostream* os) {
    *os << fate_code(fate);
}

} // namespace forkprobe

namespace {

// Carries the row and nothing else. googletest makes a new object for each row, and the Fates is
// built inside the test, so no row can see what an earlier one left.
class LensFate : public testing::TestWithParam<FateCase> {};

} // namespace

// One row, from text to verdict. Take the row with owner=100 and an unlock, rc=0, phase=atfork:
// the trace has one fork with mutex 0x10 held, the unlock settles it as released_atfork, no hazard
// arises and the verdict is 0. With owner=101 the same line is unlocked_foreign, hazard
// unlock-foreign, verdict 1.
TEST_P(LensFate, IsTheRulesFate) {
    const FateCase& c = GetParam();
    Seen s = seen(with(kForkTrace, {{"@LOCK@", c.lock}, {"@CHILD@", c.child}}));
    // These two must be ASSERTs. The checks below take the front of forks and of held, which is
    // undefined on an empty container, so the test has to stop here if the trace did not come out
    // as one fork with a held lock.
    ASSERT_EQ(s.fates.forks().size(), 1U);
    ASSERT_FALSE(s.fates.forks().front().held.empty());
    EXPECT_EQ(s.fates.forks().front().held[0].fate_code, c.fate) << joined(s.lines);
    EXPECT_EQ(hazard_codes(s.fates), c.hazards) << joined(s.lines);
    // Follows the hazard list, not the fate: a lock left held, a busy try or a robust mutex whose
    // owner is gone has a fate worth telling and still gives 0. One hazard is enough for 1.
    EXPECT_EQ(s.fates.verdict(), c.hazards.empty() ? 0 : 1);
    EXPECT_TRUE(said(s.lines, c.words)) << "no line says: " << c.words << "\n" << joined(s.lines);
}

// Rows are grouped by what decides them: who owned the lock, its kind, the op with its rc and
// phase, and how the child ended. Neighbouring rows often differ in one field, such as rc=0
// against rc=EPERM, so a changed rule shows which field it misreads. A semaphore's destroy is no
// misuse while a mutex's or rwlock's is. The function at the end names each test after its row;
// googletest needs those names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, LensFate,
    testing::Values(
        FateCase{
            "UntouchedIsLatentWithTheTeardownsResult",
            "type=mutex kind=recursive owner=101",
            kExit,
            Fate::latent,
            {},
            "mutex 0x10 held at the fork by thread 101 \"worker-3\", taken at log_write+0x2a (libfoo.so.1): "
            "still held at the child's end (teardown: pthread_mutex_destroy: EBUSY); never touched (latent)"},
        FateCase{"AllocatorReleasesInItsChildHandler",
                 "type=mutex kind=normal owner=100",
                 "2060 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=0 phase=atfork\n" +
                     kExit,
                 Fate::released_atfork,
                 {},
                 "released by an atfork child handler (pthread_mutex_unlock: 0)"},
        FateCase{"AllocatorReInitializesInItsChildHandler",
                 "type=mutex kind=normal owner=100",
                 "2060 200 child_op lock=0x10 call=pthread_mutex_init op=init rc=0 phase=atfork\n" + kExit,
                 Fate::reinitialized_atfork,
                 {},
                 "re-initialized by an atfork child handler"},
        FateCase{"ReInitializedLaterWhoeverHeldIt",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_init op=init rc=0 phase=after\n" + kExit,
                 Fate::reinitialized,
                 {},
                 "re-initialized by the child (pthread_mutex_init: 0)"},
        FateCase{"UnlockedByItsOwnThread",
                 "type=mutex kind=normal owner=100",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=0 phase=after\n" +
                     kExit,
                 Fate::unlocked,
                 {},
                 "unlocked by the child (pthread_mutex_unlock: 0)"},
        FateCase{
            "UnlockOfAnAbsentOwnersRecursiveMutexIsRefused",
            "type=mutex kind=recursive owner=101",
            "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=EPERM phase=after\n" + kExit,
            Fate::unlock_refused,
            {"unlock-refused"},
            "hazard unlock-refused: child 200: mutex 0x10 held at the fork by thread 101 \"worker-3\", taken "
            "at "
            "log_write+0x2a (libfoo.so.1): the child's unlock was refused: its owner is a thread the child "
            "does not have (pthread_mutex_unlock: EPERM)"},
        FateCase{"UnlockOfTheForkingThreadsRecursiveMutexIsRefusedToo",
                 "type=mutex kind=recursive owner=100",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=EPERM phase=after\n" +
                     kExit,
                 Fate::unlock_refused,
                 {"unlock-refused"},
                 "its recorded owner is the forking thread's id in the parent, not the child's thread's"},
        FateCase{"UnlockOfAnotherThreadsNormalMutexIsAMisuse",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=0 phase=atfork\n" +
                     kExit,
                 Fate::unlocked_foreign,
                 {"unlock-foreign"},
                 "unlocked by the child, though another thread held it"},
        FateCase{"WaitThatReturnedIsNoHazard",
                 "type=rwlock kind=normal mode=read owner=101",
                 "3000 200 child_wait lock=0x10 call=pthread_rwlock_rdlock op=take site_object=/bin/app "
                 "site_offset=0x40\n"
                 "3100 200 child_op lock=0x10 call=pthread_rwlock_rdlock op=take rc=0 phase=after\n" +
                     kExit,
                 Fate::taken,
                 {},
                 "waited for, then taken by the child (pthread_rwlock_rdlock: 0)"},
        FateCase{"WaitNeverAnsweredBeforeTheEnd",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take site_object=/bin/app "
                 "site_offset=0x40\n"
                 "9100 200 end cpu_ns=1\n",
                 Fate::wait_unfinished,
                 {"wait-unfinished"},
                 "waited for mutex 0x10 held at the fork by thread 101 \"worker-3\", taken at log_write+0x2a "
                 "(libfoo.so.1), and never got it: it ended first"},
        FateCase{"WaitEndedByAKill",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take site_object=/bin/app "
                 "site_offset=0x40\n"
                 "9000 200 killed signal=SIGKILL reason=hung\n9100 200 ended status=9\n",
                 Fate::wait_unfinished,
                 {"wait-unfinished"},
                 "never got it: it was ended by fork-locks with SIGKILL (hung)"},
        FateCase{"WaitAtTheTracesEnd",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take site_object=/bin/app "
                 "site_offset=0x40\n",
                 Fate::wait_unfinished,
                 {"wait-unfinished"},
                 "never got it: the trace ended first"},
        FateCase{
            "TimedWaitThatTimedOut",
            "type=mutex kind=normal owner=101",
            "3000 200 child_wait lock=0x10 call=pthread_mutex_timedlock op=wait site_object=/bin/app "
            "site_offset=0x40\n"
            "4000 200 child_op lock=0x10 call=pthread_mutex_timedlock op=wait rc=ETIMEDOUT phase=after\n" +
                kExit,
            Fate::timed_out,
            {"wait-timed-out"},
            "until its wait timed out (pthread_mutex_timedlock: ETIMEDOUT)"},
        FateCase{"TrylockBusyIsReportedOnly",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_trylock op=try rc=EBUSY phase=after\n" +
                     kExit,
                 Fate::busy,
                 {},
                 "tried by the child: busy (pthread_mutex_trylock: EBUSY); still held at the child's end"},
        FateCase{"ErrorcheckRelockIsAMisuse",
                 "type=mutex kind=errorcheck owner=100",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_lock op=take rc=EDEADLK phase=after\n" +
                     kExit,
                 Fate::acquire_failed,
                 {"acquire-failed"},
                 "the child's take was refused (pthread_mutex_lock: EDEADLK)"},
        FateCase{"RobustOwnerGoneIsReported",
                 "type=mutex kind=robust owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_lock op=take rc=EOWNERDEAD phase=after\n" +
                     kExit,
                 Fate::owner_dead,
                 {},
                 "taken by the child from an owner gone"},
        FateCase{"DestroyedWhileHeldBeforeTheTeardown",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_destroy op=destroy rc=0 phase=after\n" +
                     kExit,
                 Fate::destroyed_held,
                 {"destroyed-held"},
                 "destroyed by the child while held"},
        // A semaphore has no holder: one nobody waits on may be destroyed at any value, as
        // CPython's child frees the locks of the threads the fork left behind.
        FateCase{"SemaphoreDestroyedWhileTakenIsNoMisuse",
                 "type=semaphore kind=counting owner=101",
                 "3000 200 child_op lock=0x10 call=sem_destroy op=destroy rc=0 phase=after\n" + kExit,
                 Fate::destroyed,
                 {},
                 "destroyed by the child, as a semaphore nobody waits on may be"},
        FateCase{"RwlockDestroyedWhileHeld",
                 "type=rwlock kind=prefer_reader mode=write owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_rwlock_destroy op=destroy rc=0 phase=after\n" +
                     kExit,
                 Fate::destroyed_held,
                 {"destroyed-held"},
                 "destroyed by the child while held"},
        FateCase{
            "SemaphorePostedByTheChild",
            "type=semaphore kind=private owner=0",
            "3000 200 child_op lock=0x10 call=sem_post op=release rc=0 phase=after\n" + kExit,
            Fate::unlocked,
            {},
            "semaphore 0x10 held at the fork, taken at log_write+0x2a (libfoo.so.1): unlocked by the child "
            "(sem_post: 0)"},
        // The observer's op says what a call does, whatever its library names it; an op the lens
        // does not know is noted as such, the lock still held, never a hazard.
        FateCase{"TheOpSaysWhatACallDoesWhateverItsName",
                 "type=mutex kind=normal owner=100",
                 "3000 200 child_op lock=0x10 call=mtx_unlock op=release rc=0 phase=after\n" + kExit,
                 Fate::unlocked,
                 {},
                 "unlocked by the child (mtx_unlock: 0)"},
        FateCase{"AnOpItDoesNotKnowIsNoted",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=unlock rc=0 phase=after\n" + kExit,
                 Fate::other_call,
                 {},
                 "a call the lens does not know (pthread_mutex_unlock: 0); still held at the child's end"},
        FateCase{"MadeMootByAnExec",
                 "type=mutex kind=normal owner=101",
                 "3000 200 execve path=/usr/bin/true\n3100 200 start ppid=100\n3200 200 end cpu_ns=1\n",
                 Fate::exec,
                 {},
                 "child 200 exec'd /usr/bin/true: 1 lock held at the fork made moot"},
        FateCase{"ExecNeverToldByTheNewImageStillMakesItMoot",
                 "type=mutex kind=normal owner=101",
                 "3000 200 execve path=/usr/bin/static\n3200 200 ended status=0\n",
                 Fate::exec,
                 {},
                 "exec'd /usr/bin/static"},
        FateCase{"FailedExecLeavesItHeld",
                 "type=mutex kind=normal owner=101",
                 "3000 200 execve path=/nonexistent\n3010 200 exec_failed path=/nonexistent errno=ENOENT\n" +
                     kExit,
                 Fate::latent,
                 {},
                 "child 200's exec of /nonexistent failed: ENOENT; its copies stay held"},
        FateCase{"UnderscoreExitEndsItWhenTheToolSeesTheEnd", // no exit or end line: only the tool's
                 "type=mutex kind=normal owner=100",
                 "3000 200 ended\n",
                 Fate::latent,
                 {},
                 "ended, its status not ours to collect"},
        FateCase{
            "HungOnItAfterItsWaitIsOneHazard",
            "type=mutex kind=normal owner=101",
            "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take site_object=/bin/app "
            "site_offset=0x40\n"
            "8000 200 hung futex=0x10 object=/usr/lib/x86_64-linux-gnu/libc.so.6 symbol=__lll_lock_wait "
            "lock=0x10\n8000 200 hung futex=0x10 object=/usr/lib/x86_64-linux-gnu/libc.so.6 "
            "symbol=__lll_lock_wait lock=0x10\n8100 200 killed signal=SIGKILL reason=hung\n"
            "8200 200 ended status=9\n",
            Fate::hung,
            {"hung"},
            "hazard hung: child 200 hung on futex 0x10 waiting for mutex 0x10 held at the fork by thread 101 "
            "\"worker-3\", taken at log_write+0x2a (libfoo.so.1) in __lll_lock_wait (libc.so.6)"},
        FateCase{"HungOnItsFutexAloneNamesTheCopy",
                 "type=mutex kind=normal owner=101",
                 "8000 200 hung futex=0x10 object=/lib/libc.so.6 symbol=__lll_lock_wait\n" + kExit,
                 Fate::hung,
                 {"hung"},
                 "hazard hung: child 200 hung on futex 0x10 waiting for mutex 0x10 held at the fork by "
                 "thread 101"},
        // The other entry points to the same calls: C11's, whose thrd_error says no more, and
        // glibc's older names.
        FateCase{"C11UnlockRefused",
                 "type=mutex kind=recursive owner=101",
                 "3000 200 child_op lock=0x10 call=mtx_unlock op=release rc=thrd_error phase=after\n" + kExit,
                 Fate::unlock_refused,
                 {"unlock-refused"},
                 "(mtx_unlock: thrd_error)"},
        FateCase{"C11ReInitializedInAnAtforkHandler",
                 "type=mutex kind=normal owner=100",
                 "2060 200 child_op lock=0x10 call=mtx_init op=init rc=0 phase=atfork\n" + kExit,
                 Fate::reinitialized_atfork,
                 {},
                 "re-initialized by an atfork child handler (mtx_init: 0)"},
        FateCase{"GlibcsOlderNameIsTheSameCall",
                 "type=mutex kind=normal owner=101",
                 "3000 200 child_op lock=0x10 call=__pthread_mutex_trylock op=try rc=EBUSY phase=after\n" +
                     kExit,
                 Fate::busy,
                 {},
                 "tried by the child: busy (__pthread_mutex_trylock: EBUSY)"},
        // Past the child observer's table: what the child did with it is not told, and it is not
        // said to be untouched.
        FateCase{"NotFollowedIsNeverLatent",
                 "type=mutex kind=normal owner=101 followed=0",
                 kExit,
                 Fate::not_followed,
                 {},
                 "(normal, count 1), held at the fork by thread 101 \"worker-3\", taken at log_write+0x2a "
                 "(libfoo.so.1); not followed: the observer's table of copies was full"},
        FateCase{"HungOnALockOfNoForkIsAHazardOfItsOwn",
                 "type=mutex kind=normal owner=101",
                 "8000 200 hung futex=0x99 object=/opt/rt/libruntime%20x.so symbol=rt_park\n" + kExit,
                 Fate::latent,
                 {"hung-unknown-lock"},
                 "hazard hung-unknown-lock: pid 200 hung on futex 0x99 (no lock the lens knows) in rt_park "
                 "(libruntime x.so)"}),
    [](const testing::TestParamInfo<FateCase>& param_info) { return param_info.param.name; });

// Checks when things are told, which a trace played in one go cannot show. The fork is held back
// until the child's list is complete, while a wait is told at once, since a child that blocks may
// write nothing after it.
TEST(Fates, TellsEachForkAndEachHeldLockAsTheyArrive) {
    Fates fates(1000, fake_symbol);
    // Eight events: 0 start, 1 the parent's fork, 2 and 3 the threads, 4 the held lock, 5
    // fork_done, 6 the child's own fork, 7 the wait. The indices in the checks below are these.
    auto events = parse_trace(
        with(kForkTrace, {{"@LOCK@", "type=mutex kind=recursive owner=101"},
                          {"@CHILD@", "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take "
                                      "site_object=/bin/app site_offset=0x40\n"}}));
    // One entry per event, empty if it told nothing, so that a line can be tied to the event that
    // gave it.
    std::vector<Lines> lines;
    lines.reserve(events.size());
    for (const Event& event : events) {
        lines.push_back(fates.feed(event));
    }
    // Stops the test if the template gains or loses a line, as the fixed indices up to 7 would
    // then name other events or run past the end.
    ASSERT_EQ(lines.size(), 8U);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i], Lines{}) << "event " << i << " tells nothing yet";
    }
    EXPECT_EQ(lines[6], Lines{}) << "the child's own fork event, after its list";
    // fork_done gives both lines at once: the head with its counts, then the held lock. The time
    // is (2040 - 1000) ns, which one decimal of a millisecond shows as 0.0.
    EXPECT_EQ(lines[5],
              (Lines{"       0.0 ms  pid 200     pid 100 forked child 200 from thread 100 \"main\": 2 "
                     "threads, 1 lock held",
                     "       0.0 ms  pid 200       holds mutex 0x10 (recursive, count 1), held at the fork "
                     "by thread 101 \"worker-3\", taken at log_write+0x2a (libfoo.so.1)"}));
    EXPECT_EQ(lines[7],
              (Lines{"       0.0 ms  pid 200     child 200 waits for mutex 0x10 held at the fork by thread "
                     "101 \"worker-3\", taken at log_write+0x2a (libfoo.so.1); its call: "
                     "pthread_mutex_lock at app+0x40"}))
        << "told before the child blocks";
    EXPECT_EQ(fates.hazards().size(), 0U) << "a wait is a hazard only once it is known never to return";
    // Nothing can answer the wait any more once the trace is over. Finish is what turns it from an
    // open wait into the hazard, which is why the count above it is still 0.
    fates.finish();
    EXPECT_EQ(hazard_codes(fates), Lines{"wait-unfinished"});
}

// Process 100 forks 200, which forks 300. Thread 101 of the first process goes on as thread 200 in
// the child, so the same "forker" has a new tid at the second fork, and locks must be matched per
// fork and not across the run. The two forks also differ in order: 200's own fork event precedes
// its list, and 300's parent speaks after 300 has already begun to wait.
TEST(Fates, NestedForksEachHaveTheirOwnCopies) {
    Seen s = seen(R"(1000 100 start ppid=1
2000 100 fork rc=200 thread=101 call_ns=1900
2010 200 fork rc=0 thread=101 call_ns=1900
2020 200 fork_thread tid=100 name=main state=ok
2030 200 fork_thread tid=101 name=forker state=ok
2040 200 fork_held lock=0x10 type=mutex kind=normal owner=100 count=1 site_object=/bin/app site_offset=0x10
2050 200 fork_done thread=101 threads=2 held=1 overflow=0
2060 200 child_op lock=0x10 call=pthread_mutex_init op=init rc=0 phase=atfork
3010 300 fork rc=0 thread=200 call_ns=2990
3020 300 fork_thread tid=200 name=forker state=ok
3030 300 fork_thread tid=210 name=pool-1 state=ok
3040 300 fork_held lock=0x20 type=rwlock kind=normal mode=write owner=210 count=1 site_object=/bin/app site_offset=0x20
3050 300 fork_done thread=200 threads=2 held=1 overflow=0
3060 300 child_wait lock=0x20 call=pthread_rwlock_wrlock op=take site_object=/bin/app site_offset=0x30
3000 200 fork rc=300 thread=200 call_ns=2990
9000 300 killed signal=SIGKILL reason=hung
9100 200 ended status=0
)");
    // Guards the references below, which reach for a first and a second fork. They stand in the
    // order they were met: child 200, then child 300.
    ASSERT_EQ(s.fates.forks().size(), 2U);
    const Fork& first = s.fates.forks().front();
    const Fork& second = *std::next(s.fates.forks().begin());
    EXPECT_EQ(first.parent, 100);
    EXPECT_EQ(first.child, 200);
    // Lock 0x10 is child 200's copy and 0x20 is child 300's. The init in 200 must settle the first
    // and leave the second alone.
    EXPECT_EQ(first.held[0].fate_code, Fate::reinitialized_atfork);
    EXPECT_EQ(second.parent, 200) << "the parent's word came after its child's list";
    EXPECT_EQ(second.child, 300);
    EXPECT_EQ(second.held[0].owner_name, "pool-1");
    // The wait for 0x20 was still open when the child was killed, so it counts as unfinished. No
    // hung event was fed, so the kill's reason alone does not make the fate hung.
    EXPECT_EQ(second.held[0].fate_code, Fate::wait_unfinished);
    // One hazard for the whole run, from the grandchild. Its pid and lock are checked so that it
    // is not booked on child 200, the parent of that fork.
    ASSERT_EQ(s.fates.hazards().size(), 1U);
    EXPECT_EQ(s.fates.hazards()[0].pid, 300);
    EXPECT_EQ(s.fates.hazards()[0].lock, "0x20");
    EXPECT_TRUE(said(s.lines, "pid 200 forked child 300 from thread 200 \"forker\": 2 threads, 1 lock held"))
        << "its parent known from its threads before the parent's own word:\n"
        << joined(s.lines);
    EXPECT_EQ(s.fates.summary()[1], "  child 200 of 100: 1 lock held, 0 latent; exited 0");
    EXPECT_EQ(s.fates.summary()[2],
              "  child 300 of 200: 1 lock held, 0 latent; ended by fork-locks with SIGKILL (hung)");
    EXPECT_TRUE(said(s.lines, "waits for rwlock 0x20 (write) held at the fork by thread 210 \"pool-1\""));
}

// Forks whose child got no lock held take one line of the summary, however many; a fork with a
// lock held, or whose child told nothing, keeps its own. -q's brief is the hazards and the verdict.
TEST(Fates, ForksWithNoLockHeldAreOneLineOfTheSummary) {
    // Fourteen forks of three sorts: twelve with nothing held, 201 to 212, one whose child is
    // silent, 300, and one with a held lock and a hazard, 200.
    std::string trace = "1000 100 start ppid=1\n";
    // Twelve is two more than the ten children a summary line names, so the line has to end in
    // "and 2 more".
    for (int child = 201; child <= 212; ++child) {
        std::string c = std::to_string(child);
        trace.append("2000 100 fork rc=").append(c).append(" thread=100 call_ns=1900\n");
        trace.append("2010 ").append(c).append(" fork_done thread=100 threads=1 held=0 overflow=0\n");
        trace.append("2020 ").append(c).append(" fork rc=0 thread=").append(c).append(" call_ns=1900\n");
    }
    trace += "3000 100 fork rc=300 thread=100 call_ns=2900\n"; // its child never told
    trace +=
        with(kForkTrace.substr(kForkTrace.find("2000 100 fork")),
             {{"@LOCK@", "type=mutex kind=normal owner=101"},
              {"@CHILD@",
               "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=EPERM phase=after\n"}});
    Seen s = seen(trace);
    // The whole summary is compared, so its order is checked too: total, the forks with something
    // to say in the order met, the folded ones, each hazard with its remedy, the verdict. Latent
    // is 0 since the one held lock was touched by the refused unlock.
    EXPECT_EQ(
        s.fates.summary(),
        (Lines{"14 forks, 1 lock held at them: 1 hazard, 0 latent", "  child 300 of 100: no lens from it",
               "  child 200 of 100: 1 lock held, 0 latent",
               std::string("  12 forks with no lock held: children 201, 202, 203, 204, 205, 206, 207, ") +
                   "208, 209, 210 and 2 more",
               "  hazard unlock-refused: " + s.fates.hazards().at(0).what,
               std::string("    safe: an atfork guard for mutex 0x10 at log_write+0x2a (libfoo.so.1), ") +
                   "or fork before thread 101 \"worker-3\" starts",
               "verdict: 1, a child waited for, hung in or misused a lock held at a fork"}))
        << joined(s.fates.summary());
    // The same two sentences as in the summary, without the indent and without the counts, the
    // forks and the remedy between them.
    EXPECT_EQ(s.fates.brief(),
              (Lines{"hazard unlock-refused: " + s.fates.hazards().at(0).what,
                     "verdict: 1, a child waited for, hung in or misused a lock held at a fork"}));
    // A single fork takes the singular, "1 fork" and "child", and the line names its pid with no
    // "more" behind it.
    EXPECT_EQ(seen("1000 100 start ppid=1\n2000 100 fork rc=201 thread=100 call_ns=1900\n"
                   "2010 201 fork_done thread=100 threads=1 held=0 overflow=0\n")
                  .fates.summary()[1],
              "  1 fork with no lock held: child 201");
}

// Child C of pid 100, from thread 100, its copy of mutex 0x10 held by thread 101 (absent in
// it); what the child does before it ends with status 0 (or "" for nothing, "open" for no end).
std::string alike_fork(int child, const std::string& doing) {
    // The time prefix is the child's pid with a 0 behind it, so each child has its own range of
    // times: for 2070 it is "20700", and T1 in the text becomes 207001. Replacing the bare letters
    // T and C works because the template has no other capital T or C in it.
    std::string t = std::to_string(child) + "0";
    std::string c = std::to_string(child);
    std::string fork = with(R"(T1 100 fork rc=C thread=100 call_ns=T0
T2 C fork_thread tid=100 name=main state=ok
T3 C fork_thread tid=101 name=worker-3 state=ok
T4 C fork_held lock=0x10 type=mutex kind=normal owner=101 count=1 site_object=/usr/lib/libfoo.so.1 site_offset=0x1234
T5 C fork_done thread=100 threads=2 held=1 overflow=0
T6 C fork rc=0 thread=C call_ns=T0
)",
                            {{"T", t}, {"C", c}});
    // Returns before the ended line is added, so this child is still running when the trace stops.
    // Until its end is known it cannot be judged to be like the others.
    if (doing == "open") {
        return fork;
    }
    // The doing goes between the fork and the end and has to bring its own newline; without one it
    // would run into the ended line. An empty doing leaves a child that touches nothing, whose
    // lock is latent.
    return fork + doing + t + "8 " + c + " ended status=0\n";
}

// Forks alike past the first three are counted, not kept: their lines held back and dropped;
// one that differs (a hazard, another end) is given whole, late, and kept.
TEST(Fates, AlikeForksFoldIntoTheirShape) {
    // A timed wait that ran out, with no child_wait line before it. The answer alone is enough for
    // the hazard, and the hazard is what makes this fork differ from its neighbours.
    std::string timed_out = "20757 2075 child_op lock=0x10 call=pthread_mutex_timedlock op=wait "
                            "rc=ETIMEDOUT phase=after\n";
    std::string trace = "1000 100 start ppid=1\n";
    // Ten children, 2070 to 2079. The first three are kept as examples, 2075 has a hazard and 2079
    // has no end. The other five, 2073, 2074, 2076, 2077 and 2078, are alike and fold.
    for (int child = 2070; child < 2080; ++child) {
        trace += alike_fork(child, child == 2075 ? timed_out : child == 2079 ? "open" : "");
    }
    Seen s = seen(trace);
    std::vector<int> kept;
    for (const Fork& fork : s.fates.forks()) {
        kept.push_back(fork.child);
    }
    // Five records for ten forks. 2075 and 2079 come after folding has begun and are kept all the
    // same, because they were held back rather than thrown away until it was clear what they were.
    EXPECT_EQ(kept, (std::vector<int>{2070, 2071, 2072, 2075, 2079})) << joined(s.lines);
    // Counts include what was folded: 5 kept and 5 folded make 10. Latent is 10 less the child
    // that timed out, so it is 9 although only four of the kept forks have a latent lock.
    EXPECT_EQ(s.fates.fork_count(), 10);
    EXPECT_EQ(s.fates.latent(), 9) << "the one that timed out had none left";
    ASSERT_EQ(s.fates.shapes().size(), 1U) << "a fork with a hazard is never folded";
    const ForkShape& shape = s.fates.shapes()[0];
    // A shape is named after the first fork of its kind, and folded leaves out the kept examples:
    // 8 ended forks are alike, 3 of them stay as records and 5 are counted here.
    EXPECT_EQ(shape.like, 2070);
    EXPECT_EQ(shape.folded, 5);
    EXPECT_EQ(shape.children, (std::vector<int>{2073, 2074, 2076, 2077, 2078}));
    // Live: the examples, the line that says the rest is held back, then only what differs.
    for (const char* child : {"2070", "2071", "2072", "2075"}) {
        EXPECT_TRUE(said(s.lines, std::string("forked child ") + child + " ")) << child << joined(s.lines);
    }
    for (const char* child : {"2073", "2074", "2076", "2077", "2078"}) {
        // The search is for "child " with the pid, which covers the fork's head and its later
        // lines. The one line on holding back names 2070, so it does not upset this check.
        EXPECT_FALSE(said(s.lines, std::string("child ") + child)) << child << joined(s.lines);
    }
    EXPECT_TRUE(said(s.lines, "forks like child 2070 are told from here on only where they differ"))
        << joined(s.lines);
    EXPECT_TRUE(said(s.lines, "hazard wait-timed-out: child 2075")) << joined(s.lines);
    EXPECT_TRUE(said(s.lines, "forked child 2079 ")) << "not ended: given at the end" << joined(s.lines);
    Lines summary = s.fates.summary();
    EXPECT_EQ(summary[0], "10 forks, 10 locks held at them: 1 hazard, 9 latent") << joined(summary);
    EXPECT_TRUE(said(summary, "  5 more forks like child 2070: children 2073, 2074, 2076, 2077, 2078"))
        << joined(summary);
    EXPECT_TRUE(said(summary, "  latent: 5 more forks like child 2070, each with the same 1 lock left alone"))
        << joined(summary);

    // Parsing throws on malformed text, so each such line also checks that the report is JSON. The
    // reader of the report can add up 5 forks and 5 folded to reach fork_count; children_untold is
    // 0 as all five pids fit in the list.
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("p")));
    EXPECT_EQ(doc.at("fork_count"), 10);
    EXPECT_EQ(doc.at("forks").size(), 5U);
    ASSERT_EQ(doc.at("folded").size(), 1U) << doc.dump(1);
    EXPECT_EQ(doc.at("folded")[0].at("like"), 2070);
    EXPECT_EQ(doc.at("folded")[0].at("forks"), 5);
    EXPECT_EQ(doc.at("folded")[0].at("children").size(), 5U);
    EXPECT_EQ(doc.at("folded")[0].at("children_untold"), 0);
    EXPECT_EQ(doc.at("latent"), 9);
}

// A shell or a make spawns without a fork line, without end: its spawns are one line of the
// summary, the first three told live, the first hundred kept, the rest counted.
TEST(Fates, SpawnsWithoutAForkLineAreToldTogether) {
    // Two processes are started so that the grouping by maker can be told from one big count: 100
    // makes nearly all of them and 300 makes one.
    std::string trace = "1000 100 start ppid=1\n1100 300 start ppid=1\n";
    // Five more than are kept. With the limit at 100 this gives 105 processes, pids 1000 to 1104,
    // so the report holds 100 of them and counts 5.
    const int spawns = static_cast<int>(kShapeChildren) + 5;
    for (int pid = 1000; pid < 1000 + spawns; ++pid) {
        trace += "5000 " + std::to_string(pid) + " unfollowed ppid=100 why=made%20by%20pid%20100\n";
    }
    trace += "5000 999 unfollowed ppid=300 why=made%20by%20pid%20300\n";
    // No ppid and another reason: this one belongs to no maker's group and is told by itself, both
    // live and in the summary.
    trace += "5000 998 unfollowed why=static\n";
    Seen s = seen(trace);
    // Counts lines where said would only tell that there is one. The limits here are exact
    // numbers, so one line too many has to fail as well.
    auto told = [&s](const std::string& words) {
        return std::count_if(s.lines.begin(), s.lines.end(),
                             [&words](const std::string& line) { return contains(line, words); });
    };
    // Three of 105 are told live, followed by one line that the rest is counted. The one made by
    // pid 300 is not in this count, for the words name the maker.
    EXPECT_EQ(told("not followed: made by pid 100"), 3) << joined(s.lines);
    EXPECT_EQ(told("more processes it made without a fork line are counted in the summary"), 1)
        << joined(s.lines);
    EXPECT_EQ(told("not followed: static"), 1) << joined(s.lines);
    Lines summary = s.fates.summary();
    // The summary line names ten pids and counts the rest: 10 and 95 make the full 105. It is not
    // limited by the 100 that are kept as records.
    EXPECT_TRUE(said(summary, "  not followed: 105 processes made by pid 100 without a fork the observer saw "
                              "(vfork, clone, the C library's own spawn, or an unfollowed image): children "
                              "1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009 and 95 more"))
        << joined(summary);
    EXPECT_TRUE(said(summary, "  not followed: 1 process made by pid 300 without a fork the observer saw"))
        << joined(summary);
    EXPECT_TRUE(said(summary, "  not followed: pid 998: static")) << joined(summary);
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("p")));
    // The 2 are pid 999, made by 300, and pid 998, which has no maker. Together with the 5 untold
    // the JSON accounts for all 107 unfollowed lines.
    EXPECT_EQ(doc.at("unfollowed").size(), kShapeChildren + 2);
    EXPECT_EQ(doc.at("unfollowed_untold"), 5);
}

// Past the children it names, a shape counts them.
TEST(Fates, AShapeNamesItsFirstChildrenAndCountsTheRest) {
    std::string trace = "1000 100 start ppid=1\n";
    // Three stretches in one run: the examples that stay whole, the children the shape names, and
    // 7 beyond both. Built from the constants, so the test holds when a limit changes.
    const int forks = static_cast<int>(kShapeExamples + kShapeChildren) + 7;
    for (int child = 3000; child < 3000 + forks; ++child) {
        trace += alike_fork(child, "");
    }
    Seen s = seen(trace);
    ASSERT_EQ(s.fates.shapes().size(), 1U);
    EXPECT_EQ(s.fates.shapes()[0].children.size(), kShapeChildren);
    // The records stop at the examples, which is what keeps memory from growing with a program
    // that forks for ever. The JSON below still gives the full number of forks.
    EXPECT_EQ(s.fates.forks().size(), static_cast<std::size_t>(kShapeExamples));
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("p")));
    EXPECT_EQ(doc.at("folded")[0].at("children_untold"), 7);
    EXPECT_EQ(doc.at("fork_count"), forks);
    EXPECT_LT(s.lines.size(), 30U) << "the live lines do not grow with the forks\n" << joined(s.lines);
}

// Lines on a fork's copies that are alike but for the lock's address are one line with a count
// and the first addresses: the held list, what the atfork handlers did, the fates at the end and
// the summary's latent locks. One that differs stays a line of its own.
TEST(Fates, AlikeCopiesOfAForkAreToldAsOneLine) {
    // Eight copies in three groups: five held by the forking thread at one site, two by the worker
    // at the same site, one by the worker at another site. Owner and site both have to agree for
    // copies to share a line.
    std::string trace = "1000 100 start ppid=1\n2000 100 fork rc=200 thread=100 call_ns=1900\n"
                        "2010 200 fork_thread tid=100 name=main state=ok\n"
                        "2020 200 fork_thread tid=101 name=worker-3 state=ok\n";
    // Lock, owner and offset are the three things that vary between the groups. The type, kind and
    // count are fixed, so they cannot be what splits a group.
    auto held = [](const std::string& lock, const std::string& owner, const std::string& offset) {
        return "2030 200 fork_held lock=" + lock + " type=mutex kind=normal owner=" + owner +
               " count=1 site_object=/usr/lib/libfoo.so.1 site_offset=" + offset + "\n";
    };
    for (const char* lock : {"0x10", "0x38", "0x60", "0x88", "0xb0"}) {
        trace += held(lock, "100", "0x1234"); // the allocator's prepare handler
    }
    for (const char* lock : {"0x100", "0x128"}) {
        trace += held(lock, "101", "0x1234"); // the worker's
    }
    trace += held("0x200", "101", "0x2000");
    // The 8 is 5 + 2 + 1. It has to agree with the list above, since a count that differs is told
    // on a line of its own and would add to what the test counts.
    trace += "2040 200 fork_done thread=100 threads=2 held=8 overflow=0\n";
    // The five allocator locks are made anew inside the atfork handler, which settles them. The
    // worker's three are left alone and make the latent count of 3 at the end.
    for (const char* lock : {"0x10", "0x38", "0x60", "0x88", "0xb0"}) {
        trace += std::string("2045 200 child_op lock=") + lock +
                 " call=pthread_mutex_init op=init rc=0 phase=atfork\n";
    }
    trace += "2050 200 fork rc=0 thread=200 call_ns=1900\n9100 200 end cpu_ns=1\n9200 200 ended status=0\n";
    Seen s = seen(trace);
    auto with_words = [&s](const std::string& words) {
        return std::count_if(s.lines.begin(), s.lines.end(),
                             [&words](const std::string& line) { return contains(line, words); });
    };
    // Three lines for eight locks. In the first, three addresses are named and two counted; the
    // pair below fits whole and has no "more"; the single lock keeps the singular "mutex".
    EXPECT_EQ(with_words("holds "), 3) << joined(s.lines);
    EXPECT_EQ(with_words("holds 5 mutexes 0x10, 0x38, 0x60 and 2 more (normal, count 1), held at the fork by "
                         "thread 100 \"main\" (the forking thread), taken at log_write+0x2a (libfoo.so.1)"),
              1)
        << joined(s.lines);
    EXPECT_EQ(with_words("holds 2 mutexes 0x100, 0x128 (normal, count 1), held at the fork by thread 101"), 1)
        << joined(s.lines);
    EXPECT_EQ(with_words("holds mutex 0x200 (normal, count 1)"), 1) << joined(s.lines);
    EXPECT_EQ(with_words("child 200: 5 mutexes 0x10, 0x38, 0x60 and 2 more held at the fork by thread 100"),
              1)
        << joined(s.lines);
    // Five init events come in one after the other and make one line. That means the lines on
    // handlers are gathered first and not given event by event.
    EXPECT_EQ(with_words("re-initialized"), 1) << "the handlers' doings in one line\n" << joined(s.lines);
    EXPECT_EQ(
        with_words("child 200: 2 mutexes 0x100, 0x128 held at the fork by thread 101 \"worker-3\", taken "
                   "at log_write+0x2a (libfoo.so.1): still held at the child's end; never touched (latent)"),
        1)
        << joined(s.lines);
    // The latent locks are grouped by the same rule as the live lines, so the summary has one line
    // for 0x100 and 0x128 and another for 0x200, which was taken elsewhere.
    Lines summary = s.fates.summary();
    EXPECT_TRUE(said(summary, "  latent: child 200: 2 mutexes 0x100, 0x128 held at the fork by thread 101"))
        << joined(summary);
    EXPECT_TRUE(said(summary, "  latent: child 200: mutex 0x200 held at the fork by thread 101"))
        << joined(summary);
    // Every copy is still a record of its own.
    ASSERT_EQ(s.fates.forks().front().held.size(), 8U);
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("p")));
    EXPECT_EQ(doc.at("forks")[0].at("held").size(), 8U);
    // Counted in copies and not in lines: the two of the pair and the single one. Grouping is a
    // matter of the text and must not reach the numbers or the JSON.
    EXPECT_EQ(doc.at("latent"), 3);
}

// The size of a fork's list, with the three ways it can be incomplete: a thread whose state is not
// settled, entries that did not fit the observer's tables, and a lock that turns up later without
// having been listed.
TEST(Fates, ManyThreadsAndLocksUncertainThreadsAndOverflow) {
    std::string trace = "1000 100 start ppid=1\n2000 100 fork rc=200 thread=100 call_ns=1900\n";
    // Tids 100 to 163, so index and tid differ by 100. The name is written with %20 to check that
    // it is decoded before it is shown as an owner's name. Thread 7 is the uncertain one.
    for (int t = 0; t < 64; ++t) {
        trace += "2020 200 fork_thread tid=" + std::to_string(100 + t) + " name=w%20" + std::to_string(t) +
                 " state=" + (t == 7 ? "uncertain" : "ok") + "\n";
    }
    for (int l = 0; l < 100; ++l) {
        // The decimal digits are put behind 0x, so the addresses read as 0x1000 to 0x1099: unlike
        // each other, but with gaps between them. The owner wraps after 64 threads: lock 63
        // belongs to tid 163 and lock 64 to tid 100 again.
        trace += "2030 200 fork_held lock=0x" + std::to_string(1000 + l) +
                 " type=mutex kind=normal owner=" + std::to_string(100 + l % 64) +
                 " count=1 site_object=/bin/app site_offset=0x" + std::to_string(l) + "\n";
    }
    // The overflow is what the observer could not record and is no part of the 100. The take on
    // 0x5000 then names a lock the list does not have, and its refusal is a hazard none the less.
    trace += "2040 200 fork_done thread=100 threads=64 held=100 overflow=3\n"
             "2045 200 fork rc=0 thread=200 call_ns=1900\n"
             "2050 200 child_op lock=0x5000 call=pthread_mutex_lock op=take rc=EDEADLK phase=after\n"
             "9100 200 end cpu_ns=1\n";
    Seen s = seen(trace);
    ASSERT_EQ(s.fates.forks().size(), 1U);
    const Fork& fork = s.fates.forks().front();
    EXPECT_EQ(fork.threads.size(), 64U);
    // The unlisted lock gets a record behind the listed ones, at index 100, with listed false. So
    // held counts 101 here while the fork's head line still says 100.
    EXPECT_EQ(fork.held.size(), 101U) << "the 100 listed and one met later";
    EXPECT_TRUE(fork.threads[7].uncertain);
    EXPECT_EQ(fork.held[63].owner_name, "w 63") << "names decoded";
    EXPECT_FALSE(fork.held[100].listed);
    // The 100 listed locks were not touched. The one met later was, by the refused take, so it
    // adds to the locks and to the hazards but not to the latent ones.
    EXPECT_EQ(s.fates.latent(), 100);
    EXPECT_EQ(hazard_codes(s.fates), Lines{"acquire-failed"});
    EXPECT_TRUE(said(
        s.lines, "64 threads (1 caught mid-update: its locks unknown), 100 locks held, and 3 more threads "
                 "or locks not recorded (the observer's tables were full)"))
        << joined(s.lines);
    EXPECT_TRUE(said(s.lines,
                     "child 200: lock 0x5000 not in the fork's list of held locks: the child's take was "
                     "refused (pthread_mutex_lock: EDEADLK)"));
    EXPECT_FALSE(said(s.lines, "its list said")) << "fork_done's counts agree, its overflow apart";
    Lines summary = s.fates.summary();
    EXPECT_EQ(summary.front(), "1 fork, 101 locks held at them: 1 hazard, 100 latent");
    EXPECT_TRUE(said(summary, "child 200: 3 more threads or locks not recorded"));
    EXPECT_EQ(summary.back(), "verdict: 1, a child waited for, hung in or misused a lock held at a fork");
}

// Copies the child's observer did not follow are counted apart from the latent ones; a line the
// observer cut to fit the trace is told with what it left out.
TEST(Fates, CopiesNotFollowedAreCountedAndCutLinesTold) {
    // Three copies alike but for followed=0 on two of them. The difference is what may be said:
    // for 0x10 silence means the child left it alone, for 0x20 and 0x30 silence means nothing, so
    // they may not be called latent.
    Seen s = seen("1000 100 start ppid=1\n2000 100 fork rc=200 thread=100 call_ns=1900\n"
                  "2010 200 fork_thread tid=100 state=ok name=main\n"
                  "2020 200 fork_held lock=0x10 type=mutex kind=normal owner=100 count=1 site_offset=0x1 "
                  "site_object=/bin/app\n"
                  "2021 200 fork_held lock=0x20 type=mutex kind=normal owner=100 count=1 followed=0 "
                  "site_offset=0x2 site_object=/bin/app\n"
                  "2022 200 fork_held lock=0x30 type=mutex kind=normal owner=100 count=1 followed=0 "
                  "site_offset=0x3 site_object=/bin/app\n"
                  "2040 200 fork_done thread=100 threads=1 held=3 overflow=0\n"
                  "3000 200 exec_failed errno=ENOENT path=/nonexistent/a%20b truncated=3410\n"
                  "9100 200 end cpu_ns=1\n");
    EXPECT_EQ(s.fates.latent(), 1);
    EXPECT_EQ(s.fates.not_followed(), 2);
    Lines summary = s.fates.summary();
    // The three parts do not overlap: 1 latent and 2 not followed make the 3 held. The last part
    // shows up in the line here because it is not 0.
    EXPECT_EQ(summary.front(), "1 fork, 3 locks held at them: 0 hazards, 1 latent, 2 not followed");
    EXPECT_TRUE(said(summary, "child 200 of 100: 3 locks held, 1 latent, 2 not followed")) << joined(summary);
    EXPECT_TRUE(said(summary,
                     "child 200: 2 locks held at the fork not followed (the observer's table of copies "
                     "was full)"))
        << joined(summary);
    // A sentence that the lock is still held would claim knowledge of something nobody watched.
    // The summary has a line for the two of them instead.
    EXPECT_FALSE(said(s.lines, "0x20 held at the fork by thread 100 \"main\" (the forking thread), taken at "
                               "app+0x2: still held"))
        << "what became of it is not known\n"
        << joined(s.lines);
    // The number is taken from the line's truncated field. The path that was cut is still used as
    // far as it goes; this line is what tells the reader that it is not the whole of it.
    EXPECT_TRUE(said(s.lines, "its exec_failed line was cut to fit the trace (3410 bytes left out)"))
        << joined(s.lines);
}

// A value not of its field's kind never reaches the lens (the reader refuses its line); what
// the lens still meets is a field not told, a word it does not know, a number out of reach.
TEST(Fates, ForeignAndMissingValuesAreShownAsSuch) {
    // A single fork with nearly all that can be absent left out, and around it events that belong
    // to no fork. Each has to be told in words with a "?" or "unknown" in place of the value, and
    // none may stop the lens or make a hazard.
    Seen s = seen(R"(1000 100 start ppid=1
2010 200 fork rc=0 call_ns=5
2020 200 fork_thread name=%1b%5b2J%ff state=weird
2040 200 fork_held lock=0x1 type=mutex kind=normal site_object=%2Ftmp%2Fa%0Ab.so
2050 200 fork_done threads=1 held=1
2060 200 child_op lock=0x1 call=pthread_frobnicate op=frobnicate rc=0 phase=sideways
2070 300 child_op lock=0x1 call=pthread_mutex_unlock op=release rc=0 phase=after
2080 100 fork rc=99999999999
2085 100 fork
2090 100 ended status=-5
)");
    // The forks with rc 99999999999 and with no rc make no record, and neither does the event of
    // pid 300. What is left is child 200, known from its own lines alone.
    ASSERT_EQ(s.fates.forks().size(), 1U);
    const Fork& fork = s.fates.forks().front();
    EXPECT_FALSE(fork.thread.has_value());
    EXPECT_FALSE(fork.threads[0].tid.has_value());
    EXPECT_TRUE(fork.threads[0].uncertain) << "a state other than ok";
    // The model keeps the decoded bytes as they are, escape character included. Making them fit
    // for a terminal is left to the text, which the last check of this test looks at.
    EXPECT_EQ(fork.threads[0].name, "\x1b[2J\xff");
    const HeldLock& lock = fork.held[0];
    EXPECT_EQ(lock.address, 1U);
    // Absent is kept apart from zero: an owner or a count of 0 would be a claim. In the text these
    // become "an unknown thread" and "count ?".
    EXPECT_FALSE(lock.owner.has_value());
    EXPECT_FALSE(lock.count.has_value());
    EXPECT_FALSE(lock.site.offset.has_value());
    // An op that is not known says nothing of the lock's state, so it is recorded as another call
    // and the verdict stays 0. The unknown phase does not change that.
    EXPECT_EQ(lock.fate_code, Fate::other_call);
    EXPECT_EQ(s.fates.verdict(), 0);
    std::string text = joined(s.lines);
    // The object /tmp/a, newline, b.so is cut to its base name and the newline is written as \n,
    // so a name cannot break one line into two. The missing offset is the "+?" behind it.
    EXPECT_TRUE(contains(text,
                         "holds mutex 0x1 (normal, count ?), held at the fork by an unknown thread, taken at "
                         "a\\nb.so+?"))
        << text;
    EXPECT_TRUE(contains(text, "pid 300     a child_op event of no fork's child (ignored)"));
    EXPECT_TRUE(contains(text, "a fork event with rc 99999999999, no pid (ignored)")) << text;
    EXPECT_TRUE(contains(text, "a fork event with no rc (ignored)")) << text;
    EXPECT_TRUE(contains(text, "ended, status -5, no wait status")) << text;
    // The thread's name holds an escape sequence, which a terminal would obey if it came through
    // as it is. This searches the entire output for the byte and not just the line with the name.
    EXPECT_FALSE(contains(text, "\x1b")) << "no raw control byte reaches the terminal";
}

// The steps by which a site gets its text: the namer's frame if there is one, else the base name
// of the object with the offset in hex, and words for what is absent. It calls site_text directly,
// without a trace.
TEST(Fates, SiteWithoutASymbolIsTheObjectAndOffset) {
    Site site{"/usr/lib/libbar.so.2", 0x99};
    EXPECT_EQ(site_text(site, fake_symbol), "libbar.so.2+0x99");
    // No namer at all is allowed and gives the same text as a namer that knows nothing of the
    // site.
    EXPECT_EQ(site_text(site, nullptr), "libbar.so.2+0x99");
    EXPECT_EQ(site_text(Site{"/usr/lib/libfoo.so.1", 0x1234}, fake_symbol), "log_write+0x2a (libfoo.so.1)");
    EXPECT_EQ(site_text(Site{}, fake_symbol), "an unknown site");
    // An object without an offset keeps its name and shows "?", while the empty site in the line
    // above has nothing to show and becomes "an unknown site".
    EXPECT_EQ(site_text(Site{"/usr/lib/libbar.so.2", std::nullopt}, fake_symbol), "libbar.so.2+?");
}

// The namer's note on a site (its stack cut short) is told once, with the held lock; the site's
// own frame names it everywhere, and a site the namer knows nothing of keeps its object and offset.
TEST(Fates, TheNamersFrameNamesTheSiteAndItsNoteIsToldWithTheHeldLock) {
    // The note is put on whatever site is asked about, known or not. That makes it possible for
    // the text to repeat it, which is what the count at the end checks against.
    Fates fates(1000, [](const Site& site) {
        SiteName name = fake_symbol(site);
        name.note = "its callers' frames were not intact at the fork";
        return name;
    });
    Lines lines;
    // The child waits at the very site where the lock was taken, so the same named frame is shown
    // twice: once for the held lock and once for the child's call. The note belongs to the first.
    for (const Event& event : parse_trace(
             with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"},
                               {"@CHILD@", "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take "
                                           "site_object=/usr/lib/libfoo.so.1 site_offset=0x1234\n" +
                                               kExit}}))) {
        for (std::string& line : fates.feed(event)) {
            lines.push_back(std::move(line));
        }
    }
    EXPECT_TRUE(said(lines,
                     "holds mutex 0x10 (normal, count 1), held at the fork by thread 101 \"worker-3\", "
                     "taken at log_write+0x2a (libfoo.so.1) (its callers' frames were not intact at "
                     "the fork)"))
        << joined(lines);
    EXPECT_TRUE(said(lines, "its call: pthread_mutex_lock at log_write+0x2a (libfoo.so.1)")) << joined(lines);
    // Counts across the live lines: the held line has the note, and the wait, the fate at the end
    // and the call's own site do without it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return contains(line, "not intact"); }),
              1)
        << joined(lines);
}

// The namer's caller still on the stack follows the note on the held line, by its function and
// file alone, and is the JSON's site_caller; a part it does not know is left out, or null.
TEST(Fates, TheSitesCallerStillOnTheStackIsToldByFunctionAndFile) {
    // A row sets the caller that the namer gives and the words it must lead to. The frame's fields
    // are function, file, line, object, offset and text, in that order.
    struct Case {
        SiteFrame caller;
        const char* words; // how the held line goes on after the site and its note
    };
    // Full knowledge, no file, and no function with a newline in the object's name. The words
    // begin with the bracket that closes the note, so they also check that the caller comes right
    // behind it.
    const Case cases[] = {
        {{"take_it", "/src/app/take.c", std::nullopt, "/usr/bin/app", std::nullopt, ""},
         "), called from take_it (take.c) in app, still on the stack at the fork"},
        {{"take_it", "", std::nullopt, "/usr/bin/app", std::nullopt, ""},
         "), called from take_it in app, still on the stack at the fork"},
        {{"", "", std::nullopt, "/usr/bin/a\nb", std::nullopt, ""},
         "), called from a function in a\\nb, still on the stack at the fork"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // The namer refers to the row of this turn of the loop. That holds because the Fates that
        // keeps it is made and dropped within the same turn.
        Fates fates(1000, [&](const Site& site) {
            SiteName name = fake_symbol(site);
            name.note = "its callers' frames were not intact at the fork";
            name.caller = c.caller;
            return name;
        });
        Lines lines;
        for (const Event& event : parse_trace(
                 with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"}, {"@CHILD@", kExit}}))) {
            for (std::string& line : fates.feed(event)) {
                lines.push_back(std::move(line));
            }
        }
        EXPECT_TRUE(
            said(lines, "taken at log_write+0x2a (libfoo.so.1) (its callers' frames were not intact at "
                        "the fork" +
                            std::string(c.words)))
            << joined(lines);
        // The value is copied out of the parsed document, which is gone at the end of this
        // statement. A reference here would be left dangling.
        nlohmann::json held = nlohmann::json::parse(fates_json(fates, run_of("/usr/bin/app")))
                                  .at("forks")
                                  .at(0)
                                  .at("held")
                                  .at(0);
        const nlohmann::json& caller = held.at("site_caller");
        // Both branches are made json values so that null and a string can stand in one
        // expression. An absent part must be null in the report and not an empty string.
        EXPECT_EQ(caller.at("function"),
                  c.caller.function.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.caller.function));
        EXPECT_EQ(caller.at("file"),
                  c.caller.file.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.caller.file));
        // The report has the full path with its raw newline, as data. The text above shows the
        // base name alone, with the newline escaped.
        EXPECT_EQ(caller.at("object"), c.caller.object);
        EXPECT_EQ(caller.size(), 3U) << "no line: its line is that of its latest call\n" << caller.dump();
    }
}

// Checks that numbers come out as JSON numbers and not as text, and that what was not told is
// null. The lock's address is the exception: it is the string "0x10", the form the trace and the
// text use.
TEST(Fates, JsonHasItsSchemaAndNumbersAsNumbers) {
    Seen s = seen(with(
        kForkTrace, {{"@LOCK@", "type=rwlock kind=normal mode=write owner=101"},
                     {"@CHILD@", "3000 200 child_op lock=0x10 call=pthread_rwlock_unlock op=release rc=EPERM "
                                 "phase=after\n" +
                                     kExit}}));
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("/bin/app")));
    EXPECT_EQ(doc.at("schema_version"), kFatesSchemaVersion);
    EXPECT_EQ(doc.at("version"), "0.1.0");
    EXPECT_EQ(doc.at("program"), "/bin/app");
    EXPECT_EQ(doc.at("verdict"), 1);
    const auto& fork = doc.at("forks").at(0);
    EXPECT_TRUE(fork.at("parent").is_number_integer());
    EXPECT_EQ(fork.at("parent"), 100);
    EXPECT_EQ(fork.at("child"), 200);
    EXPECT_EQ(fork.at("thread"), 100);
    EXPECT_EQ(fork.at("threads").at(1),
              (nlohmann::json{{"tid", 101}, {"name", "worker-3"}, {"state", "ok"}}));
    const auto& held = fork.at("held").at(0);
    EXPECT_EQ(held.at("lock"), "0x10");
    EXPECT_EQ(held.at("type"), "rwlock");
    EXPECT_EQ(held.at("mode"), "write");
    EXPECT_TRUE(held.at("owner").is_number_integer());
    EXPECT_EQ(held.at("owner"), 101);
    EXPECT_EQ(held.at("owner_name"), "worker-3");
    EXPECT_EQ(held.at("count"), 1);
    EXPECT_EQ(held.at("site"), "log_write+0x2a (libfoo.so.1)");
    EXPECT_EQ(held.at("site_offset"), 0x1234);
    // The index into site_frames of the frame that site is named after. Frame 0 is the inlined
    // lock_log, so a reader who took the first frame would name another function than the text
    // does.
    EXPECT_EQ(held.at("site_frame"), 1);
    EXPECT_EQ(held.at("site_frames").at(0), (nlohmann::json{{"function", "lock_log"},
                                                            {"file", "log.h"},
                                                            {"line", 7},
                                                            {"object", "/usr/lib/libfoo.so.1"},
                                                            {"offset", 0x1234}}));
    EXPECT_TRUE(held.at("site_frames").at(1).at("file").is_null());
    EXPECT_TRUE(held.at("site_frames").at(1).at("line").is_null());
    EXPECT_TRUE(held.at("site_note").is_null());
    EXPECT_TRUE(held.at("site_caller").is_null());
    EXPECT_EQ(held.at("fate_code"), fate_code(Fate::unlock_refused));
    EXPECT_TRUE(contains(held.at("fate"), "EPERM"));
    const auto& hazard = doc.at("hazards").at(0);
    EXPECT_EQ(hazard.at("code"), "unlock-refused");
    EXPECT_EQ(hazard.at("pid"), 200);
    EXPECT_EQ(hazard.at("lock"), "0x10");
    EXPECT_TRUE(hazard.at("time_ms").is_number());
    // The refused unlock touched the lock, so it counts as a hazard and not as latent.
    EXPECT_EQ(doc.at("latent"), 0);

    // A child that tells of its fork without a thread, and no parent at all. The fields below have
    // to be there with null: at() throws on a key that is absent, so leaving one out fails the
    // test too.
    Seen untold = seen("2010 200 fork rc=0 call_ns=1\n"
                       "2040 200 fork_held lock=0x1 type=mutex kind=normal site_object=a\n");
    nlohmann::json missing = nlohmann::json::parse(fates_json(untold.fates, run_of("p")));
    const auto& untold_fork = missing.at("forks").at(0);
    EXPECT_TRUE(untold_fork.at("thread").is_null());
    EXPECT_TRUE(untold_fork.at("parent").is_null());
    EXPECT_TRUE(untold_fork.at("held").at(0).at("owner").is_null());
    EXPECT_TRUE(untold_fork.at("held").at(0).at("count").is_null());
    EXPECT_TRUE(untold_fork.at("held").at(0).at("site_offset").is_null());
}

// A child's end as data: how it ended, its code and who collected it, from what was told of it.
struct EndRow {
    // A row: the lines that follow the fork and the "ended" object they must lead to. A null there
    // means that no end is known, which is not the same as an end whose status is unknown.
    const char* name;
    std::string child; // the child's and its parent's lines after the fork
    nlohmann::json ended;
};

class LensChildEnd : public testing::TestWithParam<EndRow> {};

TEST_P(LensChildEnd, TellsHowItEndedAndWhoCollectedIt) {
    // An exit line goes in front of each row's own lines. It shows that a call to exit is not
    // taken for the end: in the rows that end in null the child called it and is still not known
    // to have ended.
    Seen s = seen(with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=100"},
                                    {"@CHILD@", "9000 200 exit status=0 via=exit\n" + GetParam().child}}));
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("/bin/app")));
    EXPECT_EQ(doc.at("forks").at(0).at("ended"), GetParam().ended) << doc.dump(1);
}

// Statuses are wait statuses: 768 is 3 shifted by 8, so exit code 3; 256 is code 1; 9 and 6 are
// signals. 4991 is 19 * 256 + 127, and the low byte 127 marks a stop, so it is no end. The time is
// that of the first word of the end: (9200 - 1000) ns is 0.0082 ms, and 0.0081 where the parent's
// wait at 9100 came first.
INSTANTIATE_TEST_SUITE_P(
    Fates, LensChildEnd,
    testing::Values(
        EndRow{"NotSeen", "9100 200 end cpu_ns=1\n", nullptr},
        EndRow{"ReapedByTheTool",
               "9200 200 ended status=768\n",
               {{"how", "exited"},
                {"code", 3},
                {"signal", nullptr},
                {"collected_by", "fork-locks"},
                {"ended_by_fork_locks", nullptr},
                {"time_ms", 0.0082}}},
        EndRow{"EndedByTheTool",
               "9200 200 killed signal=SIGKILL reason=hung\n9300 200 ended status=9\n",
               {{"how", "signal"},
                {"code", 9},
                {"signal", "SIGKILL"},
                {"collected_by", "fork-locks"},
                {"ended_by_fork_locks", "hung"},
                {"time_ms", 0.0082}}},
        EndRow{"CollectedByItsParent",
               "9200 200 ended\n9300 100 wait call=waitpid rc=200 status=256\n",
               {{"how", "exited"},
                {"code", 1},
                {"signal", nullptr},
                {"collected_by", "parent"},
                {"ended_by_fork_locks", nullptr},
                {"time_ms", 0.0082}}},
        EndRow{"CollectedBeforeItsEndWasSeen",
               "9100 100 wait call=wait4 rc=200 status=6\n9200 200 ended\n",
               {{"how", "signal"},
                {"code", 6},
                {"signal", "SIGABRT"},
                {"collected_by", "parent"},
                {"ended_by_fork_locks", nullptr},
                {"time_ms", 0.0081}}},
        EndRow{"ItsStatusNotOurs",
               "9200 200 ended\n",
               {{"how", "unknown"},
                {"code", nullptr},
                {"signal", nullptr},
                {"collected_by", nullptr},
                {"ended_by_fork_locks", nullptr},
                {"time_ms", 0.0082}}},
        // A waitid's answer is no wait status, a stopped child no end, another's pid no child of its.
        EndRow{"NoEndFromAWaitid", "9300 100 wait call=waitid rc=200 status=0\n", nullptr},
        EndRow{"NoEndFromAStop", "9300 100 wait call=waitpid rc=200 status=4991\n", nullptr},
        EndRow{"NoEndFromAnotherProcess", "9300 300 wait call=waitpid rc=200 status=0\n", nullptr}),
    [](const testing::TestParamInfo<EndRow>& param_info) { return param_info.param.name; });

TEST(Fates, JsonTellsTheRunBesideItsEvents) {
    Seen s = seen(with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=100"}, {"@CHILD@", kExit}}));
    // The fields after the program are the start time, the wait status, the signal that
    // interrupted the run and the error. 139 - 128 is 11, the bare wait status of a process ended
    // by SIGSEGV, without the 128 a shell adds.
    FatesRun run{"0.1.0", "/bin/app", "2026-12-24T08:17:15.123Z", 139 - 128, SIGINT, ""};
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run));
    EXPECT_EQ(doc.at("started_at"), "2026-12-24T08:17:15.123Z");
    EXPECT_EQ(doc.at("start_monotonic_ns"), 1000);
    EXPECT_TRUE(doc.at("status").is_null()) << "ended by a signal";
    EXPECT_EQ(doc.at("signal"), "SIGSEGV");
    EXPECT_EQ(doc.at("interrupted"), true);
    EXPECT_EQ(doc.at("interrupted_by"), "SIGINT");
    EXPECT_TRUE(doc.at("error").is_null());
    EXPECT_EQ(doc.at("verdict"), 0);

    // The other side of each pair: 7 << 8 is an exit with code 7, so status is set and signal is
    // null. The same fates give a verdict of 0 above and null here, so the error is what takes the
    // verdict away.
    run = {"0.1.0", "/bin/app", "", 7 << 8, std::nullopt, "cannot see into /bin/app"};
    doc = nlohmann::json::parse(fates_json(s.fates, run));
    EXPECT_EQ(doc.at("status"), 7);
    EXPECT_TRUE(doc.at("signal").is_null());
    EXPECT_EQ(doc.at("interrupted"), false);
    EXPECT_TRUE(doc.at("interrupted_by").is_null());
    EXPECT_EQ(doc.at("error"), "cannot see into /bin/app");
    EXPECT_TRUE(doc.at("verdict").is_null()) << "a run not seen has no verdict";
}

namespace {

// Two forks back to back from one thread, ten days into the clock: the first fork's end, added
// up in doubles as a viewer does, lands past the second's start unless its dur is made for it.
const std::string kTwoForksTrace = R"(987654000000000 100 start ppid=1
987654421900000 200 fork_thread tid=100 name=main state=ok
987654421900000 200 fork_thread tid=101 name=worker-3 state=ok
987654421900000 200 fork_held lock=0x10 type=mutex kind=normal mode=write owner=101 count=1 site_object=/usr/lib/libfoo.so.1 site_offset=0x1234
987654421900000 200 fork_done thread=100 threads=2 held=1 overflow=0
987654421900100 200 fork rc=0 thread=200 call_ns=987654421879728
987654422391283 100 fork rc=200 thread=100 call_ns=987654421879728
987654422392000 300 fork_thread tid=100 name=main state=ok
987654422392000 300 fork_done thread=100 threads=1 held=0 overflow=0
987654422392100 300 fork rc=0 thread=300 call_ns=987654422391283
987654422392283 100 fork rc=300 thread=100 call_ns=987654422391283
987654500000000 200 child_op lock=0x10 call=pthread_mutex_init op=init rc=0 phase=after
987655000000000 200 ended status=0
987655000000000 300 ended status=0
987656000000000 100 ended status=0
)";

// Feeds the trace with a start of 0, so the times in the file are the trace's own: 987654421900000
// ns becomes 987654421900.0 microseconds. The large numbers are needed for the rounding that the
// test on spans is after.
nlohmann::json trace_event_of(const std::string& trace) {
    Fates fates(0, fake_symbol);
    for (const Event& event : parse_trace(trace)) {
        fates.feed(event);
    }
    fates.finish();
    return nlohmann::json::parse(fates_trace_event(fates));
}

// Picks the events of one phase letter and keeps their order, on which the test of the flows
// relies. The events are copied, so the result may outlive the document.
std::vector<nlohmann::json> of_phase(const nlohmann::json& doc, const std::string& ph) {
    std::vector<nlohmann::json> events;
    for (const auto& event : doc.at("traceEvents")) {
        if (event.at("ph") == ph) {
            events.push_back(event);
        }
    }
    return events;
}

// Points into the vector it was given, so that vector has to stay alive and unchanged while the
// result is used. It gives the first match, or null if there is none, which callers check before
// they read from it.
const nlohmann::json* x_named(const std::vector<nlohmann::json>& spans, const std::string& name) {
    for (const auto& span : spans) {
        if (span.at("name") == name) {
            return &span;
        }
    }
    return nullptr;
}

} // namespace

// Puts the metadata of each lane into one string and compares that, so a missing name and an extra
// one both fail.
TEST(LensTraceEvent, LanesForProcessesTheirThreadsAndEachHeldCopy) {
    nlohmann::json doc = trace_event_of(kTwoForksTrace);
    std::map<std::pair<int, long long>, std::string> names;
    for (const auto& meta : of_phase(doc, "M")) {
        EXPECT_EQ(meta.at("cat"), "__metadata") << meta.dump();
        // Appends, since a lane may have several metadata events: the main thread's has a process
        // name and a thread name, and a held copy's has a name and a sort index. The order in the
        // string is their order in the file.
        names[{meta.at("pid").get<int>(), meta.at("tid").get<long long>()}] +=
            meta.at("name").get<std::string>() + "=" + meta.at("args").begin()->dump() + ";";
    }
    EXPECT_EQ(names[std::make_pair(100, 100LL)], "process_name=\"main: pid 100\";thread_name=\"main\";")
        << "its command, from its main thread";
    EXPECT_EQ(names[std::make_pair(100, 101LL)], "thread_name=\"worker-3\";")
        << "a thread of the fork's list";
    EXPECT_EQ(names[std::make_pair(200, 200LL)],
              "process_name=\"main: child 200 of 100\";thread_name=\"main\";");
    EXPECT_EQ(names[std::make_pair(200, 4194304LL)], "thread_name=\"mutex 0x10 held\";thread_sort_index=1;")
        << "the held copy's lane, after the child's own";
    EXPECT_EQ(names[std::make_pair(300, 300LL)],
              "process_name=\"main: child 300 of 100\";thread_name=\"main\";");
    // Five lanes: two for pid 100, two for child 200 with its held copy, one for child 300, which
    // got nothing held. The map's operator[] adds what it does not find, so a lookup above for a
    // lane that is not in the file would raise this number as well.
    EXPECT_EQ(names.size(), 5U);
    for (const auto& event : doc.at("traceEvents")) {
        EXPECT_TRUE(event.contains("cat")) << event.dump();
    }
}

// Every copy a child got held on a lane of its own: spans that start together at the fork and
// end apart are no nest of one in the other. The hazard is in its span's name and arguments.
TEST(LensTraceEvent, EachHeldCopyHasItsLaneAndTheHazardItsName) {
    // A second lock is added to the child's list, after its fork_done. The two copies start
    // together and have different ends in store: 0x10 meets a refused unlock, 0x20 is left alone
    // until the child ends.
    Seen s = seen(with(
        kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"},
                     {"@CHILD@", "2060 200 fork_held lock=0x20 type=rwlock kind=normal mode=read "
                                 "owner=102 count=1 site_object=/bin/app site_offset=0x1\n"
                                 "3000 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=EPERM "
                                 "phase=after\n9200 200 ended status=0\n"}}));
    nlohmann::json doc = nlohmann::json::parse(fates_trace_event(s.fates));
    std::set<long long> lanes;
    std::map<std::string, nlohmann::json> held;
    for (const auto& span : of_phase(doc, "X")) {
        // Spans of forks are in the same phase, so the category is what picks out the held copies.
        // They are filed by lock, because their order in the file is not what is being checked.
        if (span.at("cat") == "held") {
            EXPECT_EQ(span.at("pid"), 200);
            lanes.insert(span.at("tid").get<long long>());
            held[span.at("args").at("lock")] = span;
        }
    }
    // The lanes of held copies count up from 4194304 within the child. A set drops doubles, so two
    // spans on one lane would leave it with a single number.
    EXPECT_EQ(lanes, (std::set<long long>{4194304, 4194305})) << doc.dump(1);
    for (const auto& meta : of_phase(doc, "M")) {
        if (meta.at("name") == "thread_name" && meta.at("tid") == 4194304) {
            EXPECT_EQ(meta.at("args").at("name"), "mutex 0x10 held: hazard unlock-refused")
                << "the lane's name too";
        }
    }
    // Ahead of the lookups with operator[], which would make an empty entry for a missing lock and
    // then fail further down with less to go on.
    ASSERT_EQ(held.size(), 2U) << doc.dump(1);
    EXPECT_EQ(held["0x10"].at("name"), "mutex 0x10 held: hazard unlock-refused");
    EXPECT_EQ(held["0x10"].at("args").at("hazard"), "unlock-refused");
    EXPECT_EQ(held["0x10"].at("args").at("hazard_what"), s.fates.hazards().at(0).what);
    EXPECT_TRUE(held["0x10"].at("args").at("mode").is_null()) << "typed as in the JSON: a mutex has no mode";
    EXPECT_EQ(held["0x20"].at("name"), "rwlock 0x20 held");
    EXPECT_EQ(held["0x20"].at("args").at("mode"), "read");
    EXPECT_TRUE(held["0x20"].at("args").at("hazard").is_null());
    // Owner 102 is not among the threads the child listed. The file says null for the name rather
    // than leaving the key out.
    EXPECT_TRUE(held["0x20"].at("args").at("owner_name").is_null()) << "a thread the list did not name";
}

// Follows the one held copy from the fork to its re-initialization, and both forks from parent to
// child. The file ties a parent's fork to its child by a pair of flow events with the same id.
TEST(LensTraceEvent, HeldCopiesAsSpansAndForksAsFlows) {
    nlohmann::json doc = trace_event_of(kTwoForksTrace);
    auto spans = of_phase(doc, "X");
    const auto* held = x_named(spans, "mutex 0x10 held");
    ASSERT_NE(held, nullptr) << doc.dump(1);
    EXPECT_EQ(held->at("pid"), 200);
    EXPECT_EQ(held->at("tid"), 4194304) << "on its own lane";
    EXPECT_DOUBLE_EQ(held->at("ts").get<double>(), 987654421900.0);
    // 78100000 ns, so 78100 microseconds. The span ends at the init and not at the child's end
    // half a second later. The tolerance is needed because doubles of this size are about 0.0001
    // apart.
    EXPECT_NEAR(held->at("dur").get<double>(), (987654500000000 - 987654421900000) / 1e3, 1e-3)
        << "from the child's list to its re-initialization";
    EXPECT_EQ(held->at("args").at("owner"), 101);
    EXPECT_EQ(held->at("args").at("owner_name"), "worker-3");
    EXPECT_EQ(held->at("args").at("count"), 1);
    EXPECT_EQ(held->at("args").at("site"), "log_write+0x2a (libfoo.so.1)");
    EXPECT_EQ(held->at("args").at("fate_code"), fate_code(Fate::reinitialized));
    const auto* fork = x_named(spans, "fork: child 200");
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->at("pid"), 100);
    EXPECT_EQ(fork->at("tid"), 100) << "on the forking thread's lane";

    auto starts = of_phase(doc, "s");
    auto finishes = of_phase(doc, "f");
    ASSERT_EQ(starts.size(), 2U);
    ASSERT_EQ(finishes.size(), 2U);
    // The n-th start belongs to the n-th finish. Id and name have to agree for a viewer to draw
    // them as one arrow. The "e" ties the arrow's end to the span around it and not to the next
    // one on the lane.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(starts[i].at("id"), finishes[i].at("id"));
        EXPECT_EQ(starts[i].at("name"), finishes[i].at("name"));
        EXPECT_EQ(starts[i].at("pid"), 100);
        EXPECT_EQ(finishes[i].at("bp"), "e");
    }
    EXPECT_EQ(finishes[0].at("pid"), 200);
    EXPECT_EQ(finishes[1].at("pid"), 300);
    // Start and span must have the same time to the last bit: an arrow that leaves a little before
    // its span would hang on nothing.
    EXPECT_DOUBLE_EQ(starts[0].at("ts").get<double>(), fork->at("ts").get<double>())
        << "the flow leaves from the fork call";
    EXPECT_DOUBLE_EQ(finishes[0].at("ts").get<double>(), 987654421900.0)
        << "and arrives at the child's first line";

    std::vector<std::string> instants;
    for (const auto& instant : of_phase(doc, "i")) {
        instants.push_back(instant.at("name"));
    }
    // One instant in the whole file, for the event that settled the copy. The forks are flows and
    // spans, and neither they nor the ends of the three processes add an instant.
    EXPECT_EQ(instants, Lines{fate_code(Fate::reinitialized)});
}

TEST(LensTraceEvent, SpansNestAndNeverPassTheNextInDoubles) {
    nlohmann::json doc = trace_event_of(kTwoForksTrace);
    auto spans = of_phase(doc, "X");
    const auto* first = x_named(spans, "fork: child 200");
    const auto* second = x_named(spans, "fork: child 300");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Adds in doubles on purpose, as a viewer does. The first fork starts at 987654421879.728 and
    // lasts 511.555, which should meet the second's start at 987654422391.283 exactly but rounds
    // to more when the two are simply converted and added.
    double first_end = first->at("ts").get<double>() + first->at("dur").get<double>();
    EXPECT_LE(first_end, second->at("ts").get<double>());
    // Not past and not short: a dur made smaller than needed would also pass the check above, and
    // would leave a gap that the trace does not have.
    EXPECT_EQ(first_end, second->at("ts").get<double>()) << "they meet";
    // Checks the input and not the lens. With times whose plain sum does not round up, the checks
    // above would pass whatever the lens did.
    ASSERT_GT(987654421879728 / 1e3 + (987654422391283 - 987654421879728) / 1e3, 987654422391283 / 1e3)
        << "the times no longer provoke the fault";

    // As a viewer stacks each lane: a span that starts before the one around it ends must end
    // within it.
    std::map<std::pair<int, int>, std::vector<double>> open;
    for (const auto& span : spans) {
        // One stack of open ends per lane. It relies on the spans of a lane coming in the order of
        // their starts.
        auto& ends = open[{span.at("pid").get<int>(), span.at("tid").get<int>()}];
        double ts = span.at("ts").get<double>();
        double end = ts + span.at("dur").get<double>();
        // A span that ends exactly where this one starts is over, so equal counts as closed. Were
        // it kept, two forks that meet would look like one inside the other.
        while (!ends.empty() && ends.back() <= ts) {
            ends.pop_back();
        }
        if (!ends.empty()) {
            EXPECT_LE(end, ends.back()) << span.dump();
        }
        ends.push_back(end);
    }
}

// Two entries with one address, told apart by owner. The unlock has to go to the entry of thread
// 100, since that thread is the one that lives on in the child, although the entry of thread 101
// comes first in the list.
TEST(Fates, AReadLockHeldByTwoThreadsHasAnEntryForEach) {
    Seen s = seen(R"(1000 100 start ppid=1
2010 200 fork_thread tid=100 name=main state=ok
2020 200 fork_thread tid=101 name=reader state=ok
2030 200 fork_held lock=0x30 type=rwlock kind=normal mode=read owner=101 count=1 site_object=/bin/app site_offset=0x1
2030 200 fork_held lock=0x30 type=rwlock kind=normal mode=read owner=100 count=1 site_object=/bin/app site_offset=0x2
2040 200 fork_done thread=100 threads=2 held=2 overflow=0
2050 200 fork rc=0 thread=200 call_ns=1900
3000 200 child_op lock=0x30 call=pthread_rwlock_unlock op=release rc=0 phase=after
4000 200 hung futex=0x30 object=/lib/libc.so.6 symbol=pthread_rwlock_wrlock lock=0x0030
9100 200 end cpu_ns=1
)");
    ASSERT_EQ(s.fates.forks().size(), 1U);
    const auto& held = s.fates.forks().front().held;
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(held[1].fate_code, Fate::unlocked) << "the child's own thread's hold";
    // The hung event writes the lock as 0x0030 and the list has 0x30, so addresses must be
    // compared as numbers. Of the two entries the hang goes to the one that is still held.
    EXPECT_EQ(held[0].fate_code, Fate::hung)
        << "the other reader's, named by the same address written otherwise";
    EXPECT_EQ(hazard_codes(s.fates), Lines{"hung"});
}

// The handlers' calls come at a point where neither side has given its fork event. The child has
// to be known as a fork's child from its list alone, or these calls would be dropped as events of
// no fork's child.
TEST(Fates, AtforkCallsComeBeforeTheChildsOwnForkEvent) {
    // As the observer writes an allocator's fork: the list from inside fork, the child handler's
    // calls, then fork's return in the child; the parent's word last.
    Seen s = seen(R"(1000 100 start ppid=1
2010 200 fork_thread tid=100 name=main state=ok
2020 200 fork_held lock=0x10 type=mutex kind=normal owner=100 count=1 site_object=/usr/lib/libfoo.so.1 site_offset=0x1234
2030 200 fork_held lock=0x20 type=mutex kind=normal owner=100 count=1 site_object=/usr/lib/libfoo.so.1 site_offset=0x99
2040 200 fork_done thread=100 threads=1 held=2 overflow=0
2050 200 child_op lock=0x10 call=pthread_mutex_unlock op=release rc=0 phase=atfork
2060 200 child_op lock=0x20 call=pthread_mutex_init op=init rc=0 phase=atfork
2070 200 fork rc=0 thread=200 call_ns=1900
2080 100 fork rc=200 thread=100 call_ns=1900
9100 200 end cpu_ns=1
)");
    ASSERT_EQ(s.fates.forks().size(), 1U);
    const Fork& fork = s.fates.forks().front();
    EXPECT_EQ(fork.parent, 100);
    // The two ways an allocator may free its locks in the child. Both settle the copy, so neither
    // is latent and no hazard is left.
    EXPECT_EQ(fork.held[0].fate_code, Fate::released_atfork);
    EXPECT_EQ(fork.held[1].fate_code, Fate::reinitialized_atfork);
    EXPECT_EQ(s.fates.verdict(), 0) << "the allocator's pattern is safe";
    EXPECT_EQ(s.fates.latent(), 0);
    EXPECT_TRUE(said(s.lines, "pid 100 forked child 200 from thread 100 \"main\": 1 thread, 2 locks held"));
}

// Events that make no child with copies: spawns, a fork that failed, a kill that failed and the
// end of the program itself. Each has one line and none makes a fork record. The times are 100000
// ns apart, so the decimals 0.1 to 0.5 also check the subtraction of the start.
TEST(Fates, WordsForWhatIsNoFork) {
    Seen s = seen(R"(1000 100 start ppid=1
101000 100 spawn call=posix_spawn rc=101 path=/usr/bin/true
201000 100 spawn call=posix_spawnp rc=-1 errno=ENOENT path=no%20such
301000 100 fork rc=-1 errno=EAGAIN thread=100 call_ns=1250
401000 100 kill_failed signal=SIGKILL errno=ESRCH
501000 100 ended status=0
)");
    EXPECT_EQ(s.lines,
              (Lines{"       0.1 ms  pid 100     posix_spawn /usr/bin/true: process 101, no copy of a lock",
                     "       0.2 ms  pid 100     posix_spawnp no such failed: ENOENT",
                     "       0.3 ms  pid 100     fork failed: EAGAIN",
                     "       0.4 ms  pid 100     could not end it with SIGKILL: ESRCH",
                     "       0.5 ms  pid 100     exited 0"}));
    EXPECT_TRUE(s.fates.forks().empty());
    EXPECT_EQ(s.fates.verdict(), 0);
}

TEST(Fates, AnyOrderAndAnyValuesOfItsEventsNeverBreakIt) {
    // The trace is the program's to write: lens events in any order, with any values the reader
    // lets through (a line with a value not of its kind is refused before the fates).
    const std::vector<std::string> names = {
        "fork",  "fork_thread", "fork_held", "fork_done", "child_wait", "child_op", "execve", "exec_failed",
        "start", "exit",        "end",       "ended",     "killed",     "hung",     "spawn"};
    // Fields are drawn without regard to the event, so an event gets keys that are not its own, or
    // the same key twice, and often lacks those it needs.
    const std::vector<std::string> keys = {
        "rc",          "thread",      "call_ns", "tid",   "name",   "state",    "lock",  "type",
        "kind",        "mode",        "owner",   "count", "held",   "call",     "phase", "path",
        "site_object", "site_offset", "status",  "futex", "signal", "overflow", "op"};
    const std::vector<std::string> values = {"0",
                                             "1",
                                             "-1",
                                             "200",
                                             "0x10",
                                             "0xffffffffffffffff",
                                             "%ff%00",
                                             "9223372036854775807",
                                             "EPERM",
                                             "atfork",
                                             "semaphore",
                                             "rwlock",
                                             "pthread_mutex_unlock",
                                             "sem_wait",
                                             "release",
                                             "take",
                                             "?"};
    // A fixed seed with no other source of chance, so a failure comes back on the next run.
    unsigned state = 12345;
    auto next = [&state](std::size_t n) {
        // A linear congruential step in unsigned arithmetic, where wrapping round is well defined.
        // The low 8 bits are shifted out since the low bits of such a generator repeat after few
        // steps, which would make choices from short lists follow a pattern.
        state = state * 1103515245U + 12345U;
        return static_cast<std::size_t>((state >> 8) % n);
    };
    Fates fates(0, fake_symbol);
    int fed = 0;
    for (int i = 0; i < 20000; ++i) {
        // Only four pids, 199 to 202, with 200 among the values an rc can have. So forks, children
        // and later events meet often, instead of each line speaking of a process of its own. The
        // times are in no order.
        std::string line = std::to_string(next(1000000)) + " " + std::to_string(199 + next(4)) + " " +
                           names[next(names.size())];
        // From no fields to five. The bare event is the case where nothing it needs was told.
        for (std::size_t k = next(6); k > 0; --k) {
            line += " " + keys[next(keys.size())] + "=" + values[next(values.size())];
        }
        // A line the reader refuses is skipped and not counted. TraceError is the one exception
        // let through; anything else that feed or the parser throws ends the test as a failure.
        try {
            fates.feed(parse_line(1, line));
            ++fed;
        } catch (const TraceError&) {
        }
    }
    fates.finish();
    // Without this the test could pass with nearly every line refused and the lens hardly tried.
    // Likewise the check on forks below makes sure that some of it became records.
    EXPECT_GT(fed, 5000) << "enough lines fit their kinds";
    EXPECT_FALSE(fates.summary().empty());
    EXPECT_FALSE(fates.forks().empty()) << "the lines reached the model";
    // accept gives false on bad text and does not throw. It takes strings in valid UTF-8 only, so
    // a raw byte from a value such as "%ff%00" written out as it is would fail here.
    EXPECT_TRUE(nlohmann::json::accept(fates_json(fates, run_of("p"))));
    EXPECT_TRUE(nlohmann::json::accept(fates_trace_event(fates)));
}

// A child that keeps naming locks which were not held at the fork. Such locks get records when
// first met, so their number has to be bounded or a long trace would fill the memory.
TEST(Fates, LocksNamedWithoutEndAreNotKeptWithoutEnd) {
    std::string trace = "2010 200 fork_thread tid=100 name=main state=ok\n"
                        "2040 200 fork_done thread=100 threads=1 held=0 overflow=0\n";
    // A hundred addresses, 0x1000 to 0x1099 read as hex, against room for 64 records. No lock was
    // held at this fork, so all of the records come from here.
    for (int i = 0; i < 100; ++i) {
        trace += "3000 200 child_op lock=0x" + std::to_string(1000 + i) +
                 " call=pthread_mutex_unlock op=release rc=0 phase=after\n";
    }
    Seen s = seen(trace);
    ASSERT_EQ(s.fates.forks().size(), 1U);
    EXPECT_EQ(s.fates.forks().front().held.size(), 64U);
    // The last address is well past the limit. It is ignored, but said to be: an event that is
    // dropped without a word would look like one that was understood.
    EXPECT_TRUE(
        said(s.lines, "a child_op event on lock 0x1099, one too many not held at the fork (ignored)"));
}

// Which lock a waiting child is blocked on, by its futex word: decided here, from what the trace
// told, for the hang's report. A rwlock's futex word lies inside it, not at its start.
TEST(Fates, NamesTheLockAFutexWordBelongsTo) {
    const std::string rwlock = "type=rwlock kind=prefer_reader mode=write owner=101";
    const std::string wait =
        "3000 200 child_wait lock=0x10 call=pthread_rwlock_wrlock op=take site_object=/bin/app "
        "site_offset=0x40\n";
    // A row gives the state to reach, as the lock and the child's lines, then the futex word to
    // ask about and the answer: the address of the lock as text, or nothing.
    struct Case {
        const char* name;
        std::string lock;
        std::string child;
        std::uint64_t futex;
        std::optional<std::string> lock_named;
    };
    // A lock covers the bytes from its address up to, and not including, address plus the size of
    // its type. A futex word is 4 bytes, so the last one inside starts at size - 4 and the address
    // at size itself is outside. The mutex row shows that the size goes by the lock's type. After
    // a failed exec the copies are still there; once the new image starts, or the lock is
    // released, they no longer answer.
    const Case cases[] = {
        {"its first word", rwlock, "", 0x10, "0x10"},
        {"a word inside it", rwlock, wait, 0x18, "0x10"},
        {"its last word", rwlock, "", 0x10 + sizeof(pthread_rwlock_t) - 4, "0x10"},
        {"past its end", rwlock, wait, 0x10 + sizeof(pthread_rwlock_t), std::nullopt},
        {"past a mutex's end", "type=mutex kind=normal owner=101", "", 0x10 + sizeof(pthread_mutex_t),
         std::nullopt},
        {"after a failed exec", rwlock,
         "2900 200 execve path=/bin/x\n2950 200 exec_failed path=/bin/x errno=ENOENT\n" + wait, 0x18, "0x10"},
        {"once a new image runs", rwlock, "2900 200 execve path=/bin/x\n2950 200 start ppid=100\n", 0x18,
         std::nullopt},
        {"once the child unlocked it", rwlock,
         "3000 200 child_op lock=0x10 call=pthread_rwlock_unlock op=release rc=0 phase=after\n", 0x18,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Without finish, as the question is put in the middle of a run: the child is still
        // waiting when its hang is looked into.
        Fates fates{1000, fake_symbol};
        for (const Event& event : parse_trace(with(kForkTrace, {{"@LOCK@", c.lock}, {"@CHILD@", c.child}}))) {
            fates.feed(event);
        }
        EXPECT_EQ(fates.lock_waited_on(200, c.futex), c.lock_named) << c.name;
        // The same address in the parent is its own lock and no copy from a fork, so the pid must
        // count and not the address alone.
        EXPECT_EQ(fates.lock_waited_on(100, c.futex), std::nullopt) << c.name << ": the parent holds no copy";
    }
}

// A stall is a note, never a failure; a hang that moves on after all (left running with
// --leave-hung) was none: its hazard is withdrawn into a note.
TEST(Fates, StallsAndHangsThatMoveOnFailNothing) {
    // Held by a thread the child does not have, so the wait by itself would be a hazard at the
    // end. What the rows show is how the later events replace that judgement.
    const std::string lock = "type=mutex kind=normal owner=101";
    const std::string wait =
        "3000 200 child_wait lock=0x10 call=pthread_mutex_lock op=take site_object=/bin/app "
        "site_offset=0x40\n";
    const std::string hung = "4000 200 hung futex=0x10 lock=0x10 object=/bin/app symbol=m\n";
    const std::string stalled = "4000 200 stalled futex=0x10 lock=0x10 object=/bin/app symbol=m "
                                "why=pid%2042%20shares%20its%20memory\n";
    // The number of notes is checked beside the hazards, because a hang that is taken back has to
    // leave one list and appear in the other.
    struct Case {
        const char* name;
        std::string child;
        Lines hazards;
        std::size_t notes;
        std::string fate_code;
    };
    // "moved_on" after a hang removes the hazard, leaves one note and turns the fate into stalled,
    // so the verdict goes from 1 back to 0. After a stall it changes the note that is there and
    // adds none: the count stays at 1.
    const Case cases[] = {
        {"hung", wait + hung, {"hung"}, 0, "hung"},
        {"stalled", wait + stalled, {}, 1, "stalled"},
        {"hung, then moved on", wait + hung + "5000 200 moved_on\n", {}, 1, "stalled"},
        {"stalled, then moved on", wait + stalled + "5000 200 moved_on\n", {}, 1, "stalled"},
    };
    for (const Case& c : cases) {
        Seen s = seen(with(kForkTrace, {{"@LOCK@", lock}, {"@CHILD@", c.child}}));
        EXPECT_EQ(hazard_codes(s.fates), c.hazards) << c.name << "\n" << joined(s.lines);
        EXPECT_EQ(s.fates.notes().size(), c.notes) << c.name;
        EXPECT_EQ(s.fates.verdict(), c.hazards.empty() ? 0 : 1) << c.name;
        ASSERT_EQ(s.fates.forks().size(), 1U);
        EXPECT_EQ(fate_code(s.fates.forks().front().held[0].fate_code), c.fate_code) << c.name;
    }
    // The reason a stalled child was left running comes from the why field, with its %20 decoded,
    // and ends the line.
    Seen s = seen(with(kForkTrace, {{"@LOCK@", lock}, {"@CHILD@", wait + stalled}}));
    EXPECT_TRUE(said(s.lines, "note stalled: child 200 stalled on futex 0x10 waiting for"))
        << joined(s.lines);
    EXPECT_TRUE(said(s.lines, "not ended: pid 42 shares its memory")) << joined(s.lines);
}

// A child told spinning while it has a copy held by a thread it does not have is a note naming
// the copies, never a failure, in the text, the JSON and the trace-event file, and says so when
// it moves on. A copy of the forking thread's (the child's own thread now), a semaphore's, one
// made anew, or one an exec made moot: nothing to spin on that another thread holds.
TEST(Fates, ASpinWhileAnotherThreadsCopyIsHeldIsANote) {
    const std::string others = "type=mutex kind=normal owner=101";
    // The note column has two uses below: it is the expected answer of holds_others_copy and, as 1
    // or 0, the expected number of notes.
    struct Case {
        const char* name;
        std::string lock;
        std::string child; // before the spin
        bool note;
    };
    // The first row has the one copy that counts. Each of the others takes away one condition: an
    // owner that is absent from the child, a type with an owner, a copy not yet made anew, a
    // process image in which the copy still exists.
    const Case cases[] = {
        {"held by a thread the child does not have", others, "", true},
        {"held by the forking thread", "type=mutex kind=normal owner=100", "", false},
        {"a semaphore", "type=semaphore kind=counting", "", false},
        {"made anew", others,
         "3000 200 child_op lock=0x10 call=pthread_mutex_init op=init rc=0 phase=after\n", false},
        {"after an exec", others, "2900 200 execve path=/bin/x\n2950 200 start ppid=100\n", false},
    };
    const std::string spin = "4000 200 spinning cpu_ns=310000000\n";
    for (const Case& c : cases) {
        Fates fates{1000, fake_symbol};
        for (const Event& event : parse_trace(with(kForkTrace, {{"@LOCK@", c.lock}, {"@CHILD@", c.child}}))) {
            fates.feed(event);
        }
        // Asked before the spinning event is fed, so it is the state at that moment that answers.
        // The note further down has to come to the same result.
        EXPECT_EQ(fates.holds_others_copy(200), c.note) << c.name;
        EXPECT_FALSE(fates.holds_others_copy(100)) << c.name << ": the parent holds no copy";
        Lines lines;
        // The event is fed twice in a row to show that a child that goes on spinning gets one note
        // and not one for each report.
        for (const Event& event : parse_trace(spin + spin)) {
            for (std::string& line : fates.feed(event)) {
                lines.push_back(std::move(line));
            }
        }
        EXPECT_EQ(fates.notes().size(), c.note ? 1U : 0U) << c.name << ": told once\n" << joined(lines);
        EXPECT_EQ(fates.verdict(), 0) << c.name;
    }

    Seen s = seen(with(kForkTrace, {{"@LOCK@", others}, {"@CHILD@", spin}}));
    // 310000000 ns of CPU is told as 0.31 s. The words name each copy it could be spinning on,
    // since no event tells which memory it reads.
    const std::string words = "note spinning: child 200 ran 0.31 s of CPU with no system call or line of its "
                              "trace, while it had a copy held by a thread it does not have: mutex 0x10 held "
                              "at the fork by thread 101 \"worker-3\", taken at log_write+0x2a (libfoo.so.1)";
    EXPECT_TRUE(said(s.lines, words)) << joined(s.lines);
    EXPECT_TRUE(said(s.fates.summary(), "  " + words)) << joined(s.fates.summary());
    ASSERT_EQ(s.fates.forks().size(), 1U);
    // The spin changes no fate. The lock was not touched by a call, and to call it hung would be
    // more than the trace shows.
    EXPECT_EQ(s.fates.forks().front().held[0].fate_code, Fate::latent)
        << "which word it spins on is not known";
    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("/bin/app")));
    ASSERT_EQ(doc.at("notes").size(), 1U) << doc.dump(1);
    EXPECT_EQ(doc.at("notes")[0].at("code"), "spinning");
    EXPECT_EQ(doc.at("notes")[0].at("lock"), "0x10");
    EXPECT_EQ(doc.at("verdict"), 0);
    nlohmann::json events = nlohmann::json::parse(fates_trace_event(s.fates));
    EXPECT_EQ(std::count_if(events.at("traceEvents").begin(), events.at("traceEvents").end(),
                            [](const nlohmann::json& event) {
                                // An instant on the child's lane and not a span, as the event
                                // marks a moment and gives no beginning.
                                return event.at("name") == "note spinning" && event.at("ph") == "i" &&
                                       event.at("pid") == 200;
                            }),
              1)
        << events.dump(1);

    // The child is told to have moved on in a live line, and the note itself is amended, so that a
    // summary read later does not leave the child spinning.
    Seen moved = seen(with(kForkTrace, {{"@LOCK@", others}, {"@CHILD@", spin + "5000 200 moved_on\n"}}));
    EXPECT_TRUE(said(moved.lines, "moved on: it made a system call or wrote a line")) << joined(moved.lines);
    ASSERT_EQ(moved.fates.notes().size(), 1U);
    const std::string& what = moved.fates.notes()[0].what;
    // The last 18 characters are exactly the length of "; then it moved on". Comparing the tail
    // checks that it was added at the end, behind the words of the note.
    EXPECT_EQ(what.substr(what.size() - 18), "; then it moved on") << what;
}

// Each child's end is told once, from the best word there is: ours (a status we collected), else
// its parent's wait, whichever comes first in the trace, else "not ours to collect" at the end;
// a kill tells the end itself.
TEST(Fates, EachEndIsToldOnceFromTheBestSource) {
    const std::string lock = "type=mutex kind=normal owner=101";
    const std::string wait = "8000 100 wait call=waitpid rc=200 status=134\n"; // SIGABRT (core dumped)
    // A row is an order of events and the lines on the child's end that it must give. The expected
    // list has one entry in each of them, so a second telling fails as much as a wrong one.
    struct Case {
        const char* name;
        std::string child;
        Lines ends; // the child's end lines, in order
    };
    // The bare ended event says that the child is gone but not how. If the parent's wait is in the
    // trace, before or after it, that fills the gap; if not, the end is told without a status. In
    // the last two rows the kill has already said it, and the later events, even status=9, add no
    // line.
    const Case cases[] = {
        {"ours", "9000 200 ended status=0\n", {"exited 0"}},
        {"its parent's wait after", "9000 200 ended\n" + wait, {"ended by SIGABRT (its parent's wait)"}},
        {"its parent's wait before", wait + "9000 200 ended\n", {"ended by SIGABRT (its parent's wait)"}},
        {"nobody's word", "9000 200 ended\n", {"ended, its status not ours to collect"}},
        {"killed",
         "8500 200 killed signal=SIGKILL reason=hung\n9000 200 ended\n",
         {"ended by fork-locks with SIGKILL (hung)"}},
        {"killed, then reaped",
         "8500 200 killed signal=SIGKILL reason=hung\n9000 200 ended status=9\n",
         {"ended by fork-locks with SIGKILL (hung)"}},
    };
    // A line on the end begins with one of these. Both are matched at the start of the text only,
    // so lines that mention an end further on, as one on a lock still held does, are left out.
    const Lines kEnds{"exited", "ended"};
    for (const Case& c : cases) {
        Seen s = seen(with(kForkTrace, {{"@LOCK@", lock}, {"@CHILD@", c.child}}));
        Lines ends;
        for (const std::string& line : s.lines) {
            // The text of a line starts behind the pid and a varying number of spaces. "pid 200"
            // is 7 characters, so the search for the first character that is no space starts
            // there. Lines under another pid give an empty text, which matches neither word.
            auto at = line.find("pid 200 ");
            std::string text =
                at == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', at + 7));
            if (std::any_of(kEnds.begin(), kEnds.end(),
                            [&](const std::string& w) { return text.rfind(w, 0) == 0; })) {
                ends.push_back(text);
            }
        }
        EXPECT_EQ(ends, c.ends) << c.name << "\n" << joined(s.lines);
        // The fork's record must end up with the same words as the live line, for the summary is
        // made later and has to agree with it.
        EXPECT_EQ(s.fates.forks().front().end_text, c.ends.front()) << c.name;
    }
}

// A hang on a word no symbol names is told by object and offset, so that two locks of one
// object (the C library's, without its debug symbols) stay apart.
TEST(Fates, AHangWithoutASymbolIsToldByObjectAndOffset) {
    // The symbol field is there and empty, which has to be treated like no name at all. The
    // address 0x7f00 is far from the held mutex at 0x10, so the hang is not put down to that copy.
    Seen s = seen(
        with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"},
                          {"@CHILD@", "4000 200 hung futex=0x7f00 object=/usr/lib/x86_64-linux-gnu/libc.so.6 "
                                      "offset=0x1d5a10 symbol=\n"}}));
    EXPECT_TRUE(said(s.lines, "hung on futex 0x7f00 (no lock the lens knows) in libc.so.6+0x1d5a10"))
        << joined(s.lines);
}

// A child that retries a timed wait on one copy meets one hazard, counted, not one per try; the
// summary and the verdict tell a hang on a copy from a hang on no lock seen held at a fork.
TEST(Fates, RetriesAreOneHazardAndUnknownHangsAreToldApart) {
    // Three rounds, each a wait and its answer ETIMEDOUT. Each answer alone would make the hazard,
    // so three come in for the same child and the same lock.
    std::string retries;
    for (int i = 0; i < 3; ++i) {
        std::string t = std::to_string(3000 + i * 100);
        retries += t;
        retries += " 200 child_wait lock=0x10 call=pthread_mutex_timedlock op=wait site_object=/bin/app "
                   "site_offset=0x40\n";
        retries += t;
        retries += "5 200 child_op lock=0x10 call=pthread_mutex_timedlock op=wait rc=ETIMEDOUT phase=after\n";
    }
    Seen s = seen(
        with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"}, {"@CHILD@", retries + kExit}}));
    ASSERT_EQ(hazard_codes(s.fates), Lines{"wait-timed-out"}) << joined(s.lines);
    // The tries are added up in the hazard's count, from which the summary has its "(3 times)". A
    // test on the list of codes alone would not notice if the later tries were lost.
    EXPECT_EQ(s.fates.hazards()[0].count, 3);
    Lines summary = s.fates.summary();
    EXPECT_TRUE(said(summary, "(3 times)")) << joined(summary);
    EXPECT_EQ(summary.back(), "verdict: 1, a child waited for, hung in or misused a lock held at a fork");

    // The word 0x900 lies outside the mutex at 0x10. The verdict is 1 here too, but its words
    // differ: nothing ties this hang to the fork, and the reader should not go looking there.
    Seen unknown =
        seen(with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"},
                               {"@CHILD@", "4000 200 hung futex=0x900 object=/bin/app symbol=x\n"}}));
    Lines words = unknown.fates.summary();
    EXPECT_TRUE(said(words, "1 hazard (1 of them on no lock seen held at a fork)")) << joined(words);
    EXPECT_EQ(words.back(), "verdict: 1, a process of the run hung, on no lock seen held at a fork");
}

// Could-hang: pid 100 (threads 100 "main", the forking one, and 101 "worker-3") forks child 200
// with the locks @HELD@ held; the child's lines go where @CHILD@ is. Lock 0x20 was free at the fork.
const std::string kSharedTrace = R"(1000 100 start ppid=1
2000 100 fork rc=200 thread=100 call_ns=1900
2010 200 fork_thread tid=100 name=main state=ok
2020 200 fork_thread tid=101 name=worker-3 state=ok
@HELD@2040 200 fork_done thread=100 threads=2 held=@N@ overflow=0
2050 200 fork rc=0 thread=200 call_ns=1900
@CHILD@9100 200 end cpu_ns=1
9200 200 ended status=0
)";

// The child's first call on lock 0x20: OP, PHASE, the parent's first and last other takers.
std::string shared_line(long long time, const std::string& op, const std::string& takers,
                        const std::string& phase = "after") {
    // The first taker is put at the site that the namer knows and the other taker at one it does
    // not. So the expected text shows which of the two was picked: log_write+0x2a for the first,
    // app+0x77 for the other. The child's own call is at app+0x99.
    return std::to_string(time) + " 200 child_shared lock=0x20 call=pthread_mutex_lock op=" + op +
           " phase=" + phase + " " + takers +
           " site_offset=0x99 site_object=/bin/app first_offset=0x1234 first_object=/usr/lib/libfoo.so.1"
           " other_offset=0x77 other_object=/bin/app\n";
}

// The lock held by the forking thread at the fork, as a prepare handler leaves it. The newline at
// the end matters: the test counts newlines to know how many locks are held.
const std::string kHeldByForker = "2030 200 fork_held lock=0x20 type=mutex kind=normal owner=100 count=1 "
                                  "site_object=/bin/app site_offset=0x5\n";

// Unlike a fate row this one may have no held lock at all, which is the usual case here: the lock
// was free at this fork and the question is whether it might not be at another.
struct SharedCase {
    const char* name;
    std::string held;  // fork_held lines
    std::string child; // the child's lines
    std::vector<std::string> findings;
    std::string words; // what the summary must say ("" for nothing more)
};

// Has to be in the namespace of SharedCase, where googletest looks for it. A failing row is then
// shown by its name.
void PrintTo(const SharedCase& c, std::ostream* os) {
    *os << c.name;
}

// A type of its own because a parameterized test is tied to one row type; it holds no state.
class CouldHang : public testing::TestWithParam<SharedCase> {};

TEST_P(CouldHang, IsFoundWhereALiveOtherThreadUsedTheLockAndNothingMadeItSafe) {
    const SharedCase& c = GetParam();
    // Counted from the text, so that the number in fork_done agrees with the list whatever a row
    // puts there. With no held lines it is 0.
    std::string held_count = std::to_string(std::count(c.held.begin(), c.held.end(), '\n'));
    Seen s = seen(with(kSharedTrace, {{"@HELD@", c.held}, {"@N@", held_count}, {"@CHILD@", c.child}}));
    std::vector<std::string> codes;
    // Each finding has to be on lock 0x20 and child 200, the only ones these rows speak of. The
    // codes are gathered for the comparison, which also fails on a finding too many.
    for (const Prediction& prediction : s.fates.predictions()) {
        codes.push_back(prediction.code);
        EXPECT_EQ(prediction.lock, "0x20");
        EXPECT_EQ(prediction.pid, 200);
    }
    EXPECT_EQ(codes, c.findings) << joined(s.lines);
    // The child did take the lock and went on. Were this booked as a hazard, a run in which
    // nothing went wrong would have a verdict of 1.
    EXPECT_TRUE(s.fates.hazards().empty()) << "a prediction is never a hazard";
    Lines summary = s.fates.summary();
    if (!c.words.empty()) {
        EXPECT_TRUE(said(summary, c.words)) << joined(summary);
    }
    // Checks both directions: the line is in the summary if there is a finding, and is absent if
    // there is none. The rows with empty words are still tested by this.
    EXPECT_EQ(said(summary, "could-hang: child 200 takes lock 0x20"), !c.findings.empty()) << joined(summary);
}

// Thread 101 took the lock first and nobody else did. It is in the fork's list, so it was alive at
// the fork and could have been inside the lock.
const std::string kWorkerFirst = "first=101 other=0 others=0";
// Here the first taker is the forking thread, which cannot be inside the lock by surprise when it
// forks itself. The danger comes from 101, the other taker, and the 12 is the "at least 12 takes"
// in the text.
const std::string kForkerFirst = "first=100 other=101 others=12";

// A finding needs four things: the child takes the lock with a call that can wait, a thread other
// than the forking one used it, that thread is in the fork's list, and no earlier event settled
// the lock. Thread 102 is not in the list, so it had ended. A try does not wait; an init or
// destroy comes first and makes the lock the child's own; a lock held at the fork is told by its
// fate instead. An exec or a take after exit keeps the finding but changes the remedy.
INSTANTIATE_TEST_SUITE_P(
    Rows, CouldHang,
    testing::Values(
        SharedCase{"WorkerTookItFirst",
                   "",
                   shared_line(3000, "take", kWorkerFirst),
                   {"could-hang"},
                   "takes lock 0x20 (pthread_mutex_lock at app+0x99), free at this fork, that thread 101 "
                   "\"worker-3\" at log_write+0x2a (libfoo.so.1) also took: a fork inside that critical "
                   "section copies it held, and the child hangs"},
        SharedCase{"WorkerTookItAfterTheForker",
                   "",
                   shared_line(3000, "take", kForkerFirst),
                   {"could-hang"},
                   "thread 101 \"worker-3\" at app+0x77 also took (at least 12 takes by threads other than "
                   "its first taker)"},
        SharedCase{"ATimedWait", "", shared_line(3000, "wait", kWorkerFirst), {"could-hang"}, ""},
        SharedCase{"InAnAtforkChildHandler",
                   "",
                   shared_line(3000, "take", kWorkerFirst, "atfork"),
                   {"could-hang"},
                   "(pthread_mutex_lock in an atfork child handler at app+0x99)"},
        SharedCase{"SafeWithAnAtforkGuard",
                   "",
                   shared_line(3000, "take", kWorkerFirst),
                   {"could-hang"},
                   "    safe: an atfork guard for lock 0x20 at log_write+0x2a (libfoo.so.1), or fork before "
                   "thread 101 \"worker-3\" starts"},
        SharedCase{"SafeWithExecFirst",
                   "",
                   shared_line(3000, "take", kWorkerFirst) +
                       "4000 200 execve path=/bin/true\n4100 200 start ppid=100\n",
                   {"could-hang"},
                   "    safe: exec first (or posix_spawn): the child exec'd /bin/true anyway"},
        SharedCase{"TakenOnlyInTheTeardown",
                   "",
                   "3000 200 exit status=0 via=exit\n" + shared_line(3100, "take", kWorkerFirst),
                   {"could-hang"},
                   "    safe: the child never needs lock 0x20: it takes it only after it called exit"},
        SharedCase{"OnlyTheForkingThreadUsedIt",
                   "",
                   shared_line(3000, "take", "first=100 other=0 others=0"),
                   {},
                   ""},
        SharedCase{"ItsOtherUserEndedBeforeTheFork",
                   "",
                   shared_line(3000, "take", "first=102 other=0 others=4"),
                   {},
                   ""},
        SharedCase{"TheForkerAndAThreadThatEnded",
                   "",
                   shared_line(3000, "take", "first=100 other=102 others=4"),
                   {},
                   ""},
        SharedCase{"GuardedByAtforkHandlers",
                   kHeldByForker,
                   "2060 200 child_op lock=0x20 call=pthread_mutex_unlock op=release rc=0 phase=atfork\n" +
                       shared_line(3000, "take", "first=101 other=100 others=3"),
                   {},
                   ""},
        SharedCase{
            "HeldAtTheForkByTheWorker",
            "2030 200 fork_held lock=0x20 type=mutex kind=normal owner=101 count=1 site_object=/bin/app "
            "site_offset=0x5\n",
            shared_line(3000, "take", kWorkerFirst),
            {},
            "latent"},
        SharedCase{"MadeAnewBeforeTheTake",
                   "",
                   shared_line(3000, "init", kWorkerFirst) + shared_line(3100, "take", kWorkerFirst),
                   {},
                   ""},
        SharedCase{"DestroyedAndMadeAnew",
                   "",
                   shared_line(3000, "destroy", kWorkerFirst) + shared_line(3100, "take", kWorkerFirst),
                   {},
                   ""},
        SharedCase{"ATryNeverWaits", "", shared_line(3000, "try", kWorkerFirst), {}, ""},
        SharedCase{"AfterAnExec",
                   "",
                   "2900 200 execve path=/bin/true\n2950 200 start ppid=100\n" +
                       shared_line(3000, "take", kWorkerFirst),
                   {},
                   ""},
        SharedCase{"NeverTakenByTheChild", "", "", {}, ""}),
    [](const testing::TestParamInfo<SharedCase>& row) { return std::string(row.param.name); });

// A fork with a could-hang finding is never folded into the shape of its like, and the finding is
// in the JSON, with its own list, and in the trace-event file as an instant.
TEST(Fates, CouldHangFindingsAreKeptWholeAndToldInEveryReport) {
    // Eight children that would all be alike, but for one with a finding. Its finding is on lock
    // 0x30, free at the fork, while mutex 0x10, held in all eight, stays latent as in the others.
    std::string trace = "1000 100 start ppid=1\n";
    for (int child = 2070; child < 2078; ++child) {
        // Put in as the child's doing, between its fork and its end. For the other children it is
        // empty, which gives the plain fork.
        std::string shared = child == 2076
                                 ? std::to_string(child) + "7 " + std::to_string(child) +
                                       " child_shared lock=0x30 call=pthread_mutex_lock op=take "
                                       "phase=after first=101 other=0 others=0 site_offset=0x9 "
                                       "site_object=/bin/app first_offset=0x8 first_object=/bin/app\n"
                                 : "";
        trace += alike_fork(child, shared);
    }
    Seen s = seen(trace);
    std::vector<int> kept;
    for (const Fork& fork : s.fates.forks()) {
        kept.push_back(fork.child);
    }
    // The three examples and the one with the finding. 2073, 2074, 2075 and 2077 are folded, so
    // 2076 was kept for what it has and not for where it stands.
    EXPECT_EQ(kept, (std::vector<int>{2070, 2071, 2072, 2076})) << joined(s.lines);
    EXPECT_TRUE(said(s.lines, "could-hang: child 2076 takes lock 0x30")) << "given live" << joined(s.lines);
    // The finding appears in the list of predictions and in the brief, and neither the verdict nor
    // the hazards take notice of it.
    EXPECT_EQ(s.fates.verdict(), 0) << "a prediction fails only --check=could-hang";
    EXPECT_TRUE(said(s.fates.brief(), "1 could-hang finding")) << joined(s.fates.brief());

    nlohmann::json doc = nlohmann::json::parse(fates_json(s.fates, run_of("p")));
    ASSERT_EQ(doc.at("predictions").size(), 1U) << doc.dump(1);
    const auto& found = doc.at("predictions")[0];
    EXPECT_EQ(found.at("code"), "could-hang");
    EXPECT_EQ(found.at("pid"), 2076);
    EXPECT_EQ(found.at("lock"), "0x30");
    EXPECT_EQ(found.at("call"), "pthread_mutex_lock");
    EXPECT_EQ(found.at("site"), "app+0x9");
    // The user is told both ways: as the text app+0x8 and as object and number, so that a program
    // need not take the text apart. The array is written out with json::array, since nested braces
    // alone could be read as an object.
    EXPECT_EQ(found.at("users"), (nlohmann::json::array({{{"tid", 101},
                                                          {"name", "worker-3"},
                                                          {"site", "app+0x8"},
                                                          {"site_object", "/bin/app"},
                                                          {"site_offset", 8}}})));
    EXPECT_EQ(found.at("takes_by_others"), 0);
    EXPECT_TRUE(contains(found.at("safe"), "an atfork guard for lock 0x30")) << found.dump(1);
    EXPECT_TRUE(doc.at("hazards").empty());
    EXPECT_EQ(doc.at("verdict"), 0);

    nlohmann::json events = nlohmann::json::parse(fates_trace_event(s.fates));
    std::vector<nlohmann::json> instants;
    for (const auto& event : events.at("traceEvents")) {
        // Both fields are checked, since other instants are in the same phase. One event is
        // expected, on the lane of the child that took the lock.
        if (event.at("ph") == "i" && event.at("cat") == "prediction") {
            instants.push_back(event);
        }
    }
    ASSERT_EQ(instants.size(), 1U) << events.dump(1);
    EXPECT_EQ(instants[0].at("name"), "could-hang");
    EXPECT_EQ(instants[0].at("pid"), 2076);
    EXPECT_EQ(instants[0].at("args").at("lock"), "0x30");
}

// Each hazard says what would have made it safe; a fork's list tells the takes its observer's
// table of takers could not hold.
TEST(Fates, HazardsSayWhatWouldHaveMadeThemSafe) {
    // A wait that ran out on a lock of a thread that is absent in the child. The remedy has two
    // halves that go with that: guard the lock around the fork, or fork before that thread is
    // there to hold it.
    Seen foreign =
        seen(with(kForkTrace, {{"@LOCK@", "type=mutex kind=normal owner=101"},
                               {"@CHILD@", "3000 200 child_op lock=0x10 call=pthread_mutex_timedlock "
                                           "op=wait rc=ETIMEDOUT phase=after\n" +
                                               kExit}}));
    EXPECT_TRUE(said(foreign.fates.summary(), "    safe: an atfork guard for mutex 0x10 at log_write+0x2a "
                                              "(libfoo.so.1), or fork before thread 101 \"worker-3\" starts"))
        << joined(foreign.fates.summary());
    nlohmann::json doc = nlohmann::json::parse(fates_json(foreign.fates, run_of("p")));
    EXPECT_TRUE(contains(doc.at("hazards")[0].at("safe"), "an atfork guard for mutex 0x10")) << doc.dump(1);

    // Here the forking thread itself held the lock. To fork before another thread starts would
    // change nothing, so the advice is that the child should do without the lock.
    Seen own = seen(with(kForkTrace, {{"@LOCK@", "type=mutex kind=errorcheck owner=100"},
                                      {"@CHILD@", "3000 200 child_op lock=0x10 call=pthread_mutex_unlock "
                                                  "op=release rc=EPERM phase=after\n" +
                                                      kExit}}));
    EXPECT_TRUE(said(own.fates.summary(), "    safe: the child never needs mutex 0x10"))
        << joined(own.fates.summary());

    // The untracked field of fork_done counts takes and not locks, and is apart from overflow,
    // which is 0 here. It is told live and given as a number in the JSON, since a finding that is
    // absent may be among them.
    Seen full = seen("1000 100 start ppid=1\n2000 100 fork rc=200 thread=100 call_ns=1900\n"
                     "2010 200 fork_thread tid=100 name=main state=ok\n"
                     "2040 200 fork_done thread=100 threads=1 held=0 overflow=0 untracked=7\n");
    EXPECT_TRUE(said(full.lines, "7 takes of locks the observer's table of takers had no room for"))
        << joined(full.lines);
    EXPECT_EQ(nlohmann::json::parse(fates_json(full.fates, run_of("p"))).at("forks")[0].at("untracked"), 7);
}
