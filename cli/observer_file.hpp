#ifndef FORK_PROBE_OBSERVER_FILE_HPP
#define FORK_PROBE_OBSERVER_FILE_HPP

#include <string>

namespace forkprobe {

// Why the file is not an observer this program can preload ("a 32-bit library", ...), or ""
// when it is: a shared library for this machine that exports the observer's marker.
std::string why_not_an_observer(const std::string& path);

// Whether the file is an ELF program without an interpreter, which no preload can enter.
bool is_static_program(const std::string& path);

} // namespace forkprobe

#endif
