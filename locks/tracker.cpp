#include "tracker.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <linux/futex.h>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

#include "follow.hpp"
#include "hang.hpp"
#include "proc.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kObserverGrace = 2s;    // for the loader to map the observer into a new image
constexpr auto kLeftOverGrace = 2s;    // for descendants to end by themselves once the program has
constexpr auto kLongestSample = 500ms; // new descendants and hangs are looked for at least this often
constexpr auto kShortestSample = 50ms;

class Tracker {
public:
    Tracker(ProbeProcess& program, int signal_fd, const TrackSettings& settings)
        : program_(program), tree_(program.tree()), settings_(settings),
          observer_deadline_(Clock::now() + kObserverGrace),
          sample_period_(std::clamp<std::chrono::milliseconds>(settings.hang_after / 4, kShortestSample,
                                                               kLongestSample)),
          next_sample_(Clock::now()), hangs_(settings.hang_after),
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
        tell_gone(std::exchange(gone_, {})); // every line of theirs is read now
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
    // shows it descending from one of ours, and a lock it names only changes what is told.
    void take(const Event& event) {
        if (event.pid == program_.pid()) {
            // A new image must start the observer afresh; a failed exec keeps the old one.
            if (event.name == EVENT_START || event.name == EVENT_EXEC_FAILED) {
                observer_started_ = true;
            } else if (event.name == EVENT_EXECVE && !result_.status) {
                observer_started_ = false;
                observer_deadline_ = Clock::now() + kObserverGrace;
            }
        }
        if (event.name == EVENT_FORK && event.number(FIELD_RC) > 0) {
            auto child = static_cast<pid_t>(event.number(FIELD_RC));
            if (!watch(child)) {
                gone_.push_back(child);
            }
        }
        tell(event);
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
        }
        return seen_.count(pid) != 0;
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
            result_.unseen = "cannot see into " + settings_.program +
                             ": the observer did not start in it (a static program?)";
            end_tree(REASON_WATCH_FAILED);
        }
    }

    // New descendants, then hangs among the processes still running.
    void sample() {
        for (pid_t pid : tree_.adopt_descendants()) {
            watch(pid);
        }
        for (pid_t pid : tree_.members()) {
            watch(pid);
        }
        std::vector<pid_t> live;
        for (pid_t pid : running_) {
            if (hung_.count(pid) == 0) {
                live.push_back(pid);
            }
        }
        hangs_.sample(live, Clock::now());
        for (pid_t pid : hangs_.hung()) {
            examine_hung(pid);
        }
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

    void examine_hung(pid_t pid) {
        hangs_.forget(pid);
        Examination exam;
        try {
            exam = examine(pid, *settings_.symbols);
        } catch (const InspectError&) {
            return; // gone meanwhile
        }
        const ThreadWait* wait = exam.waiting();
        if (wait == nullptr || exam.threads.empty() ||
            !std::all_of(exam.threads.begin(), exam.threads.end(), woken_by_signal_alone)) {
            return;
        }
        hung_.insert(pid);
        follow_.read_trace(); // what the process told before it blocked comes first
        Event event = seen_now(pid, EVENT_HUNG).with(FIELD_FUTEX, hex_text(*wait->futex));
        if (auto lock = settings_.lock_waited_on(pid, *wait->futex)) {
            event.with(FIELD_LOCK, *lock);
        }
        event.with(FIELD_OBJECT, percent_encoded(wait->word.object));
        event.with(FIELD_SYMBOL, percent_encoded(wait->word.symbol.text()));
        tell(event);
        if (settings_.leave_hung) {
            return;
        }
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
        // Ended before its deadline came, its last image never having started the observer.
        if (!observer_started_ && !follow_.ended_at() && follow_.trace_error().empty()) {
            result_.unseen = "cannot see into " + settings_.program +
                             ": it ended without the observer having started in it (a static program?)";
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
    Clock::time_point observer_deadline_;
    std::optional<Clock::time_point> left_over_deadline_;
    std::chrono::milliseconds sample_period_{};
    Clock::time_point next_sample_;
    std::set<pid_t> seen_;       // every member watched so far
    std::vector<pid_t> running_; // members whose end is not yet told
    std::vector<pid_t> gone_;    // children named by the trace, gone before adopted: end not yet told
    std::set<pid_t> hung_;       // told hung: not told again
    HangWatch hangs_;
    Follow follow_; // last: its events reach the members above
};

} // namespace

Tracked track(ProbeProcess& program, int signal_fd, const TrackSettings& settings) {
    return Tracker(program, signal_fd, settings).track();
}

} // namespace forkprobe
