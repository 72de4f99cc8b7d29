// fork-locks' trace-event file of a real run (a Python child hung on a lock another thread held
// at the fork) opened in a real viewer: speedscope, installed under the build tree by
// scripts/install-viewers, in the headless browser, offline. It must import the file as trace
// events without a warning, give the parent, the child and each lock the child got held a lane
// each, and draw on the child's lane its life alone, and on the hung lock's lane its span, named
// with the hazard, to the child's end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "browser.hpp"
#include "locks_run.hpp"
#include "png_image.hpp"

using namespace forkprobe;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1400;

// speedscope's own loader, then the lane `lane` shown (counted from 0: its key "n" that often).
std::string loader(const std::string& name, const std::string& trace, std::size_t lane) {
    return speedscope_loader(name, trace,
                             "for (let i = 1; i <= " + std::to_string(lane) +
                                 "; ++i) setTimeout(() => window.dispatchEvent(new KeyboardEvent('keypress', "
                                 "{key: 'n'})), 1000 + 200 * i);\n");
}

// The headless browser on speedscope's page with the loader; what it wrote, and its DOM.
ProbeProcess& open_in_speedscope(std::unique_ptr<ProbeProcess>& browser, const TempDir& dir,
                                 const std::string& script, const std::string& output) {
    fs::path index = fs::path(FORK_PROBE_VIEWERS_DIR) / "node_modules/speedscope/dist/release/index.html";
    ProbeOptions options = headless_browser(
        dir.path.string(),
        {"--hide-scrollbars", "--enable-logging=stderr", "--v=0", "--virtual-time-budget=30000",
         "--run-all-compositor-stages-before-draw", "--window-size=" + std::to_string(kWidth) + ",420",
         output, "file://" + index.string() + "#localProfilePath=" + script});
    browser = std::make_unique<ProbeProcess>(options);
    return *browser;
}

// The rows of speedscope's main view at column x: runs of one light colour as tall as a row of
// its flame chart (18 pixels at this size; the overview's are 11 or 12; the dark tool bar is
// none), white between them.
int flame_rows(const Image& image, int x) {
    int rows = 0;
    int run = 0;
    Colour last{255, 255, 255};
    auto close = [&] {
        rows += run >= 15 && run <= 25 ? 1 : 0;
        run = 0;
    };
    for (int y = 0; y < image.height; ++y) {
        Colour c = image.at(x, y);
        bool white = c.r > 245 && c.g > 245 && c.b > 245;
        bool dark = c.r < 128 && c.g < 128 && c.b < 128;
        if (white || dark || !image.near(x, y, last)) {
            close();
        }
        run += white || dark ? 0 : 1;
        last = c;
    }
    close();
    return rows;
}

} // namespace

TEST(RealProgramsViewer, SpeedscopeDrawsTheChildAndEachLockItGotHeldOnALaneOfItsOwn) {
    fs::path index = fs::path(FORK_PROBE_VIEWERS_DIR) / "node_modules/speedscope/dist/release/index.html";
    if (!fs::exists(index)) {
        GTEST_SKIP() << "speedscope is not installed: scripts/install-viewers " << FORK_PROBE_VIEWERS_DIR;
    }
    if (std::string(PYTHON_PATH).empty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    TempDir dir;
    ProbeProcess run(locks_options({"--hang-after=1", "--trace-event", dir / "run.json", "-o", dir / "r.txt",
                                    PYTHON_PATH, HOLDS_LOCK_ACROSS_FORK_PATH}));
    LocksResult result = finish(run, 60s);
    ASSERT_EQ(result.status, std::optional<int>(0)) << result.described;
    std::string trace = file_text(dir / "run.json");

    // What the file holds: the child's pid, its lanes, and the span of the lock it hung on.
    json events = json::parse(trace).value("traceEvents", json::array());
    long long child = 0;
    for (const json& event : events) {
        if (event.value("ph", "") == "f" && event.value("cat", "") == "fork") {
            child = event.value("pid", 0LL);
        }
    }
    double child_end = 0;
    std::set<std::pair<long long, long long>> lanes; // speedscope's profiles, in its order
    std::pair<long long, long long> hung_lane{0, 0};
    double hung_end = -1;
    for (const json& event : events) {
        if (event.value("ph", "") != "X") {
            continue;
        }
        std::pair<long long, long long> lane{event.value("pid", 0LL), event.value("tid", 0LL)};
        lanes.insert(lane);
        if (lane.first == child && event.value("cat", "") == "life") {
            child_end = event.value("ts", 0.0) + event.value("dur", 0.0);
        }
        if (lane.first == child && event.value("name", "").find(": hazard hung") != std::string::npos) {
            hung_lane = lane;
            hung_end = event.value("ts", 0.0) + event.value("dur", 0.0);
        }
    }
    ASSERT_NE(child, 0) << trace;
    ASSERT_NE(hung_lane.first, 0) << "no span named with the hazard\n" << trace;
    EXPECT_EQ(hung_end, child_end) << "held to the child's end\n" << trace;
    auto index_of = [&lanes](std::pair<long long, long long> lane) {
        return static_cast<std::size_t>(std::distance(lanes.begin(), lanes.find(lane)));
    };
    std::string of_all = "/" + std::to_string(lanes.size()) + ")";

    // The child's lane: its life alone, no lock nested in it.
    std::ofstream(dir / "load.js") << loader("run.json", trace, index_of({child, child}));
    std::unique_ptr<ProbeProcess> dom_browser;
    ProbeProcess& dom = open_in_speedscope(dom_browser, dir, dir / "load.js", "--dump-dom");
    ASSERT_TRUE(exited_with(dom.wait_exit(60s), 0)) << describe(dom);
    std::string log;
    bool imported = false;
    for (const std::string& line : all_lines_with(dom.err(), ":CONSOLE")) {
        log += line + "\n";
        imported |= line.find("\"Importing as Trace Event Format profile\"") != std::string::npos;
        EXPECT_EQ(line.find(kViewerWarning), std::string::npos) << line;
    }
    EXPECT_TRUE(imported) << "speedscope said:\n" << log;
    EXPECT_NE(dom.out().find("<title>run.json - speedscope</title>"), std::string::npos)
        << dom.out().substr(0, 2000);
    std::string lane = "child " + std::to_string(child) + " of ";
    EXPECT_NE(dom.out().find(lane), std::string::npos) << lane << "\n" << dom.out().substr(0, 4000);
    std::string shown = "(" + std::to_string(index_of({child, child}) + 1) + of_all;
    EXPECT_NE(dom.out().find(shown), std::string::npos) << shown << "\n" << dom.out().substr(0, 4000);
    std::string png = dir / "child.png";
    std::unique_ptr<ProbeProcess> shot_browser;
    ProbeProcess& shot = open_in_speedscope(shot_browser, dir, dir / "load.js", "--screenshot=" + png);
    ASSERT_TRUE(exited_with(shot.wait_exit(60s), 0)) << describe(shot);
    Image image = read_png(png);
    ASSERT_EQ(image.width, kWidth);
    EXPECT_EQ(flame_rows(image, kWidth - 5), 1) << "in " << png;

    // The hung lock's lane, named with the hazard: its span to the child's end.
    std::ofstream(dir / "load-hung.js") << loader("run.json", trace, index_of(hung_lane));
    std::unique_ptr<ProbeProcess> hung_browser;
    ProbeProcess& hung_dom = open_in_speedscope(hung_browser, dir, dir / "load-hung.js", "--dump-dom");
    ASSERT_TRUE(exited_with(hung_dom.wait_exit(60s), 0)) << describe(hung_dom);
    EXPECT_NE(hung_dom.out().find("held: hazard hung"), std::string::npos) << hung_dom.out().substr(0, 4000);
    shown = "(" + std::to_string(index_of(hung_lane) + 1) + of_all;
    EXPECT_NE(hung_dom.out().find(shown), std::string::npos) << shown << "\n"
                                                             << hung_dom.out().substr(0, 4000);
    png = dir / "run.png";
    std::unique_ptr<ProbeProcess> hung_shot_browser;
    ProbeProcess& hung_shot =
        open_in_speedscope(hung_shot_browser, dir, dir / "load-hung.js", "--screenshot=" + png);
    ASSERT_TRUE(exited_with(hung_shot.wait_exit(60s), 0)) << describe(hung_shot);
    image = read_png(png);
    EXPECT_EQ(flame_rows(image, kWidth - 5), 1) << "in " << png;
    if (const char* keep = std::getenv("FORK_PROBE_PICTURE"); keep != nullptr && *keep != '\0') {
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    }
}
