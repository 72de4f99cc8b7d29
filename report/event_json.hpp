#ifndef FORK_PROBE_EVENT_JSON_HPP
#define FORK_PROBE_EVENT_JSON_HPP

// An event's fields as typed JSON, one definition for the JSON document and the trace-event file.

#include <nlohmann/json.hpp>

#include "trace.hpp"

namespace forkprobe {

// Counts, pids, sizes and times as numbers (null when the trace held no decimal number there),
// an injected result as true, paths and names decoded and escaped, anything else as its text.
nlohmann::ordered_json fields_json(const Event& event);

} // namespace forkprobe

#endif
