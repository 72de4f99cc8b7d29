#ifndef FORK_PROBE_WATCH_REPORT_HPP
#define FORK_PROBE_WATCH_REPORT_HPP

// What fork-probe-watch saw of one run, and the ways it tells it: timeline, summary, JSON, check.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "trace.hpp"

namespace forkprobe {

// Besides the observer's events, the watcher adds its own (same format, same pids):
//   asleep threads=N request_ms=M     the parent seen blocked in its sleep
//   zombie status=S ppid=P            the child seen ended but unreaped while its parent lives
//   ended status=S                    a process's end, with its wait status
//   reaped by=fork-probe-watch|parent who collected the child's status
//   interrupted                       Ctrl-C: the watcher ends the probe
struct Observation {
    std::string probe;
    bool fast = false;
    bool interrupted = false;
    long long start_ns = 0; // monotonic time at which the probe was started
    pid_t parent = 0;
    std::optional<pid_t> child;
    std::vector<Event> events; // in the order seen
    std::string out;           // what the probe wrote to stdout and stderr
    std::string err;
};

// "   12.3 ms  pid 4242  lock taken: count 1"
std::string timeline_line(const Observation& run, std::size_t index);

std::vector<std::string> summary(const Observation& run);

// Each way in which the run differs from what fork-probe must do, one line each.
std::vector<std::string> deviations(const Observation& run);

// The events and final statuses; with the check's verdict when one is given.
std::string to_json(const Observation& run, const std::vector<std::string>* check);

} // namespace forkprobe

#endif
