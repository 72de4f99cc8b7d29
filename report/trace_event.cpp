/*
 * Builds the whole run as one trace-event JSON document and returns it as text. Lanes and spans
 * come from picture_of and become metadata and complete events; each entry of run.events becomes
 * an instant event; a run with a child may also get a pair of flow events. Spans pass through
 * nested, which sorts and clips them, before span_json writes them. Times are taken relative to
 * run.start_ns before conversion, so that everything shares one axis.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "event_json.hpp"
#include "pictures.hpp"
#include "spans.hpp"
#include "timeline.hpp"
#include "trace_event_time.hpp"

namespace forkprobe {

namespace {

using Json = nlohmann::ordered_json;

// A span as a viewer gets it: made to nest in its lane, as viewers stack them, so that one that
// would end past the span around it ends there (its args keep its real end).
struct Drawn {
    // Points into the vector given to nested, which must outlive this and stay unresized.
    const Span* span;
    long long end_ns;
};

// Sorts the spans, then walks them with a stack of open ends for each pid. With 0-100, 10-120 and
// 105-130 in one lane, the second is cut to 100; the third finds both ended, and keeps 130.
std::vector<Drawn> nested(const std::vector<Span>& spans) {
    std::vector<Drawn> drawn;
    drawn.reserve(spans.size());
    for (const Span& span : spans) {
        drawn.push_back({&span, span.end_ns});
    }
    // An enclosing span must come before those inside it. On equal starts the longer goes first:
    // were 0-20 ahead of 0-50, the longer would be cut to 20.
    std::stable_sort(drawn.begin(), drawn.end(), [](const Drawn& a, const Drawn& b) {
        const Span& x = *a.span;
        const Span& y = *b.span;
        return x.pid != y.pid             ? x.pid < y.pid
               : x.start_ns != y.start_ns ? x.start_ns < y.start_ns
                                          : x.end_ns > y.end_ns;
    });
    std::map<pid_t, std::vector<long long>> open; // each lane's enclosing ends, innermost last
    for (Drawn& d : drawn) {
        auto& ends = open[d.span->pid];
        // With <=, a span that starts exactly where another ends is its neighbour, not nested in
        // it.
        while (!ends.empty() && ends.back() <= d.span->start_ns) {
            ends.pop_back();
        }
        if (!ends.empty()) {
            d.end_ns = std::min(d.end_ns, ends.back());
        }
        // Pushing the clipped end keeps the innermost end the smallest, so checking the last one
        // is enough.
        ends.push_back(d.end_ns);
    }
    return drawn;
}

Json span_json(const Drawn& drawn, long long start_ns) {
    const Span& span = *drawn.span;
    double ts = trace_event_us(span.start_ns - start_ns);
    Json args{{"start_ns", span.start_ns - start_ns},
              {"end_ns", span.end_ns - start_ns},
              {"duration_ns", span.end_ns - span.start_ns}};
    if (span.deviates) {
        args["deviation"] = span.label;
    }
    return {{"name", span_name(span.kind)},
            {"cat", "span"},
            {"ph", "X"},
            {"ts", ts},
            {"dur", trace_event_dur(ts, trace_event_us(drawn.end_ns - start_ns))},
            {"pid", span.pid},
            {"tid", span.pid},
            {"args", args}};
}

} // namespace

std::string to_trace_event(const Observation& run) {
    Picture picture = picture_of(run);
    // An explicit array, since a default Json with nothing pushed would be written as null.
    Json events = Json::array();
    // Numbers the lanes in the picture's order, so that a viewer need not order them by pid.
    int sort_index = 0;
    for (const Lane& lane : picture.lanes) {
        events.push_back({{"name", "process_name"},
                          {"ph", "M"},
                          {"pid", lane.pid},
                          {"tid", lane.pid},
                          {"args", {{"name", lane.title}}}});
        events.push_back({{"name", "process_sort_index"},
                          {"ph", "M"},
                          {"pid", lane.pid},
                          {"tid", lane.pid},
                          {"args", {{"sort_index", sort_index++}}}});
        events.push_back({{"name", "thread_name"},
                          {"ph", "M"},
                          {"pid", lane.pid},
                          {"tid", lane.pid},
                          {"args", {{"name", lane.role}}}});
    }
    // Each lane's spans by their start, one around another first.
    for (const Drawn& drawn : nested(picture.spans)) {
        events.push_back(span_json(drawn, run.start_ns));
    }
    for (const Event& event : run.events) {
        Json args = fields_json(event);
        // Set after the fields, so it replaces a field of the same name.
        args["text"] = describe(run, event);
        events.push_back({{"name", event.name},
                          {"cat", "event"},
                          {"ph", "i"},
                          {"s", "t"},
                          {"ts", trace_event_us(event.time_ns - run.start_ns)},
                          {"pid", event.pid},
                          {"tid", event.pid},
                          {"args", args}});
    }
    // The fork, as a flow from the parent's call to the child's first event.
    if (run.child) {
        auto probe = last_image(events_of(run.events, run.parent)); // kept: fork points into it
        auto child = events_of(run.events, *run.child);
        const Event* fork = first(probe, EVENT_FORK);
        // Without both ends there is no arrow, and neither half is written.
        if (fork != nullptr && !child.empty()) {
            events.push_back({{"name", "fork"},
                              {"cat", "fork"},
                              {"ph", "s"},
                              {"id", 1},
                              {"ts", trace_event_us(fork->time_ns - run.start_ns)},
                              {"pid", run.parent},
                              {"tid", run.parent}});
            // Shares name, cat and id with the start, which is how a viewer pairs them; "bp" "e"
            // binds the arrow to the enclosing slice, not the next one.
            events.push_back({{"name", "fork"},
                              {"cat", "fork"},
                              {"ph", "f"},
                              {"bp", "e"},
                              {"id", 1},
                              {"ts", trace_event_us(child.front().time_ns - run.start_ns)},
                              {"pid", *run.child},
                              {"tid", *run.child}});
        }
    }
    Json doc{{"traceEvents", events}, {"displayTimeUnit", "ms"}};
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw.
    return doc.dump(1, ' ', false, Json::error_handler_t::replace);
}

} // namespace forkprobe
