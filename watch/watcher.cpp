#include "watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <set>
#include <unistd.h>

#include "follow.hpp"
#include "observed.hpp"
#include "observer_file.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "proc.hpp"
#include "timeline.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCountdownPeriod = 100ms; // the live line, at most ten times a second
constexpr auto kChildGrace = 2s;         // for a child that outlived its parent to end by itself
constexpr auto kEndGrace = 5s;           // for an ended tree to be gone, at the end
constexpr auto kProbeAwaited = 5s;       // for what a wrapper left running to run the probe
constexpr auto kStatusLooks = 100ms;     // for the status of a process its parent is reaping
// The looks at the tree: the first after a change, each next one twice as long after the last
// while nothing changes, up to a second. They are for what no kernel event tells this process
// (a process made or changed without a trace line, a stop that sends it no SIGCHLD: of a process
// that is not its child, or for another tracer); a stop of its child is looked at on SIGCHLD.
constexpr auto kFirstScan = 5ms;
constexpr auto kLastScan = 1s;
constexpr auto kTracerStopLasts = 1s; // a tracer's stop told only once it lasts (a sanitizer's
                                      // stop of the world, a debugger's look, end by themselves)
constexpr int kLooks = 40;            // tries at a /proc look that is due, 1 ms apart at first
constexpr std::size_t kIgnoredKept = 10;
constexpr std::size_t kHeldLines = 1000; // lines of an unknown pid held until fork names the child

// A /proc look that is due: taken now, then retried, less often each time, a bounded number of times.
struct Look {
    bool due = false;
    int tries = 0;
    Clock::time_point next;

    void start() {
        due = true;
        tries = 0;
        next = Clock::now();
    }
    bool ready() const { return due && Clock::now() >= next; }
    void retry() {
        if (++tries >= kLooks) {
            due = false;
        }
        next = Clock::now() + std::chrono::milliseconds(std::min(1 << std::min(tries, 7), 100));
    }
};

class Watcher {
public:
    Watcher(ProbeProcess& probe, Observation run, int signal_fd, const WatchSettings& settings)
        : probe_(probe), tree_(probe.tree()), run_(std::move(run)),
          follow_(probe, signal_fd,
                  {[this](Event event) { take(std::move(event)); },
                   [this](Event event) { add(std::move(event)); },
                   [this](const Event& event) { ignore(event); }}),
          settings_(settings), looks_(settings.observer) {}

    Observation watch() {
        while (!parent_ended_ && !failure_) {
            wait_for_something(std::nullopt);
            read_signals();
            follow_.read_trace();
            if (follow_.read_child_signals()) {
                look_soon(0ms); // a child of ours stopped or continued, or one ended
            }
            look_at_tree();
            look_at_processes();
            if (interrupted() && follow_.ending_overdue()) {
                break; // the tree is killed; what did not end by now is ended on the way out
            }
            tell_wrapper_ends();
            if (tree_.ended(run_.parent) && !awaiting_probe()) {
                parent_ended_ = true;
                seen_parent_end();
            }
            show_time_left();
            flush_output();
        }
        clear_live_line();
        follow_.read_whole_trace();
        // Nothing after a malformed line is believed: the run was followed to its end unjudged.
        if (!follow_.trace_error().empty()) {
            failure_ = "the trace stopped being read: " + follow_.trace_error();
        }
        if (!failure_ && parent_ended_ && !interrupted() && !started(run_.parent)) {
            failure_ = not_followed(run_.parent, run_.probe, why_not_started());
        }
        if (failure_) {
            follow_.end_tree(REASON_WATCH_FAILED);
            flush_output();
            throw std::runtime_error(*failure_);
        }
        if (parent_ended_) {
            after_parent_end();
            wait_for_wrappers();
        }
        follow_.end_tree(REASON_LEFT_OVER);
        wait_for_tree();
        probe_.close_trace_path();
        follow_.read_whole_trace();
        drop_held();
        run_.out = {probe_.out_capture().head, probe_.out_capture().total};
        run_.err = {probe_.err_capture().head, probe_.err_capture().total};
        flush_output();
        return std::move(run_);
    }

private:
    // Taken once: the first process's end, where it ended before any ran the probe, or the probe's.
    void seen_parent_end() {
        if (!first_ended_) {
            first_ended_ = true;
            // The child looked at after the parent: running then, it outlived it for sure.
            parent_end_ns_ = trace_clock_ns();
            parent_ended_at_ = Clock::now();
            child_ended_first_ = run_.child && tree_.ended(*run_.child);
        }
    }

    // What is held at the end is no process's we know; but with no probe, what ran instead is
    // told: a process of ours that started a program.
    void drop_held() {
        for (auto& [pid, lines] : held_) {
            for (Event& event : lines) {
                if (!probe_known_ && started_elsewhere_.count(pid) != 0) {
                    add(std::move(event));
                } else {
                    ignore(event);
                }
            }
        }
    }

    // The parent's end, and the child's as the kernel tells it against the parent's.
    void after_parent_end() {
        bool known = run_.child && !child_gone_;
        bool ended_first = seen_zombie_ || (child_ended_first_ && !child_ended_last());
        if (known && !child_ended_first_ && !interrupted() && told_its_end_first()) {
            // Done with its own code before the parent ended, and only finishing its exit in
            // the kernel, which a busy machine delays: given the grace to end, it counts as
            // having ended first.
            auto ended = [this] { return tree_.ended(*run_.child); };
            ended_first = wait_until(Clock::now() + kChildGrace, ended) && ended();
        }
        if (known && ended_first && !seen_zombie_) {
            zombie_at_parent_end();
        }
        end_parent();
        collect_child(known && !ended_first);
    }

    // The processes whose end wakes the wait: the probe's two and the wrappers', then (once the
    // first process or the probe ended) every one still running.
    std::vector<pid_t> watched_now() const {
        std::vector<pid_t> watched;
        if (!parent_ended_ && !awaited_until_) {
            watched.push_back(run_.parent);
            if (run_.child && watching_child_) {
                watched.push_back(*run_.child);
            }
            for (pid_t pid : untold_ends()) {
                if (!tree_.ended(pid)) {
                    watched.push_back(pid);
                }
            }
        } else {
            for (pid_t pid : tree_.members()) { // an ended one would wake us at once, again and again
                if (!tree_.ended(pid)) {
                    watched.push_back(pid);
                }
            }
        }
        return watched;
    }

    // Sleeps until the probe writes, a process ends, a signal comes, a look is due, or `until`.
    void wait_for_something(std::optional<Clock::time_point> until) {
        std::vector<pid_t> watched = watched_now();
        std::optional<Clock::time_point> wake = until;
        auto earliest = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
        for (const Look* look : {&asleep_look_, &zombie_look_}) {
            if (look->due) {
                earliest(look->next);
            }
        }
        if (!parent_ended_ && !interrupted()) {
            earliest(next_scan_);
        }
        if (interrupted()) {
            earliest(*follow_.overdue_at());
        }
        if (awaited_until_ && !parent_ended_) {
            earliest(*awaited_until_);
        }
        if (countdown_shown()) {
            earliest(Clock::now() + kCountdownPeriod);
        }
        follow_.wait(watched, wake);
        if (run_.child && watching_child_ && !parent_ended_ && tree_.ended(*run_.child) &&
            !zombie_look_.due) {
            zombie_look_.start();
        }
    }

    // Waits, still reading the trace and the signals, until `done` or `until`; false when a
    // signal cut the wait short.
    template <typename Done> bool wait_until(Clock::time_point until, Done done) {
        while (!done() && Clock::now() < until) {
            wait_for_something(until);
            follow_.read_trace();
            if (read_signals()) {
                return false;
            }
        }
        return true;
    }

    // Whether a signal came; the first one interrupts the watch and ends the tree.
    bool read_signals() {
        bool any = follow_.read_signals();
        run_.interrupted_by = follow_.interrupted_by();
        return any;
    }

    bool interrupted() const { return follow_.interrupted_by().has_value(); }

    // At the end: every process of the tree gone, or, for one that could not be ended, until a
    // signal says to stop waiting. What is this process's to reap is reaped.
    void wait_for_tree() {
        auto all_ended = [this] {
            auto members = tree_.members();
            return std::all_of(members.begin(), members.end(),
                               [this](pid_t pid) { return tree_.ended(pid); });
        };
        const std::vector<pid_t>& unended = follow_.unended();
        if (!unended.empty() && !interrupted()) {
            flush_output();
            std::fprintf(stderr,
                         "fork-probe-watch: waiting for %zu process(es) that could not be ended; "
                         "interrupt to stop waiting\n",
                         unended.size());
        }
        if (!interrupted() || unended.empty()) {
            wait_until(Clock::now() + (unended.empty() ? kEndGrace : std::chrono::hours(24 * 365)),
                       all_ended);
        }
        tell_wrapper_ends();
        for (pid_t pid : tree_.members()) {
            tree_.reap(pid);
        }
    }

    // Sorts an event read from the trace: the probe's two processes', held until fork names
    // the child, or ignored. A pid the trace names is matched against the tree, never acted on.
    void take(Event event) {
        bool possible = event.time_ns >= run_.start_ns && event.time_ns <= trace_clock_ns();
        if (possible && event.name == EVENT_START) {
            started_.insert(event.pid); // asked of the probe only, once the kernel showed which it is
        }
        if (possible && event.name == EVENT_MUTEX_INIT) {
            ran_the_probe(event.pid);
        }
        if (possible && event.pid == run_.parent) {
            take_parents(std::move(event));
        } else if (possible && run_.child && event.pid == *run_.child) {
            add(std::move(event));
        } else if (possible && (wrapped_.count(event.pid) != 0 || wrappers_child(event.pid))) {
            take_wrappers(std::move(event));
        } else if (possible && (!run_.child || !probe_known_) && held_count_ < kHeldLines) {
            if (!probe_known_ && event.name == EVENT_START && (tree_.adopt(event.pid) || gone(event.pid))) {
                started_elsewhere_.insert(event.pid);
            }
            ++held_count_;
            held_[event.pid].push_back(std::move(event));
        } else {
            ignore(event);
        }
    }

    // The probe is the process that creates its mutex, in its own program, as its image starts:
    // the first process, or, behind a wrapper that forks, one the kernel shows descending from it.
    // The line only prompts the look.
    void ran_the_probe(pid_t pid) {
        if (pid == run_.parent) {
            if (!probe_known_) {
                probe_known_ = true;
                probe_image_ = image_of(pid);
            }
            return;
        }
        if (probe_known_ && run_.child && pid == *run_.child) {
            return; // the probe's child, judged as such
        }
        std::string image = image_of(pid);
        if (image.empty() || !tree_.adopt(pid)) {
            return;
        }
        if (!probe_known_ && !parent_ended_) {
            became_the_probe(pid, image);
        } else if (image == probe_image_ && std::find(run_.probes_again.begin(), run_.probes_again.end(),
                                                      pid) == run_.probes_again.end()) {
            // The first process stays the first of the wrappers, also where it then execs the probe.
            auto wrapper = std::find(run_.wrappers.begin(), run_.wrappers.end(), pid);
            if (wrapper != run_.wrappers.end() && wrapper != run_.wrappers.begin()) {
                run_.wrappers.erase(wrapper);
            }
            run_.probes_again.push_back(pid);
            wrapped_.insert(pid);
            tree_.keep(pid);
            look_soon(0ms);
        }
    }

    // The identity of the file the process runs, as the kernel shows it now, or "" once it is
    // ending or gone.
    static std::string image_of(pid_t pid) {
        auto stat = read_stat(pid);
        if (!stat || stat->state == 'Z') {
            return "";
        }
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        struct stat info {};
        return ::stat(exe.c_str(), &info) == 0 ? file_identity(info) : "";
    }

    // The first process (and its child, if it forked another) were the probe's wrappers: the
    // probe is `pid`, and what was held of the wrapper's other processes is theirs.
    void became_the_probe(pid_t pid, const std::string& image) {
        add_wrapper(run_.parent);
        if (run_.child && *run_.child != pid) {
            add_wrapper(*run_.child);
        }
        wrapped_.erase(pid);
        run_.wrappers.erase(std::remove(run_.wrappers.begin(), run_.wrappers.end(), pid),
                            run_.wrappers.end());
        tree_.keep(pid);
        run_.parent = pid;
        run_.child.reset();
        child_gone_ = false;
        watching_child_ = true;
        wake_ns_.reset();
        asleep_look_.due = false;
        zombie_look_.due = false;
        awaited_until_.reset();
        first_ended_ = false;
        child_ended_first_ = false;
        probe_known_ = true;
        probe_image_ = image;
        look_soon(0ms);
        // Its own lines came before the mark, in one pipe, and its children's only after: what is
        // held is its own or its wrapper's.
        auto held = std::move(held_);
        held_.clear();
        held_count_ = 0;
        for (auto& [held_pid, lines] : held) {
            if (held_pid == pid) {
                for (Event& event : lines) {
                    take_parents(std::move(event));
                }
            } else if (tree_.adopt(held_pid)) {
                add_wrapper(held_pid);
                for (Event& event : lines) {
                    take_wrappers(std::move(event));
                }
            } else {
                held_count_ += lines.size();
                held_[held_pid] = std::move(lines);
            }
        }
    }

    // Whether the pid, one no fork line named (a vfork, a posix_spawn, a line before the fork's),
    // is a child of a wrapper or of a probe run again, as the kernel shows it: then told as theirs.
    // Each pid is looked at once.
    bool wrappers_child(pid_t pid) {
        if (run_.wrappers.empty() || !looked_at_.insert(pid).second || looked_at_.size() > kHeldLines ||
            !tree_.adopt(pid)) {
            return false;
        }
        auto stat = read_stat(pid);
        auto among = [&stat](const std::vector<pid_t>& pids) {
            return std::find(pids.begin(), pids.end(), stat->ppid) != pids.end();
        };
        if (stat && among(run_.probes_again)) {
            wrapped_.insert(pid);
        } else if (stat && among(run_.wrappers)) {
            add_wrapper(pid);
        } else {
            return false;
        }
        return true;
    }

    void add_wrapper(pid_t pid) {
        tree_.keep(pid);
        if (wrapped_.insert(pid).second) {
            run_.wrappers.push_back(pid);
        }
    }

    // A line of the wrapper's processes, or of a probe run again: told, and a child its fork
    // names, that the kernel shows to be that process's, is the wrapper's too.
    void take_wrappers(Event line) {
        std::deque<Event> pending; // and what was held of the children their forks name
        pending.push_back(std::move(line));
        while (!pending.empty()) {
            Event event = std::move(pending.front());
            pending.pop_front();
            if (event.name == EVENT_FORK || event.name == EVENT_EXECVE) {
                look_soon(kFirstScan);
            }
            if (auto child = wrapped_child(event)) {
                auto held = held_.find(*child);
                if (held != held_.end()) {
                    std::move(held->second.begin(), held->second.end(), std::back_inserter(pending));
                    held_.erase(held);
                }
            }
            add(std::move(event));
        }
    }

    // The child a fork line of a wrapper's process names, shown by the kernel to be its child
    // (or ours, orphaned): now the wrapper's too, or a probe's run again's.
    std::optional<pid_t> wrapped_child(const Event& event) {
        long long rc = event.number(FIELD_RC);
        if (event.name != EVENT_FORK || rc <= 0 || rc > INT_MAX ||
            wrapped_.count(static_cast<pid_t>(rc)) != 0) {
            return std::nullopt;
        }
        auto child = static_cast<pid_t>(rc);
        if (child == run_.parent || (run_.child && child == *run_.child)) {
            return std::nullopt; // the wrapper's fork of the probe, read after the probe's own lines
        }
        auto stat = tree_.adopt(child) ? read_stat(child) : std::nullopt;
        if (!stat || (stat->ppid != event.pid && stat->ppid != getpid())) {
            return std::nullopt;
        }
        auto among = [&event](const std::vector<pid_t>& pids) {
            return std::find(pids.begin(), pids.end(), event.pid) != pids.end();
        };
        if (among(run_.probes_again)) {
            wrapped_.insert(child); // told, not named
        } else if (among(run_.wrappers)) {
            add_wrapper(child);
        }
        return child;
    }

    // The first process ended before anything ran the probe: what it left running (an orphan of
    // ours now) may yet, for a while.
    bool awaiting_probe() {
        if (probe_known_ || interrupted()) {
            return false;
        }
        if (!awaited_until_) {
            awaited_until_ = Clock::now() + kProbeAwaited;
            seen_parent_end();
        }
        tree_.adopt_descendants();
        auto members = tree_.members();
        bool running = std::any_of(members.begin(), members.end(),
                                   [this](pid_t pid) { return pid != run_.parent && !tree_.ended(pid); });
        return running && Clock::now() < *awaited_until_;
    }

    // The processes named in the report whose end is yet to be told.
    std::vector<pid_t> untold_ends() const {
        std::vector<pid_t> pids;
        for (const auto* list : {&run_.wrappers, &run_.probes_again}) {
            for (pid_t pid : *list) {
                if (ends_told_.count(pid) == 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                    pids.push_back(pid);
                }
            }
        }
        return pids;
    }

    // Each wrapper (and probe run again) that has ended, told with its status where the kernel
    // gives it.
    void tell_wrapper_ends() {
        for (pid_t pid : untold_ends()) {
            if (tree_.contains(pid) && !tree_.ended(pid)) {
                continue;
            }
            std::optional<int> status = pid == probe_.pid() ? probe_.collect_exit() : ended_status(pid);
            follow_.read_trace();
            Event ended = seen_now(pid, EVENT_ENDED);
            add(status ? ended.with(FIELD_STATUS, *status) : ended);
            ends_told_.insert(pid);
        }
    }

    // The status of an ended process that is not the first: reaped here (an orphan is our
    // child), or as the kernel shows it, unreaped or reaped by its own parent. Looked at again a
    // few times, for one caught in the middle of its reaping.
    std::optional<int> ended_status(pid_t pid) {
        std::optional<int> status = tree_.reap(pid);
        if (!status) {
            poll_until(kStatusLooks, [this, pid, &status] {
                status = tree_.exit_status(pid);
                return status.has_value();
            });
        }
        return status;
    }

    // After a probe behind a wrapper: the wrapper given the grace to end by itself (and to run
    // the probe again, which is told), before what is left is ended.
    void wait_for_wrappers() {
        if (run_.wrappers.empty() || interrupted()) {
            return;
        }
        wait_until(Clock::now() + kEndGrace, [this] {
            tell_wrapper_ends();
            return untold_ends().empty();
        });
    }

    void take_parents(Event event) {
        if (event.name == EVENT_FORK || event.name == EVENT_EXECVE) {
            look_soon(kFirstScan); // a process made or changed: once the call is likely done
        }
        long long rc = event.number(FIELD_RC);
        if (event.name == EVENT_FORK && !run_.child && rc > 0) {
            if (!named_child(rc)) {
                ignore(event); // names a process that is not ours
                return;
            }
            add(std::move(event));
            release_held();
            return;
        }
        if (event.name == EVENT_SLEEP) {
            long long ms = event.has(FIELD_SHORTENED_MS) ? event.number(FIELD_SHORTENED_MS)
                                                         : event.number(FIELD_SECONDS) * 1000;
            wake_ns_ = event.time_ns + ms * 1000000;
            asleep_look_.start();
        }
        add(std::move(event));
    }

    // Whether the pid a fork line names is the parent's child: a process of ours whose parent
    // /proc shows to be the probe (or this process, once the probe ended), or one already gone,
    // which nothing can reach any more.
    bool named_child(long long rc) {
        if (rc > INT_MAX) {
            return false;
        }
        auto pid = static_cast<pid_t>(rc);
        if (tree_.adopt(pid)) {
            // Held by its pidfd now, so its pid names no other process: one gone already was
            // reaped after it was adopted, by its parent.
            auto stat = read_stat(pid);
            if (stat && stat->ppid != run_.parent && stat->ppid != getpid()) {
                return false;
            }
            child_gone_ = !stat;
        } else if (!gone(pid)) {
            return false; // alive and not ours
        } else {
            child_gone_ = true; // reaped before it could be looked at
        }
        run_.child = pid;
        if (child_gone_) {
            watching_child_ = false;
        }
        return true;
    }

    // Whether no process has the pid: one a line names that was reaped before it could be looked
    // at, which nothing can reach any more.
    static bool gone(pid_t pid) {
        int fd = open_pidfd(pid);
        if (fd >= 0) {
            close(fd);
            return false;
        }
        return errno == ESRCH;
    }

    void release_held() {
        auto held = held_.find(*run_.child);
        if (held != held_.end()) {
            for (Event& event : held->second) {
                add(std::move(event));
            }
            held_.erase(held);
        }
    }

    void ignore(const Event& event) {
        if (run_.ignored_lines.size() < kIgnoredKept) {
            run_.ignored_lines.push_back(event.line());
        }
        ++run_.ignored_count;
    }

    void add(Event event) {
        if (settings_.timeline) {
            clear_live_line();
            print(timeline_line(run_, event) + "\n");
        }
        record(run_, std::move(event));
    }

    bool started(pid_t pid) const { return started_.count(pid) != 0; }

    // The next look at the tree in `after`, and the ones after it often again.
    void look_soon(Clock::duration after) {
        next_scan_ = std::min(next_scan_, Clock::now() + after);
        scan_period_ = kFirstScan;
    }

    // The tree as the kernel shows it, looked at often after a change and less while nothing
    // changes: new processes adopted, stops told, and every process checked to run its observer.
    void look_at_tree() {
        if (parent_ended_ || interrupted() || Clock::now() < next_scan_) {
            return;
        }
        bool changed = !tree_.adopt_descendants().empty();
        for (pid_t pid : tree_.members()) {
            if (tree_.ended(pid)) {
                continue;
            }
            if (auto stop = tree_.take_stop(pid)) {
                if (stop->traced) {
                    tracer_stops_[pid] = {*stop, Clock::now()};
                    look_soon(kTracerStopLasts);
                } else {
                    stopped(pid, *stop);
                }
                changed = true;
            }
            tell_lasting_tracer_stop(pid);
            if (!failure_) {
                changed = follow(pid) || changed;
            }
        }
        scan_period_ = changed ? kFirstScan : std::min<Clock::duration>(scan_period_ * 2, kLastScan);
        next_scan_ = Clock::now() + scan_period_;
    }

    // A tracer's stop seen at an earlier look, told if the process is stopped still.
    void tell_lasting_tracer_stop(pid_t pid) {
        auto pending = tracer_stops_.find(pid);
        if (pending == tracer_stops_.end() || Clock::now() < pending->second.second + kTracerStopLasts) {
            return;
        }
        Stop stop = pending->second.first;
        tracer_stops_.erase(pending);
        auto stat = read_stat(pid);
        if (stat && stat->state == 't') {
            stopped(pid, stop);
        }
    }

    void stopped(pid_t pid, const Stop& stop) {
        follow_.read_trace();
        Event event = seen_now(pid, EVENT_STOPPED);
        if (stop.traced) {
            event.with(FIELD_BY, BY_TRACER);
        } else if (stop.signal != 0) {
            event.with(FIELD_SIGNAL, signal_name(stop.signal));
        }
        add(std::move(event));
        // The terminal's job control: the run stops as a shell's job, and goes on with fg or bg.
        if (follow_.is_job_stop(pid, stop)) {
            clear_live_line();
            flush_output();
            follow_.stop_as_job(pid, stop);
            return;
        }
        // Stops that nothing will end: a tracer that is this process (PTRACE_TRACEME), or the
        // terminal, which it may not read or write from the background. Another stop
        // (SIGSTOP, SIGTSTP) lasts until someone continues the process.
        std::string who = pid == run_.parent ? run_.probe : "pid " + std::to_string(pid);
        auto ids = read_ids(pid);
        if (stop.traced && ids && ids->tracer == getpid()) {
            failure_ = who + " stopped for a tracer, which is fork-probe-watch (it asked to be traced by its "
                             "parent): it cannot go on";
        } else if (!stop.traced && (stop.signal == SIGTTIN || stop.signal == SIGTTOU)) {
            failure_ = who + " stopped by " + signal_name(stop.signal) +
                       ": it used the terminal from the background, and cannot go on";
        }
    }

    // Checks that the process runs the observer in its image now, as far as /proc can tell;
    // whether the image is new since the last look.
    bool follow(pid_t pid) {
        ObserverLook look = looks_.look(pid);
        if (look.why_not) {
            // A process this one may not look into any more (it changed its user) is named as started.
            std::string path = !look.path.empty()   ? look.path
                               : pid == run_.parent ? run_.probe
                                                    : "pid " + std::to_string(pid);
            failure_ = look.own_namespace
                           ? "the observer cannot follow " + named(pid, path) + ": " + *look.why_not
                           : not_followed(pid, path, *look.why_not);
        }
        return look.image_changed;
    }

    std::string why_not_started() {
        if (is_static_program(run_.probe)) {
            return "it is a static program";
        }
        auto status = probe_.collect_exit();
        return "it ended" + (status ? " (" + describe_status(*status) + ")" : std::string()) +
               " before its observer started";
    }

    std::string not_followed(pid_t pid, const std::string& path, const std::string& why) const {
        return "the observer did not start in " + named(pid, path) + ": " + why;
    }

    // The program, or one of its descendants.
    std::string named(pid_t pid, const std::string& path) const {
        return path +
               (pid == run_.parent ? std::string() : " (pid " + std::to_string(pid) + ", a descendant)");
    }

    void look_at_processes() {
        if (asleep_look_.ready()) {
            auto request = sleep_request(run_.parent);
            auto stat = read_stat(run_.parent);
            if (request && stat) {
                follow_.read_trace();
                add(seen_now(run_.parent, EVENT_ASLEEP)
                        .with(FIELD_THREADS, stat->threads)
                        .with(FIELD_REQUEST_MS, request->tv_sec * 1000 + request->tv_nsec / 1000000));
                asleep_look_.due = false;
            } else {
                asleep_look_.retry();
            }
        }
        if (zombie_look_.ready() && run_.child) {
            follow_.read_trace(); // whatever the child wrote came before its end
            auto stat = read_stat(*run_.child);
            if (stat && stat->state == 'Z' && stat->ppid == run_.parent) {
                add(seen_now(*run_.child, EVENT_ZOMBIE)
                        .with(FIELD_STATUS, stat->exit_code)
                        .with(FIELD_PPID, stat->ppid));
                seen_zombie_ = true;
                zombie_look_.due = false;
            } else if (!stat) {
                zombie_look_.due = false; // reaped already: its parent, or the kernel
                child_gone_ = true;
            } else {
                // The parent's end may come first (it is then decided from the pidfds, at its end).
                zombie_look_.retry();
            }
            // Its pidfd stays readable from its end on: once looked at, it can wake us no more.
            watching_child_ = zombie_look_.due;
        }
    }

    // Whether the child told its last moment (the observer's end) before the parent's end was seen.
    bool told_its_end_first() const {
        return std::any_of(run_.events.begin(), run_.events.end(), [this](const Event& event) {
            return event.pid == *run_.child && event.name == EVENT_END && event.time_ns < parent_end_ns_;
        });
    }

    // Both ends were seen at once (a busy machine wakes the watcher late): only the trace can
    // tell the order, by the last moment each process told of (the observer's end).
    bool child_ended_last() const {
        const Event* child_end = last_end_of(*run_.child);
        const Event* parent_end = last_end_of(run_.parent);
        return child_end != nullptr && parent_end != nullptr && child_end->time_ns > parent_end->time_ns;
    }

    // The child had ended when the parent's end was seen, and it is unreaped: nobody collected
    // it while its parent lived.
    void zombie_at_parent_end() {
        if (!exists(tree_.pidfd(*run_.child))) {
            child_gone_ = true;
            return;
        }
        auto stat = read_stat(*run_.child);
        // At the parent's end, where it was found, just before the parent's own end is told.
        Event event = Event{parent_end_ns_, *run_.child, EVENT_ZOMBIE, {}}.with(FIELD_PPID, run_.parent);
        if (stat && stat->state == 'Z') {
            event.with(FIELD_STATUS, stat->exit_code);
        }
        follow_.read_trace();
        add(std::move(event));
        seen_zombie_ = true;
    }

    const Event* last_end_of(pid_t pid) const {
        const Event* last = nullptr;
        for (const Event& event : run_.events) {
            if (event.pid == pid && event.name == EVENT_END) {
                last = &event;
            }
        }
        return last;
    }

    void end_parent() {
        auto status = run_.parent == probe_.pid() ? probe_.collect_exit() : ended_status(run_.parent);
        follow_.read_trace();
        add(status ? Event{parent_end_ns_, run_.parent, EVENT_ENDED, {}}.with(FIELD_STATUS, *status)
                   : Event{parent_end_ns_, run_.parent, EVENT_REAPED, {}}.with(FIELD_BY, BY_UNKNOWN));
        // The terminal's interrupt and quit keys reach the group that has the terminal, the
        // probe's: ended so, the probe was not at fault; the watch was interrupted, as a shell's
        // script is when its foreground job dies of SIGINT.
        for (int signal : {SIGINT, SIGQUIT}) {
            if (probe_.handed_terminal() && !interrupted() && killed_by(status, signal)) {
                follow_.interrupt(signal);
                run_.interrupted_by = signal;
            }
        }
    }

    // Once the parent has ended, the child is ours to reap, as a subreaper. Whether it was still
    // running then is the kernel's answer: its pidfd was not readable when the parent's end was.
    void collect_child(bool outlived) {
        if (!run_.child) {
            return;
        }
        pid_t child = *run_.child;
        if (child_gone_ || !exists(tree_.pidfd(child))) {
            gone_without_us(child);
            return;
        }
        if (outlived) {
            add(seen_now(child, EVENT_OUTLIVED));
            auto ended = [this, child] { return tree_.ended(child); };
            // The grace runs from the parent's end: one spent waiting for a probe counts.
            if (!interrupted() && wait_until(parent_ended_at_ + kChildGrace, ended) && !ended()) {
                follow_.read_trace();
                follow_.end(child, REASON_OUTLIVED);
                wait_until(Clock::now() + kEndGrace, ended);
            }
            follow_.read_trace();
        }
        auto status = tree_.reap(child);
        if (!status) {
            if (!tree_.ended(child)) {
                return; // still running: ended with what is left over
            }
            gone_without_us(child);
            return;
        }
        reaped(child, *status, BY_WATCHER);
    }

    // The child's end, unless its zombie already told it, and who collected it.
    void reaped(pid_t child, std::optional<long long> status, const char* by) {
        if (!seen_zombie_) {
            Event ended = seen_now(child, EVENT_ENDED);
            add(status ? ended.with(FIELD_STATUS, *status) : ended);
        }
        add(seen_now(child, EVENT_REAPED).with(FIELD_BY, by));
    }

    // Collected by someone else: its parent, when the observer saw the wait, or nobody we know of.
    void gone_without_us(pid_t child) {
        for (const Event& event : events_of(run_.events, run_.parent)) {
            if (event.name == EVENT_WAIT && event.integer(FIELD_RC) == child) {
                reaped(child, event.integer(FIELD_STATUS), BY_PARENT);
                return;
            }
        }
        add(seen_now(child, EVENT_REAPED).with(FIELD_BY, BY_UNKNOWN));
    }

    bool countdown_shown() const { return settings_.live && wake_ns_ && !parent_ended_ && !interrupted(); }

    // The live line pauses while the parent is stopped, and while the run is a job in the
    // background (after bg), where it would be drawn over the shell's own lines.
    void show_time_left() {
        if (!countdown_shown() || (probe_.handed_terminal() && !probe_.terminal_is_programs())) {
            return;
        }
        if (auto stat = read_stat(run_.parent); stat && (stat->state == 'T' || stat->state == 't')) {
            return;
        }
        long long left_ms = (*wake_ns_ - trace_clock_ns()) / 1000000;
        if (left_ms < 0) {
            return;
        }
        char line[64];
        std::snprintf(line, sizeof line, "\r\033[K   parent asleep: %lld.%lld s left", left_ms / 1000,
                      (left_ms % 1000) / 100);
        print(line);
        live_shown_ = true;
    }

    void clear_live_line() {
        if (live_shown_) {
            print("\r\033[K");
            live_shown_ = false;
        }
    }

    ProbeProcess& probe_;
    ProcessTree& tree_;
    Observation run_;
    Follow follow_;
    const WatchSettings& settings_;
    ObserverLooks looks_;
    bool parent_ended_ = false;
    bool child_ended_first_ = false;     // the child's end had been seen when the parent's was
    long long parent_end_ns_ = 0;        // when the parent's end was seen
    Clock::time_point parent_ended_at_;  // the same, on this clock
    std::optional<std::string> failure_; // why the watch cannot go on
    std::set<pid_t> started_;            // the processes whose observer said it started
    std::map<pid_t, std::pair<Stop, Clock::time_point>> tracer_stops_; // seen, not yet told
    Clock::time_point next_scan_ = Clock::now();
    Clock::duration scan_period_ = kFirstScan;
    std::map<pid_t, std::vector<Event>> held_;
    std::size_t held_count_ = 0;
    std::optional<long long> wake_ns_;
    Look asleep_look_;
    Look zombie_look_;
    bool seen_zombie_ = false;
    bool child_gone_ = false;    // reaped by someone else before the parent's end
    bool watching_child_ = true; // until the look its end calls for is taken
    bool live_shown_ = false;
    bool probe_known_ = false; // the process judged as the probe was shown to be it
    std::string probe_image_;  // the identity of the file it runs
    std::set<pid_t> wrapped_;  // the wrappers' processes and the probe's runs again: told, not judged
    std::set<pid_t> ends_told_;
    std::set<pid_t> looked_at_;         // pids of lines no fork named, looked at once
    std::set<pid_t> started_elsewhere_; // processes of ours (or gone), not the first, that started a program
    std::optional<Clock::time_point> awaited_until_; // the first process ended before any ran the probe
    bool first_ended_ = false;                       // the parent's end was taken as such
};

} // namespace

Observation watch(ProbeProcess& probe, Observation run, int signal_fd, const WatchSettings& settings) {
    return Watcher(probe, std::move(run), signal_fd, settings).watch();
}

} // namespace forkprobe
