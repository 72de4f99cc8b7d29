/*
 * Sleeps in poll on a followed run, drains its trace to the caller's callbacks and kills its
 * process tree when told to. Signals arrive as readable descriptors, so they must be blocked
 * first: take_signals does so for those that stop the run, the constructor for SIGCHLD. The caller
 * alternates wait() with the read calls. Before it tells of an interrupt or kills the tree, the
 * code reads the trace, so that earlier events are handed on first. A backlog left in memory makes
 * the next wait return at once.
 */
#include "follow.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "wait_status.hpp"

namespace forkprobe {

namespace {

using namespace std::chrono_literals;

constexpr auto kEndGrace = 5s;       // for an ended tree to be gone
constexpr int kLastTraceReads = 256; // at the end, against a descendant that writes without end
constexpr auto kNap = 1ms;           // between a wait that something ended and the next look
constexpr std::size_t kTracePart = std::size_t{256} << 10; // of the backlog, parsed at once
constexpr std::size_t kSipEvery = 64;                      // events handed on between sips

} // namespace

Event seen_now(pid_t pid, const char* name) {
    return Event{trace_clock_ns(), pid, name, {}};
}

std::string error_name(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

int take_signals(const std::vector<int>& signals) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGCHLD, &by_default, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
        sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
        throw std::runtime_error("sigaction: " + error_name(errno));
    }
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : signals) {
        struct sigaction now {};
        // Only a signal still at its default joins the set; a failed query leaves it out too.
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
            sigaddset(&taken, signal);
        }
    }
    if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
        throw std::runtime_error("sigprocmask: " + error_name(errno));
    }
    // Non-blocking, so that the loop in read_signals ends once the queue is empty.
    int fd = signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("signalfd: " + error_name(errno));
    }
    return fd;
}

Follow::Follow(ProbeProcess& run, int signal_fd, Calls calls)
    : run_(run), tree_(run.tree()), signal_fd_(signal_fd), calls_(std::move(calls)) {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    if (int error = pthread_sigmask(SIG_BLOCK, &child, &mask_before_); error != 0) {
        throw std::runtime_error("pthread_sigmask: " + error_name(error));
    }
    child_signal_fd_ = signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
    if (child_signal_fd_ < 0) {
        int error = errno;
        // The destructor does not run when a constructor throws, so the mask is put back here,
        // with errno saved beforehand.
        pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
        throw std::runtime_error("signalfd: " + error_name(error));
    }
}

// Must run on the thread that constructed it, since the signal mask belongs to a thread.
// signal_fd_ is not closed here.
Follow::~Follow() {
    close(child_signal_fd_);
    pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
}

void Follow::wait(const std::vector<pid_t>& watched, std::optional<FollowClock::time_point> wake) {
    std::vector<pollfd> fds{{signal_fd_, POLLIN, 0}, {child_signal_fd_, POLLIN, 0}};
    for (pid_t pid : watched) {
        fds.push_back({tree_.pidfd(pid), POLLIN, 0});
    }
    for (int fd : run_.stream_fds()) {
        fds.push_back({fd, POLLIN, 0});
    }
    bool owed = run_.owed() > 0; // what was read and not yet handed on is not waited for
    if (std::exchange(woke_, false) && !owed) {
        // Asleep here, the follower is on no queue a writer or an ending process would have to wake.
        auto until = wake ? std::min(*wake, FollowClock::now() + kNap) : FollowClock::now() + kNap;
        std::this_thread::sleep_until(until);
    }
    int timeout = owed ? 0 : -1;
    if (wake && !owed) {
        // Rounded up, so that 0.4 ms left waits 1 ms and does not spin on a timeout of 0. A wake
        // already past gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - FollowClock::now()).count();
        timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    // A wait cut short by a signal handler is no failure; it returns as if nothing were ready.
    if (ready < 0 && errno != EINTR) {
        throw std::runtime_error("poll: " + error_name(errno));
    }
    woke_ = ready > 0 || owed;
}

bool Follow::read_signals() {
    bool any = false;
    signalfd_siginfo info{};
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        any = true;
        // Later signals are still read off the queue, but the run keeps the first one as its
        // cause.
        if (!interrupted_by_) {
            interrupt(static_cast<int>(info.ssi_signo));
        }
    }
    return any;
}

bool Follow::read_child_signals() {
    bool any = std::exchange(child_signals_unread_, false);
    signalfd_siginfo info{};
    while (read(child_signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        any = true;
    }
    return any;
}

bool Follow::is_job_stop(pid_t pid, const Stop& stop) const {
    bool terminal_stop = stop.signal == SIGTSTP || stop.signal == SIGTTIN || stop.signal == SIGTTOU;
    return terminal_stop && !stop.traced && run_.handed_terminal() && run_.group_held() &&
           getpgid(pid) == run_.pid();
}

bool Follow::stop_as_job(pid_t pid, const Stop& stop) {
    if (pid != run_.pid() || !is_job_stop(pid, stop)) {
        return false;
    }
    read_trace(); // what came before the stop, first
    return run_.stop_as_job(stop.signal);
}

void Follow::interrupt(int signal) {
    interrupted_by_ = signal;
    read_trace(); // what came before the signal, first
    calls_.tell(seen_now(run_.pid(), EVENT_INTERRUPTED).with(FIELD_SIGNAL, signal_name(signal)));
    end_tree(REASON_INTERRUPTED);
}

bool Follow::read_trace() {
    run_.read();
    // What was read by now, in parts; the rest waits for the next call.
    bool any = false;
    // Measured once, so what arrives during the loop cannot prolong it. A backlog of 600 KiB goes
    // in parts of 256, 256 and 88 KiB.
    std::size_t owed = run_.owed();
    do {
        std::size_t part = std::min(owed, kTracePart);
        owed -= part;
        std::vector<Event> events = run_.take_owed(part);
        any = any || !events.empty();
        take_all(std::move(events));
    } while (owed > 0);
    return any;
}

void Follow::take_all(std::vector<Event> events) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
        Event& event = events[i];
        // True at indexes 63, 127 and so on; a batch of fewer than 64 events has no sip.
        if (i % kSipEvery == kSipEvery - 1) {
            run_.sip_trace(); // the program writes on, into our memory, while we judge
        }
        if (trace_event_is_tools(event.name)) {
            calls_.refuse(event);
        } else {
            calls_.take(std::move(event));
        }
    }
}

void Follow::read_whole_trace() {
    for (int round = 0; round < kLastTraceReads && (!run_.stream_fds().empty() || run_.owed() > 0); ++round) {
        // After a trace error, a round without events does not prove the pipe empty, so reading
        // goes on until the streams close or the rounds run out.
        if (!read_trace() && run_.owed() == 0 && run_.trace_error().empty()) {
            return;
        }
    }
}

void Follow::end_tree(const char* reason) {
    // Set by the first call only, so that ending the tree again does not extend the grace.
    if (!ended_at_) {
        ended_at_ = FollowClock::now();
    }
    tree_.adopt_descendants();
    read_trace(); // what they wrote came before their end
    for (const Ending& ending : tree_.kill_all()) {
        told_ending(ending.pid, ending.error, reason);
    }
    if (run_.group_held()) {
        // A negative pid addresses the whole process group.
        kill(-run_.pid(), SIGKILL); // the group made for the program, with what /proc did not show yet
    }
}

void Follow::end(pid_t pid, const char* reason) {
    // ESRCH means the process is already gone; success and other errors are both told.
    if (int error = tree_.signal(pid, SIGKILL); error != ESRCH) {
        told_ending(pid, error, reason);
    }
}

std::optional<FollowClock::time_point> Follow::overdue_at() const {
    if (!ended_at_) {
        return std::nullopt;
    }
    return *ended_at_ + kEndGrace;
}

bool Follow::ending_overdue() const {
    return ended_at_ && FollowClock::now() > *ended_at_ + kEndGrace;
}

void Follow::told_ending(pid_t pid, int error, const char* reason) {
    if (error == 0) {
        calls_.tell(
            seen_now(pid, EVENT_KILLED).with(FIELD_SIGNAL, signal_name(SIGKILL)).with(FIELD_REASON, reason));
        return;
    }
    calls_.tell(seen_now(pid, EVENT_KILL_FAILED)
                    .with(FIELD_SIGNAL, signal_name(SIGKILL))
                    .with(FIELD_ERRNO, error_name(error)));
    // A process may fail to be killed more than once; each failure is told, but its pid is kept
    // once.
    if (std::find(unended_.begin(), unended_.end(), pid) == unended_.end()) {
        unended_.push_back(pid);
    }
}

} // namespace forkprobe
