#ifndef FORK_PROBE_LOCKS_SITES_HPP
#define FORK_PROBE_LOCKS_SITES_HPP

// The names of the places where locks were taken, read from the objects' own symbols.

#include <cstdint>
#include <functional>
#include <string>

namespace forkprobe {

// The function at an offset from an object's load start ("log_write+0x2a"), or "" when none
// is known; objects are read once each.
std::function<std::string(const std::string& object, std::uint64_t offset)> function_names();

} // namespace forkprobe

#endif
