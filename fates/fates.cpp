#include "fates.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <pthread.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <utility>

#include "wait_status.hpp"

namespace forkprobe {

namespace {

// Of locks met in a child's calls but not in its fork's list, at most the list's overflow, or
// this many.
constexpr long long kUnlistedKept = 64;

// Why a child's wait was never answered, when the trace ends before the child does.
const char* const kTraceEnded = "the trace ended first";

// A copy the child's observer could not follow: what the child did with it is not told.
const char* const kNotFollowed = "not followed: the observer's table of copies was full";

// The site's caller still on the stack, by its function and file alone ("take_the_lock
// (held_cxx.cpp) in held_cxx_O0"): the line it holds is that of its latest call; escaped.
std::string caller_text(const SiteFrame& caller) {
    std::string function = caller.function.empty() ? "a function" : escaped(caller.function);
    std::string file = caller.file.empty() ? "" : " (" + escaped(base_name(caller.file)) + ")";
    return function + file + " in " + escaped(base_name(caller.object));
}

// What a call on a lock does, as the observer tells it (op).
enum class Call { acquire, try_acquire, timed_acquire, any_acquire, release, reinit, destroy, other };

// An op the lens does not know, or none told, is other: a fate of its own, never a hazard.
Call call_of(const std::string& op) {
    static const std::map<std::string, Call> calls{
        {LOCK_OP_TAKE, Call::acquire},       {LOCK_OP_TRY, Call::try_acquire},
        {LOCK_OP_WAIT, Call::timed_acquire}, {LOCK_OP_RELEASE, Call::release},
        {LOCK_OP_INIT, Call::reinit},        {LOCK_OP_DESTROY, Call::destroy},
    };
    auto it = calls.find(op);
    return it == calls.end() ? Call::other : it->second;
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
    Fate fate_code;
    Held held;
    const char* hazard; // null: no hazard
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
    {Call::release, Answer::zero, Holder::own, When::atfork, Fate::released_atfork, Held::released, nullptr,
     "released by an atfork child handler"},
    {Call::release, Answer::zero, Holder::other, When::any, Fate::unlocked_foreign, Held::released,
     "unlock-foreign", "unlocked by the child, though another thread held it"},
    {Call::release, Answer::zero, Holder::any, When::any, Fate::unlocked, Held::released, nullptr,
     "unlocked by the child"},
    {Call::release, Answer::any_error, Holder::other, When::any, Fate::unlock_refused, Held::kept,
     "unlock-refused", "the child's unlock was refused: its owner is a thread the child does not have"},
    {Call::release, Answer::any_error, Holder::any, When::any, Fate::unlock_refused, Held::kept,
     "unlock-refused",
     "the child's unlock was refused: its recorded owner is the forking thread's id in the parent, not the "
     "child's thread's"},
    {Call::reinit, Answer::zero, Holder::any, When::atfork, Fate::reinitialized_atfork, Held::released,
     nullptr, "re-initialized by an atfork child handler"},
    {Call::reinit, Answer::zero, Holder::any, When::any, Fate::reinitialized, Held::released, nullptr,
     "re-initialized by the child"},
    {Call::reinit, Answer::any_error, Holder::any, When::any, Fate::reinit_failed, Held::kept, nullptr,
     "the child's re-initialization failed; still held"},
    {Call::destroy, Answer::zero, Holder::any, When::any, Fate::destroyed, Held::released, nullptr,
     "destroyed by the child, as a semaphore nobody waits on may be", TYPE_SEMAPHORE},
    {Call::destroy, Answer::zero, Holder::any, When::any, Fate::destroyed_held, Held::released,
     "destroyed-held", "destroyed by the child while held"},
    {Call::destroy, Answer::any_error, Holder::any, When::any, Fate::destroy_refused, Held::kept, nullptr,
     "the child's destroy was refused; still held"},
    {Call::any_acquire, Answer::zero, Holder::any, When::any, Fate::taken, Held::kept, nullptr,
     "taken by the child"},
    {Call::try_acquire, Answer::busy, Holder::any, When::any, Fate::busy, Held::kept, nullptr,
     "tried by the child: busy"},
    {Call::any_acquire, Answer::owner_dead, Holder::any, When::any, Fate::owner_dead, Held::kept, nullptr,
     "taken by the child from an owner gone (to be made consistent)"},
    {Call::timed_acquire, Answer::timed_out, Holder::any, When::any, Fate::timed_out, Held::kept,
     "wait-timed-out", "waited for by the child until its wait timed out"},
    {Call::any_acquire, Answer::any_error, Holder::any, When::any, Fate::acquire_failed, Held::kept,
     "acquire-failed", "the child's take was refused"},
    {Call::other, Answer::any, Holder::any, When::any, Fate::other_call, Held::kept, nullptr,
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

// Whether the child told what its fork copied: an observer without the lens tells nothing.
bool has_list(const Fork& fork) {
    return fork.done || !fork.threads.empty() || !fork.held.empty();
}

// A line on the lock: before + "mutex 0x10 (read)" + after.
LockLine lock_line(long long time_ns, const HeldLock& lock, std::string before, std::string after) {
    LockLine line;
    line.time_ns = time_ns;
    line.before = std::move(before);
    line.type = lock.type.empty() ? "lock" : escaped(lock.type);
    line.address = lock.address ? lock.lock : "?";
    line.mode = lock.mode.empty() ? "" : " (" + escaped(lock.mode) + ")";
    line.after = std::move(after);
    return line;
}

// Whether a thread the child does not have held the copy: not the forking thread (the child's
// one thread now), nor a semaphore or a lock with no owner told, which no thread holds as its own.
bool held_by_another(const Fork& fork, const HeldLock& lock) {
    return lock.type != TYPE_SEMAPHORE && lock.owner && *lock.owner > 0 && lock.owner != fork.thread;
}

std::string lock_words(const HeldLock& lock) {
    LockLine words = lock_line(0, lock, "", "");
    return words.type + " " + words.address + words.mode;
}

constexpr std::size_t kAddressesNamed = 3; // of a group of alike lines on locks

// "mutexes", "rwlocks", "semaphores", "locks".
std::string types_word(const std::string& type) {
    return type + (!type.empty() && type.back() == 'x' ? "es" : "s");
}

// The lines, those alike but for the lock's address as one each, in the order of their first.
std::vector<std::pair<long long, std::string>> grouped(const std::vector<LockLine>& all) {
    std::vector<std::vector<const LockLine*>> groups;
    std::map<std::string, std::size_t> by_words;
    for (const LockLine& line : all) {
        std::string words = line.before + '\x1f' + line.type + '\x1f' + line.mode + '\x1f' + line.after;
        auto [at, added] = by_words.emplace(words, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[at->second].push_back(&line);
    }
    std::vector<std::pair<long long, std::string>> lines;
    for (const auto& group : groups) {
        const LockLine& first = *group.front();
        if (group.size() == 1) {
            lines.emplace_back(first.time_ns,
                               first.before + first.type + " " + first.address + first.mode + first.after);
            continue;
        }
        std::string named;
        std::size_t shown = std::min(group.size(), kAddressesNamed);
        for (std::size_t i = 0; i < shown; ++i) {
            named += (i == 0 ? "" : ", ") + group[i]->address;
        }
        if (group.size() > shown) {
            named += " and " + std::to_string(group.size() - shown) + " more";
        }
        lines.emplace_back(first.time_ns, first.before + std::to_string(group.size()) + " " +
                                              types_word(first.type) + " " + named + first.mode +
                                              first.after);
    }
    return lines;
}

// The fork's entry for the lock at the address (as written, and its value): a read lock held by
// several threads has one entry each; a call is taken to be on the child's own thread's hold if
// it has one, else on the first still held.
HeldLock* lock_of(Fork& fork, const std::string& address, std::optional<std::uint64_t> value, bool create) {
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
    lock.address = value;
    lock.listed = false;
    fork.held.push_back(lock);
    return &fork.held.back();
}

// Before the parent's own fork event: its main thread's tid is its pid, a process seen; 0 if none.
int parent_among(const std::vector<ForkThread>& threads, int child,
                 const std::map<int, ForkedProcess>& seen) {
    for (const ForkThread& thread : threads) {
        if (thread.tid && *thread.tid != child && *thread.tid <= INT32_MAX &&
            seen.count(static_cast<int>(*thread.tid)) != 0) {
            return static_cast<int>(*thread.tid);
        }
    }
    return 0;
}

// 'thread 101 "worker-3"', or without a name 'thread 101'.
std::string thread_words(long long tid, const std::string& name) {
    return "thread " + std::to_string(tid) + (name.empty() ? "" : " \"" + escaped(name) + "\"");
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

long long count_fate(const Fork& fork, Fate fate_code) {
    return static_cast<long long>(
        std::count_if(fork.held.begin(), fork.held.end(),
                      [&](const HeldLock& lock) { return lock.fate_code == fate_code; }));
}

// ", 3 not followed" when some were not; else "".
std::string not_followed_words(long long n) {
    return n > 0 ? ", " + std::to_string(n) + " not followed" : "";
}

// "child 4242 of 4239: 2 locks held, 1 latent; exited 0"
std::string fork_summary(const Fork& fork) {
    return "child " + std::to_string(fork.child) +
           (fork.parent != 0 ? " of " + std::to_string(fork.parent) : std::string()) + ": " +
           (has_list(fork) ? plural(static_cast<long long>(fork.held.size()), "lock", "locks") + " held, " +
                                 std::to_string(count_fate(fork, Fate::latent)) + " latent" +
                                 not_followed_words(count_fate(fork, Fate::not_followed))
                           : std::string("no lens from it")) +
           (fork.exec_made ? "; exec'd " + escaped(fork.exec_path) : "") +
           (fork.end_text.empty() ? "" : "; " + fork.end_text);
}

// A hang's stacks as the tool read them, a line each, escaped.
std::vector<std::string> stack_lines(const std::string& stack) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stack.size();) {
        std::size_t end = std::min(stack.find('\n', at), stack.size());
        lines.push_back(escaped(stack.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

} // namespace

Site site_of(const Event& event) {
    Site site;
    site.object = event.text(FIELD_SITE_OBJECT);
    site.offset = event.address(FIELD_SITE_OFFSET);
    site.pid = event.pid;
    site.sp = event.address(FIELD_SITE_SP);
    site.fp = event.address(FIELD_SITE_FP);
    return site;
}

const char* fate_code(Fate fate) {
    switch (fate) {
    case Fate::latent:
        return "latent";
    case Fate::released_atfork:
        return "released-atfork";
    case Fate::reinitialized_atfork:
        return "reinitialized-atfork";
    case Fate::unlocked:
        return "unlocked";
    case Fate::reinitialized:
        return "reinitialized";
    case Fate::unlocked_foreign:
        return "unlocked-foreign";
    case Fate::unlock_refused:
        return "unlock-refused";
    case Fate::reinit_failed:
        return "reinit-failed";
    case Fate::destroyed:
        return "destroyed";
    case Fate::destroyed_held:
        return "destroyed-held";
    case Fate::destroy_refused:
        return "destroy-refused";
    case Fate::taken:
        return "taken";
    case Fate::busy:
        return "busy";
    case Fate::owner_dead:
        return "owner-dead";
    case Fate::timed_out:
        return "timed-out";
    case Fate::acquire_failed:
        return "acquire-failed";
    case Fate::waiting:
        return "waiting";
    case Fate::wait_unfinished:
        return "wait-unfinished";
    case Fate::hung:
        return "hung";
    case Fate::stalled:
        return "stalled";
    case Fate::exec:
        return "exec";
    case Fate::other_call:
        return "other-call";
    case Fate::not_followed:
        return "not-followed";
    }
    return "unknown";
}

SiteName site_name(const Site& site, const SiteNamer& name_site) {
    bool known = !site.object.empty() && site.object != "?"; // the observer's "?": in no object it knew
    if (!name_site || !known || !site.offset) {
        return {};
    }
    SiteName name = name_site(site);
    if (name.own >= name.frames.size()) {
        name.own = 0;
    }
    return name;
}

std::string site_text(const Site& site, const SiteNamer& name_site) {
    return site_text(site, site_name(site, name_site));
}

std::string site_text(const Site& site, const SiteName& name) {
    std::string object = escaped(base_name(site.object));
    if (!site.offset) {
        return site.object.empty() ? "an unknown site" : object + "+?";
    }
    if (!name.frames.empty() && !name.frames[name.own].text.empty()) {
        return escaped(name.frames[name.own].text);
    }
    return (object.empty() ? "?" : object) + "+" + hex_text(*site.offset);
}

Fates::Fates(long long start_ns, SiteNamer name_site)
    : start_ns_(start_ns), name_site_(std::move(name_site)) {}

std::string Fates::line(long long time_ns, int pid, const std::string& text) const {
    char head[64];
    std::snprintf(head, sizeof head, "%10.1f ms  pid %-7d ", static_cast<double>(time_ns - start_ns_) / 1e6,
                  pid);
    return head + text;
}

Fork* Fates::current(int child) {
    auto it = by_child_.find(child);
    return it == by_child_.end() ? nullptr : &*it->second;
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

std::optional<std::string> Fates::lock_waited_on(int pid, std::uint64_t futex) const {
    auto it = by_child_.find(pid);
    if (it == by_child_.end() || it->second->exec_made) {
        return std::nullopt;
    }
    const Fork& fork = *it->second;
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

bool Fates::holds_others_copy(int pid) const {
    auto it = by_child_.find(pid);
    if (it == by_child_.end() || it->second->exec_made) {
        return false;
    }
    const Fork& fork = *it->second;
    return std::any_of(fork.held.begin(), fork.held.end(),
                       [&fork](const HeldLock& lock) { return lock.held && held_by_another(fork, lock); });
}

long long Fates::latent() const {
    long long n = 0;
    for (const Fork& fork : forks_) {
        n += count_fate(fork, Fate::latent);
    }
    for (const ForkShape& shape : shapes_) {
        n += shape.folded * shape.latent;
    }
    return n;
}

long long Fates::not_followed() const {
    long long n = 0;
    for (const Fork& fork : forks_) {
        n += count_fate(fork, Fate::not_followed);
    }
    for (const ForkShape& shape : shapes_) {
        n += shape.folded * shape.not_followed;
    }
    return n;
}

std::string Fates::holder_words(const Fork& fork, const HeldLock& lock) {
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
        holder = " by an unknown thread";
    }
    return "held at the fork" + holder + ", taken at " + site_text(lock.site, lock.named);
}

void Fates::add_hazard(Fork* fork, HeldLock* lock, const std::string& code, const std::string& what,
                       long long time_ns, std::vector<std::string>& lines) {
    int pid = fork != nullptr ? fork->child : 0;
    std::string address = lock != nullptr ? lock->lock : "";
    // The same hazard again (a child that retries a timed wait): one hazard, counted.
    for (Hazard& told : hazards_) {
        if (told.code == code && told.pid == pid && told.lock == address && !address.empty()) {
            ++told.count;
            return;
        }
    }
    hazards_.push_back({code, pid, address, what, time_ns});
    lines.push_back(line(time_ns, pid, "hazard " + code + ": " + what));
}

void Fates::tell(Fork& fork, std::vector<std::string>& lines) {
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
    if (fork.untracked > 0) {
        text += "; " + plural(fork.untracked, "take", "takes") +
                " of locks the observer's table of takers had no room for (no could-hang finding on them)";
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
    std::vector<LockLine> held;
    for (HeldLock& lock : fork.held) {
        held.push_back(held_line(fork, lock));
    }
    give_grouped(fork.child, held, lines);
    std::string list = shape_key(fork, false);
    auto [seen, first] = lists_seen_.emplace(list, std::make_pair(0LL, fork.child));
    if (seen->second.first++ >= kShapeExamples) {
        fork.muted = true;
        if (muting_told_.insert(list).second) {
            never_muted_.push_back(line(fork.child_ns, fork.child,
                                        "forks like child " + std::to_string(seen->second.second) +
                                            " are told from here on only where they differ; the summary "
                                            "counts them"));
        }
    }
}

// Whether all the report will tell of the fork is known: its list, both sides' fork lines, its
// end in words, no wait open, no hazard or note of its child.
bool Fates::finished(const Fork& fork) const {
    auto child_of = [&fork](const auto& found) { return found.pid == fork.child; };
    return !fork.shaped && fork.told && fork.done && fork.child_seen && fork.parent_ns != 0 &&
           fork.ended.seen && !fork.end_text.empty() && (fork.end_ns != 0 || fork.exec_made) &&
           unsettled_ends_.count(fork.child) == 0 &&
           std::none_of(fork.held.begin(), fork.held.end(),
                        [](const HeldLock& lock) { return lock.wait_since_ns.has_value(); }) &&
           std::none_of(hazards_.begin(), hazards_.end(), child_of) &&
           std::none_of(notes_.begin(), notes_.end(), child_of) &&
           std::none_of(predictions_.begin(), predictions_.end(), child_of) &&
           std::none_of(unfollowed_.begin(), unfollowed_.end(), child_of);
}

// What the report tells of a fork but its pids, tids and times: its list (threads, each lock
// held by type, kind, mode, count, site and holder) and, with its fates, what became of each
// lock and of the child.
std::string Fates::shape_key(const Fork& fork, bool with_fates) {
    constexpr char kApart = '\x1f';
    std::string key;
    auto add = [&key](const std::string& part) {
        key += part;
        key += kApart;
    };
    long long uncertain = std::count_if(fork.threads.begin(), fork.threads.end(),
                                        [](const ForkThread& thread) { return thread.uncertain; });
    add(std::to_string(fork.threads.size()) + "/" + std::to_string(uncertain) + "/" +
        std::to_string(fork.overflow) + "/" + std::to_string(fork.told_threads.value_or(-1)) + "/" +
        std::to_string(fork.told_held.value_or(-1)));
    for (const HeldLock& lock : fork.held) {
        std::string holder = !lock.owner                                  ? "?"
                             : fork.thread && *fork.thread == *lock.owner ? "forking"
                                                                          : "thread " + lock.owner_name;
        add(lock.type + "/" + lock.kind + "/" + lock.mode + "/" + std::to_string(lock.count.value_or(-1)) +
            "/" + lock.site.object + "+" + (lock.site.offset ? hex_text(*lock.site.offset) : "?") + "/" +
            holder + (lock.listed ? "" : "/unlisted") + (lock.followed ? "" : "/unfollowed"));
        if (with_fates) {
            add(std::string(fate_code(lock.fate_code)) + "/" + lock.fate + "/" + lock.teardown);
        }
    }
    if (with_fates) {
        add((fork.exec_made ? fork.exec_path : "") + "/" + fork.end_text + "/" + std::to_string(fork.made));
    }
    return key;
}

// The lines held back from a fork, given after all.
void Fates::give(Fork& fork, std::vector<std::string>& lines) {
    fork.muted = false;
    lines.insert(lines.end(), std::make_move_iterator(fork.muted_lines.begin()),
                 std::make_move_iterator(fork.muted_lines.end()));
    fork.muted_lines.clear();
}

// A fork that has finished is counted in its shape: whole while the shape has few examples (its
// lines given if they were held back), else folded into it and forgotten.
void Fates::settle(int child, std::vector<std::string>& lines) {
    auto it = by_child_.find(child);
    if (it == by_child_.end() || !finished(*it->second)) {
        return;
    }
    Fork& fork = *it->second;
    auto [at, added] = shape_index_.emplace(shape_key(fork, true), shapes_.size());
    if (added) {
        ForkShape shape;
        shape.like = fork.child;
        shape.held = static_cast<long long>(fork.held.size());
        shape.latent = count_fate(fork, Fate::latent);
        shape.not_followed = count_fate(fork, Fate::not_followed);
        shape.lockless = fork.held.empty() && fork.overflow == 0;
        shapes_.push_back(std::move(shape));
    }
    ForkShape& shape = shapes_[at->second];
    if (shape.examples < kShapeExamples) {
        ++shape.examples;
        fork.shaped = true;
        give(fork, lines);
        return;
    }
    ++shape.folded;
    if (shape.children.size() < kShapeChildren) {
        shape.children.push_back(child);
    }
    processes_.erase(child);
    parent_waits_.erase(child);
    forks_.erase(it->second);
    by_child_.erase(it);
}

long long Fates::fork_count() const {
    long long n = static_cast<long long>(forks_.size());
    for (const ForkShape& shape : shapes_) {
        n += shape.folded;
    }
    return n;
}

LockLine Fates::held_line(const Fork& fork, HeldLock& lock) {
    if (auto thread = lock.owner ? fork.thread_by_tid.find(*lock.owner) : fork.thread_by_tid.end();
        thread != fork.thread_by_tid.end()) {
        lock.owner_name = fork.threads[thread->second].name;
    }
    std::string detail = lock.kind.empty() ? "" : escaped(lock.kind) + ", ";
    detail += "count " + (lock.count ? std::to_string(*lock.count) : "?");
    const std::string& note = lock.named.note;
    const auto& caller = lock.named.caller;
    return lock_line(
        fork.child_ns, lock, "  holds ",
        " (" + detail + "), " + holder_words(fork, lock) + (note.empty() ? "" : " (" + escaped(note) + ")") +
            (caller ? ", called from " + caller_text(*caller) + ", still on the stack at the fork" : "") +
            (lock.followed ? "" : "; " + std::string(kNotFollowed)));
}

void Fates::give_grouped(int pid, const std::vector<LockLine>& all, std::vector<std::string>& lines) const {
    for (const auto& [time_ns, text] : grouped(all)) {
        lines.push_back(line(time_ns, pid, text));
    }
}

// The record a child's own line goes to. The observer writes the child's list from inside fork
// (before any atfork child handler runs on), then the child's own fork event; either may come
// first. A second fork event, or a list that starts again, belongs to a new child of that pid.
Fork& Fates::child_record(const Event& event) {
    Fork* fork = current(event.pid);
    bool again = fork != nullptr && (event.name == EVENT_FORK          ? fork->child_seen
                                     : event.name == EVENT_FORK_THREAD ? fork->done
                                                                       : false);
    if (fork == nullptr || again) {
        by_child_[event.pid] = forks_.emplace(forks_.end());
        fork = &forks_.back();
        fork->child = event.pid;
    }
    if (fork->child_ns == 0) {
        fork->child_ns = event.time_ns;
    }
    return *fork;
}

void Fates::parent_fork(const Event& event, std::vector<std::string>& lines) {
    auto rc = event.integer(FIELD_RC);
    if (!rc || *rc > INT32_MAX) {
        lines.push_back(line(event.time_ns, event.pid,
                             "a fork event with " +
                                 (rc ? "rc " + event.field(FIELD_RC) + ", no pid" : "no rc") + " (ignored)"));
        return;
    }
    if (*rc < 0) {
        lines.push_back(line(event.time_ns, event.pid, "fork failed: " + escaped(event.field(FIELD_ERRNO))));
        return;
    }
    auto child = static_cast<int>(*rc);
    long long call_ns = event.integer(FIELD_CALL_NS).value_or(0);
    Fork* fork = current(child);
    // The child's list may have come first (its parent then guessed from its threads): the one
    // record of that pid without its parent's word, unless the call's time tells another fork.
    bool same = fork != nullptr && fork->parent_ns == 0 &&
                (fork->call_ns == 0 || call_ns == 0 || fork->call_ns == call_ns);
    if (!same) {
        by_child_[child] = forks_.emplace(forks_.end()); // the parent's word came first
        fork = &forks_.back();
        fork->child = child;
    }
    if (Fork* parents = current(event.pid)) {
        ++parents->made;
    }
    fork->parent = event.pid;
    fork->parent_ns = event.time_ns;
    fork->call_ns = call_ns != 0 ? call_ns : fork->call_ns;
    if (!fork->thread) {
        fork->thread = event.integer(FIELD_THREAD); // the child's list says it too
    }
}

// The copy a child's call names, made a record of when the fork's list did not have it; nothing,
// told as ignored, past the bound on such records.
HeldLock* Fates::copy_named(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    HeldLock* lock = lock_of(fork, event.field(FIELD_LOCK), event.address(FIELD_LOCK), true);
    if (lock == nullptr) {
        lines.push_back(line(event.time_ns, fork.child,
                             "a " + event.name + " event on lock " + escaped(event.field(FIELD_LOCK)) +
                                 ", one too many not held at the fork (ignored)"));
    }
    return lock;
}

void Fates::child_wait(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    HeldLock* lock = copy_named(fork, event, lines);
    if (lock == nullptr) {
        return;
    }
    lock->wait_since_ns = event.time_ns;
    lock->fate_code = Fate::waiting;
    lock->fate = "waited for by the child";
    lock->history.push_back({event.time_ns, lock->fate_code, lock->fate});
    lines.push_back(line(event.time_ns, fork.child,
                         "child " + std::to_string(fork.child) + " waits for " + lock_words(*lock) + " " +
                             holder_words(fork, *lock) + "; its call: " + escaped(event.field(FIELD_CALL)) +
                             " at " + site_text(site_of(event), name_site_)));
}

void Fates::child_op(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    HeldLock* lock = copy_named(fork, event, lines);
    if (lock == nullptr) {
        return;
    }
    std::string call = event.field(FIELD_CALL);
    std::string rc = event.field(FIELD_RC);
    std::string answer = escaped(call) + ": " + escaped(rc);
    Call kind = call_of(event.field(FIELD_OP));
    if (kind == Call::destroy && fork.teardown) {
        lock->teardown = answer;
        lines.push_back(line(event.time_ns, fork.child,
                             "child " + std::to_string(fork.child) + "'s teardown on " + lock_words(*lock) +
                                 " " + holder_words(fork, *lock) + ": " + answer));
        return;
    }
    bool own = !held_by_another(fork, *lock);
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
    } else if (atfork) {
        // The handlers of one fork treat many locks alike (an allocator's): told together.
        fork.atfork_lines.push_back(lock_line(event.time_ns, *lock,
                                              "child " + std::to_string(fork.child) + ": ",
                                              " " + holder_words(fork, *lock) + ": " + lock->fate));
    } else {
        lines.push_back(line(event.time_ns, fork.child, what));
    }
}

// The child's first call on a lock that was not held at the fork, told with the parent's takers of
// it: a could-hang finding when it takes the lock and another thread of the fork's list used it,
// unless the child made it anew first. A copy held at the fork (an atfork guard's, or another
// thread's) has its fate instead; a thread not in the list had ended before the fork; a try never
// waits.
void Fates::child_shared(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    std::string address = event.field(FIELD_LOCK);
    auto value = event.address(FIELD_LOCK);
    std::string key = value ? hex_text(*value) : address;
    Call call = call_of(event.field(FIELD_OP));
    if (call == Call::reinit || call == Call::destroy) {
        fork.remade.insert(key);
        return;
    }
    if ((call != Call::acquire && call != Call::timed_acquire) || fork.remade.count(key) != 0 ||
        lock_of(fork, address, value, false) != nullptr) {
        return;
    }
    Prediction found;
    struct Taker {
        const char* tid;
        const char* object;
        const char* offset;
    };
    for (const Taker& taker : {Taker{FIELD_FIRST, FIELD_FIRST_OBJECT, FIELD_FIRST_OFFSET},
                               Taker{FIELD_OTHER, FIELD_OTHER_OBJECT, FIELD_OTHER_OFFSET}}) {
        auto tid = event.integer(taker.tid);
        auto alive = std::find_if(fork.threads.begin(), fork.threads.end(), [&tid](const ForkThread& thread) {
            return thread.tid && thread.tid == tid;
        });
        if (!tid || *tid <= 0 || tid == fork.thread || alive == fork.threads.end() ||
            std::any_of(found.users.begin(), found.users.end(),
                        [&tid](const LockUser& user) { return user.tid == *tid; })) {
            continue;
        }
        found.users.push_back(
            {*tid, alive->name, {event.text(taker.object), event.address(taker.offset)}, ""});
    }
    if (found.users.empty()) {
        return;
    }
    found.code = "could-hang";
    found.pid = fork.child;
    found.lock = address;
    found.call = event.field(FIELD_CALL);
    found.site = site_of(event);
    found.atfork = event.field(FIELD_PHASE) == PHASE_ATFORK;
    found.teardown = fork.teardown;
    found.takes_by_others = event.integer(FIELD_OTHERS).value_or(0);
    found.time_ns = event.time_ns;
    found.site_words = site_text(found.site, name_site_);
    std::string users;
    for (LockUser& user : found.users) {
        user.site_words = site_text(user.site, name_site_);
        users +=
            (users.empty() ? "" : " and ") + thread_words(user.tid, user.name) + " at " + user.site_words;
    }
    found.what = "child " + std::to_string(fork.child) + " takes lock " + escaped(address) + " (" +
                 escaped(found.call) + (found.atfork ? " in an atfork child handler" : "") + " at " +
                 found.site_words + "), free at this fork, that " + users + " also took" +
                 (found.takes_by_others > 0 ? " (at least " + plural(found.takes_by_others, "take", "takes") +
                                                  " by threads other than its first taker)"
                                            : "") +
                 ": a fork inside that critical section copies it held, and the child hangs";
    lines.push_back(line(event.time_ns, fork.child, found.code + ": " + found.what));
    predictions_.push_back(std::move(found));
}

// A hang (nothing can end the wait: a hazard) or a stall (something may yet end it: a note),
// each told once per process, futex and lock.
void Fates::hung(const Event& event, std::vector<std::string>& lines) {
    bool stalled = event.name == EVENT_STALLED;
    std::string futex = event.field(FIELD_FUTEX);
    std::string address = event.field(FIELD_LOCK);
    if (!hung_seen_.insert({event.pid, event.name + " " + futex + " " + address}).second) {
        return; // told already
    }
    std::string symbol = event.text(FIELD_SYMBOL);
    std::string object = event.text(FIELD_OBJECT);
    std::string where = symbol.empty() ? "" : " in " + escaped(symbol);
    if (!object.empty()) {
        // Without a symbol, the object and the offset: locks of one object stay apart.
        std::string offset = event.field(FIELD_OFFSET);
        where += symbol.empty()
                     ? " in " + escaped(base_name(object)) + (offset.empty() ? "" : "+" + escaped(offset))
                     : " (" + escaped(base_name(object)) + ")";
    }
    if (stalled) {
        where += ", not ended: " + escaped(event.text(FIELD_WHY));
    }
    std::string verb = stalled ? " stalled" : " hung";
    std::string on = " on futex " + escaped(futex) + " ";
    Fork* fork = current(event.pid);
    // A mutex's futex is its first word: a hang told by futex alone may still name a copy.
    std::string named = address.empty() ? futex : address;
    auto value = event.address(address.empty() ? FIELD_FUTEX : FIELD_LOCK);
    HeldLock* lock =
        fork != nullptr && !named.empty() && !fork->exec_made ? lock_of(*fork, named, value, false) : nullptr;
    std::string what;
    if (lock == nullptr) {
        what = "pid " + std::to_string(event.pid) + verb + on + "(" +
               (address.empty() ? std::string("no lock the lens knows")
                                : "lock " + escaped(address) + ", not one held at a fork") +
               ")" + where;
    } else {
        lock->wait_since_ns.reset();
        lock->fate_code = stalled ? Fate::stalled : Fate::hung;
        lock->fate = "the child" + verb + " waiting for it" + where;
        lock->history.push_back({event.time_ns, lock->fate_code, lock->fate});
        what = "child " + std::to_string(fork->child) + verb + on + "waiting for " + lock_words(*lock) + " " +
               holder_words(*fork, *lock) + where;
    }
    Hazard told{stalled           ? "stalled"
                : lock == nullptr ? "hung-unknown-lock"
                                  : "hung",
                event.pid, address, what, event.time_ns};
    lines.push_back(
        line(event.time_ns, event.pid, (stalled ? "note " : "hazard ") + told.code + ": " + what));
    told.stack = stack_lines(event.text(FIELD_STACK)); // under its line, and with it
    std::transform(told.stack.begin(), told.stack.end(), std::back_inserter(lines),
                   [&](const std::string& text) { return line(event.time_ns, event.pid, "  " + text); });
    (stalled ? notes_ : hazards_).push_back(told);
}

// A process told stalled or hung made progress after all: its hang was none, and is withdrawn.
// One told spinning made a system call, slept or wrote a line: its spin was not for ever.
void Fates::moved_on(const Event& event, std::vector<std::string>& lines) {
    if (spinning_.erase(event.pid) != 0) {
        auto note = std::find_if(notes_.rbegin(), notes_.rend(), [&event](const Hazard& h) {
            return h.code == "spinning" && h.pid == event.pid;
        });
        if (note != notes_.rend()) {
            note->what += "; then it moved on";
        }
        lines.push_back(line(event.time_ns, event.pid, "moved on: it made a system call or wrote a line"));
        return;
    }
    auto hang = [&event](const Hazard& h) {
        return h.pid == event.pid && (h.code == "hung" || h.code == "hung-unknown-lock");
    };
    for (auto it = hazards_.begin(); it != hazards_.end();) {
        if (!hang(*it)) {
            ++it;
            continue;
        }
        Hazard note = *it;
        note.code = "stalled";
        note.what += "; then it moved on";
        notes_.push_back(note);
        it = hazards_.erase(it);
    }
    if (Fork* fork = current(event.pid)) {
        for (HeldLock& lock : fork->held) {
            if (lock.fate_code == Fate::hung || lock.fate_code == Fate::stalled) {
                lock.fate_code = Fate::stalled;
                lock.fate += "; then it moved on";
                lock.history.push_back({event.time_ns, lock.fate_code, lock.fate});
            }
        }
    }
    lines.push_back(line(event.time_ns, event.pid, "moved on: its wait was no hang"));
}

// A child that ran on with no system call while it had copies held by threads it does not
// have: it may spin for ever on one of them, or on a lock the lens does not follow (a spinlock,
// an atomic flag) that such a thread held; which word it spins on is not seen from outside.
void Fates::spinning(const Event& event, std::vector<std::string>& lines) {
    Fork* fork = current(event.pid);
    if (fork == nullptr || fork->exec_made || spinning_.count(event.pid) != 0) {
        return;
    }
    std::string copies;
    std::string first;
    for (const HeldLock& lock : fork->held) {
        if (lock.held && held_by_another(*fork, lock)) {
            copies += (copies.empty() ? "" : "; ") + lock_words(lock) + " " + holder_words(*fork, lock);
            first = first.empty() ? lock.lock : first;
        }
    }
    if (copies.empty()) {
        return; // no copy another thread held: its computing is its own business
    }
    spinning_.insert(event.pid);
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.2f s",
                  static_cast<double>(event.integer(FIELD_CPU_NS).value_or(0)) / 1e9);
    std::string what = "child " + std::to_string(event.pid) + " ran " + cpu +
                       " of CPU with no system call or line of its trace, while it had a copy held by a "
                       "thread it does not have: " +
                       copies + " (spinning on a lock such a thread held? which word is not seen)";
    notes_.push_back({"spinning", event.pid, first, what, event.time_ns});
    lines.push_back(line(event.time_ns, event.pid, "note spinning: " + what));
}

void Fates::make_exec(Fork& fork, long long time_ns, std::vector<std::string>& lines) {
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
        lock.fate_code = Fate::exec;
        lock.fate = "made moot by an exec ('exec'd " + escaped(fork.exec_path) + "')";
        lock.history.push_back({time_ns, lock.fate_code, lock.fate});
    }
    lines.push_back(
        line(time_ns, fork.child,
             "child " + std::to_string(fork.child) + " exec'd " + escaped(fork.exec_path) +
                 (moot > 0 ? ": " + plural(moot, "lock", "locks") + " held at the fork made moot" : "")));
}

void Fates::child_end(Fork& fork, long long time_ns, const std::string& how,
                      std::vector<std::string>& lines) {
    if (fork.end_ns != 0) {
        return;
    }
    fork.end_ns = time_ns;
    std::vector<LockLine> at_end_lines;
    for (HeldLock& lock : fork.held) {
        if (lock.wait_since_ns) {
            lock.wait_since_ns.reset();
            lock.fate_code = Fate::wait_unfinished;
            lock.fate = "waited for by the child, never taken: " + how;
            lock.history.push_back({time_ns, lock.fate_code, lock.fate});
            add_hazard(&fork, &lock, "wait-unfinished",
                       "child " + std::to_string(fork.child) + " waited for " + lock_words(lock) + " " +
                           holder_words(fork, lock) + ", and never got it: " + how,
                       time_ns, lines);
        } else if (lock.held && lock.followed) {
            std::string at_end =
                how == kTraceEnded ? "still held when the trace ended" : "still held at the child's end";
            at_end += lock.teardown.empty() ? "" : " (teardown: " + lock.teardown + ")";
            lock.fate = lock.fate.empty() ? at_end : lock.fate + "; " + at_end;
            lock.history.push_back({time_ns, lock.fate_code, at_end});
            at_end_lines.push_back(
                lock_line(time_ns, lock, "child " + std::to_string(fork.child) + ": ",
                          " " + holder_words(fork, lock) + ": " + lock.fate +
                              (lock.fate_code == Fate::latent ? "; never touched (latent)" : "")));
        }
    }
    give_grouped(fork.child, at_end_lines, lines);
}

void Fates::list_event(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    if (event.name == EVENT_FORK_THREAD) {
        ForkThread thread;
        thread.tid = event.integer(FIELD_TID);
        thread.name = event.text(FIELD_NAME);
        thread.uncertain = event.field(FIELD_STATE) != STATE_OK;
        if (thread.tid) {
            fork.thread_by_tid[*thread.tid] = fork.threads.size();
        }
        fork.threads.push_back(thread);
    } else if (event.name == EVENT_FORK_HELD) {
        HeldLock lock;
        lock.lock = event.field(FIELD_LOCK);
        lock.address = event.address(FIELD_LOCK);
        lock.type = event.field(FIELD_TYPE);
        lock.kind = event.field(FIELD_KIND);
        lock.mode = lock.type == TYPE_RWLOCK ? event.field(FIELD_MODE) : ""; // a mutex's is always write
        lock.owner = event.integer(FIELD_OWNER);
        lock.count = event.integer(FIELD_COUNT);
        lock.site = site_of(event);
        lock.named = site_name(lock.site, name_site_); // now: its stack is read from the child's memory
        if (event.integer(FIELD_FOLLOWED) == 0) {
            lock.followed = false;
            lock.fate_code = Fate::not_followed;
            lock.fate = kNotFollowed;
            lock.history.push_back({event.time_ns, lock.fate_code, lock.fate});
        }
        fork.held.push_back(lock);
        if (fork.told) {
            give_grouped(fork.child, {held_line(fork, fork.held.back())}, lines); // after the list's end
        }
    } else {
        fork.done = true;
        fork.told_threads = event.integer(FIELD_THREADS);
        fork.told_held = event.integer(FIELD_HELD);
        fork.overflow = event.integer(FIELD_OVERFLOW).value_or(0);
        fork.untracked = event.integer(FIELD_UNTRACKED).value_or(0);
        if (!fork.thread) {
            fork.thread = event.integer(FIELD_THREAD);
        }
        tell(fork, lines);
    }
}

void Fates::child_event(Fork& fork, const Event& event, std::vector<std::string>& lines) {
    const std::string& name = event.name;
    if (name == EVENT_CHILD_WAIT) {
        child_wait(fork, event, lines);
    } else if (name == EVENT_CHILD_OP) {
        child_op(fork, event, lines);
    } else if (name == EVENT_CHILD_SHARED) {
        child_shared(fork, event, lines);
    } else if (name == EVENT_EXECVE) {
        fork.exec_path = event.text(FIELD_PATH);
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

void Fates::other_event(const Event& event, std::vector<std::string>& lines) {
    if (event.name == EVENT_SPAWN) {
        std::string what = escaped(event.field(FIELD_CALL)) + " " + escaped(event.text(FIELD_PATH));
        lines.push_back(line(event.time_ns, event.pid,
                             event.integer(FIELD_RC) == -1
                                 ? what + " failed: " + escaped(event.field(FIELD_ERRNO))
                                 : what + ": process " + event.field(FIELD_RC) + ", no copy of a lock"));
    } else if (event.name == EVENT_HUNG || event.name == EVENT_STALLED) {
        hung(event, lines);
    } else if (event.name == EVENT_SPINNING) {
        spinning(event, lines);
    } else if (event.name == EVENT_MOVED_ON) {
        moved_on(event, lines);
    } else if (event.name == EVENT_UNFOLLOWED) {
        Unfollowed lost{event.pid, event.text(FIELD_WHY), event.time_ns};
        if (auto ppid = event.integer(FIELD_PPID); ppid && *ppid > 0 && *ppid <= INT32_MAX) {
            // A make or a shell spawns without end: their spawns are told together.
            lost.made_by = static_cast<int>(*ppid);
            MadeUnseen& made = made_unseen_[lost.made_by];
            if (++made.count > static_cast<long long>(kShapeChildren)) {
                return;
            }
            made.children.push_back(event.pid);
            if (made.count == kShapeExamples + 1) {
                lines.push_back(
                    line(event.time_ns, lost.made_by,
                         "more processes it made without a fork line are counted in the summary"));
            }
        }
        if (lost.made_by == 0 || made_unseen_[lost.made_by].count <= kShapeExamples) {
            lines.push_back(line(event.time_ns, event.pid, "not followed: " + escaped(lost.why)));
        }
        unfollowed_.push_back(std::move(lost));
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
    auto status = event.integer(FIELD_STATUS);
    if (event.name == EVENT_KILLED) {
        ended.ended_for = event.field(FIELD_REASON);
    } else if (status && *status >= 0 && *status <= INT32_MAX) {
        ended.status = static_cast<int>(*status);
        ended.collected_by = "fork-locks";
    }
}

} // namespace

void Fates::end_event(Fork* fork, const Event& event, std::vector<std::string>& lines) {
    ForkedProcess& process = processes_[event.pid];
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
        process.killed = true;
        if (fork != nullptr) {
            fork->end_text = with;
        }
    } else if (event.name == EVENT_ENDED && !process.killed) { // a kill told its end already
        std::string text = end_words(event);
        if (text.empty()) {
            unsettled_ends_[event.pid] = event.time_ns;
        } else {
            told_end(fork, event.time_ns, event.pid, text, lines);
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

// A process's end in words: its status when ours, else its parent's word, else "" until the
// parent's wait comes or the trace ends.
std::string Fates::end_words(const Event& event) {
    if (auto status = event.integer(FIELD_STATUS)) {
        return *status >= 0 && *status <= INT32_MAX
                   ? describe_status(static_cast<int>(*status))
                   : "ended, status " + event.field(FIELD_STATUS) + ", no wait status";
    }
    auto by_parent = parent_waits_.find(event.pid);
    if (by_parent == parent_waits_.end()) {
        return "";
    }
    std::string words = parents_word(by_parent->second);
    parent_waits_.erase(by_parent);
    return words;
}

std::string Fates::parents_word(int status) {
    return describe_status(status) + " (its parent's wait)";
}

void Fates::told_end(Fork* fork, long long time_ns, int pid, const std::string& text,
                     std::vector<std::string>& lines) {
    lines.push_back(line(time_ns, pid, text));
    if (fork != nullptr && fork->end_text.empty()) {
        fork->end_text = text;
    }
}

// A parent's wait that collected a child: the child's status in its parent's word, for its end
// line and its end as data. Of waitid the trace holds si_status, no wait status: not taken.
void Fates::parent_wait(const Event& event, std::vector<std::string>& lines) {
    auto child = event.integer(FIELD_RC);
    auto status = event.integer(FIELD_STATUS);
    if (!child || *child <= 0 || *child > INT32_MAX || !status || *status < 0 || *status > INT32_MAX ||
        event.field(FIELD_CALL) == "waitid") {
        return;
    }
    int pid = static_cast<int>(*child);
    int wait_status = static_cast<int>(*status);
    for (auto fork = forks_.rbegin(); fork != forks_.rend(); ++fork) {
        if (fork->child == pid && fork->parent == event.pid &&
            (WIFEXITED(wait_status) || WIFSIGNALED(wait_status))) {
            if (!fork->ended.seen) {
                fork->ended.seen = true;
                fork->ended.time_ns = event.time_ns;
            }
            if (!fork->ended.status) {
                fork->ended.status = wait_status;
                fork->ended.collected_by = "parent";
            }
            break;
        }
    }
    auto unsettled = unsettled_ends_.find(pid);
    if (unsettled != unsettled_ends_.end()) {
        told_end(current(pid), unsettled->second, pid, parents_word(static_cast<int>(*status)), lines);
        unsettled_ends_.erase(unsettled);
    } else if (processes_.count(pid) != 0 && processes_[pid].end_ns == 0) {
        parent_waits_[pid] = static_cast<int>(*status); // for the end the kernel will tell
    }
}

std::vector<std::string> Fates::feed(const Event& event) {
    std::size_t findings = hazards_.size() + notes_.size() + unfollowed_.size() + predictions_.size();
    std::vector<std::string> lines = take(event);
    // The fork the event is about: the child a fork or a wait names, else the event's process.
    int child = event.pid;
    if ((event.name == EVENT_FORK || event.name == EVENT_WAIT) && event.integer(FIELD_RC).value_or(0) > 0 &&
        *event.integer(FIELD_RC) <= INT32_MAX) {
        child = static_cast<int>(*event.integer(FIELD_RC));
    }
    if (Fork* fork = current(child); fork != nullptr && fork->muted) {
        fork->muted_lines.insert(fork->muted_lines.end(), std::make_move_iterator(lines.begin()),
                                 std::make_move_iterator(lines.end()));
        lines.clear();
        if (findings != hazards_.size() + notes_.size() + unfollowed_.size() + predictions_.size() ||
            event.fields.count(FIELD_TRUNCATED) != 0) {
            give(*fork, lines); // it differs from those it looked like
        }
    }
    settle(child, lines);
    lines.insert(lines.begin(), std::make_move_iterator(never_muted_.begin()),
                 std::make_move_iterator(never_muted_.end()));
    never_muted_.clear();
    return lines;
}

std::vector<std::string> Fates::take(const Event& event) {
    std::vector<std::string> lines;
    last_ns_ = std::max(last_ns_, event.time_ns);
    if (event.fields.count(FIELD_TRUNCATED) != 0) {
        lines.push_back(line(event.time_ns, event.pid,
                             "its " + escaped(event.name) + " line was cut to fit the trace (" +
                                 escaped(event.field(FIELD_TRUNCATED)) + " bytes left out)"));
    }
    ForkedProcess& process = processes_[event.pid];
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
    bool atfork_op = name == EVENT_CHILD_OP && event.field(FIELD_PHASE) == PHASE_ATFORK;
    if (fork != nullptr && !atfork_op && !fork->atfork_lines.empty()) {
        give_grouped(fork->child, std::exchange(fork->atfork_lines, {}), lines); // its handlers are done
    }
    if (name == EVENT_FORK && event.integer(FIELD_RC) == 0) {
        Fork& child = child_record(event);
        child.child_seen = true;
        child.call_ns = event.integer(FIELD_CALL_NS).value_or(child.call_ns);
    } else if (name == EVENT_FORK) {
        parent_fork(event, lines);
    } else if (in_list) {
        list_event(child_record(event), event, lines);
    } else if ((name == EVENT_CHILD_WAIT || name == EVENT_CHILD_OP || name == EVENT_CHILD_SHARED) &&
               (fork == nullptr || fork->exec_made)) {
        lines.push_back(line(event.time_ns, event.pid, "a " + name + " event of no fork's child (ignored)"));
    } else {
        if (fork != nullptr && !fork->exec_made) {
            child_event(*fork, event, lines);
        }
        other_event(event, lines);
        if (name == EVENT_END || name == EVENT_ENDED || name == EVENT_KILLED) {
            end_event(fork, event, lines);
        } else if (name == EVENT_WAIT) {
            parent_wait(event, lines);
        }
    }
    return lines;
}

std::vector<std::string> Fates::finish() {
    std::vector<std::string> lines;
    for (Fork& fork : forks_) {
        give_grouped(fork.child, std::exchange(fork.atfork_lines, {}), fork.muted_lines);
        give(fork, lines); // not finished: told whole
    }
    for (const auto& [pid, time_ns] : std::exchange(unsettled_ends_, {})) {
        told_end(current(pid), time_ns, pid, "ended, its status not ours to collect", lines);
    }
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

constexpr std::size_t kFoldedNamed = 10; // children named in a line of forks folded together

// "child 42", "children 42, 43 and 7 more": the first children of a count.
std::string children_words(const std::vector<int>& children, long long count) {
    std::string words = count == 1 ? "child " : "children ";
    std::size_t named = std::min(children.size(), kFoldedNamed);
    for (std::size_t i = 0; i < named; ++i) {
        words += (i == 0 ? "" : ", ") + std::to_string(children[i]);
    }
    if (count > static_cast<long long>(named)) {
        words += " and " + std::to_string(count - static_cast<long long>(named)) + " more";
    }
    return words;
}

std::string hazard_line(const Hazard& hazard) {
    return "hazard " + hazard.code + ": " + hazard.what +
           (hazard.count > 1 ? " (" + std::to_string(hazard.count) + " times)" : "");
}

} // namespace

std::vector<std::string> Fates::summary() const {
    std::vector<std::string> lines;
    long long held = 0;
    for (const Fork& fork : forks_) {
        held += static_cast<long long>(fork.held.size());
    }
    for (const ForkShape& shape : shapes_) {
        held += shape.folded * shape.held;
    }
    auto unknown = std::count_if(hazards_.begin(), hazards_.end(),
                                 [](const Hazard& hazard) { return hazard.code == "hung-unknown-lock"; });
    lines.push_back(
        plural(fork_count(), "fork", "forks") + ", " + plural(held, "lock", "locks") +
        " held at them: " + plural(static_cast<long long>(hazards_.size()), "hazard", "hazards") +
        (unknown == 0 ? "" : " (" + std::to_string(unknown) + " of them on no lock seen held at a fork)") +
        ", " + std::to_string(latent()) + " latent" + not_followed_words(not_followed()));
    std::vector<int> lockless; // forks whose child told that it got no lock held: one line for all
    long long lockless_count = 0;
    for (const Fork& fork : forks_) {
        if (has_list(fork) && fork.held.empty() && fork.overflow == 0) {
            lockless.push_back(fork.child);
            ++lockless_count;
        } else {
            lines.push_back("  " + fork_summary(fork));
        }
    }
    for (const ForkShape& shape : shapes_) {
        if (shape.lockless) {
            lockless.insert(lockless.end(), shape.children.begin(), shape.children.end());
            lockless_count += shape.folded;
        } else if (shape.folded > 0) {
            lines.push_back("  " + plural(shape.folded, "more fork", "more forks") + " like child " +
                            std::to_string(shape.like) + ": " + children_words(shape.children, shape.folded));
        }
    }
    if (lockless_count > 0) {
        lines.push_back("  " + plural(lockless_count, "fork", "forks") +
                        " with no lock held: " + children_words(lockless, lockless_count));
    }
    for (const Hazard& hazard : hazards_) {
        lines.push_back("  " + hazard_line(hazard));
        lines.push_back("    safe: " + safe_words(hazard));
    }
    for (const Prediction& prediction : predictions_) {
        lines.push_back("  " + prediction.code + ": " + prediction.what);
        lines.push_back("    safe: " + safe_words(prediction));
    }
    for (const Hazard& note : notes_) {
        lines.push_back("  note " + note.code + ": " + note.what);
    }
    for (const Unfollowed& lost : unfollowed_) {
        if (lost.made_by == 0) {
            lines.push_back("  not followed: pid " + std::to_string(lost.pid) + ": " + escaped(lost.why));
        }
    }
    for (const auto& [parent, made] : made_unseen_) {
        lines.push_back("  not followed: " + plural(made.count, "process", "processes") + " made by pid " +
                        std::to_string(parent) +
                        " without a fork the observer saw (vfork, clone, the C library's own spawn, or an "
                        "unfollowed image): " +
                        children_words(made.children, made.count));
    }
    for (const Fork& fork : forks_) {
        left_alone(fork, lines);
    }
    for (const ForkShape& shape : shapes_) {
        if (shape.folded > 0 && shape.latent + shape.not_followed > 0) {
            lines.push_back("  latent: " + plural(shape.folded, "more fork", "more forks") + " like child " +
                            std::to_string(shape.like) + ", each with the same " +
                            plural(shape.latent, "lock", "locks") + " left alone" +
                            not_followed_words(shape.not_followed));
        }
    }
    lines.push_back(brief().back());
    return lines;
}

// Of a fork, the summary's lines on the copies its child left alone or the observer could not
// follow, and on what its tables could not hold.
void Fates::left_alone(const Fork& fork, std::vector<std::string>& lines) {
    std::vector<LockLine> left;
    for (const HeldLock& lock : fork.held) {
        if (lock.fate_code == Fate::latent) {
            left.push_back(lock_line(0, lock, "  latent: child " + std::to_string(fork.child) + ": ",
                                     " " + holder_words(fork, lock) + ": " + lock.fate));
        }
    }
    for (auto& [time_ns, text] : grouped(left)) {
        lines.push_back(std::move(text));
    }
    if (long long n = count_fate(fork, Fate::not_followed); n > 0) {
        lines.push_back("  child " + std::to_string(fork.child) + ": " + plural(n, "lock", "locks") +
                        " held at the fork not followed (the observer's table of copies was full)");
    }
    if (fork.overflow > 0) {
        lines.push_back("  child " + std::to_string(fork.child) + ": " + std::to_string(fork.overflow) +
                        " more threads or locks not recorded (the observer's tables were full)");
    }
}

std::vector<std::string> Fates::brief() const {
    std::vector<std::string> lines;
    for (const Hazard& hazard : hazards_) {
        lines.push_back(hazard_line(hazard));
    }
    for (const Prediction& prediction : predictions_) {
        lines.push_back(prediction.code + ": " + prediction.what);
    }
    auto unknown = std::count_if(hazards_.begin(), hazards_.end(),
                                 [](const Hazard& hazard) { return hazard.code == "hung-unknown-lock"; });
    lines.push_back(verdict() == 0
                        ? "verdict: 0, no child waited for, hung in or misused a lock held at a fork"
                    : unknown == static_cast<long>(hazards_.size())
                        ? "verdict: 1, a process of the run hung, on no lock seen held at a fork"
                        : "verdict: 1, a child waited for, hung in or misused a lock held at a fork");
    if (!predictions_.empty()) {
        lines.back() +=
            "; " +
            plural(static_cast<long long>(predictions_.size()), "could-hang finding", "could-hang findings") +
            " (--check=could-hang fails on them)";
    }
    return lines;
}

// The newest fork of the child, among those kept whole (a fork with a finding never folds).
const Fork* Fates::fork_of(int child) const {
    for (auto fork = forks_.rbegin(); fork != forks_.rend(); ++fork) {
        if (fork->child == child) {
            return &*fork;
        }
    }
    return nullptr;
}

namespace {

std::string exec_first(const Fork& fork) {
    return "exec first (or posix_spawn): the child exec'd " + escaped(fork.exec_path) + " anyway";
}

} // namespace

std::string Fates::safe_words(const Prediction& prediction) const {
    const Fork* fork = fork_of(prediction.pid);
    if (fork != nullptr && fork->exec_made) {
        return exec_first(*fork);
    }
    std::string lock = "lock " + escaped(prediction.lock);
    if (prediction.teardown) {
        return "the child never needs " + lock + ": it takes it only after it called exit";
    }
    const LockUser& user = prediction.users.front();
    return "an atfork guard for " + lock + " at " + site_text(user.site, name_site_) + ", or fork before " +
           thread_words(user.tid, user.name) + " starts";
}

std::string Fates::safe_words(const Hazard& hazard) const {
    const Fork* fork = fork_of(hazard.pid);
    if (fork != nullptr && fork->exec_made) {
        return exec_first(*fork);
    }
    const HeldLock* lock = nullptr;
    if (fork != nullptr && !hazard.lock.empty()) {
        for (const HeldLock& held : fork->held) {
            lock = lock == nullptr && held.lock == hazard.lock ? &held : lock;
        }
    }
    if (lock == nullptr) {
        return "exec first (or posix_spawn), or an atfork guard for the lock the child waits on";
    }
    if (!lock->owner || *lock->owner <= 0 || lock->owner == fork->thread) {
        return "the child never needs " + lock_words(*lock) + " (or it makes it anew first)";
    }
    return "an atfork guard for " + lock_words(*lock) + " at " + site_text(lock->site, name_site_) +
           ", or fork before " + thread_words(*lock->owner, lock->owner_name) + " starts";
}

} // namespace forkprobe
