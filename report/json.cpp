/*
 * Renders an observed run as one indented JSON document. to_json fills an ordered object, so keys
 * come out in the order they are assigned here. Events get times relative to the run's start, and
 * each process is summed up from its own events. The check's findings are passed in ready made;
 * nothing is judged here.
 */
#include "json.hpp"

#include <sys/wait.h>

#include "event_json.hpp"
#include "timeline.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

using Json = nlohmann::ordered_json;

Json process_json(const Observation& run, pid_t pid) {
    auto events = events_of(run.events, pid);
    // All keys are set to null first, so a process whose end was not seen has the same layout as
    // one that ended.
    Json process{{"pid", pid},
                 {"status", nullptr},
                 {"exit_code", nullptr},
                 {"signal", nullptr},
                 {"lifetime_ms", nullptr}};
    if (auto status = status_of(events)) {
        process["status"] = describe_status(*status);
        // At most one of exit_code and signal is filled, and the macros that read them are valid
        // only after these tests.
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

Json fields_json(const Event& event) {
    Json fields = Json::object();
    for (const auto& [key, value] : event.fields) {
        // Must come before the number test, which would otherwise write an injected 1 as a number
        // instead of true.
        if (key == FIELD_INJECTED) {
            fields[key] = value.integer() == 1;
        } else if (auto number = value.integer()) {
            fields[key] = *number;
        } else if (value.kind() == TRACE_TEXT) {
            fields[key] = escaped(value.text());
        } else {
            fields[key] = value.word();
        }
    }
    return fields;
}

std::string to_json(const Observation& run, bool check_asked, const std::vector<Deviation>& deviations) {
    Json doc;
    doc["schema_version"] = kJsonSchemaVersion;
    doc["version"] = run.watcher_version;
    doc["started_at"] = run.started_at;
    doc["start_monotonic_ns"] = run.start_ns;
    doc["probe"] = run.probe;
    doc["fast"] = run.fast;
    doc["interrupted"] = run.interrupted_by.has_value();
    doc["interrupted_by"] = run.interrupted_by ? Json(signal_name(*run.interrupted_by)) : Json(nullptr);
    doc["events"] = Json::array();
    for (const Event& event : run.events) {
        // Both times are offsets from the start: a start of 1000000 and an event at 3500000 give
        // t_ms 2.5 and t_ns 2500000.
        doc["events"].push_back({{"t_ms", static_cast<double>(event.time_ns - run.start_ns) / 1e6},
                                 {"t_ns", event.time_ns - run.start_ns},
                                 {"pid", event.pid},
                                 {"event", event.name},
                                 {"fields", fields_json(event)},
                                 {"text", describe(run, event)}});
    }
    doc["events_dropped"] = run.dropped_events;
    doc["ignored_trace_lines"] = run.ignored_count;
    doc["parent"] = process_json(run, run.parent);
    doc["child"] = run.child ? process_json(run, *run.child) : Json(nullptr);
    // Only where the probe was not the first process: a direct run's document stays as it was.
    for (const auto& [key, pids] :
         {std::pair{"wrappers", &run.wrappers}, std::pair{"probes_again", &run.probes_again}}) {
        // Both keys depend on wrappers, so a wrapped probe that ran once still gets an empty
        // probes_again list.
        if (!run.wrappers.empty()) {
            doc[key] = Json::array();
            for (pid_t pid : *pids) {
                doc[key].push_back(process_json(run, pid));
            }
        }
    }
    doc["stdout"] = run.out.head;
    doc["stdout_bytes"] = run.out.total;
    doc["stderr"] = run.err.head;
    doc["stderr_bytes"] = run.err.total;
    if (check_asked) {
        // An interrupted run ignores the deviations passed in; ok is null, so that the empty list
        // is not read as a pass.
        if (run.interrupted_by) {
            doc["check"] = {
                {"made", false}, {"why", "interrupted"}, {"ok", nullptr}, {"deviations", Json::array()}};
        } else {
            // Made an array explicitly, since a default Json is null and a run without deviations
            // must give an empty list.
            Json found = Json::array();
            for (const Deviation& deviation : deviations) {
                found.push_back({{"code", deviation.code}, {"text", deviation.text}});
            }
            doc["check"] = {{"made", true}, {"ok", deviations.empty()}, {"deviations", found}};
        }
    }
    // The probe's output may be any bytes; JSON text must be UTF-8.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace forkprobe
