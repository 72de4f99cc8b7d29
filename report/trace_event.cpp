#include "pictures.hpp"

#include <nlohmann/json.hpp>

#include "spans.hpp"
#include "timeline.hpp"

namespace forkprobe {

std::string to_trace_event(const Observation& run) {
    using Json = nlohmann::ordered_json;
    Picture picture = picture_of(run);
    auto us = [&run](long long ns) { return static_cast<double>(ns - run.start_ns) / 1e3; };
    Json events = Json::array();
    for (const Lane& lane : picture.lanes) {
        events.push_back({{"name", "process_name"},
                          {"ph", "M"},
                          {"pid", lane.pid},
                          {"tid", lane.pid},
                          {"args", {{"name", lane.title}}}});
    }
    for (const Span& span : picture.spans) {
        events.push_back({{"name", span.label},
                          {"cat", span_name(span.kind)},
                          {"ph", "X"},
                          {"ts", us(span.start_ns)},
                          {"dur", static_cast<double>(span.end_ns - span.start_ns) / 1e3},
                          {"pid", span.pid},
                          {"tid", span.pid}});
    }
    for (const Event& event : run.events) {
        events.push_back({{"name", describe(run, event)},
                          {"cat", event.name},
                          {"ph", "i"},
                          {"s", "t"},
                          {"ts", us(event.time_ns)},
                          {"pid", event.pid},
                          {"tid", event.pid}});
    }
    Json doc{{"traceEvents", events}, {"displayTimeUnit", "ms"}};
    return doc.dump(1, ' ', false, Json::error_handler_t::replace);
}

} // namespace forkprobe
