// fork-locks' trace-event file of a real run (a Python child hung on a lock another thread held
// at the fork) opened in a real viewer: speedscope, installed under the build tree by
// scripts/install-viewers, in the headless browser, offline. It must import the file as trace
// events without a warning, give the parent and the child a lane each, and draw on the child's
// lane its life with every lock still held at its end as a span across it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "browser.hpp"
#include "locks_run.hpp"
#include "png_image.hpp"

using namespace forkprobe;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1400;

// speedscope's own loader, then the next lane shown (its key "n"), which is the child's.
std::string loader(const std::string& name, const std::string& trace) {
    return speedscope_loader(
        name, trace,
        "setTimeout(() => window.dispatchEvent(new KeyboardEvent('keypress', {key: 'n'})), 1000);\n");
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

TEST(RealProgramsViewer, SpeedscopeDrawsTheHungChildsLaneWithItsHeldLocks) {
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

    // What the file holds: the child's pid, and the spans of locks still held at its end.
    json events = json::parse(trace).value("traceEvents", json::array());
    long long child = 0;
    double child_end = 0;
    for (const json& event : events) {
        if (event.value("ph", "") == "f" && event.value("cat", "") == "fork") {
            child = event.value("pid", 0LL);
        }
    }
    for (const json& event : events) {
        if (event.value("pid", 0LL) == child && event.value("cat", "") == "life") {
            child_end = event.value("ts", 0.0) + event.value("dur", 0.0);
        }
    }
    int held_to_the_end = 0;
    for (const json& event : events) {
        held_to_the_end += event.value("pid", 0LL) == child && event.value("cat", "") == "held" &&
                           event.value("ts", 0.0) + event.value("dur", 0.0) == child_end;
    }
    ASSERT_NE(child, 0) << trace;
    ASSERT_GE(held_to_the_end, 1) << trace;

    std::ofstream(dir / "load.js") << loader("run.json", trace);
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
    // The lane shown after "n": the child's, the second of two (the parent's, the child's).
    std::string lane = "child " + std::to_string(child) + " of ";
    EXPECT_NE(dom.out().find(lane), std::string::npos) << lane << "\n" << dom.out().substr(0, 4000);
    EXPECT_NE(dom.out().find("(2/2)"), std::string::npos) << dom.out().substr(0, 4000);

    std::string png = dir / "run.png";
    std::unique_ptr<ProbeProcess> shot_browser;
    ProbeProcess& shot = open_in_speedscope(shot_browser, dir, dir / "load.js", "--screenshot=" + png);
    ASSERT_TRUE(exited_with(shot.wait_exit(60s), 0)) << describe(shot);
    Image image = read_png(png);
    ASSERT_EQ(image.width, kWidth);
    // At the right edge: the child's life and each lock held to its end, a row each.
    EXPECT_EQ(flame_rows(image, kWidth - 5), 1 + held_to_the_end) << "in " << png;
    if (const char* keep = std::getenv("FORK_PROBE_PICTURE"); keep != nullptr && *keep != '\0') {
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    }
}
