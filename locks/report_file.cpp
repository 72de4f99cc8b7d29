/*
 * Collects report text and delivers it by one of three routes, told apart by two members. An empty
 * target_ means stderr; a set file_ means a temporary file to be renamed; neither means text
 * gathered in kept_ for a target opened in commit(). The constructor picks the route, and write()
 * and commit() branch on it. commit() belongs last: it clears file_, so later text would land in
 * kept_.
 */
#include "report_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.hpp"
#include "program_path.hpp"

namespace forkprobe {

std::string file_identity(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
    // The slash stays with the directory, so "/x" splits into "/" and "x"; a bare "x" takes "." as
    // its directory.
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return real_path(dir) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

ReportFile::ReportFile(const std::string& option, const std::string& path)
    : option_(option), target_(real_path(path)) {
    struct stat info {};
    if (stat(target_.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            failed("", EISDIR);
        }
        if (!S_ISREG(info.st_mode)) { // a FIFO, a terminal, /dev/null: written in place at the end
            if (access(target_.c_str(), W_OK) != 0) {
                failed("", errno);
            }
            return;
        }
        if (access(target_.c_str(), W_OK) != 0) { // as a shell's > would refuse it
            failed("", errno);
        }
        mode_ = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        failed("stat", errno);
    } else {
        // umask can be read only by setting it, so it is put back at once; a mask of 022 gives
        // 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode_ = 0666 & ~mask;
    }
    std::size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // "out/r" becomes "out/.r.XXXXXX" and "r" becomes "./.r.XXXXXX": rename cannot cross
    // filesystems, so both names share a directory.
    std::string name = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        failed("", errno);
    }
    temporary_ = name;
    file_ = fdopen(fd, "w");
    if (file_ == nullptr) {
        // Saved first, since close may change errno.
        int err = errno;
        close(fd);
        failed("fdopen", err);
    }
}

ReportFile::~ReportFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        unlink(temporary_.c_str());
    }
}

void ReportFile::failed(const std::string& call, int err) const {
    throw ReportFileError(option_ + " " + target_ + ": " + (call.empty() ? "" : call + ": ") +
                          std::strerror(err));
}

void ReportFile::write(const std::string& text) {
    if (target_.empty()) {
        write_all(STDERR_FILENO, text, "stderr: ");
    } else if (file_ != nullptr) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
            failed("write", errno);
        }
    } else {
        kept_ += text;
    }
}

void ReportFile::commit() {
    if (target_.empty()) {
        return;
    }
    if (file_ != nullptr) {
        // mkostemp creates the file as 0600, so mode_ is applied here, while the descriptor is
        // still open.
        bool written = std::fflush(file_) == 0 && fchmod(fileno(file_), mode_) == 0;
        int err = errno;
        // fclose stands first in the && so that it runs even after a failed flush.
        written = std::fclose(file_) == 0 && written;
        err = written ? 0 : (err != 0 ? err : errno);
        // Cleared before failed() can throw, or the destructor would close the stream again.
        file_ = nullptr;
        if (!written || rename(temporary_.c_str(), target_.c_str()) != 0) {
            err = written ? errno : err;
            unlink(temporary_.c_str());
            failed(written ? "rename" : "write", err);
        }
        return;
    }
    // A FIFO waits here for its reader, once the program is done.
    int fd = -1;
    do {
        fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failed("open", errno);
    }
    try {
        write_all(fd, kept_, option_ + " " + target_ + ": ");
    } catch (const WriteError&) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) {
        failed("close", errno);
    }
}

} // namespace forkprobe
