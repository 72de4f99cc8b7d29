// The fates as one JSON document; man/fork-locks.1 (JSON REPORT) describes its schema.

#include <nlohmann/json.hpp>

#include "fates.hpp"
#include "wait_status.hpp"

#include <sys/wait.h>

namespace forkprobe {

namespace {

using Json = nlohmann::ordered_json;

// An empty optional turns into JSON null while its key stays in the object. The test is on
// presence, not value, so a known 0 is written as 0.
template <typename T> Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Empty text counts as not known, so a reader of the report cannot tell an empty string from a
// missing one.
Json text_or_null(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// The subtraction is done on integers, before the change to double, so large clock values lose no
// digits. A start of 5000000000 and a time of 5001500000 give 1.5; a time before the start comes
// out negative.
double ms_from(const Fates& fates, long long ns) {
    return static_cast<double>(ns - fates.start_ns()) / 1e6;
}

// The site's frames, innermost first.
Json frames_json(const SiteName& name) {
    // Made an array explicitly: a default Json is null, and a site without frames has to read as
    // [].
    Json frames = Json::array();
    for (const SiteFrame& frame : name.frames) {
        frames.push_back({{"function", text_or_null(frame.function)},
                          {"file", text_or_null(frame.file)},
                          {"line", or_null(frame.line)},
                          {"object", frame.object},
                          {"offset", or_null(frame.offset)}});
    }
    return frames;
}

// One lock the child got held, with its site and its whole history. Unknown values stay as null
// keys, so each entry has the same keys in the same order.
Json held_json(const HeldLock& lock) {
    Json history = Json::array();
    for (const FateStep& step : lock.history) {
        history.push_back(step.text);
    }
    const SiteName& name = lock.named;
    // `own` is written only when there are frames, since with none it would point at nothing in
    // site_frames. An empty fate is spelled out in words here, while fate_code goes through its
    // own conversion.
    return {{"lock", lock.lock},
            {"type", lock.type},
            {"kind", lock.kind},
            {"mode", text_or_null(lock.mode)},
            {"owner", or_null(lock.owner)},
            {"owner_name", text_or_null(lock.owner_name)},
            {"count", or_null(lock.count)},
            {"site", site_text(lock.site, name)},
            {"site_object", lock.site.object},
            {"site_offset", or_null(lock.site.offset)},
            {"site_frames", frames_json(name)},
            {"site_frame", name.frames.empty() ? Json(nullptr) : Json(name.own)},
            {"site_note", text_or_null(name.note)},
            {"site_caller", name.caller ? Json{{"function", text_or_null(name.caller->function)},
                                               {"file", text_or_null(name.caller->file)},
                                               {"object", name.caller->object}}
                                        : Json(nullptr)},
            {"listed", lock.listed},
            {"fate_code", fate_code(lock.fate_code)},
            {"fate", lock.fate.empty() ? "never touched by the child" : lock.fate},
            {"history", history}};
}

// How a process ended: exited with a code, or ended by a signal (its number as the code), or
// ended with a status nobody told ("unknown"); null for a code or signal not known.
Json end_json(const std::optional<int>& status) {
    // The optional is tested before the macros look at it. On Linux a status of 256 reads as
    // exited with code 1, and a status of 9 as ended by SIGKILL with code 9.
    if (status && WIFEXITED(*status)) {
        return {{"how", "exited"}, {"code", WEXITSTATUS(*status)}, {"signal", nullptr}};
    }
    if (status && WIFSIGNALED(*status)) {
        return {{"how", "signal"}, {"code", WTERMSIG(*status)}, {"signal", signal_name(WTERMSIG(*status))}};
    }
    return {{"how", "unknown"}, {"code", nullptr}, {"signal", nullptr}};
}

// Null as a whole means no end was seen; an end that was seen without a status still gives an
// object, with "how" as "unknown".
Json child_end_json(const Fates& fates, const ChildEnd& ended) {
    if (!ended.seen) {
        return nullptr;
    }
    Json end = end_json(ended.status);
    // The ordered object keeps insertion order, so these keys follow the how, code and signal that
    // end_json wrote.
    end["collected_by"] = text_or_null(ended.collected_by);
    end["ended_by_fork_locks"] = text_or_null(ended.ended_for);
    end["time_ms"] = ms_from(fates, ended.time_ns);
    return end;
}

// Hazards or notes, each as the report has it; a hazard with its line on what would have made
// it safe.
Json hazards_json(const Fates& fates, const std::vector<Hazard>& all, bool safe) {
    Json list = Json::array();
    for (const Hazard& hazard : all) {
        Json entry{{"code", hazard.code},
                   {"pid", hazard.pid},
                   {"lock", text_or_null(hazard.lock)},
                   {"what", hazard.what},
                   {"time_ms", ms_from(fates, hazard.time_ns)},
                   {"count", hazard.count},
                   {"stack", hazard.stack}};
        // Notes lack the "safe" key altogether instead of carrying it as null, so a reader must
        // test for the key and not only for its value.
        if (safe) {
            entry["safe"] = fates.safe_words(hazard);
        }
        // The entry is not used again, so its strings and stack are moved into the list and not
        // copied.
        list.push_back(std::move(entry));
    }
    return list;
}

// The could-hang findings, each with the threads that used its lock.
Json predictions_json(const Fates& fates) {
    Json predictions = Json::array();
    for (const Prediction& prediction : fates.predictions()) {
        // Begun afresh for each finding, so that no finding lists the users of the one before; a
        // finding without users gets [].
        Json users = Json::array();
        for (const LockUser& user : prediction.users) {
            users.push_back({{"tid", user.tid},
                             {"name", text_or_null(user.name)},
                             {"site", user.site_words},
                             {"site_object", user.site.object},
                             {"site_offset", or_null(user.site.offset)}});
        }
        predictions.push_back({{"code", prediction.code},
                               {"pid", prediction.pid},
                               {"lock", prediction.lock},
                               {"call", prediction.call},
                               {"site", prediction.site_words},
                               {"site_object", prediction.site.object},
                               {"site_offset", or_null(prediction.site.offset)},
                               {"atfork", prediction.atfork},
                               {"users", users},
                               {"takes_by_others", prediction.takes_by_others},
                               {"what", prediction.what},
                               {"safe", fates.safe_words(prediction)},
                               {"time_ms", ms_from(fates, prediction.time_ns)}});
    }
    return predictions;
}

} // namespace

// Builds the lists first, then places them in one ordered document, so key order in the output is
// the order written here. Times called time_ms count from fates.start_ns(); start_monotonic_ns
// gives that zero point itself, for matching with other clock readings.
std::string fates_json(const Fates& fates, const FatesRun& run) {
    Json forks = Json::array();
    for (const Fork& fork : fates.forks()) {
        Json threads = Json::array();
        for (const ForkThread& thread : fork.threads) {
            // A thread without a known tid is still listed, with a null tid, and `uncertain` picks
            // between the two state words.
            threads.push_back({{"tid", or_null(thread.tid)},
                               {"name", thread.name},
                               {"state", thread.uncertain ? STATE_UNCERTAIN : STATE_OK}});
        }
        Json held = Json::array();
        for (const HeldLock& lock : fork.held) {
            held.push_back(held_json(lock));
        }
        // A parent of 0 stands for not known and becomes null. The child's own time is preferred;
        // a fork whose child_ns is 0 is dated by parent_ns instead. Both arms of each choice are
        // wrapped in Json because a number or string and nullptr share no common type.
        forks.push_back({{"parent", fork.parent != 0 ? Json(fork.parent) : Json(nullptr)},
                         {"child", fork.child},
                         {"thread", or_null(fork.thread)},
                         {"time_ms", ms_from(fates, fork.child_ns != 0 ? fork.child_ns : fork.parent_ns)},
                         {"threads", threads},
                         {"held", held},
                         {"overflow", fork.overflow},
                         {"untracked", fork.untracked},
                         {"exec", fork.exec_made ? Json(fork.exec_path) : Json(nullptr)},
                         {"end", text_or_null(fork.end_text)},
                         {"ended", child_end_json(fates, fork.ended)}});
    }
    Json folded = Json::array();
    for (const ForkShape& shape : fates.shapes()) {
        // A shape that folded no forks adds nothing and is left out, so "folded" is [] when none
        // was.
        if (shape.folded > 0) {
            // Children are listed by pid only as far as they were kept: 10 folded forks with 4
            // children listed give children_untold 6. The size is cast to signed first, so the
            // difference is not computed as unsigned.
            folded.push_back(
                {{"like", shape.like},
                 {"forks", shape.folded},
                 {"children", shape.children},
                 {"children_untold", shape.folded - static_cast<long long>(shape.children.size())},
                 {"held", shape.held},
                 {"latent", shape.latent},
                 {"not_followed", shape.not_followed}});
        }
    }
    Json unfollowed = Json::array();
    for (const Unfollowed& lost : fates.unfollowed()) {
        unfollowed.push_back(
            {{"pid", lost.pid}, {"why", lost.why}, {"time_ms", ms_from(fates, lost.time_ns)}});
    }
    long long untold = 0; // made without a fork line, past those kept of each parent
    for (const auto& [parent, made] : fates.made_unseen()) {
        // Summed over all parents: one with 5 made and 3 kept adds 2, one with 2 made and 2 kept
        // adds 0, so the total is 2.
        untold += made.count - static_cast<long long>(made.children.size());
    }
    // Without a status both flags are false, and then "status" and "signal" are both null. With
    // one, at most one of the two is set.
    bool exited = run.status && WIFEXITED(*run.status);
    bool signalled = run.status && WIFSIGNALED(*run.status);
    // A run with an error gets a null verdict, so "error" and "verdict" are never both filled by a
    // failed run. "interrupted" is derived from interrupted_by, which keeps the two keys in
    // agreement.
    Json doc{{"schema_version", kFatesSchemaVersion},
             {"version", run.version},
             {"program", run.program},
             {"started_at", run.started_at},
             {"start_monotonic_ns", fates.start_ns()},
             {"status", exited ? Json(WEXITSTATUS(*run.status)) : Json(nullptr)},
             {"signal", signalled ? Json(signal_name(WTERMSIG(*run.status))) : Json(nullptr)},
             {"interrupted", run.interrupted_by.has_value()},
             {"interrupted_by", run.interrupted_by ? Json(signal_name(*run.interrupted_by)) : Json(nullptr)},
             {"error", text_or_null(run.error)},
             {"verdict", run.error.empty() ? Json(fates.verdict()) : Json(nullptr)},
             {"fork_count", fates.fork_count()},
             {"forks", forks},
             {"folded", folded},
             {"hazards", hazards_json(fates, fates.hazards(), true)},
             {"notes", hazards_json(fates, fates.notes(), false)},
             {"predictions", predictions_json(fates)},
             {"unfollowed", unfollowed},
             {"unfollowed_untold", untold},
             {"latent", fates.latent()}};
    // Names and paths may be any bytes; JSON text must be UTF-8.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace forkprobe
