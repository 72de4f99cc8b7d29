#ifndef FORK_PROBE_EVENT_JSON_HPP
#define FORK_PROBE_EVENT_JSON_HPP

// An event's fields as typed JSON, one definition for the JSON document and the trace-event file.

#include <nlohmann/json.hpp>

#include "trace.hpp"

namespace forkprobe {

// Numbers (counts, pids, sizes, times) as numbers, an injected result as true, text (paths,
// names) decoded and escaped, anything else as the trace spells it.
nlohmann::ordered_json fields_json(const Event& event);

} // namespace forkprobe

#endif
