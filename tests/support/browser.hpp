#ifndef FORK_PROBE_TESTS_BROWSER_HPP
#define FORK_PROBE_TESTS_BROWSER_HPP

// The headless browser the tests draw and import with (CHROMIUM_PATH).

#include <string>
#include <unistd.h>
#include <vector>

#include "probe_process.hpp"

namespace forkprobe {

// The browser with a profile and a home of its own in `dir`, nothing fetched or synced, then
// `args` (the page last).
inline ProbeOptions headless_browser(const std::string& dir, const std::vector<std::string>& args) {
    ProbeOptions options;
    options.program = CHROMIUM_PATH;
    options.args = {"--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + dir + "/profile"};
    if (geteuid() == 0) {
        options.args.insert(options.args.begin(), "--no-sandbox"); // it refuses to start as root otherwise
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
    options.capture_limit = std::size_t{16} << 20; // a page's whole DOM
    return options;
}

} // namespace forkprobe

#endif
