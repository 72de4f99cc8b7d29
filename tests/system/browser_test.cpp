// The SVG of a real run, drawn by a real browser: the lock's and the zombie's colours appear on
// their lanes.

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

    // How many pixels of the colour lie in the rows around y.
    int count_in_rows(int y, Colour c) const {
        int found = 0;
        for (int row = std::max(0, y - 8); row < std::min(height, y + 8); ++row) {
            for (int x = 0; x < width; ++x) {
                found += near(x, row, c) ? 1 : 0;
            }
        }
        return found;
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

TEST(Browser, DrawsTheLockAndTheZombieOnTheirLanes) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("fork-probe-browser-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string svg = (dir / "run.svg").string();
    std::string png = (dir / "run.png").string();

    ProbeOptions watch = built_program(FORK_PROBE_WATCH_PATH);
    watch.args = {"--fast", "--svg", svg};
    ProbeProcess watcher(watch);
    ASSERT_TRUE(exited_with(watcher.wait_exit(30s), 0)) << watcher.describe();

    ProbeOptions browser;
    browser.program = CHROMIUM_PATH;
    browser.args = {"--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + (dir / "profile").string(),
                    "--window-size=1100,400",
                    "--screenshot=" + png,
                    "file://" + svg};
    if (geteuid() == 0) {
        browser.args.insert(browser.args.begin(), "--no-sandbox"); // it refuses to start as root otherwise
    }
    browser.environment = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    ProbeProcess chromium(browser);
    ASSERT_TRUE(exited_with(chromium.wait_exit(60s), 0)) << chromium.describe();

    Image image = read_png(png);
    fs::remove_all(dir);
    ASSERT_EQ(image.width, 1100);
    constexpr int kParentLane = 110; // the SVG's first lane, and the child's below it
    constexpr int kChildLane = 200;
    EXPECT_GT(image.count_in_rows(kParentLane, {0xe5, 0x39, 0x35}), 8) << "no lock held on the parent's lane";
    EXPECT_GT(image.count_in_rows(kParentLane, {0x64, 0xb5, 0xf6}), 100) << "no sleep on the parent's lane";
    EXPECT_GT(image.count_in_rows(kChildLane, {0x7e, 0x57, 0xc2}), 100) << "no zombie on the child's lane";
    EXPECT_EQ(image.count_in_rows(kChildLane, {0xe5, 0x39, 0x35}), 0)
        << "the child never holds the lock itself";
}
