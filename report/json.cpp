#include "json.hpp"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "timeline.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

using Json = nlohmann::ordered_json;

Json process_json(const Observation& run, pid_t pid) {
    auto events = events_of(run.events, pid);
    Json process{{"pid", pid},
                 {"status", nullptr},
                 {"exit_code", nullptr},
                 {"signal", nullptr},
                 {"lifetime_ms", nullptr}};
    if (auto status = status_of(events)) {
        process["status"] = describe_status(*status);
        if (WIFEXITED(*status)) {
            process["exit_code"] = WEXITSTATUS(*status);
        } else if (WIFSIGNALED(*status)) {
            process["signal"] = signal_name(WTERMSIG(*status));
        }
    }
    if (auto lifetime = lifetime_ms(run, pid)) {
        process["lifetime_ms"] = *lifetime;
    }
    return process;
}

} // namespace

std::string to_json(const Observation& run, bool check_asked, const std::vector<std::string>& deviations) {
    Json doc;
    doc["version"] = run.watcher_version;
    doc["started_at"] = run.started_at;
    doc["start_monotonic_ns"] = run.start_ns;
    doc["probe"] = run.probe;
    doc["fast"] = run.fast;
    doc["interrupted"] = run.interrupted_by.has_value();
    doc["interrupted_by"] = run.interrupted_by ? Json(signal_name(*run.interrupted_by)) : Json(nullptr);
    doc["events"] = Json::array();
    for (const Event& event : run.events) {
        doc["events"].push_back({{"t_ms", static_cast<double>(event.time_ns - run.start_ns) / 1e6},
                                 {"pid", event.pid},
                                 {"event", event.name},
                                 {"fields", Json(event.fields)},
                                 {"text", describe(run, event)}});
    }
    doc["events_dropped"] = run.dropped_events;
    doc["ignored_trace_lines"] = run.ignored_count;
    doc["parent"] = process_json(run, run.parent);
    doc["child"] = run.child ? process_json(run, *run.child) : Json(nullptr);
    doc["stdout"] = run.out.head;
    doc["stdout_bytes"] = run.out.total;
    doc["stderr"] = run.err.head;
    doc["stderr_bytes"] = run.err.total;
    if (check_asked) {
        if (run.interrupted_by) {
            doc["check"] = {
                {"made", false}, {"why", "interrupted"}, {"ok", nullptr}, {"deviations", Json::array()}};
        } else {
            doc["check"] = {{"made", true}, {"ok", deviations.empty()}, {"deviations", deviations}};
        }
    }
    // The probe's output may be any bytes; JSON text must be UTF-8.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace forkprobe
