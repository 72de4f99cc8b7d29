/*
 * Checks that output files do not collide, then writes each by one of three routes chosen in the
 * OutputFile constructor: a temporary file renamed at the end, the regular file itself, or a FIFO
 * or device. The flags in_place_ and special_ record the route, and both false means the temporary
 * file. Text goes through pending_ to write_out, at a time that depends on the route. Call commit
 * once, after the last write; without it the destructor drops the pending text and the temporary
 * file.
 */
#include "output_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "output.hpp"
#include "program_path.hpp"

namespace forkprobe {

namespace {

constexpr std::size_t kWrittenAt = std::size_t{1} << 16; // of a regular file, as it grows

} // namespace

// The colon keeps device 1, inode 23 apart from device 12, inode 3. Hard links to one file share
// an identity.
std::string file_identity(const struct stat& info) {
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string file_identity(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return file_identity(info);
    }
    std::size_t slash = path.rfind('/');
    // The slash stays in dir so that "/a.svg" looks up "/" and not an empty path; a bare "a.svg"
    // looks up ".".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return real_path(dir) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

void check_outputs(std::vector<NamedFile> taken,
                   const std::vector<std::pair<std::string, std::string>>& outputs,
                   const std::string& stdout_is) {
    for (const auto& [option, path] : outputs) {
        if (path.empty()) {
            continue;
        }
        std::string name = option;
        name.append(" ").append(path);
        if (path == "-") {
            throw OutputFileError(std::string(name)
                                      .append(": standard output ")
                                      .append(stdout_is)
                                      .append("; name a file (./- for one called -)"));
        }
        std::string id = file_identity(path);
        for (const auto& [other, other_id] : taken) {
            if (id == other_id) {
                throw OutputFileError(
                    std::string(name).append(" and ").append(other).append(" are the same file"));
            }
        }
        // Later outputs are compared with this one too, which is how the same file named by two
        // options is found. The list is a copy, so the caller's stays as it was.
        taken.emplace_back(name, id);
    }
}

OutputFile::OutputFile(const std::string& option, const std::string& path, Writing writing) {
    if (path.empty()) {
        return;
    }
    name_ = option + " " + path;
    struct stat info {};
    bool exists = stat(path.c_str(), &info) == 0;
    // A FIFO or device asked for as_it_goes does not enter here; it takes the special route below
    // and its text waits for commit.
    if (writing == Writing::as_it_goes && (!exists || S_ISREG(info.st_mode))) {
        // As a shell's > would open it, through a symbolic link too, but its text kept for now.
        in_place_ = true;
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            failed(errno);
        }
        return;
    }
    if (!exists) { // a new file: whether it can be made is known below
        target_ = path;
        // The mask can only be read by setting it, hence the second call to put it back. A mask of
        // 022 gives 0666 & ~022 = 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode_ = 0666 & ~mask;
    } else if (S_ISDIR(info.st_mode)) {
        failed(EISDIR);
    } else if (S_ISREG(info.st_mode)) {
        // The rename needs write permission on the directory alone, so without this test a
        // read-only file would be replaced.
        if (access(path.c_str(), W_OK) != 0) { // as a shell's > would refuse it
            failed(errno);
        }
        target_ = real_path(path); // through a symbolic link, to the file it names
        mode_ = info.st_mode & 07777;
    } else {
        special_ = true;
        // O_NONBLOCK makes the open of a FIFO without a reader fail with ENXIO instead of waiting.
        // The descriptor stays non-blocking, and write_all polls when it is full.
        fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 && errno == ENXIO && S_ISFIFO(info.st_mode)) {
            throw OutputFileError(name_ + ": a FIFO that no process reads");
        }
        if (fd_ < 0) {
            failed(errno);
        }
        return;
    }
    std::size_t slash = target_.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    // In the target's own directory, since rename cannot cross file systems: "out/plot.svg" gives
    // base 4 and "out/.plot.svg.XXXXXX".
    std::string temporary = target_.substr(0, base) + "." + target_.substr(base) + ".XXXXXX";
    fd_ = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd_ < 0) {
        failed(errno);
    }
    // mkostemp has filled in the Xs by now, so this is the real name, which the destructor unlinks
    // unless commit clears it.
    temporary_ = temporary;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
}

void OutputFile::failed(int err) const {
    throw OutputFileError(name_ + ": " + std::strerror(err));
}

void OutputFile::write_out() {
    std::string text;
    text.swap(pending_); // what failed to be written is not tried again
    write_all(fd_, text, name_ + ": ");
}

// Must run before the first write_out: the file was opened without O_TRUNC, and its offset is
// still 0, so the new text starts at the top.
void OutputFile::empty_old_text() {
    if (in_place_ && !emptied_) {
        emptied_ = true;
        if (ftruncate(fd_, 0) != 0) {
            throw WriteError(name_ + ": write error: " + std::strerror(errno));
        }
    }
}

void OutputFile::write(const std::string& text) {
    pending_ += text;
    if (in_place_) {
        empty_old_text();
        write_out();
    } else if (!special_ && pending_.size() >= kWrittenAt) {
        // The temporary file gets its text in pieces of at least 65536 bytes, the remainder at
        // commit.
        write_out();
    }
}

void OutputFile::commit() {
    if (!wanted()) {
        return;
    }
    empty_old_text(); // a report with no line at all is still this run's
    write_out();
    int err = 0;
    // mkostemp creates the file with mode 0600, so the wanted mode is set while the descriptor is
    // still open and before the file takes its final name.
    if (!special_ && !in_place_ && fchmod(fd_, mode_) != 0) {
        err = errno;
    }
    // Closed before the rename, so that a write error reported only by close keeps the old file in
    // place. The first error is the one told.
    if (close(fd_) != 0 && err == 0) {
        err = errno;
    }
    // Set even when close failed, so that the destructor does not close the number again.
    fd_ = -1;
    if (err == 0 && !special_ && !in_place_ && rename(temporary_.c_str(), target_.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        throw WriteError(name_ + ": write error: " + std::strerror(err));
    }
    // Reached only on success. After an error the name is kept, and the destructor removes the
    // temporary file.
    temporary_.clear();
}

} // namespace forkprobe
