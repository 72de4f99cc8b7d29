#ifndef FORK_PROBE_TRACE_HPP
#define FORK_PROBE_TRACE_HPP

// The trace's events as C++ values: reading them from lines, and making them without text.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trace_format.h"

namespace forkprobe {

struct Event {
    long long time_ns = 0;
    int pid = 0;
    std::string name;
    std::map<std::string, std::string> fields;

    // The field's value, or "" when the event has no such field.
    std::string field(const std::string& key) const;

    // The field's value as a whole number (parse_integer), or 0 when it is absent or not a number.
    long long number(const std::string& key) const;

    // Adds a field, for events made rather than read.
    Event& with(const std::string& key, const std::string& value);
    Event& with(const std::string& key, long long value);

    // The event as a trace line, without its newline.
    std::string line() const;
};

// A whole value as a decimal integer (digits, an optional leading '-'), or nothing when any of
// it is not one or it does not fit: the trace is untrusted, so a part of a value is no number.
std::optional<long long> parse_integer(const std::string& text);

class TraceError : public std::runtime_error {
public:
    TraceError(long line_number, std::string_view line, const std::string& why);
};

// One line without its newline; throws TraceError naming the line when it is no event.
Event parse_line(long line_number, std::string_view line);

// Reads a trace as it arrives, in pieces of any size: parses each line once it is whole.
class TraceReader {
public:
    // The events of the lines that `bytes` completes; throws TraceError on a malformed line.
    std::vector<Event> feed(std::string_view bytes);

    // At the end of the trace: throws TraceError if a last line was left unfinished.
    void finish() const;

    long lines() const { return lines_; }

private:
    std::string partial_;
    long lines_ = 0;
};

// Every event of a whole trace, in the order written.
std::vector<Event> parse_trace(std::string_view text);

// An address or offset as the trace spells it: "0x" and lower-case hex digits.
std::string hex_text(std::uint64_t value);

// Whether the event is one only a tool tells, from outside (EVENT_KILLED, EVENT_HUNG, ...).
bool trace_event_is_tools(std::string_view name);

// Now on the trace's clock (CLOCK_MONOTONIC, in ns), for events made outside the probe.
long long trace_clock_ns();

// The events of one process, in order.
std::vector<Event> events_of(const std::vector<Event>& events, int pid);

// The names of the events, in order.
std::vector<std::string> names_of(const std::vector<Event>& events);

// Text from elsewhere made safe for a terminal: \n, \t, \\, \" and \xHH for other bytes
// outside printable ASCII.
std::string escaped(std::string_view text);

// A text value of the trace (a path, a thread name) as the bytes it stands for: each %HH decoded;
// a '%' not followed by two hex digits is kept as it is. Show the result through escaped().
std::string percent_decoded(std::string_view value);

// A text value for a trace field, as trace_format.h spells it: every byte outside printable
// ASCII, and space and '%', as %HH. percent_decoded gives it back.
std::string percent_encoded(std::string_view text);

} // namespace forkprobe

#endif
