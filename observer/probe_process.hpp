#ifndef FORK_PROBE_PROBE_PROCESS_HPP
#define FORK_PROBE_PROBE_PROCESS_HPP

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "trace.hpp"

namespace forkprobe {

struct ProbeOptions {
    std::string program; // the executable to start: fork-probe, or another program
    std::vector<std::string> args;
    std::vector<std::string> environment; // "NAME=value" entries; the probe gets no others
    std::string observer;                 // the observer library to preload and trace; empty for none
    std::optional<long> sleep_ms;         // have the observer shorten the parent's sleep to this
    bool refuse_fork = false;             // a seccomp filter makes process creation fail with EAGAIN
    std::string fail;                     // a failure for the observer to inject: FORK_OBSERVER_FAIL
    // The probe's stdin, stdout and stderr: captured (stdin empty), closed, or all /dev/full.
    enum class Streams { captured, closed, full_device } streams = Streams::captured;
    bool ignore_sigchld = false; // start it with SIGCHLD ignored, a disposition exec keeps
};

// A probe started with its stdout and stderr captured, in a process group of its own, dying
// with the process that started it. Whatever of that group is left when this goes out of scope
// is killed and reaped.
class ProbeProcess {
public:
    explicit ProbeProcess(const ProbeOptions& options);
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The parent's wait status once it has ended and been reaped, or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // Reaps a process of the probe's group that is (or becomes) this process's child, such as
    // the probe's child once the parent has ended: its wait status, or nothing on timeout.
    std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout);

    // From the start to the parent's reaping; valid after wait_exit() returned a status.
    std::chrono::steady_clock::duration lifetime() const { return ended_ - started_; }

    std::vector<Event> trace() const;
    std::string trace_text() const;
    std::string out() const;
    std::string err() const;

    // The probe's child: from the trace when observed, else from /proc while the parent lives.
    std::optional<pid_t> child() const;

    // Everything observed so far, for failure messages: statuses, /proc states, output, trace.
    std::string describe() const;

private:
    pid_t pid_ = -1;
    int trace_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
    std::map<pid_t, int> reaped_; // wait statuses of the group's processes reaped so far
    mutable std::optional<pid_t> child_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point ended_;
};

// "exited 0", "ended by SIGABRT", ...
std::string describe_status(int status);

bool exited_with(const std::optional<int>& status, int code);

} // namespace forkprobe

#endif
