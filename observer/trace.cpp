/*
 * Turns the observer's text into Event records and offers simple cuts of the result. parse_trace
 * hands each non-empty line to parse_line, which needs a time, a positive pid and a name before
 * the key=value words. One bad line throws, so a caller gets the whole trace or none of it.
 */
#include "trace.hpp"

#include <cstdlib>
#include <sstream>

namespace forkprobe {

namespace {

bool parse_integer(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Text without digits leaves end at its start, and trailing characters leave it short of the
    // terminator, so both fail. value is written even then: "12x" stores 12 and answers false, so
    // callers must test the answer.
    value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0';
}

} // namespace

std::string Event::field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

long long Event::number(const std::string& key) const {
    long long value = 0;
    return parse_integer(field(key), value) ? value : 0;
}

TraceError::TraceError(int line_number, const std::string& line)
    : std::runtime_error("malformed trace line " + std::to_string(line_number) + ": \"" + line + "\"") {}

namespace {

Event parse_line(int line_number, const std::string& line) {
    std::istringstream words(line);
    std::string time;
    std::string pid;
    Event event;
    long long pid_value = 0;
    if (!(words >> time >> pid >> event.name) || !parse_integer(time, event.time_ns) ||
        !parse_integer(pid, pid_value) || pid_value <= 0) {
        throw TraceError(line_number, line);
    }
    event.pid = static_cast<int>(pid_value);
    for (std::string word; words >> word;) {
        auto equals = word.find('=');
        if (equals == 0 || equals == std::string::npos) {
            throw TraceError(line_number, line);
        }
        // The split is at the first equals sign: a=b=c gives key a and value b=c, and a= gives an
        // empty value. A repeated key keeps its last value.
        event.fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    event.line = line;
    return event;
}

} // namespace

std::vector<Event> parse_trace(const std::string& text) {
    std::vector<Event> events;
    std::istringstream lines(text);
    int line_number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before the empty test, so that an error gives the line's true place in the text.
        ++line_number;
        if (!line.empty()) {
            events.push_back(parse_line(line_number, line));
        }
    }
    return events;
}

std::vector<Event> events_of(const std::vector<Event>& events, int pid) {
    std::vector<Event> mine;
    for (const Event& event : events) {
        if (event.pid == pid) {
            mine.push_back(event);
        }
    }
    return mine;
}

std::vector<std::string> names_of(const std::vector<Event>& events) {
    std::vector<std::string> names;
    names.reserve(events.size());
    for (const Event& event : events) {
        names.push_back(event.name);
    }
    return names;
}

} // namespace forkprobe
