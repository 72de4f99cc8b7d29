#ifndef FORK_PROBE_JSON_HPP
#define FORK_PROBE_JSON_HPP

// The run as one JSON document, laid out in fork-probe-watch(1), JSON OUTPUT.

#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "observation.hpp"

namespace forkprobe {

// The document's layout, raised whenever a field changes meaning or type; apart from the
// program's version.
inline constexpr int kJsonSchemaVersion = 2;

// The events and final statuses; with the check's verdict when one was asked for, which says
// whether it could be made (not after an interrupt).
std::string to_json(const Observation& run, bool check_asked, const std::vector<Deviation>& deviations);

} // namespace forkprobe

#endif
