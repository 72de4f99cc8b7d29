#ifndef FORK_PROBE_JSON_HPP
#define FORK_PROBE_JSON_HPP

// The run as one JSON document.

#include <optional>
#include <string>
#include <vector>

#include "observation.hpp"

namespace forkprobe {

// The events and final statuses; with the check's verdict when one was asked for, which says
// whether it could be made (not after an interrupt).
std::string to_json(const Observation& run, bool check_asked, const std::vector<std::string>& deviations);

} // namespace forkprobe

#endif
