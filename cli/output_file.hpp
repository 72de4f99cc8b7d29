#ifndef FORK_PROBE_CLI_OUTPUT_FILE_HPP
#define FORK_PROBE_CLI_OUTPUT_FILE_HPP

// A file named on a command line (--svg FILE, -o FILE), checked before the program starts so that
// a bad path is told at once. Written whole at the end, a regular file (or a new one) is written to
// a temporary file beside it and renamed over it, so that a reader never sees half of it and a run
// that fails or is interrupted leaves it as it was. Written as the run goes (a report to follow
// with tail -f), it is written in place, line by line; an old file stays whole until the first
// line of the new one. Anything else (a FIFO, a device) is opened at once without waiting: a FIFO
// that no process reads is refused then, so that it never blocks the start; what it gets is kept
// until the end.

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace forkprobe {

// An output that cannot be used: "--svg FILE: Is a directory".
class OutputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What names a file, whatever the spelling: its device and inode, or, for one that does not
// exist yet, the real path of its directory and its name.
std::string file_identity(const std::string& path);
std::string file_identity(const struct stat& info);

// A file a run must not write over ("the probe PATH"), and its file_identity.
using NamedFile = std::pair<std::string, std::string>;

// The outputs ({option, path}; an empty path is none) must be files of their own: not "-"
// (standard output `stdout_is`: "is the program's"), not one of `taken`, not the same twice.
// Throws OutputFileError naming both.
void check_outputs(std::vector<NamedFile> taken,
                   const std::vector<std::pair<std::string, std::string>>& outputs,
                   const std::string& stdout_is);

class OutputFile {
public:
    enum class Writing { whole, as_it_goes };

    // Checks the file and makes its temporary file, or opens it; throws OutputFileError. An empty
    // path is no file: nothing is wanted.
    OutputFile(const std::string& option, const std::string& path, Writing writing = Writing::whole);
    ~OutputFile(); // an uncommitted temporary file is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool wanted() const { return !name_.empty(); }

    // Appends to the file (at once when it is written as the run goes); throws WriteError
    // ("--svg FILE: write error: ...").
    void write(const std::string& text);
    // Puts the file in place (or writes the FIFO or device what it was kept); throws WriteError.
    void commit();

private:
    void write_out();
    void empty_old_text();
    [[noreturn]] void failed(int err) const;

    std::string name_;      // "--svg FILE"; empty when not wanted
    std::string target_;    // the regular file to replace or make
    std::string temporary_; // beside it, until renamed over it
    mode_t mode_ = 0;       // the target's, or a new file's
    int fd_ = -1;           // the temporary file, the file itself as it goes, or the FIFO or device
    bool special_ = false;  // fd_ is the FIFO or device itself
    bool in_place_ = false; // fd_ is the regular file itself, written as the run goes
    bool emptied_ = false;  // its old text is gone: the first line has come
    std::string pending_;   // not written yet: until it is large, or to the FIFO until the end
};

} // namespace forkprobe

#endif
