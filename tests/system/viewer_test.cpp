// The trace-event file of real runs, imported by a real viewer: speedscope (from npm, installed
// under the build tree by scripts/install-viewers), run in the headless browser, offline. Any
// warning of its importer fails the test: a span that ends after the next one starts, on a lane
// where they meet, is one ("Tried to end ... when ... was on the top of the stack").

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "browser.hpp"
#include "test_files.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 8; // the issue saw the fault in about 3 runs of 12

// The lines of the browser's log that speedscope's page wrote to its console.
std::vector<std::string> console_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = log.substr(at, end - at);
        if (line.find(":CONSOLE") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace

TEST(Viewer, SpeedscopeImportsTheTraceEventFileOfRealRunsWithoutAWarning) {
    fs::path index = fs::path(FORK_PROBE_VIEWERS_DIR) / "node_modules/speedscope/dist/release/index.html";
    if (!fs::exists(index)) {
        GTEST_SKIP() << "speedscope is not installed in " << FORK_PROBE_VIEWERS_DIR
                     << ": scripts/install-viewers " << FORK_PROBE_VIEWERS_DIR
                     << " installs it with npm (skipped, saying so, where npm is missing)";
    }
    fs::path dir = fs::temp_directory_path() / ("fork-probe-viewer-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (int run = 0; run < kRuns; ++run) {
        std::string name = "run-" + std::to_string(run) + ".json";
        fs::path trace = dir / name;
        ProbeOptions watch = built_program(FORK_PROBE_WATCH_PATH);
        watch.args = {"--fast", "--trace-event", trace.string()};
        ProbeProcess watcher(watch);
        ASSERT_TRUE(exited_with(watcher.wait_exit(30s), 0)) << describe(watcher);

        fs::path script = dir / ("load-" + std::to_string(run) + ".js");
        std::ofstream(script) << speedscope_loader(name, file_text(trace));
        ProbeOptions browser = headless_browser(
            dir.string(), {"--enable-logging=stderr", "--v=0", "--virtual-time-budget=10000", "--dump-dom",
                           "file://" + index.string() + "#localProfilePath=" + script.string()});
        ProbeProcess chromium(browser);
        ASSERT_TRUE(exited_with(chromium.wait_exit(60s), 0)) << describe(chromium);

        std::vector<std::string> lines = console_lines(chromium.err());
        std::string log;
        bool imported_as_trace_events = false;
        bool import_done = false;
        for (const std::string& line : lines) {
            log += line + "\n";
            imported_as_trace_events |=
                line.find("\"Importing as Trace Event Format profile\"") != std::string::npos;
            import_done |= line.find("\"import: ") != std::string::npos;
            EXPECT_EQ(line.find(kViewerWarning), std::string::npos) << "run " << run << ": " << line;
        }
        EXPECT_TRUE(imported_as_trace_events) << "run " << run << ", speedscope said:\n" << log;
        EXPECT_TRUE(import_done) << "run " << run << ", speedscope said:\n" << log;
        EXPECT_NE(chromium.out().find("<title>" + name + " - speedscope</title>"), std::string::npos)
            << "run " << run << ": the profile is not what speedscope shows\n"
            << chromium.out().substr(0, 2000);
        if (HasFailure()) {
            std::cout << "the trace-event file:\n" << file_text(trace) << std::endl;
            break;
        }
    }
    fs::remove_all(dir);
}
