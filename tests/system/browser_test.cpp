// The SVG of a real run, drawn by a real browser at three widths, as wide as each window: the
// lock's and the zombie's colours on their lanes, and no red where nothing deviates.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "browser.hpp"
#include "built.hpp"
#include "png_image.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

// How many pixels of the colour lie in rows [from, to).
int count_in_rows(const Image& image, int from, int to, Colour c) {
    int found = 0;
    for (int row = std::max(0, from); row < std::min(image.height, to); ++row) {
        for (int x = 0; x < image.width; ++x) {
            found += image.near(x, row, c) ? 1 : 0;
        }
    }
    return found;
}

// The first and last row that hold a bar of the colour (more pixels than the legend's swatch
// has in a row), or {-1, -1}.
std::pair<int, int> rows_of(const Image& image, Colour c) {
    std::pair<int, int> rows{-1, -1};
    for (int row = 0; row < image.height; ++row) {
        if (count_in_rows(image, row, row + 1, c) > 30) {
            rows = {rows.first < 0 ? row : rows.first, row};
        }
    }
    return rows;
}

// The rightmost column that holds the colour, or -1.
int rightmost(const Image& image, Colour c) {
    for (int x = image.width - 1; x >= 0; --x) {
        for (int y = 0; y < image.height; ++y) {
            if (image.near(x, y, c)) {
                return x;
            }
        }
    }
    return -1;
}

} // namespace

// The pictures' colours, one meaning each.
constexpr Colour kLife{0xcf, 0xd8, 0xdc};
constexpr Colour kLockHeld{0x00, 0x89, 0x7b};
constexpr Colour kSleep{0x64, 0xb5, 0xf6};
constexpr Colour kZombie{0x7e, 0x57, 0xc2};
constexpr Colour kHeldCopy{0xff, 0xa7, 0x26};
constexpr Colour kDeviation{0xd5, 0x00, 0x00};

class Browser : public testing::TestWithParam<int> {};

TEST_P(Browser, DrawsTheLockAndTheZombieOnTheirLanes) {
    namespace fs = std::filesystem;
    const int window = GetParam();
    fs::path dir = fs::temp_directory_path() / ("fork-probe-browser-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string svg = (dir / "run.svg").string();
    std::string png = (dir / "run.png").string();

    ProbeOptions watch = built_program(FORK_PROBE_WATCH_PATH);
    watch.args = {"--fast", "--svg", svg};
    ProbeProcess watcher(watch);
    ASSERT_TRUE(exited_with(watcher.wait_exit(30s), 0)) << describe(watcher);

    ProbeOptions browser = headless_browser(dir.string(), {"--hide-scrollbars",
                                                           "--window-size=" + std::to_string(window) + ",900",
                                                           "--screenshot=" + png, "file://" + svg});
    ProbeProcess chromium(browser);
    ASSERT_TRUE(exited_with(chromium.wait_exit(60s), 0)) << describe(chromium);

    Image image = read_png(png);
    fs::remove_all(dir);
    ASSERT_EQ(image.width, window);
    // The parent's lane is where the sleep is, the lock on a band just above it; the child's where
    // the zombie is, its held copy of the lock likewise.
    auto [sleep_top, sleep_bottom] = rows_of(image, kSleep);
    auto [zombie_top, zombie_bottom] = rows_of(image, kZombie);
    ASSERT_GE(sleep_top, 0) << "no sleep drawn";
    ASSERT_GT(zombie_top, sleep_bottom) << "no zombie drawn below the parent's lane";
    int lane = zombie_top - sleep_top;
    EXPECT_GT(count_in_rows(image, sleep_top, sleep_bottom + 1, kSleep), 50 * window / 1100) << "a sleep bar";
    EXPECT_GT(count_in_rows(image, sleep_top - lane / 3, sleep_top, kLockHeld), 8)
        << "no lock held on the parent's lane";
    EXPECT_GT(count_in_rows(image, zombie_top, zombie_bottom + 1, kZombie), 50 * window / 1100)
        << "a zombie bar";
    EXPECT_GT(count_in_rows(image, zombie_top - lane / 3, zombie_top, kHeldCopy), 8)
        << "no held copy on the child's lane";
    EXPECT_EQ(count_in_rows(image, zombie_top - lane / 2, zombie_bottom + lane / 2, kLockHeld), 0)
        << "the child never holds the lock itself";
    EXPECT_EQ(count_in_rows(image, 0, image.height, kDeviation), 0)
        << "red is for deviations, and there is none";
    // Sized by its viewBox, the picture is as wide as the window, its lanes to the right margin.
    EXPECT_GT(rightmost(image, kLife), window * 95 / 100) << "the parent's life ends at the right margin";
}

INSTANTIATE_TEST_SUITE_P(Browser, Browser, testing::Values(600, 1100, 1800),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return "At" + std::to_string(param_info.param) + "Pixels";
                         });
