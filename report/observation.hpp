#ifndef FORK_PROBE_OBSERVATION_HPP
#define FORK_PROBE_OBSERVATION_HPP

// What fork-probe-watch saw of one run, and what fork-probe must do.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "trace.hpp"

namespace forkprobe {

inline constexpr long kProbeSleepSeconds = 100; // what the probe asks of sleep()
inline constexpr long kFastSleepMs = 200;       // what --fast shortens it to

// A run keeps at most this many events in all, and of one name from one process; the rest are
// counted. The probe itself has about twenty.
inline constexpr std::size_t kKeptEvents = 10000;
inline constexpr long long kKeptPerKind = 1000;

// The first bytes of one of the probe's streams, and how many it wrote in all.
struct Output {
    std::string head;
    long long total = 0;
};

struct Observation {
    std::string watcher_version;
    std::string started_at; // the wall clock at the start, ISO 8601 in UTC
    std::string probe;
    bool fast = false;
    std::optional<int> interrupted_by; // the signal that stopped the watcher
    long long start_ns = 0;            // monotonic time at which the probe was started
    pid_t parent = 0; // the probe: the first process, or the one of its descendants that ran the probe
    std::optional<pid_t> child;
    // Where the first process was not the probe but forked it: the processes of the run that led to
    // it (the first one first), and any that ran the probe again. Empty when the probe came first.
    std::vector<pid_t> wrappers;
    std::vector<pid_t> probes_again;
    std::vector<Event> events;    // the probe's two processes', in time order, as record() keeps them
    long long dropped_events = 0; // seen but not kept
    std::map<std::pair<pid_t, std::string>, long long> counts; // events seen of each process and name
    std::vector<std::string> ignored_lines; // the first trace lines that were not the probe's
    long long ignored_count = 0;
    Output out;
    Output err;
};

// Adds the event to the run in time order (after any of the same time), or counts it only, past
// what a run keeps.
void record(Observation& run, Event event);

// How many events of that name the process had, kept or not.
long long count_of(const Observation& run, pid_t pid, const std::string& name);

// The events of that name, in order.
std::vector<const Event*> named(const std::vector<Event>& events, const std::string& name);

// The first event of that name, or null.
const Event* first(const std::vector<Event>& events, const std::string& name);

// Of one process's events, those of the image it ran at that time: a process that execs starts
// afresh, with a start of its own. The events before any start (a child's, from its fork) are
// one image.
std::vector<Event> image_at(const std::vector<Event>& events, long long time_ns);

// The process's last image: for the parent, the probe, however many wrappers exec'd it.
std::vector<Event> last_image(const std::vector<Event>& events);

// Whether the event is one the watcher adds from outside (trace_format.h), not a call the
// observer saw the process make.
bool seen_from_outside(const Event& event);

// Whether the event takes the lock: a lock, trylock or timedlock that succeeded.
bool takes_the_lock(const Event& event);

// The process's wait status, from the first event that gives it (its zombie state or its end).
std::optional<int> status_of(const std::vector<Event>& events);

// The process the run started: the probe, or the first of its wrappers.
pid_t first_process(const Observation& run);

// When the process began: the run's start for its first process, its fork for the child, its
// first event for another.
long long began_ns(const Observation& run, pid_t pid);

// From its beginning (began_ns) to its end, in ms.
std::optional<double> lifetime_ms(const Observation& run, pid_t pid);

// Whether the observer reported from inside the probe at all.
bool observed(const Observation& run);

} // namespace forkprobe

#endif
