#ifndef FORK_PROBE_CHECK_HPP
#define FORK_PROBE_CHECK_HPP

// The conformance check: how a run differs from what fork-probe must do.

#include <string>
#include <vector>

#include "observation.hpp"

namespace forkprobe {

// Each way in which the run differs, one line each, the cause before what follows from it.
std::vector<std::string> deviations(const Observation& run);

} // namespace forkprobe

#endif
