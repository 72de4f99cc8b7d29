#ifndef FORK_PROBE_OUTPUT_HPP
#define FORK_PROBE_OUTPUT_HPP

// A command's own output: what the watcher tells goes to a buffer, written out once per wake-up;
// every writer waits out a descriptor left non-blocking.

#include <stdexcept>
#include <string>
#include <string_view>

namespace forkprobe {

// A command's results could not be written.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Adds `text` to stdout's buffer, writing it out once it is large; throws WriteError once a
// write has failed.
void print(const std::string& text);
// Writes the buffer out; throws WriteError ("write error: ...") if it cannot.
void flush_output();

// Writes all of `data` to `fd`, waiting with poll while a non-blocking descriptor is full (as a
// caller may leave stdout); throws WriteError(what + "write error: " + the error).
void write_all(int fd, std::string_view data, const std::string& what);

} // namespace forkprobe

#endif
