// The JSON document from trace text: its schema version, events in time order, fields typed as
// fork-probe-watch(1) says, each deviation's code beside its words.

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json.hpp"
#include "run_from_trace.hpp"

using namespace forkprobe;
using Json = nlohmann::json;

namespace {

// Parsing the program's own output also proves it well formed, since parse throws on text that is
// not JSON. The deviations are computed and passed in even when check is false, so the tests can
// tell that the flag alone drops the "check" key.
Json json_of(const Observation& run, bool check = true) {
    return Json::parse(to_json(run, check, find_deviations(run)));
}

// The reference points into doc, so doc must outlive it; a temporary doc serves only within the
// same full expression. When a process has several events of one name, the first in the array is
// returned.
const Json& event_named(const Json& doc, const std::string& name, int pid) {
    for (const Json& event : doc.at("events")) {
        if (event.at("event") == name && event.at("pid") == pid) {
            return event;
        }
    }
    // Static, so that the reference stays valid after the return. It is a JSON null, and at() on a
    // null throws, so a caller that goes on cannot mistake it for an event.
    static const Json none;
    ADD_FAILURE() << "no " << name << " of " << pid;
    return none;
}

} // namespace

TEST(Json, SaysItsSchemaAndKeepsTheEventsInTimeOrder) {
    Observation run = run_from_trace(kConformingTrace);
    // run_from_trace leaves this field unset, so the test fills it in.
    run.watcher_version = "0.1.0";
    Json doc = json_of(run);
    EXPECT_EQ(doc.at("schema_version"), kJsonSchemaVersion);
    // Checked apart from the value because the library compares numbers across types: 1 and 1.0
    // are equal to it.
    EXPECT_TRUE(doc.at("schema_version").is_number_integer());
    EXPECT_EQ(doc.at("version"), "0.1.0") << "the program's version, apart from the schema's";
    // Below zero, so that a first event at 0 passes; events of equal time pass as well.
    long long last = -1;
    for (const Json& event : doc.at("events")) {
        EXPECT_GE(event.at("t_ns").get<long long>(), last) << event;
        last = event.at("t_ns").get<long long>();
        EXPECT_DOUBLE_EQ(event.at("t_ms").get<double>(), static_cast<double>(last) / 1e6);
    }
    // One for each line of the fixture. Without this count an empty array would pass the loop
    // above.
    EXPECT_EQ(doc.at("events").size(), 18U);
}

struct Typed {
    const char* name;
    std::string line; // after the fixture's start
    // Strings and numbers never compare equal here, so "0" and 0 are told apart; the order of the
    // keys does not matter.
    Json fields;      // what the JSON must hold, types included
};

class JsonFields : public testing::TestWithParam<Typed> {};

TEST_P(JsonFields, AreTypedAsTheManPageSays) {
    Observation run = run_from_trace("1000 10 start ppid=9\n" + GetParam().line + "\n");
    Json doc = json_of(run, false);
    // Fatal, because the lines below index both events.
    ASSERT_EQ(doc.at("events").size(), 2U);
    EXPECT_EQ(doc.at("events")[1].at("fields"), GetParam().fields);
    EXPECT_EQ(doc.at("events")[0].at("fields"), Json({{"ppid", 9}}));
}

// The same key can differ in type by event: rc is text for the lock calls, "0" or an error's name,
// but a number for fork, 11 or -1. injected=1 becomes true. In the path, %20 turns into a space,
// while %0a is decoded to a newline and then escaped to a backslash and an n.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonFields,
    testing::Values(Typed{"Lock",
                          "1100 10 lock addr=0x1 rc=0 count=1 owner=10",
                          {{"addr", "0x1"}, {"count", 1}, {"owner", 10}, {"rc", "0"}}},
                    Typed{"LockRefused",
                          "1100 10 trylock addr=0x1 rc=EBUSY count=1 owner=3",
                          {{"addr", "0x1"}, {"count", 1}, {"owner", 3}, {"rc", "EBUSY"}}},
                    Typed{"ForkGivesAPid",
                          "1100 10 fork rc=11 mutex_count=1 call_ns=1050",
                          {{"call_ns", 1050}, {"mutex_count", 1}, {"rc", 11}}},
                    Typed{"ForkRefused",
                          "1100 10 fork rc=-1 errno=EAGAIN mutex_count=1 call_ns=1050",
                          {{"call_ns", 1050}, {"errno", "EAGAIN"}, {"mutex_count", 1}, {"rc", -1}}},
                    Typed{"Injected",
                          "1100 10 mutex_init addr=0x1 rc=EAGAIN kind=recursive injected=1",
                          {{"addr", "0x1"}, {"injected", true}, {"kind", "recursive"}, {"rc", "EAGAIN"}}},
                    Typed{"Sleep",
                          "1100 10 sleep seconds=100 shortened_ms=200",
                          {{"seconds", 100}, {"shortened_ms", 200}}},
                    Typed{"Ended", "1100 10 ended status=6", {{"status", 6}}},
                    Typed{"Killed",
                          "1100 10 killed signal=SIGKILL reason=outlived",
                          {{"reason", "outlived"}, {"signal", "SIGKILL"}}},
                    Typed{"PathDecodedAndEscaped",
                          "1100 10 execve path=/opt/my%20probe%0a",
                          {{"path", "/opt/my probe\\n"}}}),
    [](const testing::TestParamInfo<Typed>& param_info) { return param_info.param.name; });

TEST(Json, EachDeviationHasAStableCodeBesideItsWords) {
    // The first edit takes the unlock line out, the second makes the child's status 6, which is
    // SIGABRT: one deviation for each.
    Observation run = run_from_trace(
        edited(kConformingTrace, {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""},
                                  {"2100 11 zombie status=0 ppid=10", "2100 11 zombie status=6 ppid=10"}}));
    // Copied, not bound by reference, since the document it comes from is a temporary.
    Json check = json_of(run).at("check");
    EXPECT_EQ(check.at("made"), true);
    EXPECT_EQ(check.at("ok"), false);
    // Arrays compare in order, so the lock's deviation must come before the child's.
    EXPECT_EQ(check.at("deviations"),
              Json::parse(R"([{"code": "lock_never_released", "text": "parent never released the lock"},
                              {"code": "child_status_not_0", "text": "child ended by SIGABRT, expected status 0"}])"));
    EXPECT_EQ(event_named(json_of(run), "zombie", 11).at("fields").at("status"), 6);

    Json passed = json_of(run_from_trace(kConformingTrace)).at("check");
    EXPECT_EQ(passed, Json::parse(R"({"made": true, "ok": true, "deviations": []})"));
    // The run still has both deviations from above, yet an interrupted one reports none and its ok
    // is null, not false: no verdict was made.
    run.interrupted_by = 2;
    EXPECT_EQ(json_of(run).at("check"),
              Json::parse(R"({"made": false, "why": "interrupted", "ok": null, "deviations": []})"));
    EXPECT_FALSE(json_of(run, false).contains("check"));
}
