#include "lens.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <sys/wait.h>

#include "wait_status.hpp"

namespace forkprobe {

namespace {

// Of locks met in a child's calls but not in its fork's list, at most the list's overflow, or
// this many.
constexpr long long kUnlistedKept = 64;

// Why a child's wait was never answered, when the trace ends before the child does.
const char* const kTraceEnded = "the trace ended first";

// A count, an id or a time: never below 0.
std::optional<long long> natural(const std::string& text) {
    auto value = parse_integer(text);
    return value && *value >= 0 ? value : std::nullopt;
}

std::optional<std::uint64_t> hex(const std::string& text) {
    if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return std::strtoull(text.c_str() + 2, nullptr, 16);
}

// A value the trace gave that is not what its field must hold, shown as such.
std::string malformed(const std::string& text) {
    return "\"" + escaped(text) + "\" (malformed)";
}

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a call on a lock does, whatever its library calls it (pthread_mutex_timedlock,
// pthread_rwlock_tryrdlock, sem_post, ...).
enum class Call { acquire, try_acquire, timed_acquire, any_acquire, release, reinit, destroy, other };

Call call_of(std::string name) {
    for (const char* prefix : {"pthread_mutex_", "pthread_rwlock_", "pthread_spin_", "sem_", "pthread_"}) {
        std::string p(prefix);
        if (name.compare(0, p.size(), p) == 0) {
            name.erase(0, p.size());
            break;
        }
    }
    if (name == "unlock" || name == "post") {
        return Call::release;
    }
    if (name == "init") {
        return Call::reinit;
    }
    if (name == "destroy") {
        return Call::destroy;
    }
    if (name.compare(0, 3, "try") == 0) {
        return Call::try_acquire;
    }
    if (name.compare(0, 5, "timed") == 0 || name.compare(0, 5, "clock") == 0) {
        return Call::timed_acquire;
    }
    if (name == "lock" || name == "rdlock" || name == "wrlock" || name == "wait") {
        return Call::acquire;
    }
    return Call::other;
}

enum class Answer { zero, busy, timed_out, owner_dead, any_error, any };

bool answers(Answer row, const std::string& rc) {
    switch (row) {
    case Answer::zero:
        return rc == "0";
    case Answer::busy:
        return rc == "EBUSY" || rc == "EAGAIN";
    case Answer::timed_out:
        return rc == "ETIMEDOUT";
    case Answer::owner_dead:
        return rc == "EOWNERDEAD";
    case Answer::any_error:
        return rc != "0";
    case Answer::any:
        return true;
    }
    return false;
}

// own: the forking thread held it, which is the child's one thread now (or it has no owner: a
// semaphore, a read lock); other: a thread the child does not have.
enum class Holder { own, other, any };
enum class When { atfork, any };
enum class Held { released, kept };

struct FateRule {
    Call call;
    Answer answer;
    Holder holder;
    When when;
    const char* fate_code;
    const char* hazard; // null: no hazard
    Held held;
    const char* words;
    const char* type = nullptr; // the lock's type, null for any
};

// The fate of a child's call on a copied-held lock: the first row that matches. Why each row:
// - An allocator locks all its mutexes in its prepare handler and releases or re-creates them in
//   the child handler: its own thread's locks, cured where they must be. Safe.
// - Re-creating a lock is the cure for any holder, atfork or later. A failed re-creation
//   changes nothing: a later wait on it is the hazard.
// - Unlocking another thread's lock with success (a normal mutex does not check) cuts into
//   that thread's critical section: a misuse. A refused unlock (EPERM: a recursive or
//   errorcheck mutex whose owner the child lacks; the forking thread's own too, as the child's
//   thread has an id of its own) is a misuse that leaves it held.
// - Destroying a held lock outside the teardown is undefined: a misuse when it succeeded; a
//   refusal (EBUSY) changes nothing. A semaphore is the exception: it has no holder, and one
//   nobody waits on may be destroyed at any value (CPython frees so the locks of the threads a
//   fork left behind).
// - A take that answered 0 did not hang (a read lock beside readers, a semaphore with value
//   left, a recursive lock of the child's own thread). A try's EBUSY tells and does not block.
//   EOWNERDEAD hands a robust lock over, to be made consistent: reported.
// - A timed take that timed out waited for a holder who will never come: a hazard. Any other
//   refusal (EDEADLK: the child's thread took its own lock again) is a misuse.
const FateRule kFateRules[] = {
    {Call::release, Answer::zero, Holder::own, When::atfork, "released-atfork", nullptr, Held::released,
     "released by an atfork child handler"},
    {Call::release, Answer::zero, Holder::other, When::any, "unlocked-foreign", "unlock-foreign",
     Held::released, "unlocked by the child, though another thread held it"},
    {Call::release, Answer::zero, Holder::any, When::any, "unlocked", nullptr, Held::released,
     "unlocked by the child"},
    {Call::release, Answer::any_error, Holder::other, When::any, "unlock-refused", "unlock-refused",
     Held::kept, "the child's unlock was refused: its owner is a thread the child does not have"},
    {Call::release, Answer::any_error, Holder::any, When::any, "unlock-refused", "unlock-refused", Held::kept,
     "the child's unlock was refused: its recorded owner is the forking thread's id in the parent, not the "
     "child's thread's"},
    {Call::reinit, Answer::zero, Holder::any, When::atfork, "reinitialized-atfork", nullptr, Held::released,
     "re-initialized by an atfork child handler"},
    {Call::reinit, Answer::zero, Holder::any, When::any, "reinitialized", nullptr, Held::released,
     "re-initialized by the child"},
    {Call::reinit, Answer::any_error, Holder::any, When::any, "reinit-failed", nullptr, Held::kept,
     "the child's re-initialization failed; still held"},
    {Call::destroy, Answer::zero, Holder::any, When::any, "destroyed", nullptr, Held::released,
     "destroyed by the child, as a semaphore nobody waits on may be", TYPE_SEMAPHORE},
    {Call::destroy, Answer::zero, Holder::any, When::any, "destroyed-held", "destroyed-held", Held::released,
     "destroyed by the child while held"},
    {Call::destroy, Answer::any_error, Holder::any, When::any, "destroy-refused", nullptr, Held::kept,
     "the child's destroy was refused; still held"},
    {Call::any_acquire, Answer::zero, Holder::any, When::any, "taken", nullptr, Held::kept,
     "taken by the child"},
    {Call::try_acquire, Answer::busy, Holder::any, When::any, "busy", nullptr, Held::kept,
     "tried by the child: busy"},
    {Call::any_acquire, Answer::owner_dead, Holder::any, When::any, "owner-dead", nullptr, Held::kept,
     "taken by the child from an owner gone (to be made consistent)"},
    {Call::timed_acquire, Answer::timed_out, Holder::any, When::any, "timed-out", "wait-timed-out",
     Held::kept, "waited for by the child until its wait timed out"},
    {Call::any_acquire, Answer::any_error, Holder::any, When::any, "acquire-failed", "acquire-failed",
     Held::kept, "the child's take was refused"},
    {Call::other, Answer::any, Holder::any, When::any, "other-call", nullptr, Held::kept,
     "a call the lens does not know"},
};

const FateRule& rule_for(Call call, const std::string& rc, const std::string& type, Holder holder,
                         bool atfork) {
    for (const FateRule& rule : kFateRules) {
        bool call_matches =
            rule.call == call ||
            (rule.call == Call::any_acquire &&
             (call == Call::acquire || call == Call::try_acquire || call == Call::timed_acquire));
        if (call_matches && answers(rule.answer, rc) &&
            (rule.holder == Holder::any || rule.holder == holder) && (rule.when == When::any || atfork) &&
            (rule.type == nullptr || type == rule.type)) {
            return rule;
        }
    }
    return kFateRules[sizeof kFateRules / sizeof kFateRules[0] - 1];
}

std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

Site site_of(const Event& event) {
    Site site;
    site.object = percent_decoded(event.field(FIELD_SITE_OBJECT));
    site.offset_text = event.field(FIELD_SITE_OFFSET);
    site.offset = hex(site.offset_text);
    return site;
}

// Whether the child told what its fork copied: an observer without the lens tells nothing.
bool has_list(const Fork& fork) {
    return fork.done || !fork.threads.empty() || !fork.held.empty();
}

std::string lock_words(const HeldLock& lock) {
    std::string type = lock.type.empty() ? "lock" : escaped(lock.type);
    std::string address = lock.address ? lock.lock : malformed(lock.lock);
    std::string mode = lock.mode.empty() ? "" : " (" + escaped(lock.mode) + ")";
    return type + " " + address + mode;
}

// The fork's entry for the lock: a read lock held by several threads has one entry each; a call
// is taken to be on the child's own thread's hold if it has one, else on the first still held.
HeldLock* lock_of(Fork& fork, const std::string& address, bool create) {
    auto value = hex(address);
    auto same_address = [&](const HeldLock& lock) {
        return value && lock.address ? *value == *lock.address : lock.lock == address;
    };
    HeldLock* found = nullptr;
    int best = -1;
    for (HeldLock& lock : fork.held) {
        int score = (lock.held ? 2 : 0) + (lock.owner && lock.owner == fork.thread ? 1 : 0); // own hold first
        if (score > best && same_address(lock)) {
            found = &lock;
            best = score;
        }
    }
    if (found != nullptr) {
        return found;
    }
    long long unlisted = static_cast<long long>(
        std::count_if(fork.held.begin(), fork.held.end(), [](const HeldLock& held) { return !held.listed; }));
    if (!create || unlisted >= std::max(fork.overflow, kUnlistedKept)) {
        return nullptr; // a trace that names locks without end is not kept without end
    }
    HeldLock lock; // a lock beyond the fork's list (its overflow), first met in a call
    lock.lock = address;
    lock.address = hex(address);
    lock.listed = false;
    fork.held.push_back(lock);
    return &fork.held.back();
}

// Before the parent's own fork event: its main thread's tid is its pid, a process seen; 0 if none.
int parent_among(const std::vector<ForkThread>& threads, int child, const std::map<int, LensProcess>& seen) {
    for (const ForkThread& thread : threads) {
        if (thread.tid && *thread.tid != child && *thread.tid <= INT32_MAX &&
            seen.count(static_cast<int>(*thread.tid)) != 0) {
            return static_cast<int>(*thread.tid);
        }
    }
    return 0;
}

// ' "worker-3"' for a thread of the list with a name, else "".
std::string name_of(const std::vector<ForkThread>& threads, long long tid) {
    for (const ForkThread& thread : threads) {
        if (thread.tid == tid && !thread.name.empty()) {
            return " \"" + escaped(thread.name) + "\"";
        }
    }
    return "";
}

// "child 4242 of 4239: 2 locks held, 1 latent; exited 0"
std::string fork_summary(const Fork& fork) {
    long long latent = 0;
    for (const HeldLock& lock : fork.held) {
        latent += lock.fate_code == "latent" ? 1 : 0;
    }
    return "child " + std::to_string(fork.child) +
           (fork.parent != 0 ? " of " + std::to_string(fork.parent) : std::string()) + ": " +
           (has_list(fork) ? plural(static_cast<long long>(fork.held.size()), "lock", "locks") + " held, " +
                                 std::to_string(latent) + " latent"
                           : std::string("no lens from it")) +
           (fork.exec_made ? "; exec'd " + escaped(fork.exec_path) : "") +
           (fork.end_text.empty() ? "" : "; " + fork.end_text);
}

} // namespace

std::string site_text(const Site& site, const SiteNamer& name_site) {
    std::string object = escaped(base_name(site.object));
    if (!site.offset) {
        if (site.object.empty() && site.offset_text.empty()) {
            return "an unknown site";
        }
        return (object.empty() ? "?" : object) + "+" + malformed(site.offset_text);
    }
    bool known = !site.object.empty() && site.object != "?"; // the observer's "?": in no object it knew
    std::string symbol = name_site && known ? name_site(site.object, *site.offset) : "";
    if (!symbol.empty()) {
        return escaped(symbol) + " (" + object + ")";
    }
    return (object.empty() ? "?" : object) + "+" + hex_text(*site.offset);
}

Lens::Lens(long long start_ns, SiteNamer name_site) : start_ns_(start_ns), name_site_(std::move(name_site)) {}

std::string Lens::line(long long time_ns, int pid, const std::string& text) const {
    char head[64];
    std::snprintf(head, sizeof head, "%10.1f ms  pid %-7d ", static_cast<double>(time_ns - start_ns_) / 1e6,
                  pid);
    return head + text;
}

Fork* Lens::current(int child) {
    auto it = by_child_.find(child);
    return it == by_child_.end() ? nullptr : &forks_[it->second];
}

namespace {

// How many bytes a lock of the trace's type spans: a futex word inside it is a wait for it.
std::uint64_t lock_size(const std::string& type) {
    if (type == TYPE_RWLOCK) {
        return sizeof(pthread_rwlock_t);
    }
    if (type == TYPE_SEMAPHORE) {
        return sizeof(sem_t);
    }
    return sizeof(pthread_mutex_t);
}

} // namespace

std::optional<std::string> Lens::lock_waited_on(int pid, std::uint64_t futex) const {
    auto it = by_child_.find(pid);
    if (it == by_child_.end() || forks_[it->second].exec_made) {
        return std::nullopt;
    }
    const Fork& fork = forks_[it->second];
    auto spans = [futex](const HeldLock& lock) {
        return lock.held && lock.address && futex >= *lock.address &&
               futex - *lock.address < lock_size(lock.type);
    };
    for (bool waited : {true, false}) {
        for (const HeldLock& lock : fork.held) {
            if (spans(lock) && (!waited || lock.wait_since_ns)) {
                return lock.lock;
            }
        }
    }
    return std::nullopt;
}

long long Lens::latent() const {
    long long n = 0;
    for (const Fork& fork : forks_) {
        for (const HeldLock& lock : fork.held) {
            n += lock.fate_code == "latent" ? 1 : 0;
        }
    }
    return n;
}

std::string Lens::holder_words(const Fork& fork, const HeldLock& lock) const {
    if (!lock.listed) {
        return "not in the fork's list of held locks";
    }
    std::string holder;
    if (lock.owner && *lock.owner > 0) {
        holder = " by thread " + std::to_string(*lock.owner);
        if (!lock.owner_name.empty()) {
            holder += " \"" + escaped(lock.owner_name) + "\"";
        }
        if (fork.thread && *fork.thread == *lock.owner) {
            holder += " (the forking thread)";
        }
    } else if (!lock.owner) {
        holder = " by " + malformed(lock.owner_text);
    }
    return "held at the fork" + holder + ", taken at " + site_text(lock.site, name_site_);
}

void Lens::add_hazard(Fork* fork, HeldLock* lock, const std::string& code, const std::string& what,
                      long long time_ns, std::vector<std::string>& lines) {
    int pid = fork != nullptr ? fork->child : 0;
    hazards_.push_back({code, pid, lock != nullptr ? lock->lock : "", what, time_ns});
    lines.push_back(line(time_ns, pid, "hazard " + code + ": " + what));
}

void Lens::tell(Fork& fork, std::vector<std::string>& lines) {
    if (fork.told || !has_list(fork)) {
        return;
    }
    fork.told = true;
    if (fork.parent == 0) {
        fork.parent = parent_among(fork.threads, fork.child, processes_);
    }
    std::string by;
    if (fork.thread) {
        by = " from thread " + std::to_string(*fork.thread) + name_of(fork.threads, *fork.thread);
    }
    long long uncertain = 0;
    for (const ForkThread& thread : fork.threads) {
        uncertain += thread.uncertain ? 1 : 0;
    }
    std::string text =
        (fork.parent != 0 ? "pid " + std::to_string(fork.parent) + " forked" : "forked") + " child " +
        std::to_string(fork.child) + by + ": " +
        plural(static_cast<long long>(fork.threads.size()), "thread", "threads") +
        (uncertain > 0 ? " (" + std::to_string(uncertain) + " caught mid-update: its locks unknown)" : "") +
        ", " + plural(static_cast<long long>(fork.held.size()), "lock", "locks") + " held";
    if (fork.overflow > 0) {
        text += ", and " + std::to_string(fork.overflow) +
                " more threads or locks not recorded (the observer's tables were full)";
    }
    if (!fork.done) {
        text += "; the child's list ended early (no fork_done)";
    } else if ((fork.told_threads && *fork.told_threads != static_cast<long long>(fork.threads.size())) ||
               (fork.told_held && *fork.told_held != static_cast<long long>(fork.held.size()))) {
        // fork_done counts the lines it wrote, the overflow apart
        text += "; its list said " +
                (fork.told_threads ? plural(*fork.told_threads, "thread", "threads") : "? threads") +
                " and " + (fork.told_held ? std::to_string(*fork.told_held) : "?") + " held";
    }
    lines.push_back(line(fork.child_ns, fork.child, text));
    for (HeldLock& lock : fork.held) {
        lines.push_back(held_line(fork, lock));
    }
}

std::string Lens::held_line(const Fork& fork, HeldLock& lock) const {
    for (const ForkThread& thread : fork.threads) {
        if (lock.owner && thread.tid == lock.owner) {
            lock.owner_name = thread.name;
        }
    }
    std::string detail = lock.kind.empty() ? "" : escaped(lock.kind) + ", ";
    detail += "count " + (lock.count ? std::to_string(*lock.count) : malformed(lock.count_text));
    return line(fork.child_ns, fork.child,
                "  holds " + lock_words(lock) + " (" + detail + "), " + holder_words(fork, lock));
}

// The record a child's own line goes to. The observer writes the child's list from inside fork
// (before any atfork child handler runs on), then the child's own fork event; either may come
// first. A second fork event, or a list that starts again, belongs to a new child of that pid.
Fork& Lens::child_record(const Event& event) {
    Fork* fork = current(event.pid);
    bool again = fork != nullptr && (event.name == EVENT_FORK          ? fork->child_seen
                                     : event.name == EVENT_FORK_THREAD ? fork->done
                                                                       : false);
    if (fork == nullptr || again) {
        forks_.emplace_back();
        by_child_[event.pid] = forks_.size() - 1;
        fork = &forks_.back();
        fork->child = event.pid;
    }
    if (fork->child_ns == 0) {
        fork->child_ns = event.time_ns;
    }
    return *fork;
}

void Lens::parent_fork(const Event& event, std::vector<std::string>& lines) {
    auto rc = parse_integer(event.field(FIELD_RC));
    if (!rc || *rc > INT32_MAX) {
        lines.push_back(
            line(event.time_ns, event.pid, "a fork event with rc " + malformed(event.field(FIELD_RC))));
        return;
    }
    if (*rc < 0) {
        lines.push_back(line(event.time_ns, event.pid, "fork failed: " + escaped(event.field(FIELD_ERRNO))));
        return;
    }
    auto child = static_cast<int>(*rc);
    long long call_ns = natural(event.field(FIELD_CALL_NS)).value_or(0);
    Fork* fork = current(child);
    // The child's list may have come first (its parent then guessed from its threads): the one
    // record of that pid without its parent's word, unless the call's time tells another fork.
    bool same = fork != nullptr && fork->parent_ns == 0 &&
                (fork->call_ns == 0 || call_ns == 0 || fork->call_ns == call_ns);
    if (!same) {
        forks_.emplace_back(); // the parent's word came first
        by_child_[child] = forks_.size() - 1;
        fork = &forks_.back();
        fork->child = child;
    }
    fork->parent = event.pid;
    fork->parent_ns = event.time_ns;
    fork->call_ns = call_ns != 0 ? call_ns : fork->call_ns;
    if (!fork->thread) {
        fork->thread = natural(event.field(FIELD_THREAD)); // the child's list says it too
    }
}

void Lens::child_wait(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    HeldLock* lock = lock_of(fork, event.field(FIELD_LOCK), true);
    if (lock == nullptr) {
        lines.push_back(line(event.time_ns, fork.child,
                             "a " + event.name + " event on lock " + escaped(event.field(FIELD_LOCK)) +
                                 ", one too many not held at the fork (ignored)"));
        return;
    }
    lock->wait_since_ns = event.time_ns;
    lock->fate_code = "waiting";
    lock->fate = "waited for by the child";
    lock->history.push_back({event.time_ns, lock->fate_code, lock->fate});
    lines.push_back(line(event.time_ns, fork.child,
                         "child " + std::to_string(fork.child) + " waits for " + lock_words(*lock) + " " +
                             holder_words(fork, *lock) + "; its call: " + escaped(event.field(FIELD_CALL)) +
                             " at " + site_text(site_of(event), name_site_)));
}

void Lens::child_op(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    HeldLock* lock = lock_of(fork, event.field(FIELD_LOCK), true);
    if (lock == nullptr) {
        lines.push_back(line(event.time_ns, fork.child,
                             "a " + event.name + " event on lock " + escaped(event.field(FIELD_LOCK)) +
                                 ", one too many not held at the fork (ignored)"));
        return;
    }
    std::string call = event.field(FIELD_CALL);
    std::string rc = event.field(FIELD_RC);
    std::string answer = escaped(call) + ": " + escaped(rc);
    Call kind = call_of(call);
    if (kind == Call::destroy && fork.teardown) {
        lock->teardown = answer;
        lines.push_back(line(event.time_ns, fork.child,
                             "child " + std::to_string(fork.child) + "'s teardown on " + lock_words(*lock) +
                                 " " + holder_words(fork, *lock) + ": " + answer));
        return;
    }
    bool own =
        lock->type == TYPE_SEMAPHORE || !lock->owner || *lock->owner <= 0 || lock->owner == fork.thread;
    bool atfork = event.field(FIELD_PHASE) == PHASE_ATFORK;
    const FateRule& rule = rule_for(kind, rc, lock->type, own ? Holder::own : Holder::other, atfork);
    bool waited = lock->wait_since_ns.has_value();
    lock->wait_since_ns.reset();
    lock->fate_code = rule.fate_code;
    bool says_wait = std::string(rule.words).compare(0, 10, "waited for") == 0;
    lock->fate =
        std::string(waited && !says_wait ? "waited for, then " : "") + rule.words + " (" + answer + ")";
    lock->history.push_back({event.time_ns, lock->fate_code, lock->fate});
    if (rule.held == Held::released && lock->held) {
        lock->held = false;
        lock->released_ns = event.time_ns;
    }
    std::string what = "child " + std::to_string(fork.child) + ": " + lock_words(*lock) + " " +
                       holder_words(fork, *lock) + ": " + lock->fate;
    if (rule.hazard != nullptr) {
        add_hazard(&fork, lock, rule.hazard, what, event.time_ns, lines);
    } else {
        lines.push_back(line(event.time_ns, fork.child, what));
    }
}

void Lens::hung(const Event& event, std::vector<std::string>& lines) {
    std::string futex = event.field(FIELD_FUTEX);
    std::string address = event.field(FIELD_LOCK);
    if (!hung_seen_.insert({event.pid, futex + " " + address}).second) {
        return; // told already
    }
    std::string symbol = percent_decoded(event.field(FIELD_SYMBOL));
    std::string object = percent_decoded(event.field(FIELD_OBJECT));
    std::string where = symbol.empty() ? "" : " in " + escaped(symbol);
    if (!object.empty()) {
        where +=
            symbol.empty() ? " in " + escaped(base_name(object)) : " (" + escaped(base_name(object)) + ")";
    }
    std::string on = " on futex " + escaped(futex) + " ";
    Fork* fork = current(event.pid);
    // A mutex's futex is its first word: a hang told by futex alone may still name a copy.
    std::string named = address.empty() ? futex : address;
    HeldLock* lock =
        fork != nullptr && !named.empty() && !fork->exec_made ? lock_of(*fork, named, false) : nullptr;
    if (lock == nullptr) {
        Hazard hazard{"hung-unknown-lock", event.pid, address,
                      "pid " + std::to_string(event.pid) + " hung" + on + "(" +
                          (address.empty() ? std::string("no lock the lens knows")
                                           : "lock " + escaped(address) + ", not one held at a fork") +
                          ")" + where,
                      event.time_ns};
        hazards_.push_back(hazard);
        lines.push_back(line(event.time_ns, event.pid, "hazard " + hazard.code + ": " + hazard.what));
        return;
    }
    lock->wait_since_ns.reset();
    lock->fate_code = "hung";
    lock->fate = "the child hung waiting for it" + where;
    lock->history.push_back({event.time_ns, lock->fate_code, lock->fate});
    add_hazard(fork, lock, "hung",
               "child " + std::to_string(fork->child) + " hung" + on + "waiting for " + lock_words(*lock) +
                   " " + holder_words(*fork, *lock) + where,
               event.time_ns, lines);
}

void Lens::make_exec(Fork& fork, long long time_ns, std::vector<std::string>& lines) {
    fork.exec_made = true;
    long long moot = 0;
    for (HeldLock& lock : fork.held) {
        if (!lock.held) {
            continue;
        }
        ++moot;
        lock.held = false;
        lock.released_ns = time_ns;
        lock.wait_since_ns.reset(); // an exec ends every other thread, waiting ones too
        lock.fate_code = "exec";
        lock.fate = "made moot by an exec ('exec'd " + escaped(fork.exec_path) + "')";
        lock.history.push_back({time_ns, lock.fate_code, lock.fate});
    }
    lines.push_back(
        line(time_ns, fork.child,
             "child " + std::to_string(fork.child) + " exec'd " + escaped(fork.exec_path) +
                 (moot > 0 ? ": " + plural(moot, "lock", "locks") + " held at the fork made moot" : "")));
}

void Lens::child_end(Fork& fork, long long time_ns, const std::string& how, std::vector<std::string>& lines) {
    if (fork.end_ns != 0) {
        return;
    }
    fork.end_ns = time_ns;
    for (HeldLock& lock : fork.held) {
        if (lock.wait_since_ns) {
            lock.wait_since_ns.reset();
            lock.fate_code = "wait-unfinished";
            lock.fate = "waited for by the child, never taken: " + how;
            lock.history.push_back({time_ns, lock.fate_code, lock.fate});
            add_hazard(&fork, &lock, "wait-unfinished",
                       "child " + std::to_string(fork.child) + " waited for " + lock_words(lock) + " " +
                           holder_words(fork, lock) + ", and never got it: " + how,
                       time_ns, lines);
        } else if (lock.held) {
            std::string at_end =
                how == kTraceEnded ? "still held when the trace ended" : "still held at the child's end";
            at_end += lock.teardown.empty() ? "" : " (teardown: " + lock.teardown + ")";
            lock.fate = lock.fate.empty() ? at_end : lock.fate + "; " + at_end;
            lock.history.push_back({time_ns, lock.fate_code, at_end});
            lines.push_back(line(time_ns, fork.child,
                                 "child " + std::to_string(fork.child) + ": " + lock_words(lock) + " " +
                                     holder_words(fork, lock) + ": " + lock.fate +
                                     (lock.fate_code == "latent" ? "; never touched (latent)" : "")));
        }
    }
}

void Lens::list_event(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    if (event.name == EVENT_FORK_THREAD) {
        ForkThread thread;
        thread.tid_text = event.field(FIELD_TID);
        thread.tid = natural(thread.tid_text);
        thread.name = percent_decoded(event.field(FIELD_NAME));
        thread.uncertain = event.field(FIELD_STATE) != STATE_OK;
        fork.threads.push_back(thread);
    } else if (event.name == EVENT_FORK_HELD) {
        HeldLock lock;
        lock.lock = event.field(FIELD_LOCK);
        lock.address = hex(lock.lock);
        lock.type = event.field(FIELD_TYPE);
        lock.kind = event.field(FIELD_KIND);
        lock.mode = lock.type == TYPE_RWLOCK ? event.field(FIELD_MODE) : ""; // a mutex's is always write
        lock.owner_text = event.field(FIELD_OWNER);
        lock.owner = natural(lock.owner_text);
        lock.count_text = event.field(FIELD_COUNT);
        lock.count = natural(lock.count_text);
        lock.site = site_of(event);
        fork.held.push_back(lock);
        if (fork.told) {
            lines.push_back(held_line(fork, fork.held.back())); // a line after the list's end
        }
    } else {
        fork.done = true;
        fork.told_threads = natural(event.field(FIELD_THREADS));
        fork.told_held = natural(event.field(FIELD_HELD));
        fork.overflow = natural(event.field(FIELD_OVERFLOW)).value_or(0);
        if (!fork.thread) {
            fork.thread = natural(event.field(FIELD_THREAD));
        }
        tell(fork, lines);
    }
}

void Lens::child_event(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    const std::string& name = event.name;
    if (name == EVENT_CHILD_WAIT) {
        child_wait(fork, event, lines);
    } else if (name == EVENT_CHILD_OP) {
        child_op(fork, event, lines);
    } else if (name == EVENT_EXECVE) {
        fork.exec_path = percent_decoded(event.field(FIELD_PATH));
    } else if (name == EVENT_EXEC_FAILED && !fork.exec_path.empty()) {
        lines.push_back(line(event.time_ns, event.pid,
                             "child " + std::to_string(event.pid) + "'s exec of " + escaped(fork.exec_path) +
                                 " failed: " + escaped(event.field(FIELD_ERRNO)) + "; its copies stay held"));
        fork.exec_path.clear();
    } else if (name == EVENT_START && !fork.exec_path.empty()) {
        make_exec(fork, event.time_ns, lines); // the new image tells its start
    } else if (name == EVENT_EXIT) {
        fork.teardown = true;
    }
}

void Lens::other_event(const Event& event, std::vector<std::string>& lines) {
    if (event.name == EVENT_SPAWN) {
        std::string rc = event.field(FIELD_RC);
        std::string what =
            escaped(event.field(FIELD_CALL)) + " " + escaped(percent_decoded(event.field(FIELD_PATH)));
        lines.push_back(line(event.time_ns, event.pid,
                             rc == "-1" ? what + " failed: " + escaped(event.field(FIELD_ERRNO))
                                        : what + ": process " + escaped(rc) + ", no copy of a lock"));
    } else if (event.name == EVENT_HUNG) {
        hung(event, lines);
    } else if (event.name == EVENT_WAIT) {
        parent_wait(event);
    } else if (event.name == EVENT_KILL_FAILED) {
        lines.push_back(line(event.time_ns, event.pid,
                             "could not end it with " + escaped(event.field(FIELD_SIGNAL)) + ": " +
                                 escaped(event.field(FIELD_ERRNO))));
    }
}

namespace {

// A child's end as fork-locks told it: ended (its status with it, where fork-locks reaped it),
// or killed, and why.
void note_child_end(ChildEnd& ended, const Event& event) {
    if (!ended.seen) {
        ended.seen = true;
        ended.time_ns = event.time_ns;
    }
    auto status = parse_integer(event.field(FIELD_STATUS));
    if (event.name == EVENT_KILLED) {
        ended.ended_for = event.field(FIELD_REASON);
    } else if (status && *status >= 0 && *status <= INT32_MAX) {
        ended.status = static_cast<int>(*status);
        ended.collected_by = "fork-locks";
    }
}

} // namespace

// A child collected by its parent's wait: its end as the parent got it. A waitid's answer is no
// wait status (and may leave the child unreaped), nor is a stop's.
void Lens::parent_wait(const Event& event) {
    auto rc = parse_integer(event.field(FIELD_RC));
    auto status = parse_integer(event.field(FIELD_STATUS));
    if (!rc || *rc <= 0 || !status || *status < 0 || *status > INT32_MAX ||
        event.field(FIELD_CALL) == "waitid") {
        return;
    }
    int wait_status = static_cast<int>(*status);
    if (!WIFEXITED(wait_status) && !WIFSIGNALED(wait_status)) {
        return;
    }
    for (auto fork = forks_.rbegin(); fork != forks_.rend(); ++fork) {
        if (fork->child == *rc && fork->parent == event.pid) {
            if (!fork->ended.seen) {
                fork->ended.seen = true;
                fork->ended.time_ns = event.time_ns;
            }
            if (!fork->ended.status) {
                fork->ended.status = wait_status;
                fork->ended.collected_by = "parent";
            }
            return;
        }
    }
}

void Lens::end_event(Fork* fork, const Event& event, std::vector<std::string>& lines) {
    LensProcess& process = processes_[event.pid];
    if (event.name != EVENT_KILLED && process.end_ns == 0) {
        process.end_ns = event.time_ns;
    }
    if (fork != nullptr && event.name != EVENT_END) {
        note_child_end(fork->ended, event);
    }
    std::string how = "it ended first";
    if (event.name == EVENT_KILLED) {
        std::string reason = event.field(FIELD_REASON);
        std::string with = "ended by fork-locks with " + escaped(event.field(FIELD_SIGNAL)) +
                           (reason.empty() ? "" : " (" + escaped(reason) + ")");
        lines.push_back(line(event.time_ns, event.pid, with));
        how = "it was " + with;
        if (fork != nullptr) {
            fork->end_text = with;
        }
    } else if (event.name == EVENT_ENDED) {
        auto status = parse_integer(event.field(FIELD_STATUS));
        std::string text = event.fields.count(FIELD_STATUS) == 0 ? "ended, its status not ours to collect"
                           : status && *status >= 0 && *status <= INT32_MAX
                               ? describe_status(static_cast<int>(*status))
                               : "ended, status " + malformed(event.field(FIELD_STATUS));
        lines.push_back(line(event.time_ns, event.pid, text));
        if (fork != nullptr && fork->end_text.empty()) {
            fork->end_text = text;
        }
    }
    if (fork == nullptr) {
        return;
    }
    if (!fork->exec_path.empty() && !fork->exec_made) {
        make_exec(*fork, event.time_ns, lines); // the exec happened: nothing said it failed
    } else {
        child_end(*fork, event.time_ns, how, lines);
    }
}

std::vector<std::string> Lens::feed(const Event& event) {
    std::vector<std::string> lines;
    last_ns_ = std::max(last_ns_, event.time_ns);
    LensProcess& process = processes_[event.pid];
    if (process.pid == 0) {
        process.pid = event.pid;
        process.first_ns = event.time_ns;
    }
    process.last_ns = std::max(process.last_ns, event.time_ns);
    const std::string& name = event.name;
    bool in_list = name == EVENT_FORK_THREAD || name == EVENT_FORK_HELD || name == EVENT_FORK_DONE;
    Fork* fork = current(event.pid);
    if (fork != nullptr && !fork->told && !in_list) {
        tell(*fork, lines); // the child's list ended without its fork_done
    }
    if (name == EVENT_FORK && event.field(FIELD_RC) == "0") {
        Fork& child = child_record(event);
        child.child_seen = true;
        child.call_ns = natural(event.field(FIELD_CALL_NS)).value_or(child.call_ns);
    } else if (name == EVENT_FORK) {
        parent_fork(event, lines);
    } else if (in_list) {
        list_event(child_record(event), event, lines);
    } else if ((name == EVENT_CHILD_WAIT || name == EVENT_CHILD_OP) && (fork == nullptr || fork->exec_made)) {
        lines.push_back(line(event.time_ns, event.pid, "a " + name + " event of no fork's child (ignored)"));
    } else {
        if (fork != nullptr && !fork->exec_made) {
            child_event(*fork, event, lines);
        }
        other_event(event, lines);
        if (name == EVENT_END || name == EVENT_ENDED || name == EVENT_KILLED) {
            end_event(fork, event, lines);
        }
    }
    return lines;
}

std::vector<std::string> Lens::finish() {
    std::vector<std::string> lines;
    for (Fork& fork : forks_) {
        tell(fork, lines);
        if (!has_list(fork)) {
            lines.push_back(line(fork.parent_ns, fork.parent,
                                 "forked child " + std::to_string(fork.child) +
                                     ": no lens from it (the observer did not report from the child)"));
            continue;
        }
        if (!fork.exec_path.empty() && !fork.exec_made) {
            make_exec(fork, last_ns_, lines);
        }
        if (!fork.exec_made) {
            child_end(fork, last_ns_, kTraceEnded, lines);
        }
    }
    by_child_.clear();
    return lines;
}

namespace {

constexpr std::size_t kFoldedNamed = 10; // children named in the line of forks with no lock held

std::string hazard_line(const Hazard& hazard) {
    return "hazard " + hazard.code + ": " + hazard.what;
}

} // namespace

std::vector<std::string> Lens::summary() const {
    std::vector<std::string> lines;
    long long held = 0;
    for (const Fork& fork : forks_) {
        held += static_cast<long long>(fork.held.size());
    }
    lines.push_back(plural(static_cast<long long>(forks_.size()), "fork", "forks") + ", " +
                    plural(held, "lock", "locks") +
                    " held at them: " + plural(static_cast<long long>(hazards_.size()), "hazard", "hazards") +
                    ", " + std::to_string(latent()) + " latent");
    std::vector<int> lockless; // forks whose child told that it got no lock held: one line for all
    for (const Fork& fork : forks_) {
        if (has_list(fork) && fork.held.empty() && fork.overflow == 0) {
            lockless.push_back(fork.child);
        } else {
            lines.push_back("  " + fork_summary(fork));
        }
    }
    if (!lockless.empty()) {
        std::string children;
        for (std::size_t i = 0; i < std::min(lockless.size(), kFoldedNamed); ++i) {
            children += (i == 0 ? "" : ", ") + std::to_string(lockless[i]);
        }
        if (lockless.size() > kFoldedNamed) {
            children += " and " + std::to_string(lockless.size() - kFoldedNamed) + " more";
        }
        lines.push_back("  " + plural(static_cast<long long>(lockless.size()), "fork", "forks") +
                        " with no lock held: " + (lockless.size() == 1 ? "child " : "children ") + children);
    }
    for (const Hazard& hazard : hazards_) {
        lines.push_back("  " + hazard_line(hazard));
    }
    for (const Fork& fork : forks_) {
        for (const HeldLock& lock : fork.held) {
            if (lock.fate_code == "latent") {
                lines.push_back("  latent: child " + std::to_string(fork.child) + ": " + lock_words(lock) +
                                " " + holder_words(fork, lock) + ": " + lock.fate);
            }
        }
        if (fork.overflow > 0) {
            lines.push_back("  child " + std::to_string(fork.child) + ": " + std::to_string(fork.overflow) +
                            " more threads or locks not recorded (the observer's tables were full)");
        }
    }
    lines.push_back(brief().back());
    return lines;
}

std::vector<std::string> Lens::brief() const {
    std::vector<std::string> lines;
    for (const Hazard& hazard : hazards_) {
        lines.push_back(hazard_line(hazard));
    }
    lines.push_back(verdict() != 0
                        ? "verdict: 1, a child waited for, hung in or misused a lock held at a fork"
                        : "verdict: 0, no child waited for, hung in or misused a lock held at a fork");
    return lines;
}

} // namespace forkprobe
