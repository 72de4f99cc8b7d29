#ifndef FORK_PROBE_LOCKS_REPORT_FILE_HPP
#define FORK_PROBE_LOCKS_REPORT_FILE_HPP

// Where fork-locks writes what it tells: stderr, or a file named on the command line. A regular
// file is written beside itself and renamed over at the end, so that a reader never sees half a
// report and an interrupted run leaves the old file whole; a FIFO or a device is opened only at
// the end, so that one nobody reads yet never blocks the program's start.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace forkprobe {

// A file that cannot be used or written, with the call and its error.
class ReportFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What names a file, whatever the spelling: its device and inode, or, for one that does not
// exist yet, the real path of its directory and its name.
std::string file_identity(const std::string& path);

class ReportFile {
public:
    ReportFile() = default; // stderr
    // Checks the target and makes the temporary file beside it; throws ReportFileError.
    ReportFile(const std::string& option, const std::string& path);
    ~ReportFile(); // an uncommitted temporary file is removed
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Appends to the report: at once to stderr, else to the temporary file or memory.
    void write(const std::string& text);
    // Writes out what is kept and puts the file in place; throws ReportFileError.
    void commit();

    // The path the file will have (after symbolic links), to compare with other files.
    const std::string& target() const { return target_; }
    const std::string& option() const { return option_; }

private:
    [[noreturn]] void failed(const std::string& call, int err) const;

    std::string option_;
    std::string target_;    // empty for stderr
    std::string temporary_; // beside the target; empty when written in place at the end
    std::FILE* file_ = nullptr;
    std::string kept_; // for a FIFO or a device, until the end
    mode_t mode_ = 0;
};

} // namespace forkprobe

#endif
