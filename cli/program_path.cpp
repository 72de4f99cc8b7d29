/*
 * Answers path questions from the environment, /proc and the file system, each function on its own
 * and keeping no state.
 */
#include "program_path.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace forkprobe {

std::optional<std::string> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        std::size_t end = dirs.find(':', start);
        // A trailing colon leaves start at the string's length, where substr still gives an empty
        // entry: "/bin:" tries /bin, then the current directory.
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
}

std::string own_directory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink writes no terminating null, so the length must come from n.
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved != nullptr ? resolved : path;
    // result holds its own copy by now; freeing null does nothing.
    std::free(resolved);
    return result;
}

} // namespace forkprobe
