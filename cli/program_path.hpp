#ifndef FORK_PROBE_PROGRAM_PATH_HPP
#define FORK_PROBE_PROGRAM_PATH_HPP

// Where the programs a tool starts are: a command looked up in PATH, the tool's own directory
// (beside which its observer is installed), a path with its links resolved.

#include <optional>
#include <string>

namespace forkprobe {

// As execvp looks a command up: the first executable regular file of that name in PATH, an
// empty entry being the current directory; PATH unset means the system's default. Nothing when
// there is none.
std::optional<std::string> find_in_path(const std::string& name);

// The directory of the running program (of /proc/self/exe), or "." when it cannot be read.
std::string own_directory();

// The path with every link and dot resolved, or the path itself when it cannot be.
std::string real_path(const std::string& path);

} // namespace forkprobe

#endif
