#include "trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

namespace forkprobe {

namespace {

bool printable(char c) {
    return c > ' ' && c < 0x7f;
}

// The line's words, split on single spaces; empty when a word is empty or holds an unprintable byte.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words(1);
    for (char c : line) {
        if (c == ' ') {
            if (words.back().empty()) {
                return {};
            }
            words.emplace_back();
        } else if (printable(c)) {
            words.back() += c;
        } else {
            return {};
        }
    }
    return words.back().empty() ? std::vector<std::string>{} : words;
}

} // namespace

std::optional<long long> parse_integer(const std::string& text) {
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) {
        return std::nullopt; // strtoll would also take a sign or leading space
    }
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) {
        return std::nullopt;
    }
    return value;
}

std::string Event::field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

long long Event::number(const std::string& key) const {
    return parse_integer(field(key)).value_or(0);
}

Event& Event::with(const std::string& key, const std::string& value) {
    fields[key] = value;
    return *this;
}

Event& Event::with(const std::string& key, long long value) {
    return with(key, std::to_string(value));
}

std::string Event::line() const {
    std::string text = std::to_string(time_ns) + " " + std::to_string(pid) + " " + name;
    for (const auto& [key, value] : fields) {
        text.append(" ").append(key).append("=").append(value);
    }
    return text;
}

TraceError::TraceError(long line_number, std::string_view line, const std::string& why)
    : std::runtime_error("malformed trace line " + std::to_string(line_number) + " (" + why + "): \"" +
                         escaped(line.substr(0, TRACE_LINE_MAX)) + "\"") {}

Event parse_line(long line_number, std::string_view line) {
    if (line.size() + 1 > TRACE_LINE_MAX) {
        throw TraceError(line_number, line, "longer than " + std::to_string(TRACE_LINE_MAX) + " bytes");
    }
    std::vector<std::string> words = words_of(line);
    std::optional<long long> time_ns = words.size() < 3 ? std::nullopt : parse_integer(words[0]);
    std::optional<long long> pid = words.size() < 3 ? std::nullopt : parse_integer(words[1]);
    if (!time_ns || *time_ns < 0 || !pid || *pid <= 0 || *pid > INT32_MAX) {
        throw TraceError(line_number, line, "not <ns> <pid> <event>");
    }
    Event event;
    event.time_ns = *time_ns;
    event.pid = static_cast<int>(*pid);
    event.name = words[2];
    for (std::size_t i = 3; i < words.size(); ++i) {
        auto equals = words[i].find('=');
        if (equals == 0 || equals == std::string::npos) {
            throw TraceError(line_number, line, "a field without key=value");
        }
        event.fields[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return event;
}

std::vector<Event> TraceReader::feed(std::string_view bytes) {
    std::vector<Event> events;
    for (std::size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
        partial_.append(bytes.substr(0, newline));
        bytes.remove_prefix(newline + 1);
        ++lines_;
        if (!partial_.empty()) {
            events.push_back(parse_line(lines_, partial_));
        }
        partial_.clear();
    }
    partial_.append(bytes);
    if (partial_.size() >= TRACE_LINE_MAX) { // no whole line can follow
        throw TraceError(lines_ + 1, partial_, "longer than " + std::to_string(TRACE_LINE_MAX) + " bytes");
    }
    return events;
}

void TraceReader::finish() const {
    if (!partial_.empty()) {
        throw TraceError(lines_ + 1, partial_, "unfinished");
    }
}

std::vector<Event> parse_trace(std::string_view text) {
    TraceReader reader;
    std::vector<Event> events = reader.feed(text);
    reader.finish();
    return events;
}

long long trace_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string hex_text(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool trace_event_is_tools(std::string_view name) {
    static constexpr std::string_view kTools[] = {
        EVENT_ASLEEP,  EVENT_ZOMBIE,   EVENT_OUTLIVED,    EVENT_KILLED,  EVENT_KILL_FAILED,
        EVENT_ENDED,   EVENT_REAPED,   EVENT_INTERRUPTED, EVENT_STOPPED, EVENT_HUNG,
        EVENT_STALLED, EVENT_MOVED_ON, EVENT_UNFOLLOWED};
    return std::find(std::begin(kTools), std::end(kTools), name) != std::end(kTools);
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

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == ' ' || printable(c)) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

std::string percent_decoded(std::string_view value) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            out += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string percent_encoded(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7f || byte == '%') {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace forkprobe
