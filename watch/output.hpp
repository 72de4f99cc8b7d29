#ifndef FORK_PROBE_OUTPUT_HPP
#define FORK_PROBE_OUTPUT_HPP

// The watcher's own output: what it tells goes to stdout's buffer, written out once per wake-up.

#include <stdexcept>
#include <string>

namespace forkprobe {

// The watcher's results could not be written.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes all of `text` to stdout's buffer; throws WriteError once a write has failed.
void print(const std::string& text);
void flush_output();

} // namespace forkprobe

#endif
