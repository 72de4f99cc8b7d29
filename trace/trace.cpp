/*
 * Turns trace text into typed events and events back into text. TraceReader::feed collects bytes
 * up to a newline and gives the line to parse_line, which splits it into words and has read_field
 * find each key's kind and build its FieldValue. Event::with goes through the same read_field, so
 * a field made in code meets the same checks as one that was read, and line() writes the kept
 * words out again. A reader holds the unfinished line and the line count between calls, so the
 * pieces of a trace go to one reader in order, with finish() after the last.
 */
#include "trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <variant>

namespace forkprobe {

namespace {

// Space is left out because it separates words. Bytes from 0x80 up fail whether char is signed
// (negative, so below ' ') or unsigned (above 0x7f).
bool printable(char c) {
    return c > ' ' && c < 0x7f;
}

// The line's words, split on single spaces; empty when a word is empty or holds an unprintable byte.
std::vector<std::string> words_of(std::string_view line) {
    // Starts with one empty word so that back() is valid from the first byte on; an empty line
    // therefore ends as an empty word and is refused.
    std::vector<std::string> words(1);
    for (char c : line) {
        if (c == ' ') {
            // A space right after an empty word is a leading or a doubled one. A trailing space is
            // caught by the check at the end.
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

// A whole value as a decimal integer (digits, an optional leading '-'), or nothing when any of
// it is not one or it does not fit: the trace is untrusted, so a part of a value is no number.
std::optional<long long> parse_integer(const std::string& text) {
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) {
        return std::nullopt; // strtoll would also take a sign or leading space
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // make a good number look too large.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // "12x" stops at the x. A lone "-" converts nothing and leaves end at the '-', so it is
    // refused here too.
    if (*end != '\0' || errno != 0) {
        return std::nullopt;
    }
    return value;
}

// Takes either case and gives -1 for any other character, which callers must test before using the
// digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::optional<std::uint64_t> parse_address(const std::string& text) {
    // "0x" and 1 to 16 digits. Sixteen digits of 4 bits fill 64 bits exactly, so the shifts below
    // cannot push a digit out.
    if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // For 0x1F the value goes 0, 1, then 1 * 16 + 15 = 31.
        value = value << 4U | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// The ranges are spelled out, so the answer does not depend on the locale as isalnum's would.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '+';
}

bool is_name(const std::string& text) {
    // all_of is true for an empty range, so the empty word needs its own test.
    return !text.empty() && std::all_of(text.begin(), text.end(), name_char);
}

// strerrorname_np's names, the observer's 0 and unknown, or a number a tool had no name for.
bool is_error(const std::string& text) {
    // EAGAIN passes; a lone "E" and the lower-case "busy" do not.
    bool named = text.size() > 1 && text[0] == 'E' && std::all_of(text.begin() + 1, text.end(), [](char c) {
                     return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                 });
    bool number =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return named || number || text == "unknown" || text == TRACE_THRD_ERROR;
}

// The words complete "<key> is not ..." in read_field's message, and the tests compare them
// exactly.
const char* kind_words(trace_kind kind) {
    switch (kind) {
    case TRACE_NATURAL:
        return "a whole number of 0 or more";
    case TRACE_INTEGER:
        return "a whole number";
    case TRACE_ADDRESS:
        return "a 0x hex number";
    case TRACE_TEXT:
        return "percent-encoded text";
    case TRACE_WORD:
        return "a name";
    case TRACE_ERROR:
        return "an error";
    }
    return "of its kind";
}

std::optional<trace_kind> field_kind(std::string_view event, std::string_view key) {
    struct EventField {
        std::string_view event;
        std::string_view key;
        trace_kind kind;
    };
#define TRACE_EVENT_FIELD_ROW(event, key, kind) EventField{event, key, kind},
    static const EventField exceptions[] = {TRACE_EVENT_FIELD_KINDS(TRACE_EVENT_FIELD_ROW)};
#undef TRACE_EVENT_FIELD_ROW
    // The event's own rows are searched before the general table, so a key can have one kind in a
    // fork event and another elsewhere. A key found in neither gives nothing, which read_field
    // reports as unknown.
    for (const EventField& row : exceptions) {
        if (row.event == event && row.key == key) {
            return row.kind;
        }
    }
#define TRACE_FIELD_ROW(key, kind) {key, kind},
    static const std::map<std::string_view, trace_kind> kinds{TRACE_FIELD_KINDS(TRACE_FIELD_ROW)};
#undef TRACE_FIELD_ROW
    auto it = kinds.find(key);
    return it == kinds.end() ? std::nullopt : std::optional<trace_kind>(it->second);
}

// The event's field read as its kind, or why it cannot be.
std::variant<FieldValue, std::string> read_field(std::string_view event, const std::string& key,
                                                 std::string word) {
    auto kind = field_kind(event, key);
    if (!kind) {
        return "a field the trace format does not know: " + key;
    }
    // The result holds either the value or the reason as a string, and callers tell them apart by
    // asking for the string. Neither caller gets a half-read value.
    if (auto value = FieldValue::read(*kind, std::move(word))) {
        return *std::move(value);
    }
    return key + " is not " + kind_words(*kind);
}

} // namespace

std::optional<FieldValue> FieldValue::read(trace_kind kind, std::string word) {
    // The word is moved into the value first and checked there through w; the parameter is moved
    // from and must not be read after this.
    FieldValue value(kind, std::move(word));
    const std::string& w = value.word_;
    switch (kind) {
    case TRACE_NATURAL:
    case TRACE_INTEGER: {
        auto number = parse_integer(w);
        if (!number || (kind == TRACE_NATURAL && *number < 0)) {
            return std::nullopt;
        }
        // A negative number is stored as its bits and cast back by integer(): -1 becomes 2^64 - 1
        // here and -1 again there.
        value.value_ = static_cast<std::uint64_t>(*number);
        return value;
    }
    case TRACE_ADDRESS: {
        auto parsed = parse_address(w);
        if (!parsed) {
            return std::nullopt;
        }
        value.value_ = *parsed;
        return value;
    }
    case TRACE_TEXT: {
        auto decoded = percent_decoded(w);
        if (!decoded) {
            return std::nullopt;
        }
        // Kept next to the spelled word, so that text() can return a reference while word() still
        // gives the trace's own spelling.
        value.decoded_ = *std::move(decoded);
        return value;
    }
    case TRACE_WORD:
        return is_name(w) ? std::optional<FieldValue>(std::move(value)) : std::nullopt;
    case TRACE_ERROR:
        return is_error(w) ? std::optional<FieldValue>(std::move(value)) : std::nullopt;
    }
    // Reached only by a kind outside the enumerators above.
    return std::nullopt;
}

std::optional<long long> FieldValue::integer() const {
    // Asks the kind and not the word, since value_ stays 0 for texts, names and errors and would
    // pass for a real zero.
    return kind_ == TRACE_NATURAL || kind_ == TRACE_INTEGER
               ? std::optional<long long>(static_cast<long long>(value_))
               : std::nullopt;
}

std::optional<std::uint64_t> FieldValue::address() const {
    return kind_ == TRACE_ADDRESS ? std::optional<std::uint64_t>(value_) : std::nullopt;
}

bool Event::has(std::string_view key) const {
    // The map's std::less<> lets a string_view be looked up without building a std::string.
    return fields.find(key) != fields.end();
}

std::string Event::field(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second.word();
}

std::optional<long long> Event::integer(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::nullopt : it->second.integer();
}

long long Event::number(std::string_view key) const {
    // Zero and absent look the same here; use integer() or has() where the difference matters.
    return integer(key).value_or(0);
}

std::optional<std::uint64_t> Event::address(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::nullopt : it->second.address();
}

std::string Event::text(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second.text();
}

Event& Event::with(const std::string& key, const std::string& value) {
    // The kind depends on the event's name, so the name must be set before fields are added. A
    // refused value throws before the map is touched and leaves the event as it was.
    auto read = read_field(name, key, value);
    if (auto* why = std::get_if<std::string>(&read)) {
        throw std::invalid_argument("a " + name + " event made with " + escaped(key + "=" + value) + ": " +
                                    *why);
    }
    // A repeated key replaces the earlier value. operator[] would not compile here, as FieldValue
    // has no default constructor.
    fields.insert_or_assign(key, std::get<FieldValue>(std::move(read)));
    return *this;
}

Event& Event::with(const std::string& key, long long value) {
    return with(key, std::to_string(value));
}

std::string Event::line() const {
    // Fields follow in key order, not in the order they were added or read.
    std::string out = std::to_string(time_ns) + " " + std::to_string(pid) + " " + name;
    for (const auto& [key, value] : fields) {
        out.append(" ").append(key).append("=").append(value.word());
    }
    return out;
}

// The line is cut before it is escaped, because feed() can pass an unfinished line of any length.
// Escaping can still make the quoted part up to four times as long.
TraceError::TraceError(long line_number, std::string_view line, const std::string& why)
    : std::runtime_error("malformed trace line " + std::to_string(line_number) + " (" + why + "): \"" +
                         escaped(line.substr(0, TRACE_LINE_MAX)) + "\"") {}

Event parse_line(long line_number, std::string_view line) {
    // The 1 is the newline, which is not part of the line given here but counts toward the limit.
    // A line's own text may thus be at most TRACE_LINE_MAX - 1 bytes, the same bound feed() keeps.
    if (line.size() + 1 > TRACE_LINE_MAX) {
        throw TraceError(line_number, line, "longer than " + std::to_string(TRACE_LINE_MAX) + " bytes");
    }
    std::vector<std::string> words = words_of(line);
    // words_of gives no words for a badly split line, so the size test covers that case and also
    // guards the indexing.
    std::optional<long long> time_ns = words.size() < 3 ? std::nullopt : parse_integer(words[0]);
    std::optional<long long> pid = words.size() < 3 ? std::nullopt : parse_integer(words[1]);
    // Time may be 0, a pid may not. The upper bound makes the cast to int below exact.
    if (!time_ns || *time_ns < 0 || !pid || *pid <= 0 || *pid > INT32_MAX) {
        throw TraceError(line_number, line, "not <ns> <pid> <event>");
    }
    Event event;
    event.time_ns = *time_ns;
    event.pid = static_cast<int>(*pid);
    event.name = words[2];
    for (std::size_t i = 3; i < words.size(); ++i) {
        // Only the first '=' splits, so path=a=b is the key path with the value a=b. An empty
        // value gets past this point and is left to its kind: a text may be empty, a number or a
        // name may not.
        auto equals = words[i].find('=');
        if (equals == 0 || equals == std::string::npos) {
            throw TraceError(line_number, line, "a field without key=value");
        }
        std::string key = words[i].substr(0, equals);
        auto read = read_field(event.name, key, words[i].substr(equals + 1));
        if (auto* why = std::get_if<std::string>(&read)) {
            throw TraceError(line_number, line, *why);
        }
        // When a line repeats a key, the last value stands.
        event.fields.insert_or_assign(std::move(key), std::get<FieldValue>(std::move(read)));
    }
    return event;
}

void TraceReader::feed(std::string_view bytes, std::vector<Event>& events) {
    for (std::size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
        // Added to what earlier feeds left, so a line split over several pieces is whole before it
        // is parsed.
        partial_.append(bytes.substr(0, newline));
        bytes.remove_prefix(newline + 1);
        // Counted before parsing, so errors number lines from 1. A blank line is counted too but
        // gives no event.
        ++lines_;
        if (!partial_.empty()) {
            events.push_back(parse_line(lines_, partial_));
        }
        partial_.clear();
    }
    partial_.append(bytes);
    // Checked on every feed, so input without a newline cannot pile up over many calls. The line
    // in progress is not yet in lines_, hence the + 1 in the error.
    if (partial_.size() >= TRACE_LINE_MAX) { // no whole line can follow
        throw TraceError(lines_ + 1, partial_, "longer than " + std::to_string(TRACE_LINE_MAX) + " bytes");
    }
}

void TraceReader::finish() const {
    if (!partial_.empty()) {
        throw TraceError(lines_ + 1, partial_, "unfinished");
    }
}

// The text must end in a newline or finish() throws; an empty text gives no events.
std::vector<Event> parse_trace(std::string_view text) {
    TraceReader reader;
    std::vector<Event> events;
    reader.feed(text, events);
    reader.finish();
    return events;
}

long long trace_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened before the multiplication, which would overflow a 32-bit time_t after
    // two seconds.
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string hex_text(std::uint64_t value) {
    // The longest result is 19 bytes: "0x", 16 digits and the ending zero.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string base_name(const std::string& path) {
    // A path that ends in a slash gives an empty name.
    return path.substr(path.rfind('/') + 1); // npos + 1: the whole of a path without a slash
}

bool trace_event_is_tools(std::string_view name) {
    // An event name that is missing from this list counts as the probe's own. The comparison is by
    // content, so any spelling from a parsed line matches.
    static constexpr std::string_view kTools[] = {
        EVENT_ASLEEP,  EVENT_ZOMBIE,   EVENT_OUTLIVED,    EVENT_KILLED,    EVENT_KILL_FAILED,
        EVENT_ENDED,   EVENT_REAPED,   EVENT_INTERRUPTED, EVENT_STOPPED,   EVENT_HUNG,
        EVENT_STALLED, EVENT_SPINNING, EVENT_MOVED_ON,    EVENT_UNFOLLOWED};
    return std::find(std::begin(kTools), std::end(kTools), name) != std::end(kTools);
}

// The events are copied, so the result stays valid when the input is changed or gone.
std::vector<Event> events_of(const std::vector<Event>& events, int pid) {
    std::vector<Event> mine;
    for (const Event& event : events) {
        if (event.pid == pid) {
            mine.push_back(event);
        }
    }
    return mine;
}

// Repeated names are kept, so the name at an index belongs to the event at that index.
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
            // Backslash and quote are escaped as well, so a real newline differs from the two
            // characters \n in the text, and a quote cannot seem to end the quoted line in a
            // TraceError.
            out += "\\t";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == ' ' || printable(c)) {
            out += c;
        } else {
            char hex[8];
            // Without the cast a signed 0xff would widen to ffffffff and be cut off by the buffer.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

std::optional<std::string> percent_decoded(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
        } else if (i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
            // %1B gives 1 * 16 + 11 = 27. The two digits are skipped here and the '%' by the
            // loop's own step. For "%4" the length test fails before a digit past the end is read.
            out += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string percent_encoded(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // '%' has to be encoded too, or a text that holds "%20" would come back with a space in
        // its place.
        if (byte <= ' ' || byte >= 0x7f || byte == '%') {
            out += '%';
            // The high half goes first, so a space (0x20) becomes %20. The unsigned byte keeps the
            // index within 0 to 15, which a negative char would not.
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace forkprobe
