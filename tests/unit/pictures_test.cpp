// The pictures from trace text: the trace-event spans and the SVG's lanes, spans and deviations.

#include <nlohmann/json.hpp>

#include "pictures.hpp"
#include "run_from_trace.hpp"

using namespace forkprobe;

namespace {

// The trace-event "X" span of that name in the process, or null.
const nlohmann::json* span_named(const nlohmann::json& doc, const std::string& name, int pid) {
    for (const auto& event : doc.at("traceEvents")) {
        if (event.at("ph") == "X" && event.at("name") == name && event.at("pid") == pid) {
            return &event;
        }
    }
    return nullptr;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Pictures, TraceEventHasBothProcessesAndTheSpansInMicroseconds) {
    nlohmann::json doc = nlohmann::json::parse(to_trace_event(run_from_trace(kConformingTrace)));
    std::vector<std::string> names;
    std::vector<std::string> threads;
    for (const auto& event : doc.at("traceEvents")) {
        if (event.at("ph") == "M") {
            EXPECT_EQ(event.at("pid"), event.at("tid"));
            if (event.at("name") == "process_name") {
                names.push_back(event.at("args").at("name"));
            } else if (event.at("name") == "thread_name") {
                threads.push_back(event.at("args").at("name"));
            }
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"parent 10: exited 0", "child 11: exited 0"}));
    EXPECT_EQ(threads, (std::vector<std::string>{"parent", "child"}));

    const auto* lock = span_named(doc, "lock held", 10);
    ASSERT_NE(lock, nullptr) << doc.dump(1);
    EXPECT_DOUBLE_EQ(lock->at("ts").get<double>(), 0.3); // lock at 1300 ns, from the start at 1000
    EXPECT_DOUBLE_EQ(lock->at("dur").get<double>(), 0.2);
    const auto* sleep = span_named(doc, "sleep", 10);
    ASSERT_NE(sleep, nullptr);
    EXPECT_DOUBLE_EQ(sleep->at("dur").get<double>(), (200000000 - 1600) / 1e3);
    const auto* zombie = span_named(doc, "unreaped (zombie)", 11);
    ASSERT_NE(zombie, nullptr);
    EXPECT_DOUBLE_EQ(zombie->at("ts").get<double>(), (1900 - 1000) / 1e3) << "from the child's end";
    EXPECT_DOUBLE_EQ(zombie->at("dur").get<double>(), (200000400 - 1900) / 1e3) << "to its reaping";

    int instants = 0;
    for (const auto& event : doc.at("traceEvents")) {
        instants += event.at("ph") == "i" ? 1 : 0;
    }
    EXPECT_EQ(instants, 18) << "one for each event";
}

TEST(Pictures, SvgDrawsBothLanesOnABrokenAxis) {
    std::string svg = to_svg(run_from_trace(kConformingTrace));
    EXPECT_TRUE(contains(svg, ">parent 10: exited 0</text>")) << svg;
    EXPECT_TRUE(contains(svg, ">child 11: exited 0</text>"));
    for (const char* span : {"life", "lock held", "sleep", "held copy of the lock", "unreaped (zombie)"}) {
        EXPECT_TRUE(contains(svg, std::string("<rect class=\"") + span + "\"")) << span;
    }
    for (const char* marker : {">fork</text>", ">exit(0)</text>", ">teardown: EBUSY</text>",
                               ">teardown: 0</text>", ">reaped</text>"}) {
        EXPECT_TRUE(contains(svg, marker)) << marker;
    }
    EXPECT_TRUE(contains(svg, "the axis is broken across the sleep")) << svg;
    EXPECT_FALSE(contains(svg, "<script"));
    EXPECT_FALSE(contains(svg, "#d50000\" stroke-width")) << "no deviation to show";
}

struct Deviation {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string shown; // what the picture must hold
};

class PicturesDeviation : public testing::TestWithParam<Deviation> {};

TEST_P(PicturesDeviation, IsShownInRed) {
    std::string svg = to_svg(run_from_trace(edited(kConformingTrace, GetParam().edits)));
    EXPECT_TRUE(contains(svg, GetParam().shown)) << svg;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PicturesDeviation,
    testing::Values(Deviation{"ChildAborted",
                              {{"2100 11 zombie status=0 ppid=10", "2100 11 zombie status=6 ppid=10"}},
                              "fill=\"#d50000\" font-weight=\"bold\">child 11: ended by SIGABRT</text>"},
                    Deviation{"LockNeverReleased",
                              {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""}},
                              "stroke=\"#d50000\" stroke-width=\"3\"><title>lock never released"},
                    Deviation{
                        "ParentWaited",
                        {{"2100 11 zombie status=0 ppid=10", "2100 10 wait call=waitpid rc=11 status=0"}},
                        "fill=\"#d50000\" transform=\"rotate(-30"}),
    [](const testing::TestParamInfo<Deviation>& param_info) { return param_info.param.name; });

TEST(Pictures, SvgEscapesWhatTheProbeIsCalled) {
    Observation run = run_from_trace(kConformingTrace);
    run.probe = "a<b>&\"c\x1b";
    std::string svg = to_svg(run);
    EXPECT_TRUE(contains(svg, ">a&lt;b&gt;&amp;\\&quot;c\\x1b</text>")) << svg.substr(0, 600);
    EXPECT_FALSE(contains(svg, "a<b>"));
}
