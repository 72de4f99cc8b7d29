#include "tracker.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <deque>
#include <iterator>
#include <linux/futex.h>
#include <map>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

#include "follow.hpp"
#include "hang.hpp"
#include "observed.hpp"
#include "observer_file.hpp"
#include "proc.hpp"
#include "sites.hpp"
#include "wait_status.hpp"
#include "wake.hpp"

namespace forkprobe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kObserverGrace = 2s;    // for the loader to map the observer into a new image
constexpr auto kLeftOverGrace = 2s;    // for descendants to end by themselves once the program has
constexpr auto kLongestSample = 500ms; // new descendants and hangs are looked for at least this often
constexpr auto kShortestSample = 50ms;
constexpr std::size_t kHeldLines = 1000;  // lines of unknown pids held until a fork line names them
constexpr std::size_t kMadeKept = 100000; // processes whose making is checked, at most

class Tracker {
public:
    Tracker(ProbeProcess& program, int signal_fd, const TrackSettings& settings)
        : program_(program), tree_(program.tree()), settings_(settings),
          observer_deadline_(Clock::now() + kObserverGrace),
          sample_period_(std::clamp<std::chrono::milliseconds>(settings.hang_after / 4, kShortestSample,
                                                               kLongestSample)),
          next_sample_(Clock::now()), hangs_(settings.hang_after), looks_(settings.observer),
          follow_(program, signal_fd,
                  {[this](const Event& event) { take(event); }, [this](const Event& event) { tell(event); },
                   [this](const Event& event) { refuse(event); }}) {
        watch(program.pid());
    }

    Tracked track() {
        while (!done()) {
            wait_for_something();
            follow_.read_signals();
            follow_.read_trace();
            if (follow_.read_child_signals()) {
                job_control();
            }
            check_observer_started();
            if (Clock::now() >= next_sample_) {
                next_sample_ = Clock::now() + sample_period_;
                sample();
            }
            collect_ends();
            end_left_over();
        }
        program_.close_trace_path();
        follow_.read_whole_trace();
        for (const auto& [pid, lines] : std::exchange(held_, {})) {
            for (const Event& line : lines) {
                not_of_the_run(line);
            }
        }
        tell_gone(std::exchange(gone_, {})); // every line of theirs is read now
        tell_unseen_forks();
        result_.interrupted_by = follow_.interrupted_by();
        result_.trace_error = follow_.trace_error();
        return std::move(result_);
    }

private:
    bool done() const {
        if (follow_.ending_overdue()) {
            return true; // what did not end by now is ended on the way out
        }
        return result_.status.has_value() && running_.empty();
    }

    // Sleeps until the trace has lines, a process of the tree ends, a signal comes, or a
    // moment is due: a sample, the observer's deadline, the end of a grace.
    void wait_for_something() {
        Clock::time_point wake = next_sample_;
        if (observer_check_pending()) {
            wake = std::min(wake, observer_deadline_);
        }
        if (left_over_deadline_) {
            wake = std::min(wake, *left_over_deadline_);
        }
        if (auto overdue = follow_.overdue_at()) {
            wake = std::min(wake, *overdue);
        }
        if (!gone_.empty()) {
            wake = Clock::now();
        }
        follow_.wait(running_, wake);
    }

    // What the trace says only prompts a look: a child it names is adopted only if the kernel
    // shows it descending from one of ours, and a lock it names only changes what is told. The
    // lines a child wrote before its parent's fork line was read come right after that line.
    void take(const Event& first) {
        std::deque<Event> lines{first};
        while (!lines.empty()) {
            Event event = std::move(lines.front());
            lines.pop_front();
            pid_t child = take_one(event);
            if (auto held = held_.find(child); child != 0 && held != held_.end()) {
                held_lines_ -= held->second.size();
                lines.insert(lines.begin(), held->second.begin(), held->second.end());
                held_.erase(held);
            }
        }
    }

    // One line of the trace; the child a fork line of the run names, else 0.
    pid_t take_one(const Event& event) {
        if (!of_the_run(event.pid)) {
            hold(event);
            return 0;
        }
        hangs_.moved(event.pid); // a line is no spin
        if (event.pid == program_.pid()) {
            // A new image must start the observer afresh; a failed exec keeps the old one.
            if (event.name == EVENT_START || event.name == EVENT_EXEC_FAILED) {
                observer_started_ = true;
                exec_told_.clear();
            } else if (event.name == EVENT_EXECVE && !result_.status) {
                observer_started_ = false;
                observer_deadline_ = Clock::now() + kObserverGrace;
                exec_told_ = event.text(FIELD_PATH);
            }
        }
        pid_t child = 0;
        std::optional<long long> rc = event.integer(FIELD_RC);
        bool made = event.name == EVENT_FORK || event.name == EVENT_SPAWN;
        if (made && rc == 0) {
            made_seen_.insert(event.pid); // the child's own word: the observer saw the fork in it
        }
        if (made && rc > 0 && *rc <= INT_MAX && event.name == EVENT_SPAWN) {
            made_seen_.insert(static_cast<pid_t>(*rc));
        }
        if (made && rc > 0 && *rc <= INT_MAX && event.name == EVENT_FORK) {
            child = static_cast<pid_t>(*rc);
            if (!named_by_parent_.insert(child).second && tree_.reaped(child)) {
                // A second parent's fork line for a pid whose process is reaped: the pid came back
                // (pids wrap), a new process; every line of the old one came before this line,
                // which its parent wrote after the old one was reaped. (The first fork line of a
                // process may come after its end, when the child ran first.)
                seen_.erase(child);
                ended_hung_.erase(child);
            }
            if (!watch(child)) {
                // Alive, the child of another, and there before the fork: not the child the line
                // says it is. One that started since is a new process the pid went to (pids wrap).
                long long forked_at = event.integer(FIELD_CALL_NS).value_or(event.time_ns);
                if (auto stat = read_stat(child); stat && stat->ppid != event.pid && stat->ppid != getpid() &&
                                                  !tree_.contains(stat->ppid) &&
                                                  !started_since(*stat, forked_at)) {
                    not_of_the_run(event);
                    return 0;
                }
                // Reaped already, before a pidfd could hold it; or no descriptor was left to hold
                // it with: the line is believed as its parent's word.
                forked_.insert(child);
                gone_.push_back(child);
            }
            made_seen_.insert(child);
        }
        tell(event);
        return child;
    }

    // Whether the pid is of the run: a process of the tree, or a child a fork line of the run named
    // that was gone before it could be held.
    bool of_the_run(pid_t pid) { return forked_.count(pid) != 0 || watch(pid); }

    // Lines of a process not (yet) known to be of the run: held, a bounded number, until a fork
    // line of the run names it; at the end, the rest are not the run's.
    void hold(const Event& event) {
        if (held_lines_ < kHeldLines) {
            ++held_lines_;
            held_[event.pid].push_back(event);
        } else {
            not_of_the_run(event);
        }
    }

    void not_of_the_run(const Event& event) {
        if (result_.foreign++ == 0) {
            result_.first_foreign = event.line();
        }
    }

    // The program stopped at its terminal: the run stops as a shell's job until fg or bg. The
    // time it spent stopped is no time blocked.
    void job_control() {
        if (auto stop = tree_.take_stop(program_.pid()); stop && follow_.stop_as_job(program_.pid(), *stop)) {
            for (pid_t pid : running_) {
                hangs_.forget(pid);
            }
        }
    }

    void refuse(const Event& event) {
        if (result_.forged++ == 0) {
            result_.first_forged = event.line();
        }
    }

    // A process of the tree from now on, its end waited for on its pidfd; false when the kernel
    // shows no such process of ours.
    bool watch(pid_t pid) {
        if (seen_.count(pid) == 0 && tree_.adopt(pid)) {
            seen_.insert(pid);
            running_.push_back(pid);
            if (auto stat = read_stat(pid); stat && made_.size() < kMadeKept) {
                made_[pid] = stat->ppid;
            }
        }
        return seen_.count(pid) != 0;
    }

    // Each process the observer does not follow, named once with why: one whose image does not
    // run it (told as it is seen), and one made without a fork or spawn the observer saw (vfork,
    // clone, the C library's own spawn for system() and popen(), or the fork of an unfollowed
    // image), told at the end, once every line is read.
    void look_for_the_observer() {
        for (pid_t pid : running_) {
            if (pid == program_.pid()) {
                continue; // its own check, at its observer's deadline, refuses the run
            }
            ObserverLook look = looks_.look(pid);
            if (look.why_not) {
                follow_.read_trace();
                tell(seen_now(pid, EVENT_UNFOLLOWED)
                         .with(FIELD_WHY, percent_encoded("the observer did not start in " +
                                                          (look.path.empty() ? "it" : look.path) + ": " +
                                                          *look.why_not)));
            }
        }
    }

    void tell_unseen_forks() {
        for (const auto& [pid, parent] : made_) {
            if (pid != program_.pid() && made_seen_.count(pid) == 0) {
                tell(seen_now(pid, EVENT_UNFOLLOWED)
                         .with(FIELD_PPID, parent)
                         .with(FIELD_WHY,
                               percent_encoded("made by pid " + std::to_string(parent) +
                                               " without a fork the observer saw (vfork, clone, "
                                               "the C library's own spawn, or an unfollowed image)")));
            }
        }
    }

    // A static program, or one the loader will not preload into, never starts the observer:
    // said within seconds, from what the kernel shows of its mappings.
    bool observer_check_pending() const {
        return !observer_started_ && !result_.status && !follow_.ended_at() && follow_.trace_error().empty();
    }

    void check_observer_started() {
        if (!observer_check_pending() || Clock::now() < observer_deadline_) {
            return;
        }
        follow_.read_trace();
        if (observer_started_) {
            return;
        }
        observer_started_ = true; // looked once per image
        auto maps = mapped_files(program_.pid());
        if (!maps.empty() && std::find(maps.begin(), maps.end(), settings_.observer) == maps.end()) {
            std::string exe = executable_of(program_.pid()).value_or(exec_told_);
            result_.unseen =
                unseen(exe, "/proc/" + std::to_string(program_.pid()) + "/exe", " runs without the observer");
            end_tree(REASON_WATCH_FAILED);
        }
    }

    // The image the program runs as the kernel shows it, while the observer has not started in
    // it: once it has ended, the last one seen.
    void note_program_image() {
        if (observer_check_pending()) {
            program_exe_ = executable_of(program_.pid()).value_or(program_exe_);
        }
    }

    // Why the program cannot be seen into, in one line: which image ran without the observer
    // (the program's own, or one it exec'd) and why, from its file: a static program has no
    // loader to preload it; into a dynamic one the loader did not load it.
    std::string unseen(const std::string& image, const std::string& file, const char* what) const {
        std::string which = exec_told_.empty() ? "it" : "it exec'd " + image + ", which";
        return "cannot see into " + settings_.program + ": " + which + what + ": " +
               (is_static_program(file)
                    ? "it is a static program"
                    : "the loader did not load the observer into it (its limits or its environment)");
    }

    // New descendants, then hangs and spins among the processes still running.
    void sample() {
        for (pid_t pid : tree_.adopt_descendants()) {
            watch(pid);
        }
        for (pid_t pid : tree_.members()) {
            watch(pid);
        }
        note_program_image();
        look_for_the_observer();
        std::vector<pid_t> live;
        for (pid_t pid : running_) {
            if (ended_hung_.count(pid) == 0) {
                live.push_back(pid);
            }
        }
        hangs_.sample(live, Clock::now());
        // A stall, or a hang left running, that moves after all was no hang: told so. One that
        // ended (killed, say) moved nowhere: its end is told as such.
        for (auto it = told_.begin(); it != told_.end();) {
            if (hangs_.watches(it->first) && hangs_.quiet_since(it->first) != it->second.quiet_since &&
                !tree_.ended(it->first)) {
                follow_.read_trace();
                tell(seen_now(it->first, EVENT_MOVED_ON));
                hangs_.forget(it->first);
                it = told_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [pid, busy_since] : spun_) {
            if (busy_since && hangs_.watches(pid) && hangs_.busy_since(pid) != busy_since &&
                !tree_.ended(pid)) {
                follow_.read_trace();
                tell(seen_now(pid, EVENT_MOVED_ON));
                busy_since.reset(); // told once: a spin again is not told again
            }
        }
        for (pid_t pid : hangs_.hung()) {
            examine_hung(pid);
        }
        for (pid_t pid : hangs_.spinning()) {
            examine_spinning(pid);
        }
    }

    // A process busy for hang_after with no line of its trace, every thread out of any system
    // call (its syscall file says "running"), while it has a copy held by a thread it does not
    // have, may spin on that thread's lock for ever. Told once, as a note; never ended. Any other
    // is looked at again only after another hang_after of being busy.
    void examine_spinning(pid_t pid) {
        if (spun_.count(pid) != 0) {
            return;
        }
        bool running = false;
        if (settings_.holds_others_copy && settings_.holds_others_copy(pid)) {
            try {
                Examination exam = examine(pid, *settings_.symbols);
                running = !exam.threads.empty() &&
                          std::all_of(exam.threads.begin(), exam.threads.end(), [](const ThreadWait& thread) {
                              return thread.syscall_name == "running";
                          });
            } catch (const InspectError&) {
                return; // gone meanwhile
            }
        }
        if (!running) {
            hangs_.forget(pid);
            return;
        }
        follow_.read_trace(); // a line it wrote meanwhile is no spin
        if (!hangs_.busy_since(pid)) {
            return;
        }
        static const long kTicksPerSecond = sysconf(_SC_CLK_TCK);
        auto cpu_ns = static_cast<long long>(hangs_.busy_ticks(pid) * (1000000000ULL / kTicksPerSecond));
        tell(seen_now(pid, EVENT_SPINNING).with(FIELD_CPU_NS, cpu_ns));
        spun_[pid] = hangs_.busy_since(pid);
    }

    // A process blocked with no progress is hung only if nothing but a signal can ever wake it:
    // every thread waits in futex(), with no timeout, on a word no other process can change (a
    // private futex, or one in memory of the process's own: its objects, heap, stacks, private
    // anonymous memory). A thread asleep elsewhere (a read, a sleep, a wait for a child), a
    // timed wait, or a word in memory another process may share (a process-shared lock in
    // shared memory) may yet end the wait: looked at again later.
    static bool woken_by_signal_alone(const ThreadWait& thread) {
        if (!thread.futex || thread.futex_timed) {
            return false;
        }
        const Place& word = thread.word;
        bool own_memory = word.in_object || word.object.empty() || word.object == "[heap]" ||
                          word.object.rfind("[stack", 0) == 0;
        return (thread.futex_op & FUTEX_PRIVATE_FLAG) != 0 || own_memory;
    }

    // Even then, the wait may end without a signal from outside: a process sharing its memory
    // may write the word, a timer may send a signal it takes. Such a process is stalled, told
    // once and watched on, never ended; looked at again while it stays so, it is hung once
    // nothing may end its wait any more.
    void examine_hung(pid_t pid) {
        auto told = told_.find(pid);
        if (told != told_.end() && told->second.hung) {
            return; // left hung: watched only for moving on
        }
        Examination exam;
        try {
            exam = examine(pid, *settings_.symbols);
        } catch (const InspectError&) {
            return; // gone meanwhile
        }
        const ThreadWait* wait = exam.waiting();
        if (wait == nullptr || exam.threads.empty() ||
            !std::all_of(exam.threads.begin(), exam.threads.end(), woken_by_signal_alone)) {
            if (told == told_.end()) {
                hangs_.forget(pid); // looked at again only after another hang_after of no progress
            }
            return;
        }
        WakeSources wake = wake_sources(pid);
        if (wake.any() && told != told_.end()) {
            return; // stalled still, told already
        }
        follow_.read_trace(); // what the process told before it blocked comes first
        Event event =
            seen_now(pid, wake.any() ? EVENT_STALLED : EVENT_HUNG).with(FIELD_FUTEX, hex_text(*wait->futex));
        if (auto lock = settings_.lock_waited_on(pid, *wait->futex)) {
            event.with(FIELD_LOCK, *lock);
        }
        event.with(FIELD_OBJECT, percent_encoded(wait->word.object));
        event.with(FIELD_SYMBOL, percent_encoded(wait->word.symbol.text()));
        if (wait->word.in_object) {
            event.with(FIELD_OFFSET, hex_text(wait->word.value)); // named so where no symbol is
        }
        if (wake.any()) {
            event.with(FIELD_WHY, percent_encoded(wake.words()));
        }
        std::string stacks;
        for (const std::string& line : thread_stacks(exam, *settings_.symbols)) {
            stacks += line + "\n";
        }
        event.with(FIELD_STACK, percent_encoded(stacks));
        tell(event);
        if (wake.any() || settings_.leave_hung) {
            told_[pid] = {!wake.any(), hangs_.quiet_since(pid)};
            return;
        }
        told_.erase(pid);
        hangs_.forget(pid);
        ended_hung_.insert(pid);
        follow_.end(pid, REASON_HUNG);
    }

    // Each process of the tree that has ended: told, with its status when it is ours to reap. A
    // process that ends in _exit writes no last line of its own: this is its end.
    void collect_ends() {
        std::vector<pid_t> ended;
        std::copy_if(running_.begin(), running_.end(), std::back_inserter(ended),
                     [this](pid_t pid) { return tree_.ended(pid); });
        if (ended.empty() && gone_.empty()) {
            return;
        }
        std::vector<pid_t> gone = std::exchange(gone_, {});
        follow_.read_trace(); // what they wrote came before their ends (and may name new children)
        tell_gone(gone);
        for (pid_t pid : ended) {
            if (pid == program_.pid()) {
                end_program();
            } else if (auto status = tree_.reap(pid)) {
                tell(seen_now(pid, EVENT_ENDED).with(FIELD_STATUS, *status));
            } else {
                tell(seen_now(pid, EVENT_ENDED));
            }
            hangs_.forget(pid);
            told_.erase(pid);
            spun_.erase(pid);
            running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        }
    }

    // Children a fork line named that were gone before a pidfd could hold them (reaped by their
    // parent at once): ended, their statuses not ours. Told after a read begun once they were
    // found gone, so after every line they wrote before they ended.
    void tell_gone(const std::vector<pid_t>& gone) {
        for (pid_t pid : gone) {
            tell(seen_now(pid, EVENT_ENDED));
        }
    }

    void end_program() {
        result_.status = program_.collect_exit();
        // Orphans the kernel handed us that no sample has seen yet (a daemon): followed too, or
        // the run would end with them before their lines are read.
        for (pid_t pid : tree_.adopt_descendants()) {
            watch(pid);
        }
        // Ended before its deadline came, its last image never having started the observer: the
        // one its last exec named (a sample may have caught the image before that exec was
        // made), else the kernel's word on the one it ran.
        if (!observer_started_ && !follow_.ended_at() && follow_.trace_error().empty()) {
            std::string image = !exec_told_.empty() ? exec_told_ : program_exe_;
            image = image.empty() ? settings_.program : image;
            result_.unseen = unseen(image, image, " ended without the observer having started in it");
        }
        tell(result_.status ? seen_now(program_.pid(), EVENT_ENDED).with(FIELD_STATUS, *result_.status)
                            : seen_now(program_.pid(), EVENT_REAPED).with(FIELD_BY, BY_UNKNOWN));
        left_over_deadline_ = Clock::now() + kLeftOverGrace;
    }

    // What still runs a grace after the program ended is ended as left over.
    void end_left_over() {
        if (left_over_deadline_ && Clock::now() >= *left_over_deadline_) {
            left_over_deadline_.reset();
            if (!running_.empty()) {
                end_tree(REASON_LEFT_OVER);
            }
        }
    }

    // Every process of the tree, each told as killed; those ended are followed to their ends.
    void end_tree(const char* reason) {
        follow_.end_tree(reason);
        for (pid_t pid : tree_.members()) {
            watch(pid);
        }
    }

    // Nothing more is told of a program that could not be seen into: the error says it all.
    void tell(const Event& event) {
        if (settings_.tell && result_.unseen.empty()) {
            settings_.tell(event);
        }
    }

    ProbeProcess& program_;
    ProcessTree& tree_;
    const TrackSettings& settings_;
    Tracked result_;
    bool observer_started_ = false;
    std::string program_exe_; // the program's image at the last sample, while without the observer
    std::string exec_told_;   // the image the program's last exec named, until it started or failed
    Clock::time_point observer_deadline_;
    std::optional<Clock::time_point> left_over_deadline_;
    std::chrono::milliseconds sample_period_{};
    Clock::time_point next_sample_;
    std::set<pid_t> seen_;            // every member watched so far
    std::set<pid_t> named_by_parent_; // pids a parent's fork line named: a second line, a new process
    std::vector<pid_t> running_;      // members whose end is not yet told
    std::vector<pid_t> gone_;         // children named by the trace, gone before adopted: end not yet told
    std::map<pid_t, pid_t> made_;     // every process of the tree, and its parent when first held
    std::set<pid_t> made_seen_;       // processes a fork or spawn line of the run told the making of
    std::set<pid_t> forked_;          // children a fork line of the run named, gone before they could be held
    std::map<pid_t, std::vector<Event>> held_; // lines of pids not yet known to be of the run
    std::size_t held_lines_ = 0;
    struct Told {
        bool hung = false; // hung, and left running (--leave-hung); else stalled
        std::optional<Clock::time_point> quiet_since;
    };
    std::map<pid_t, Told> told_; // stalled or left hung: watched for moving on
    // Told spinning: since when it was busy then, watched for moving on; nothing once it has.
    std::map<pid_t, std::optional<Clock::time_point>> spun_;
    std::set<pid_t> ended_hung_; // told hung and ended: not looked at again
    HangWatch hangs_;
    ObserverLooks looks_;
    Follow follow_; // last: its events reach the members above
};

} // namespace

Tracked track(ProbeProcess& program, int signal_fd, const TrackSettings& settings) {
    return Tracker(program, signal_fd, settings).track();
}

} // namespace forkprobe
