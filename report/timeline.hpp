#ifndef FORK_PROBE_TIMELINE_HPP
#define FORK_PROBE_TIMELINE_HPP

// The run told in words: one line per event, and a summary.

#include <cstddef>
#include <string>
#include <vector>

#include "observation.hpp"

namespace forkprobe {

// "12.3 ms", or "1.5 s" from a second on.
std::string ms_text(double ms);

// A call's result as the trace gives it, marked when the observer injected it: "EAGAIN (injected)".
std::string rc_of(const Event& event);

// What the event says, in plain words: "lock taken: count 1".
std::string describe(const Observation& run, const Event& event);

// "   12.3 ms  pid 4242  lock taken: count 1"
std::string timeline_line(const Observation& run, const Event& event);

// Each process's end and lifetime, and what else the run left: output, dropped trace lines.
std::vector<std::string> summary(const Observation& run);

} // namespace forkprobe

#endif
