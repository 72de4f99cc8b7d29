#ifndef FORK_PROBE_FOLLOW_HPP
#define FORK_PROBE_FOLLOW_HPP

// Following one run, for both commands: the wait on the trace, the streams, the ends of the
// run's processes and the signals that stop it; the trace drained within its bounds; the tree
// ended, each process with the reason it was ended for; the program stopped at its terminal
// stopping the run as a shell's job, and going on with it. What the events mean is the caller's:
// every event read from the trace goes to `take`, and each of the loop's own (interrupted,
// killed, kill_failed) to `tell`, in the order they happened. A trace line that names an event
// only a tool tells (a kill, a hang, an end) is the program's forgery: it goes to `refuse`.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/types.h>

#include "probe_process.hpp"
#include "trace.hpp"

namespace forkprobe {

using FollowClock = std::chrono::steady_clock;

// An event seen from outside the program, now.
Event seen_now(pid_t pid, const char* name);

// An errno as its name ("EPERM"), as every line of the trace gives it.
std::string error_name(int error);

// The signals of the list at their default, blocked and read from the descriptor returned, for a
// follow to end the run by (one the caller left ignored, nohup's, or handled, a sanitizer's, is
// left so; one the C library keeps for itself is refused it); SIGCHLD at its default, so that the
// children's ends are there to see; SIGPIPE and SIGXFSZ ignored: a write that cannot be made is an
// error told, never an end. Throws std::runtime_error.
int take_signals(const std::vector<int>& signals);

class Follow {
public:
    // The first signal that `signal_fd` reads interrupts the run: told, and the tree ended.
    struct Calls {
        std::function<void(Event)> take;
        std::function<void(Event)> tell;
        std::function<void(const Event&)> refuse;
    };
    Follow(ProbeProcess& run, int signal_fd, Calls calls);
    ~Follow();
    Follow(const Follow&) = delete;
    Follow& operator=(const Follow&) = delete;

    // Sleeps until the trace or a stream has something, one of `watched` ends, a signal (SIGCHLD
    // too) comes, or `wake` comes. After a wait that something ended, the next one looks only a
    // moment later: each write and each end that finds the follower asleep on it makes the
    // program wake it, a cost of the program's own, now paid at most a thousand times a second.
    void wait(const std::vector<pid_t>& watched, std::optional<FollowClock::time_point> wake);

    // Whether a signal came since the last call; the first one interrupts the run.
    bool read_signals();

    // Whether SIGCHLD came since the last call: a child of this process stopped, continued or
    // ended. Blocked while the run is followed, it is still queued (the kernel ignores no blocked
    // signal). The first call says yes: a stop before the follow began (the program may run
    // ahead of this process) sent its SIGCHLD while unblocked, and the kernel dropped it.
    bool read_child_signals();

    // Whether the stop of a member is the terminal's job control in a run given the terminal
    // (SIGTSTP, SIGTTIN, SIGTTOU, in the program's group): one that fg or bg ends.
    bool is_job_stop(pid_t pid, const Stop& stop) const;

    // A job stop of the program itself stops the run: this process stops by the same signal, its
    // shell gets the terminal and the job is told stopped; once continued, so is the program
    // (ProbeProcess::stop_as_job). Whether it was one.
    bool stop_as_job(pid_t pid, const Stop& stop);

    // Interrupts the run for the signal, as one read does: told, then the tree ended.
    void interrupt(int signal);

    // What the trace holds now, each event handed to `take` (whether there was one); what the
    // program writes meanwhile is read into memory and waits for the next call, which wait() does
    // not wait for. Once a line is malformed the rest is drained unbelieved (trace_error() says
    // why), and the program runs on.
    bool read_trace();

    // At the end: what the pipe still holds, in as many reads as it takes, and a bounded number
    // against a descendant that goes on writing.
    void read_whole_trace();

    // SIGKILL to every process of the tree that runs, each told as killed for `reason` or with
    // the error the signal failed with; the program's group too while it is held.
    void end_tree(const char* reason);

    // SIGKILL to one process of the tree, told as for end_tree; a process gone already is not told.
    void end(pid_t pid, const char* reason);

    const std::optional<int>& interrupted_by() const { return interrupted_by_; }
    // When the tree was first ended (by a signal, or because the run was over), if it was.
    const std::optional<FollowClock::time_point>& ended_at() const { return ended_at_; }
    // The end of the grace an ended tree has to be gone, and whether it is past: what is left
    // then is ended on the way out.
    std::optional<FollowClock::time_point> overdue_at() const;
    bool ending_overdue() const;
    // Processes a signal could not end: the caller may only wait for them.
    const std::vector<pid_t>& unended() const { return unended_; }
    // Why the trace stopped being believed, or "".
    const std::string& trace_error() const { return run_.trace_error(); }

private:
    void take_all(std::vector<Event> events) const;
    void told_ending(pid_t pid, int error, const char* reason);

    ProbeProcess& run_;
    ProcessTree& tree_;
    int signal_fd_;
    int child_signal_fd_ = -1;
    bool child_signals_unread_ = true; // none read yet: what came before may have been dropped
    bool woke_ = false;                // the last wait was ended by something, not by its time
    sigset_t mask_before_{};
    Calls calls_;
    std::optional<int> interrupted_by_;
    std::optional<FollowClock::time_point> ended_at_;
    std::vector<pid_t> unended_;
};

} // namespace forkprobe

#endif
