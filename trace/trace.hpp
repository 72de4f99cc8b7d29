#ifndef FORK_PROBE_TRACE_HPP
#define FORK_PROBE_TRACE_HPP

// The trace's events as C++ values: reading them from lines, and making them without text.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trace_format.h"

namespace forkprobe {

// One field's value: the word the trace spells, read once as its field's kind (trace_format.h).
class FieldValue {
public:
    // The word as a value of the kind, or nothing when it is not one.
    static std::optional<FieldValue> read(trace_kind kind, std::string word);

    trace_kind kind() const { return kind_; }
    const std::string& word() const { return word_; }
    // A natural or integer field's number, else nothing.
    std::optional<long long> integer() const;
    // An address field's value, else nothing.
    std::optional<std::uint64_t> address() const;
    // A text field's bytes, decoded; any other field's word.
    const std::string& text() const { return kind_ == TRACE_TEXT ? decoded_ : word_; }

    bool operator==(const FieldValue& other) const { return kind_ == other.kind_ && word_ == other.word_; }

private:
    FieldValue(trace_kind kind, std::string word) : kind_(kind), word_(std::move(word)) {}

    trace_kind kind_;
    std::string word_;
    std::string decoded_;     // of a text field
    std::uint64_t value_ = 0; // of a number (its bits) or an address
};

struct Event {
    long long time_ns = 0;
    int pid = 0;
    std::string name;
    std::map<std::string, FieldValue, std::less<>> fields;

    bool has(std::string_view key) const;

    // The field's word as the trace spells it, or "" when the event has no such field.
    std::string field(std::string_view key) const;

    // The field's number, or nothing when it is absent or of no number's kind.
    std::optional<long long> integer(std::string_view key) const;

    // The field's number, or 0 when it is absent or of no number's kind.
    long long number(std::string_view key) const;

    // An address field's value, or nothing when it is absent or of another kind.
    std::optional<std::uint64_t> address(std::string_view key) const;

    // A text field as the bytes it stands for (show it through escaped()), any other as its
    // word; "" when absent.
    std::string text(std::string_view key) const;

    // Adds a field, for events made rather than read, read as a trace line's would be; throws
    // std::invalid_argument for a value not of its field's kind, which no line could hold.
    Event& with(const std::string& key, const std::string& value);
    Event& with(const std::string& key, long long value);

    // The event as a trace line, without its newline.
    std::string line() const;
};

class TraceError : public std::runtime_error {
public:
    TraceError(long line_number, std::string_view line, const std::string& why);
};

// One line without its newline; throws TraceError naming the line when it is no event.
Event parse_line(long line_number, std::string_view line);

// Reads a trace as it arrives, in pieces of any size: parses each line once it is whole.
class TraceReader {
public:
    // Appends the events of the lines that `bytes` completes; throws TraceError on a malformed
    // line, those before it appended.
    void feed(std::string_view bytes, std::vector<Event>& events);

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

// A path's last component, as the reports name an object or a program by it.
std::string base_name(const std::string& path);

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

// A text value of the trace (a path, a thread name) as the bytes it stands for, each %HH decoded;
// nothing when a '%' is not followed by two hex digits. Show the result through escaped().
std::optional<std::string> percent_decoded(std::string_view value);

// A text value for a trace field, as trace_format.h spells it: every byte outside printable
// ASCII, and space and '%', as %HH. percent_decoded gives it back.
std::string percent_encoded(std::string_view text);

} // namespace forkprobe

#endif
