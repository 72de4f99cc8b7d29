#ifndef FORK_PROBE_CHECK_HPP
#define FORK_PROBE_CHECK_HPP

// The conformance check: how a run differs from what fork-probe must do.

#include <string>
#include <vector>

#include "observation.hpp"

namespace forkprobe {

// One way in which the run differs: a stable code ("lock_never_taken") for programs, the words
// ("parent never took the lock") for people.
struct Deviation {
    std::string code;
    std::string text;

    bool operator==(const Deviation& other) const { return code == other.code && text == other.text; }
};

// Each way in which the run differs, the cause before what follows from it. The check is about
// the parent's last image, the probe, whatever wrappers exec'd or forked it.
std::vector<Deviation> find_deviations(const Observation& run);

} // namespace forkprobe

#endif
