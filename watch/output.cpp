/*
 * Queues text on stdout and turns a failed write into a WriteError.
 */
#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace forkprobe {

void print(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw WriteError(std::string("write error: ") + std::strerror(errno));
    }
}

void flush_output() {
    // ferror is sticky, so an earlier failed write still throws here.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        throw WriteError(std::string("write error: ") + std::strerror(errno));
    }
}

} // namespace forkprobe
