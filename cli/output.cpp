#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace forkprobe {

namespace {

constexpr std::size_t kWrittenAt = std::size_t{1} << 16; // a flood's timeline is written as it grows

std::string& pending() {
    static std::string buffer;
    return buffer;
}

} // namespace

void write_all(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EAGAIN) {
            // Until it takes more; an error shows in the next write.
            pollfd out{fd, POLLOUT, 0};
            if (poll(&out, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        } else if (errno == EINTR) {
            continue;
        }
        throw WriteError(what + "write error: " + std::strerror(errno));
    }
}

void print(const std::string& text) {
    pending() += text;
    if (pending().size() >= kWrittenAt) {
        flush_output();
    }
}

void flush_output() {
    std::string text;
    text.swap(pending()); // what failed to be written is not tried again
    write_all(STDOUT_FILENO, text, "");
}

} // namespace forkprobe
