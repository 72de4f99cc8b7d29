// The pictures from trace text: the trace-event spans and the SVG's lanes, spans and deviations.

#include <regex>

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

namespace {

// What the picture says of a marker: its label beside it, or its number there and its words in
// the key below.
bool labelled(const std::string& svg, const std::string& label) {
    return contains(svg, ">" + label + "</text>") || contains(svg, ": " + label + " (");
}

// Every text of the SVG, with the box it is drawn in, for a font whose glyphs average at most
// 0.55 of its size (DejaVu Sans, the widest common sans-serif, averages 0.52 over such text).
struct TextBox {
    std::string text;
    double left, right, top, bottom;
};

std::vector<TextBox> text_boxes(const std::string& svg) {
    static const std::regex element(
        R"re(<text x="([0-9.-]+)" y="([0-9.-]+)" font-size="([0-9.]+)"([^>]*)>([^<]*)</text>)re");
    std::vector<TextBox> boxes;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator();
         ++it) {
        const std::smatch& m = *it;
        double x = std::stod(m[1]);
        double y = std::stod(m[2]);
        double size = std::stod(m[3]);
        std::string attributes = m[4];
        std::string text = m[5];
        double width = 0.55 * size * static_cast<double>(text.size());
        double left = contains(attributes, "text-anchor=\"middle\"") ? x - width / 2
                      : contains(attributes, "text-anchor=\"end\"")  ? x - width
                                                                     : x;
        boxes.push_back({text, left, left + width, y - 0.75 * size, y + 0.2 * size});
    }
    return boxes;
}

void expect_no_text_overlaps(const std::string& svg, const std::string& what) {
    auto boxes = text_boxes(svg);
    EXPECT_GT(boxes.size(), 10U) << what;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const TextBox& a = boxes[i];
        EXPECT_GE(a.left, 0) << what << ": \"" << a.text << "\" leaves the picture";
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const TextBox& b = boxes[j];
            bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
            EXPECT_FALSE(overlap) << what << ": \"" << a.text << "\" overlaps \"" << b.text << "\"";
        }
    }
}

// The axis's tick labels, left to right: its texts of the full size that are a time alone.
std::vector<std::string> ticks_of(const std::string& svg) {
    static const std::regex tick(R"re(font-size="16.0" text-anchor="middle">([0-9.]+ m?s)</text>)re");
    std::vector<std::string> ticks;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it) {
        ticks.push_back((*it)[1]);
    }
    return ticks;
}

// The labels of the parts' ends, in order.
std::vector<std::string> part_ends_of(const std::string& svg) {
    static const std::regex end(R"re(class="part-end" text-anchor="end">([0-9.]+ m?s)</text>)re");
    std::vector<std::string> ends;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), end); it != std::sregex_iterator(); ++it) {
        ends.push_back((*it)[1]);
    }
    return ends;
}

std::size_t count_of(const std::string& svg, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = svg.find(piece); at != std::string::npos; at = svg.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// A viewer reads ts and dur as doubles and adds them: spans of one lane that meet (the child's life
// and its zombie) must still meet, and none may end past one that starts after it or past the
// span around it. The issue's run (1925.179 + 112.882 = 2038.0610000000001 > 2038.061), then two
// thousand more from a fixed sequence, up to 200 s into a run and up to 1 s long.
TEST(Pictures, TraceEventSpansThatMeetStillMeetInAViewersDoubles) {
    std::vector<std::pair<long long, long long>> lives{
        {1925179, 2038061}, {1, 2}, {999999, 1000000}, {2869497, 2980673}, {1774395, 1857399}};
    unsigned long long seed = 88172645463325252ULL;
    for (int i = 0; i < 2000; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        long long born = 1 + static_cast<long long>(seed % 200000000000ULL);
        long long life = 1 + static_cast<long long>((seed >> 20) % (i % 2 == 0 ? 1000000ULL : 1000000000ULL));
        lives.emplace_back(born, born + life);
    }
    const long long t0 = 7123456789012LL; // the monotonic clock of a machine up for two hours
    int met = 0;
    for (const auto& [born, end] : lives) {
        auto at = [](long long ns) { return std::to_string(t0 + ns); };
        std::string trace = at(0) + " 10 start ppid=9\n" + at(born - 1) +
                            " 10 fork rc=11 mutex_count=1 call_ns=1\n" + at(born) +
                            " 11 fork rc=0 mutex_count=1 call_ns=1\n" + at(end) + " 11 end cpu_ns=1\n" +
                            at(end + 7) + " 11 zombie status=0 ppid=10\n" + at(end + 1000) +
                            " 10 ended status=0\n" + at(end + 2000) + " 11 reaped by=fork-probe-watch\n";
        nlohmann::json doc = nlohmann::json::parse(to_trace_event(run_from_trace(trace)));
        std::vector<const nlohmann::json*> spans;
        for (const auto& event : doc.at("traceEvents")) {
            if (event.at("ph") == "X") {
                spans.push_back(&event);
            }
        }
        for (const auto* a : spans) {
            double a_end = a->at("ts").get<double>() + a->at("dur").get<double>(); // as a viewer adds them
            for (const auto* b : spans) {
                if (a == b || a->at("tid") != b->at("tid")) {
                    continue;
                }
                long long a_end_ns = a->at("args").at("end_ns");
                long long b_start_ns = b->at("args").at("start_ns");
                long long b_end_ns = b->at("args").at("end_ns");
                double b_ts = b->at("ts").get<double>();
                double b_end = b_ts + b->at("dur").get<double>();
                if (a_end_ns == b_start_ns) {
                    EXPECT_EQ(a_end, b_ts) << a->at("name") << " then " << b->at("name") << ", born " << born
                                           << " ns, ended " << end << " ns";
                    met += a_end == b_ts ? 1 : 0;
                } else if (a_end_ns < b_start_ns) {
                    EXPECT_LE(a_end, b_ts) << a->at("name") << " then " << b->at("name") << ", born " << born;
                } else if (b_start_ns >= a->at("args").at("start_ns").get<long long>() &&
                           b_end_ns <= a_end_ns) {
                    EXPECT_LE(b_end, a_end) << b->at("name") << " in " << a->at("name") << ", born " << born;
                }
            }
        }
    }
    EXPECT_GE(met, static_cast<int>(lives.size())) << "the child's life and its zombie meet in every run";
}

TEST(Pictures, SvgDrawsBothLanesOnABrokenAxis) {
    std::string svg = to_svg(run_from_trace(kConformingTrace));
    EXPECT_TRUE(contains(svg, ">parent 10: exited 0</text>")) << svg;
    EXPECT_TRUE(contains(svg, ">child 11: exited 0</text>"));
    for (const char* span : {"life", "lock held", "sleep", "held copy of the lock", "unreaped (zombie)"}) {
        EXPECT_TRUE(contains(svg, std::string("<rect class=\"") + span + "\"")) << span;
    }
    for (const char* marker : {"fork", "exit(0)", "teardown: EBUSY", "teardown: 0", "reaped"}) {
        EXPECT_TRUE(labelled(svg, marker)) << marker << "\n" << svg;
    }
    EXPECT_TRUE(contains(svg, "the axis is broken across the sleep")) << svg;
    EXPECT_FALSE(contains(svg, "<script"));
    EXPECT_FALSE(contains(svg, "#d50000\" stroke-width")) << "no deviation to show";
    EXPECT_TRUE(contains(svg, ">check: passed, the probe did all it must</text>")) << svg;
    EXPECT_FALSE(contains(svg, "#d50000")) << "red is for deviations alone, and there is none";
}

// The verdict in the picture, visible without hovering: each deviation in words, in red.
TEST(Pictures, SvgTellsTheVerdict) {
    Observation run =
        run_from_trace(edited(kConformingTrace, {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""}}));
    std::string svg = to_svg(run);
    EXPECT_TRUE(contains(svg, "fill=\"#d50000\">check: failed</text>")) << svg;
    EXPECT_TRUE(contains(svg, " fill=\"#d50000\">deviation: parent never released the lock</text>")) << svg;
    EXPECT_TRUE(contains(svg, " fill=\"#d50000\">lock never released</text>")) << "the span's words under it";
    run.interrupted_by = 2;
    EXPECT_TRUE(contains(to_svg(run), ">check: not made, the watch was interrupted</text>"));
}

// Ticks at whole multiples of 1, 2 or 5 times a power of ten, on each part of the axis.
TEST(Pictures, SvgTicksFallOnRoundValues) {
    EXPECT_EQ(ticks_of(to_svg(run_from_trace(kConformingTrace))),
              (std::vector<std::string>{"0 ms", "0.001 ms", "0.002 ms", "199.998 ms"}))
        << "microseconds where the fixture's events are 100 ns apart, then past the sleep";
    // No sleep, and events spread evenly: one linear scale, over the 1.6 ms of the issue's picture.
    const std::string quick =
        "1000 10 start ppid=9\n401000 10 exit status=0 via=return\n"
        "801000 10 mutex_destroy addr=0x1 rc=0 count=0 owner=0\n1201000 10 end cpu_ns=1\n"
        "1601000 10 ended status=0\n";
    std::string svg = to_svg(run_from_trace(quick));
    EXPECT_EQ(ticks_of(svg), (std::vector<std::string>{"0 ms", "0.2 ms", "0.4 ms", "0.6 ms", "0.8 ms",
                                                       "1.0 ms", "1.2 ms", "1.4 ms"}))
        << svg;
    EXPECT_EQ(part_ends_of(svg), std::vector<std::string>{"1.600 ms"}) << "its end, to the microsecond";
    EXPECT_TRUE(contains(svg, "one linear scale"));
}

// The picture takes the window's width by its viewBox alone; every part of a broken axis ends in
// a label of its time, and every cut is marked, on the axis and across each bar it runs through.
TEST(Pictures, SvgFitsTheWindowAndMarksEveryCutAndEnd) {
    std::string svg = to_svg(run_from_trace(kConformingTrace));
    std::smatch root;
    ASSERT_TRUE(std::regex_search(svg, root, std::regex("<svg [^>]*>"))) << svg;
    EXPECT_TRUE(std::regex_search(root.str(), std::regex(R"re(viewBox="0 0 960 [0-9.]+")re"))) << root.str();
    EXPECT_FALSE(std::regex_search(root.str(), std::regex(R"re( (width|height)=)re")))
        << "no size of its own";
    EXPECT_NE(root.str().find("width:100%"), std::string::npos) << root.str();
    std::size_t breaks = count_of(svg, "<path class=\"break\"");
    std::vector<std::string> ends = part_ends_of(svg);
    // The sleep is cut out: two parts, each with its end, the last the trace's (1000 ns to
    // 200000400 ns); a cut on the axis, and across both lanes' bars, which run through the sleep
    // (the parent's life, the child's zombie).
    EXPECT_EQ(ends, (std::vector<std::string>{"0.003 ms", "199.999 ms"})) << svg;
    EXPECT_EQ(breaks, 1U + 2U) << svg;
    // Without the zombie's wait, the child's bar ends before the cut: not cut.
    std::string reaped = to_svg(run_from_trace(
        edited(kConformingTrace, {{"2100 11 zombie status=0 ppid=10", ""},
                                  {"200000400 11 reaped by=fork-probe-watch", "2200 11 reaped by=parent"}})));
    EXPECT_EQ(count_of(reaped, "<path class=\"break\""), 1U + 1U) << reaped;
}

struct PictureDeviation {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string shown; // what the picture must hold
};

class PicturesDeviation : public testing::TestWithParam<PictureDeviation> {};

TEST_P(PicturesDeviation, IsShownInRed) {
    std::string svg = to_svg(run_from_trace(edited(kConformingTrace, GetParam().edits)));
    EXPECT_TRUE(contains(svg, GetParam().shown)) << svg;
    EXPECT_TRUE(contains(svg, "fill=\"#d50000\">check: failed</text>")) << svg;
    EXPECT_TRUE(contains(svg, "fill=\"#d50000\">a deviation</text>")) << "red in the legend, once it is used";
    expect_no_text_overlaps(svg, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PicturesDeviation,
    testing::Values(
        PictureDeviation{"ChildAborted",
                         {{"2100 11 zombie status=0 ppid=10", "2100 11 zombie status=6 ppid=10"}},
                         "fill=\"#d50000\" font-weight=\"bold\">child 11: ended by SIGABRT</text>"},
        PictureDeviation{"LockNeverReleased",
                         {{"1500 10 unlock addr=0x1 rc=0 count=0 owner=0", ""}},
                         "stroke=\"#d50000\" stroke-width=\"3\"><title>lock never released"},
        PictureDeviation{"ParentWaited",
                         {{"2100 11 zombie status=0 ppid=10", "2100 10 wait call=waitpid rc=11 status=0"}},
                         "fill=\"#d50000\">waitpid</text>"}),
    [](const testing::TestParamInfo<PictureDeviation>& param_info) { return param_info.param.name; });

// The labels of each lane laid out: none over another, in the fixture (events 100 ns apart), in a
// run whose events are spread out, and in one where a dozen crowd together.
TEST(Pictures, SvgLabelsNeverOverlap) {
    expect_no_text_overlaps(to_svg(run_from_trace(kConformingTrace)), "the fixture");
    std::string spread = kConformingTrace;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"1400 10 fork", "40000 10 fork"},
             {"1410 11 fork", "41000 11 fork"},
             {"1700 11 exit", "70000 11 exit"},
             {"1800 11 mutex_destroy", "130000 11 mutex_destroy"},
             {"1900 11 end", "190000 11 end"}}) {
        spread.replace(spread.find(from), from.size(), to);
    }
    expect_no_text_overlaps(to_svg(run_from_trace(spread)), "spread out");
    std::string full = kConformingTrace; // the sleep's full 100 s: long tick labels past it
    for (const char* late : {"200000000 ", "200000100 ", "200000200 ", "200000300 ", "200000400 "}) {
        full.replace(full.find(late), 3, "100000");
    }
    expect_no_text_overlaps(to_svg(run_from_trace(full)), "a full-length run");
    std::string crowded = kConformingTrace;
    std::string waits;
    for (int i = 0; i < 12; ++i) {
        waits += std::to_string(1420 + i) + " 10 wait call=waitpid rc=-1 errno=ECHILD\n";
    }
    crowded.insert(crowded.find("1500 10 unlock"), waits);
    std::string svg = to_svg(run_from_trace(crowded));
    expect_no_text_overlaps(svg, "crowded");
    EXPECT_TRUE(contains(svg, ": waitpid (parent)"))
        << "crowded markers are numbered, their words in the key";
}

// Behind a wrapper that execs it, and taking its lock with timedlock: the probe's lock still held
// from its taking to its release, the exec a marker of the parent's lane, and no deviation.
TEST(Pictures, SvgOfAWrappedProbeThatTimesItsLock) {
    std::string trace =
        "900 10 start ppid=9\n910 10 main argc=4\n920 10 execve path=/usr/bin/nice\n" +
        edited(kConformingTrace, {{"1300 10 lock addr=0x1 rc=0 count=1 owner=10",
                                   "1300 10 timedlock addr=0x1 rc=0 count=1 owner=10 call=timedlock"}});
    std::string svg = to_svg(run_from_trace(trace));
    EXPECT_TRUE(contains(svg, "<title>lock held: 0.0 ms</title>")) << svg;
    EXPECT_TRUE(labelled(svg, "exec")) << svg;
    EXPECT_TRUE(contains(svg, ">check: passed, the probe did all it must</text>")) << svg;
    nlohmann::json doc = nlohmann::json::parse(to_trace_event(run_from_trace(trace)));
    const auto* lock = span_named(doc, "lock held", 10);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->at("args").at("start_ns"), 400) << "from the timedlock, 400 ns after the wrapper's start";
    EXPECT_EQ(lock->at("args").at("duration_ns"), 200);
}

TEST(Pictures, SvgEscapesWhatTheProbeIsCalled) {
    Observation run = run_from_trace(kConformingTrace);
    run.probe = "a<b>&\"c\x1b";
    std::string svg = to_svg(run);
    EXPECT_TRUE(contains(svg, ">a&lt;b&gt;&amp;\\&quot;c\\x1b</text>")) << svg.substr(0, 600);
    EXPECT_FALSE(contains(svg, "a<b>"));
}
