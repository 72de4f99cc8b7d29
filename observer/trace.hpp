#ifndef FORK_PROBE_TRACE_HPP
#define FORK_PROBE_TRACE_HPP

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace forkprobe {

// One line of the observer's output: "<monotonic ns> <pid> <name> [key=value ...]".
struct Event {
    long long time_ns = 0;
    int pid = 0;
    std::string name;
    std::map<std::string, std::string> fields;
    std::string line; // as read, for messages

    // The field's value, or "" when the event has no such field.
    std::string field(const std::string& key) const;

    // The field's value as a whole number, or 0 when it is absent or not a number.
    long long number(const std::string& key) const;
};

class TraceError : public std::runtime_error {
public:
    TraceError(int line_number, const std::string& line);
};

// Every event in the order written; throws TraceError on the first malformed line.
std::vector<Event> parse_trace(const std::string& text);

// The events of one process, in order.
std::vector<Event> events_of(const std::vector<Event>& events, int pid);

// The names of the events, in order.
std::vector<std::string> names_of(const std::vector<Event>& events);

} // namespace forkprobe

#endif
