/*
 * Builds the version text and the wall-clock stamp, and ends the process when asked. Errors take
 * one path, from fatal through tell_error to stderr and then exit status 2; print_and_exit writes
 * to stdout and falls back on fatal when the write fails.
 */
#include "command.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "output.hpp"

namespace forkprobe {

std::string version_text(const std::string& program) {
    return program + " (fork-probe) " FORK_PROBE_VERSION "\n"
                     "Copyright (c) 2026 the fork-probe authors\n"
                     "License BSL-1.0: Boost Software License 1.0 <https://www.boost.org/LICENSE_1_0.txt>\n"
                     "This is free software: you are free to change and redistribute it.\n"
                     "There is NO WARRANTY, to the extent permitted by law.\n";
}

std::string wall_clock_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Starts at offset n, over the terminating null: 19 characters for a four-digit year, then
    // 123456789 ns / 1000000 = 123 gives ".123Z". The division truncates, so 999999999 ns stays
    // ".999Z" of the same second.
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

void tell_error(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
}

void fatal(const std::string& program, const std::string& message) {
    tell_error(program, message);
    std::exit(2);
}

void print_and_exit(const std::string& program, const std::string& text) {
    try {
        write_all(STDOUT_FILENO, text, "");
    } catch (const WriteError& error) {
        fatal(program, error.what());
    }
    std::exit(0);
}

} // namespace forkprobe
