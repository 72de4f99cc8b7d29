#ifndef FORK_PROBE_FATES_HPP
#define FORK_PROBE_FATES_HPP

// fork-locks' report room: of every fork of a run, the locks its child's copy held, whose they
// were, where they were taken and what became of each in the child; and the hazards among
// those fates. Pure logic from trace events, in the order they arrive, so that each rule can be
// proven from a few lines of trace text.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "trace.hpp"

namespace forkprobe {

// Where a lock was taken: an object (its path, decoded) and an offset into it; and, where the
// observer read them at the call, the stack there, for the namer to walk (trace_format.h).
struct Site {
    std::string object;
    std::optional<std::uint64_t> offset;            // absent when the trace did not tell it
    int pid = 0;                                    // whose memory holds the stack: the line's writer
    std::optional<std::uint64_t> sp = std::nullopt; // the caller's stack pointer once the call returned
    std::optional<std::uint64_t> fp = std::nullopt; // and its frame pointer register
};

// The site a fork_held or child_wait event tells.
Site site_of(const Event& event);

// One frame of code at a site, as the namer found it; its texts are untrusted bytes.
struct SiteFrame {
    std::string function; // "" where no symbol names it
    std::string file;     // the source file, "" where no debug information tells
    std::optional<long long> line;
    std::string object;
    std::optional<std::uint64_t> offset; // from the object's load start
    std::string text; // "take_the_lock (held.c:22) in held", "log_write+0x2a (libfoo.so.1)"
};

// What the namer tells of a site: its frames, innermost first (an inlined call before the
// function it was inlined into), the one a report names it by, and what it could not tell.
struct SiteName {
    std::vector<SiteFrame> frames;
    std::size_t own = 0; // frames[own] names the site
    std::string note;    // "" or why the frames end where they do
    // The nearest function still on the stack that called the frames, where they end early:
    // its function, file and object; no line, as its frame is that of its latest call.
    std::optional<SiteFrame> caller = std::nullopt;
};

// Names a site; frames is empty when nothing is known of it.
using SiteNamer = std::function<SiteName(const Site& site)>;

// The namer's frame for the site ("log_write+0x2a (libfoo.so.1)", "take_the_lock (held.c:22) in
// held"), else "libfoo.so.1+0x1234"; escaped.
std::string site_text(const Site& site, const SiteNamer& name_site);
std::string site_text(const Site& site, const SiteName& name); // from what the namer told

// What the namer tells of the site; nothing for a site in no object or without a number.
SiteName site_name(const Site& site, const SiteNamer& name_site);

struct ForkThread {
    std::optional<long long> tid; // absent when the trace did not tell it
    std::string name;             // decoded, raw bytes: show it through escaped()
    bool uncertain = false;
};

// What became of a held copy.
enum class Fate {
    latent, // never touched by the child (its teardown aside)
    released_atfork,
    reinitialized_atfork,
    unlocked,
    reinitialized,
    unlocked_foreign,
    unlock_refused,
    reinit_failed,
    destroyed, // a semaphore, which may be destroyed while taken
    destroyed_held,
    destroy_refused,
    taken,
    busy,
    owner_dead,
    timed_out,
    acquire_failed,
    waiting,
    wait_unfinished,
    hung,
    stalled, // waited for by a child that stalled: something may yet end its wait
    exec,
    other_call,   // a call whose op the lens does not know
    not_followed, // past the observer's table of copies: what the child did with it is not told
};

// The fate's stable code, as the JSON and the trace-event file give it: "latent",
// "released-atfork", ...
const char* fate_code(Fate fate);

// One thing that became of a held copy, when it did.
struct FateStep {
    long long time_ns = 0;
    Fate fate_code = Fate::latent;
    std::string text;
};

// A lock the child's copy held at the fork, and what became of it.
struct HeldLock {
    std::string lock;                     // its address as the trace wrote it ("0x7f…")
    std::optional<std::uint64_t> address; // the address's value, absent when not told
    std::string type;                     // mutex, rwlock, semaphore (or what the trace said)
    std::string kind;                     // normal, recursive, errorcheck, robust, …
    std::string mode;                     // read or write, for rwlocks
    std::optional<long long> owner;       // the holding thread's tid, absent when not told
    std::string owner_name;               // from the fork's thread list, "" when not listed
    std::optional<long long> count;       // recursion count, absent when not told
    Site site;
    SiteName named;       // the site as named when the lock was told, while its child lived
    bool listed = true;   // false: first met in a call the child made, not in the fork's list
    bool followed = true; // false: the child's observer does not follow it (its table was full)

    // What became of it.
    Fate fate_code = Fate::latent;
    std::string fate;                       // the fate in words, "" while latent
    std::vector<FateStep> history;          // every fate it had, in order
    bool held = true;                       // the copy is still held
    std::string teardown;                   // the teardown's answer on it ("pthread_mutex_destroy: EBUSY")
    std::optional<long long> wait_since_ns; // a wait told and not yet answered
    long long released_ns = 0;              // when the copy stopped being held (0: never, in the trace)
};

// A line on one copy, in three parts: the words before the lock, the lock, the words after it.
// A fork's lines alike but for the lock's address are told as one ("holds 193 mutexes 0x…,
// 0x…, 0x… and 190 more, …").
struct LockLine {
    long long time_ns = 0;
    std::string before;
    std::string type;    // as lock_words shows it: "mutex", or "lock" when not told
    std::string address; // "0x…", or "?"
    std::string mode;    // " (read)", or ""
    std::string after;
};

// How a fork's child ended, as the run told it.
struct ChildEnd {
    bool seen = false;         // its end was told: by its pidfd, its parent's wait, or its ending
    long long time_ns = 0;     // when it was first told
    std::optional<int> status; // its wait status, where fork-locks or its parent collected it
    std::string collected_by;  // "fork-locks", "parent"; "" when not known (collected elsewhere)
    std::string ended_for;     // the reason fork-locks ended it with SIGKILL ("hung"), or ""
};

struct Fork {
    int child = 0;
    int parent = 0;                  // 0 until the parent's own fork event is seen
    std::optional<long long> thread; // the forking thread's tid in the parent
    long long parent_ns = 0;         // the parent's fork event (0: not seen)
    long long child_ns = 0;          // the child's first line (0: none seen)
    long long call_ns = 0;           // when fork was called
    std::vector<ForkThread> threads; // every thread the parent had
    // By tid: the last of threads with it.
    std::map<long long, std::size_t> thread_by_tid;
    std::vector<HeldLock> held;
    long long overflow = 0; // threads and locks the observer's tables could not hold
    std::optional<long long> told_threads, told_held; // fork_done's counts
    bool done = false;                                // fork_done seen
    bool child_seen = false;                          // the child's own fork event seen
    bool told = false;                                // its lines were given
    std::string exec_path;                            // an exec the child is making or made
    bool exec_made = false;
    bool teardown = false; // the child called exit, or main returned
    long long end_ns = 0;  // the child's end (0: not seen)
    std::string end_text;  // "exited 0", "ended by fork-locks with SIGKILL (hung)"
    ChildEnd ended;
    long long made = 0; // forks its child made
    // Like forks told often already: its live lines held back until its end shows whether it
    // folds into their shape (then they are dropped) or not (then they are given, late).
    bool muted = false;
    std::vector<std::string> muted_lines;
    bool shaped = false;                // finished, and counted in its shape as one of its examples
    std::vector<LockLine> atfork_lines; // what its atfork child handlers did, told as one group
    long long untracked = 0;            // takes of locks the observer's table of takers had no room for
    std::set<std::string> remade;       // locks (by address) the child made anew before it took them
};

// Finished forks alike in all the report tells of them but pids, tids and times: the same
// threads, locks held (by type, kind, site and holder) and fates, the same end, no hazard or
// note. The first kShapeExamples of a shape stay whole among the forks; the rest are folded
// into it, counted, their children named up to kShapeChildren, so that what is kept grows with
// what is alive and with what is different, not with the number of forks.
inline constexpr long long kShapeExamples = 3;
inline constexpr std::size_t kShapeChildren = 100;
struct ForkShape {
    int like = 0;               // the child of its first example
    long long examples = 0;     // its forks kept whole
    long long folded = 0;       // its forks counted here only
    std::vector<int> children;  // the first kShapeChildren folded ones
    long long held = 0;         // locks held at each of its forks
    long long latent = 0;       // of them, latent
    long long not_followed = 0; // of them, not followed
    bool lockless = false;      // its child told it got no lock held
};

// A child that waited for, hung in or misused a lock held at the fork. code is stable:
// wait-unfinished, wait-timed-out, hung, hung-unknown-lock, unlock-refused, unlock-foreign,
// acquire-failed, destroyed-held. A note has the same shape: code stalled (a wait that something
// may yet end, or a hang that moved on after all) or spinning (a child that ran on with no system
// call while it had a copy held by a thread it does not have).
struct Hazard {
    std::string code;
    int pid = 0;
    std::string lock; // "" for a hang on no known lock
    std::string what; // the sentence, escaped
    long long time_ns = 0;
    long long count = 1;                 // how many times the child met it (a timed wait retried)
    std::vector<std::string> stack = {}; // a hang's: its threads' stacks, a line each, escaped
};

// A thread of a fork's parent that took a lock: its tid, its name from the fork's list, where.
struct LockUser {
    long long tid = 0;
    std::string name; // decoded: show it through escaped()
    Site site;
    std::string site_words; // the site as the report names it
};

// A child that took a lock another thread of its parent used, one still alive at the fork, that
// nothing made safe (held at the fork by an atfork guard, made anew in the child): it was free at
// this fork, but a fork inside that thread's critical section copies it held, and the child hangs.
// code is stable: could-hang.
struct Prediction {
    std::string code;
    int pid = 0;
    std::string lock;
    std::string call; // the child's
    Site site;        // of the child's call
    std::string site_words;
    bool atfork = false;
    bool teardown = false; // taken after the child called exit
    std::vector<LockUser> users;
    long long takes_by_others = 0; // takes by threads other than the lock's first taker, as counted
    std::string what;              // the sentence, escaped
    long long time_ns = 0;
};

// A process of the run that the observer does not follow, and why: no lock of its is seen.
struct Unfollowed {
    int pid = 0;
    std::string why; // decoded: show it through escaped()
    long long time_ns = 0;
    int made_by = 0; // the parent that made it without a fork line (vfork, spawn, clone), or 0
};

// The processes a parent made without a fork line, past the first kShapeChildren of them kept
// among the unfollowed: counted.
struct MadeUnseen {
    long long count = 0;
    std::vector<int> children; // the first kShapeChildren
};

// Every process the trace named, for the pictures.
struct ForkedProcess {
    int pid = 0;
    long long first_ns = 0;
    long long last_ns = 0;
    long long end_ns = 0; // 0: its end not seen
    bool killed = false;  // fork-locks ended it: that told its end
};

class Fates {
public:
    // start_ns: the run's start on the trace clock, from which live lines count their time.
    Fates(long long start_ns, SiteNamer name_site);

    // Takes the next event of the run and gives the live lines it makes ("   1.2 ms  pid 42   …").
    std::vector<std::string> feed(const Event& event);

    // At the end of the trace: settles what is still open (a wait never answered, an exec
    // never contradicted, a lock still held) and gives the lines that makes.
    std::vector<std::string> finish();

    // The forks (those with no lock held folded into one line), hazards and latent locks, one
    // line each, and the verdict.
    std::vector<std::string> summary() const;

    // The hazards, one line each, and the verdict: the report of -q.
    std::vector<std::string> brief() const;

    // 1 if a hazard happened, else 0. Latent locks and could-hang findings are never a failure here.
    int verdict() const { return hazards_.empty() ? 0 : 1; }

    // The forks kept whole: those not finished, each different one, the examples of each shape.
    const std::list<Fork>& forks() const { return forks_; }
    // Every shape met, in the order its first fork finished; those with folded forks say so.
    const std::vector<ForkShape>& shapes() const { return shapes_; }
    // Every fork of the run, folded ones included.
    long long fork_count() const;
    const std::vector<Hazard>& hazards() const { return hazards_; }
    const std::vector<Hazard>& notes() const { return notes_; }
    const std::vector<Prediction>& predictions() const { return predictions_; }
    // What would have made it safe, from what the run showed: one line each.
    std::string safe_words(const Hazard& hazard) const;
    std::string safe_words(const Prediction& prediction) const;
    const std::vector<Unfollowed>& unfollowed() const { return unfollowed_; }
    // By parent: the processes each made without a fork line.
    const std::map<int, MadeUnseen>& made_unseen() const { return made_unseen_; }
    const std::map<int, ForkedProcess>& processes() const { return processes_; }
    long long start_ns() const { return start_ns_; }

    // How many held locks are latent: never touched by the child, nor made moot by an exec.
    long long latent() const;

    // The lock whose futex word a process of the run waits on, as the trace wrote its address:
    // of the copies its fork left held, the one its own unanswered wait named first, else any
    // whose memory (by its type's size) holds the word. Nothing once a new image runs in it.
    std::optional<std::string> lock_waited_on(int pid, std::uint64_t futex) const;

    // How many held locks the child's observer could not follow, its table being full.
    long long not_followed() const;

    // Whether a process of the run still has a copy its fork left held by a thread it does not
    // have: one it may spin on for ever. Not once a new image runs in it.
    bool holds_others_copy(int pid) const;

private:
    std::vector<std::string> take(const Event& event);
    Fork* current(int child);
    Fork& child_record(const Event& event);
    void parent_fork(const Event& event, std::vector<std::string>& lines);
    void tell(Fork& fork, std::vector<std::string>& lines);
    bool finished(const Fork& fork) const;
    static std::string shape_key(const Fork& fork, bool with_fates);
    void settle(int child, std::vector<std::string>& lines);
    static void give(Fork& fork, std::vector<std::string>& lines);
    void list_event(Fork& fork, const Event& event, std::vector<std::string>& lines);
    void child_event(Fork& fork, const Event& event, std::vector<std::string>& lines);
    void other_event(const Event& event, std::vector<std::string>& lines);
    void end_event(Fork* fork, const Event& event, std::vector<std::string>& lines);
    HeldLock* copy_named(Fork& fork, const Event& event, std::vector<std::string>& lines);
    void child_wait(Fork& fork, const Event& event, std::vector<std::string>& lines);
    void child_op(Fork& fork, const Event& event, std::vector<std::string>& lines);
    void child_shared(Fork& fork, const Event& event, std::vector<std::string>& lines);
    const Fork* fork_of(int child) const;
    void hung(const Event& event, std::vector<std::string>& lines);
    void moved_on(const Event& event, std::vector<std::string>& lines);
    void spinning(const Event& event, std::vector<std::string>& lines);
    void parent_wait(const Event& event, std::vector<std::string>& lines);
    static std::string parents_word(int status);
    std::string end_words(const Event& event);
    static void left_alone(const Fork& fork, std::vector<std::string>& lines);
    void told_end(Fork* fork, long long time_ns, int pid, const std::string& text,
                  std::vector<std::string>& lines);
    void make_exec(Fork& fork, long long time_ns, std::vector<std::string>& lines);
    void child_end(Fork& fork, long long time_ns, const std::string& how, std::vector<std::string>& lines);
    void add_hazard(Fork* fork, HeldLock* lock, const std::string& code, const std::string& what,
                    long long time_ns, std::vector<std::string>& lines);
    std::string line(long long time_ns, int pid, const std::string& text) const;
    static std::string holder_words(const Fork& fork, const HeldLock& lock);
    static LockLine held_line(const Fork& fork, HeldLock& lock);
    void give_grouped(int pid, const std::vector<LockLine>& all, std::vector<std::string>& lines) const;

    long long start_ns_;
    SiteNamer name_site_;
    std::list<Fork> forks_;
    std::map<int, std::list<Fork>::iterator> by_child_; // the newest fork of each child pid
    std::vector<ForkShape> shapes_;
    std::map<std::string, std::size_t> shape_index_; // by shape_key with fates
    // Forks told, by shape_key without fates: how many, and the first one's child.
    std::map<std::string, std::pair<long long, int>> lists_seen_;
    std::set<std::string> muting_told_;    // lists whose forks are held back: told once
    std::vector<std::string> never_muted_; // lines to give whatever is held back
    std::vector<Hazard> hazards_;
    std::vector<Hazard> notes_; // stalls and spins: what may yet end or tell nothing, never a failure
    std::set<int> spinning_;    // processes told spinning that have not moved on since
    std::vector<Prediction> predictions_;
    std::vector<Unfollowed> unfollowed_;
    std::map<int, MadeUnseen> made_unseen_;
    std::set<std::pair<int, std::string>> hung_seen_; // (pid, futex and lock): one hazard each
    std::map<int, ForkedProcess> processes_;
    std::map<int, int> parent_waits_;         // child pid: the wait status its parent's wait collected
    std::map<int, long long> unsettled_ends_; // ended, not ours to collect: its parent's word awaited
    long long last_ns_ = 0;
};

// What the tool knows of the run beside its events, for the JSON report.
struct FatesRun {
    std::string version;               // the tool's
    std::string program;               // as run
    std::string started_at;            // the start's wall clock, ISO 8601 in UTC
    std::optional<int> status;         // the program's wait status, once collected
    std::optional<int> interrupted_by; // the signal that stopped the run
    std::string error;                 // why the run failed or was refused; "" when it did not
};

// The fates as one JSON document, schema version kFatesSchemaVersion (man/fork-locks.1, JSON
// REPORT, tells every field). Numbers are JSON numbers; a value the trace did not give is null;
// times are ms from the start.
// Version 4 added the could-hang findings ("predictions"), each fork's "untracked" and each
// hazard's "safe"; version 5 each held lock's "site_caller".
inline constexpr int kFatesSchemaVersion = 5;
std::string fates_json(const Fates& fates, const FatesRun& run);

// Chrome trace-event JSON: each process (by its command) and each thread of a fork's list as a
// lane, each held copy as a span on a lane of its own in its child, named with its hazard, each
// fork as a flow from the forking thread to the child, each fate, hazard and could-hang finding as
// an instant.
std::string fates_trace_event(const Fates& fates);

} // namespace forkprobe

#endif
