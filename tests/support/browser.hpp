#ifndef FORK_PROBE_TESTS_BROWSER_HPP
#define FORK_PROBE_TESTS_BROWSER_HPP

// The headless browser the tests draw and import with (CHROMIUM_PATH).

#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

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

// What the page's console got from speedscope's warnings and errors starts with this.
inline constexpr const char* kViewerWarning = "fork-probe-viewer-warning: ";

// A script for speedscope's own loader (what its command line hands the browser): every warning
// and error marked with kViewerWarning, the file imported under `name`, then `then`.
inline std::string speedscope_loader(const std::string& name, const std::string& trace,
                                     const std::string& then = "") {
    return "for (const level of ['warn', 'error']) {\n"
           "  const real = console[level];\n"
           "  console[level] = (...args) => real('" +
           std::string(kViewerWarning) +
           "' + args.join(' '));\n"
           "}\n"
           "window.addEventListener('error', e => console.error(e.message));\n"
           "window.addEventListener('unhandledrejection', e => console.error(String(e.reason)));\n"
           "const text = " +
           nlohmann::json(trace).dump() +
           ";\n"
           "speedscope.loadFileFromBase64(" +
           nlohmann::json(name).dump() + ", btoa(unescape(encodeURIComponent(text))));\n" + then;
}

} // namespace forkprobe

#endif
