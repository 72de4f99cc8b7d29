#ifndef FORK_PROBE_TESTS_BUILT_HPP
#define FORK_PROBE_TESTS_BUILT_HPP

#include "probe_process.hpp"

namespace forkprobe {

// The built fork-probe under the built observer, sleeping its full 100 seconds.
inline ProbeOptions observed_probe() {
    ProbeOptions options;
    options.program = FORK_PROBE_PATH;
    options.observer = FORK_OBSERVER_PATH;
    return options;
}

} // namespace forkprobe

#endif
