#include "watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "output.hpp"
#include "proc.hpp"
#include "timeline.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCountdownPeriod = 100ms; // the live line, at most ten times a second
constexpr auto kObserverGrace = 2s;      // for the loader to map the observer, however busy the machine
constexpr auto kChildGrace = 2s;         // for a child that outlived its parent to end by itself
constexpr auto kEndGrace = 5s;           // for the killed probe to be gone, after an interrupt
constexpr int kLooks = 40;               // tries at a /proc look that is due, 1 ms apart at first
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

// An event the watcher sees from outside, now.
Event seen_now(pid_t pid, const char* name) {
    return Event{trace_clock_ns(), pid, name, {}};
}

class Watcher {
public:
    Watcher(ProbeProcess& probe, Observation run, int signal_fd, const WatchSettings& settings)
        : probe_(probe), run_(std::move(run)), signal_fd_(signal_fd), settings_(settings),
          observer_deadline_(Clock::now() + kObserverGrace) {}

    ~Watcher() {
        if (child_fd_ >= 0) {
            close(child_fd_);
        }
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    Observation watch() {
        while (!parent_ended_) {
            wait_for_something();
            read_signals();
            read_trace();
            check_observer_started();
            look_at_processes();
            if (interrupted_at_ && Clock::now() > *interrupted_at_ + kEndGrace) {
                break; // the group is killed; what did not end by now is ended on the way out
            }
            if (!parent_ended_ && parent_has_ended()) {
                parent_ended_ = true;
            }
            show_time_left();
            flush_output();
        }
        clear_live_line();
        read_whole_trace();
        if (parent_ended_) {
            end_parent();
            collect_child();
        }
        read_whole_trace();
        for (auto& [pid, lines] : held_) {
            for (const Event& event : lines) {
                ignore(event);
            }
        }
        run_.out = {probe_.out_capture().head, probe_.out_capture().total};
        run_.err = {probe_.err_capture().head, probe_.err_capture().total};
        flush_output();
        return std::move(run_);
    }

private:
    // Sleeps until the probe writes, a process ends, a signal comes, or a look is due.
    void wait_for_something() {
        std::vector<pollfd> fds{{signal_fd_, POLLIN, 0}, {probe_.pidfd(), POLLIN, 0}};
        if (child_fd_ >= 0 && watching_child_) {
            fds.push_back({child_fd_, POLLIN, 0});
        }
        for (int fd : probe_.stream_fds()) {
            fds.push_back({fd, POLLIN, 0});
        }
        std::optional<Clock::time_point> wake;
        auto earliest = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
        for (const Look* look : {&asleep_look_, &zombie_look_}) {
            if (look->due) {
                earliest(look->next);
            }
        }
        if (!observer_started_ && !interrupted_at_) {
            earliest(observer_deadline_);
        }
        if (interrupted_at_) {
            earliest(*interrupted_at_ + kEndGrace);
        }
        if (countdown_shown()) {
            earliest(Clock::now() + kCountdownPeriod);
        }
        int timeout = -1;
        if (wake) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (const pollfd& fd : fds) {
            if (fd.fd == child_fd_ && fd.revents != 0 && !zombie_look_.due) {
                zombie_look_.start();
            }
        }
    }

    void read_signals() {
        signalfd_siginfo info{};
        while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (run_.interrupted_by) {
                continue;
            }
            run_.interrupted_by = static_cast<int>(info.ssi_signo);
            interrupted_at_ = Clock::now();
            add(seen_now(run_.parent, EVENT_INTERRUPTED)
                    .with(FIELD_SIGNAL, signal_name(*run_.interrupted_by)));
            kill(-run_.parent, SIGKILL);
            kill(run_.parent, SIGKILL);
            if (run_.child) {
                kill(*run_.child, SIGKILL);
            }
        }
    }

    bool parent_has_ended() {
        pollfd fd{probe_.pidfd(), POLLIN, 0};
        return poll(&fd, 1, 0) == 1;
    }

    void read_trace() {
        for (Event& event : probe_.drain()) {
            take(std::move(event));
        }
    }

    // At the end: what the pipe still holds, in as many reads as it takes (and a bounded number
    // against a descendant that goes on writing).
    void read_whole_trace() {
        for (int round = 0; round < 256 && !probe_.stream_fds().empty(); ++round) {
            std::vector<Event> events = probe_.drain();
            if (events.empty()) {
                return;
            }
            for (Event& event : events) {
                take(std::move(event));
            }
        }
    }

    // Sorts an event read from the trace: the probe's two processes', held until fork names
    // the child, or ignored.
    void take(Event event) {
        bool possible = event.time_ns >= run_.start_ns && event.time_ns <= trace_clock_ns();
        if (possible && event.pid == run_.parent) {
            if (event.name == EVENT_START) {
                observer_started_ = true;
            }
            if (event.name == EVENT_FORK && event.number(FIELD_RC) > 0 && !run_.child) {
                add_child(static_cast<pid_t>(event.number(FIELD_RC)));
                add(std::move(event));
                release_held();
                return;
            }
            if (event.name == EVENT_SLEEP) {
                long long ms = event.field(FIELD_SHORTENED_MS).empty() ? event.number(FIELD_SECONDS) * 1000
                                                                       : event.number(FIELD_SHORTENED_MS);
                wake_ns_ = event.time_ns + ms * 1000000;
                asleep_look_.start();
            }
            add(std::move(event));
        } else if (possible && run_.child && event.pid == *run_.child) {
            add(std::move(event));
        } else if (possible && !run_.child && held_count_ < kHeldLines) {
            ++held_count_;
            held_[event.pid].push_back(std::move(event));
        } else {
            ignore(event);
        }
    }

    void add_child(pid_t child) {
        run_.child = child;
        child_fd_ = open_pidfd(child);
        if (child_fd_ < 0) {
            zombie_look_.start(); // already gone: look at what is left of it
        }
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

    // A static or foreign program never loads the observer: say so rather than wait out its sleep.
    void check_observer_started() {
        if (observer_started_ || interrupted_at_ || Clock::now() < observer_deadline_) {
            return;
        }
        observer_started_ = true; // looked once
        auto maps = mapped_files(run_.parent);
        if (!maps.empty() && std::find(maps.begin(), maps.end(), settings_.observer) == maps.end()) {
            throw std::runtime_error("the observer did not start in the probe " + run_.probe +
                                     " (a static or non-glibc program?)");
        }
    }

    void look_at_processes() {
        if (asleep_look_.ready()) {
            auto request = sleep_request(run_.parent);
            auto stat = read_stat(run_.parent);
            if (request && stat) {
                add(seen_now(run_.parent, EVENT_ASLEEP)
                        .with(FIELD_THREADS, stat->threads)
                        .with(FIELD_REQUEST_MS, request->tv_sec * 1000 + request->tv_nsec / 1000000));
                asleep_look_.due = false;
            } else {
                asleep_look_.retry();
            }
        }
        if (zombie_look_.ready() && run_.child) {
            read_trace(); // whatever the child wrote came before its end
            auto stat = read_stat(*run_.child);
            if (stat && stat->state == 'Z' && stat->ppid == run_.parent) {
                add(seen_now(*run_.child, EVENT_ZOMBIE)
                        .with(FIELD_STATUS, stat->exit_code)
                        .with(FIELD_PPID, stat->ppid));
                seen_zombie_ = true;
                zombie_look_.due = false;
            } else if (!stat) {
                zombie_look_.due = false; // reaped already: its parent, or the kernel
            } else {
                zombie_look_.retry();
            }
            // Its pidfd stays readable from its end on: once looked at, it can wake us no more.
            watching_child_ = zombie_look_.due;
        }
    }

    void end_parent() {
        auto status = probe_.collect_exit();
        read_trace();
        add(status ? seen_now(run_.parent, EVENT_ENDED).with(FIELD_STATUS, *status)
                   : seen_now(run_.parent, EVENT_REAPED).with(FIELD_BY, BY_UNKNOWN));
    }

    // Once the parent has ended, the child is ours to reap, as a subreaper.
    void collect_child() {
        if (!run_.child) {
            return;
        }
        pid_t child = *run_.child;
        auto stat = read_stat(child);
        if (!stat) {
            gone_without_us(child);
            return;
        }
        if (!seen_zombie_ && stat->state != 'Z') {
            add(seen_now(child, EVENT_OUTLIVED));
            auto status = probe_.reap(child, interrupted_at_ ? 0ms : kChildGrace);
            if (!status) {
                kill(child, SIGKILL);
                add(seen_now(child, EVENT_KILLED).with(FIELD_SIGNAL, signal_name(SIGKILL)));
                status = probe_.reap(child, kEndGrace);
            }
            read_trace();
            finish_child(child, status);
            return;
        }
        finish_child(child, probe_.reap(child, kEndGrace));
    }

    void finish_child(pid_t child, std::optional<int> status) {
        if (!status) {
            gone_without_us(child);
            return;
        }
        reaped(child, std::to_string(*status), BY_WATCHER);
    }

    // The child's end, unless its zombie already told it, and who collected it.
    void reaped(pid_t child, const std::string& status, const char* by) {
        if (!seen_zombie_) {
            add(seen_now(child, EVENT_ENDED).with(FIELD_STATUS, status));
        }
        add(seen_now(child, EVENT_REAPED).with(FIELD_BY, by));
    }

    // Collected by someone else: its parent, when the observer saw the wait, or nobody we know of.
    void gone_without_us(pid_t child) {
        for (const Event& event : events_of(run_.events, run_.parent)) {
            if (event.name == EVENT_WAIT && event.number(FIELD_RC) == child) {
                reaped(child, event.field(FIELD_STATUS), BY_PARENT);
                return;
            }
        }
        add(seen_now(child, EVENT_REAPED).with(FIELD_BY, BY_UNKNOWN));
    }

    bool countdown_shown() const { return settings_.live && wake_ns_ && !parent_ended_ && !interrupted_at_; }

    void show_time_left() {
        if (!countdown_shown()) {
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
    Observation run_;
    int signal_fd_;
    const WatchSettings& settings_;
    int child_fd_ = -1;
    bool parent_ended_ = false;
    bool observer_started_ = false;
    Clock::time_point observer_deadline_;
    std::optional<Clock::time_point> interrupted_at_;
    std::map<pid_t, std::vector<Event>> held_;
    std::size_t held_count_ = 0;
    std::optional<long long> wake_ns_;
    Look asleep_look_;
    Look zombie_look_;
    bool seen_zombie_ = false;
    bool watching_child_ = true; // until the look its end calls for is taken
    bool live_shown_ = false;
};

} // namespace

Observation watch(ProbeProcess& probe, Observation run, int signal_fd, const WatchSettings& settings) {
    return Watcher(probe, std::move(run), signal_fd, settings).watch();
}

} // namespace forkprobe
