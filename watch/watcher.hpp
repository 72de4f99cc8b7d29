#ifndef FORK_PROBE_WATCHER_HPP
#define FORK_PROBE_WATCHER_HPP

// Watching one run of a probe: the loop that waits on its trace, output and ends, and on the
// signals that stop it, and tells the timeline as it goes.

#include <string>

#include "observation.hpp"
#include "probe_process.hpp"

namespace forkprobe {

struct WatchSettings {
    bool timeline = true; // print each event as it is seen
    bool live = false;    // a countdown line while the parent sleeps (a terminal only)
    std::string observer; // the observer's real path, to tell whether the loader mapped it
};

// Watches the probe to its end, or until one of the signals that `signal_fd` reads arrives.
Observation watch(ProbeProcess& probe, Observation run, int signal_fd, const WatchSettings& settings);

} // namespace forkprobe

#endif
