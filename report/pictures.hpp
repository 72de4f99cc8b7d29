#ifndef FORK_PROBE_PICTURES_HPP
#define FORK_PROBE_PICTURES_HPP

// The run as pictures: an SVG of its two lanes, and Chrome trace-event JSON for trace viewers.

#include <string>

#include "observation.hpp"

namespace forkprobe {

// A self-contained SVG: no script, no external font or file. Its axis is broken across the
// long sleep, so that the sub-millisecond part and the sleep are both legible.
std::string to_svg(const Observation& run);

// Chrome's trace-event JSON: process names, a span ("X") for each span of the SVG and an
// instant ("i") for each event, in microseconds from the start, with the real pids.
std::string to_trace_event(const Observation& run);

} // namespace forkprobe

#endif
