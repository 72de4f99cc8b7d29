#ifndef FORK_PROBE_TESTS_BUILT_HPP
#define FORK_PROBE_TESTS_BUILT_HPP

#include <cstring>
#include <unistd.h>

#include "described.hpp"
#include "probe_process.hpp"
#include "wait_status.hpp"

namespace forkprobe {

// The sanitizers' settings of the test's own environment, which a sanitized build passes on to
// every program it starts; nothing else of the environment is passed on.
inline std::vector<std::string> sanitizer_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        for (const char* name : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="}) {
            if (std::strncmp(*entry, name, std::strlen(name)) == 0) {
                entries.emplace_back(*entry);
            }
        }
    }
    return entries;
}

// A built program of the project, started with nothing in its environment but the sanitizers'.
inline ProbeOptions built_program(const char* path) {
    ProbeOptions options;
    options.program = path;
    options.environment = sanitizer_environment();
    return options;
}

// The built fork-probe under the built observer, sleeping its full 100 seconds.
inline ProbeOptions observed_probe() {
    ProbeOptions options = built_program(FORK_PROBE_PATH);
    options.observer = FORK_OBSERVER_PATH;
    return options;
}

} // namespace forkprobe

#endif
