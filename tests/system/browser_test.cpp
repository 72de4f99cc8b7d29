// The SVG of a real run, drawn by a real browser at three widths: the lock's and the zombie's
// colours on their lanes, and no red where nothing deviates.

#include <gtest/gtest.h>

#include <filesystem>
#include <png.h>
#include <unistd.h>

#include "built.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

struct Colour {
    int r, g, b;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    bool near(int x, int y, Colour c) const {
        const unsigned char* p = &rgb[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                           static_cast<std::size_t>(x))];
        return std::abs(p[0] - c.r) <= 12 && std::abs(p[1] - c.g) <= 12 && std::abs(p[2] - c.b) <= 12;
    }

    // How many pixels of the colour lie in rows [from, to).
    int count_in_rows(int from, int to, Colour c) const {
        int found = 0;
        for (int row = std::max(0, from); row < std::min(height, to); ++row) {
            for (int x = 0; x < width; ++x) {
                found += near(x, row, c) ? 1 : 0;
            }
        }
        return found;
    }

    // The first and last row that hold a bar of the colour (more pixels than the legend's
    // swatch has in a row), or {-1, -1}.
    std::pair<int, int> rows_of(Colour c) const {
        std::pair<int, int> rows{-1, -1};
        for (int row = 0; row < height; ++row) {
            if (count_in_rows(row, row + 1, c) > 30) {
                rows = {rows.first < 0 ? row : rows.first, row};
            }
        }
        return rows;
    }
};

Image read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Image result;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return result;
    }
    image.format = PNG_FORMAT_RGB;
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
        return result;
    }
    result.width = static_cast<int>(image.width);
    result.height = static_cast<int>(image.height);
    return result;
}

} // namespace

// The pictures' colours, one meaning each.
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

    ProbeOptions browser;
    browser.program = CHROMIUM_PATH;
    browser.args = {"--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--hide-scrollbars",
                    "--user-data-dir=" + (dir / "profile").string(),
                    "--window-size=" + std::to_string(window) + ",900",
                    "--screenshot=" + png,
                    "file://" + svg};
    if (geteuid() == 0) {
        browser.args.insert(browser.args.begin(), "--no-sandbox"); // it refuses to start as root otherwise
    }
    browser.environment = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    ProbeProcess chromium(browser);
    ASSERT_TRUE(exited_with(chromium.wait_exit(60s), 0)) << describe(chromium);

    Image image = read_png(png);
    fs::remove_all(dir);
    ASSERT_EQ(image.width, window);
    // The parent's lane is where the sleep is, the lock on a band just above it; the child's where
    // the zombie is, its held copy of the lock likewise.
    auto [sleep_top, sleep_bottom] = image.rows_of(kSleep);
    auto [zombie_top, zombie_bottom] = image.rows_of(kZombie);
    ASSERT_GE(sleep_top, 0) << "no sleep drawn";
    ASSERT_GT(zombie_top, sleep_bottom) << "no zombie drawn below the parent's lane";
    int lane = zombie_top - sleep_top;
    EXPECT_GT(image.count_in_rows(sleep_top, sleep_bottom + 1, kSleep), 50 * window / 1100) << "a sleep bar";
    EXPECT_GT(image.count_in_rows(sleep_top - lane / 3, sleep_top, kLockHeld), 8)
        << "no lock held on the parent's lane";
    EXPECT_GT(image.count_in_rows(zombie_top, zombie_bottom + 1, kZombie), 50 * window / 1100)
        << "a zombie bar";
    EXPECT_GT(image.count_in_rows(zombie_top - lane / 3, zombie_top, kHeldCopy), 8)
        << "no held copy on the child's lane";
    EXPECT_EQ(image.count_in_rows(zombie_top - lane / 2, zombie_bottom + lane / 2, kLockHeld), 0)
        << "the child never holds the lock itself";
    EXPECT_EQ(image.count_in_rows(0, image.height, kDeviation), 0)
        << "red is for deviations, and there is none";
}

INSTANTIATE_TEST_SUITE_P(Browser, Browser, testing::Values(600, 1100, 1800),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return "At" + std::to_string(param_info.param) + "Pixels";
                         });
