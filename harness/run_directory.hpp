#ifndef FORK_PROBE_RUN_DIRECTORY_HPP
#define FORK_PROBE_RUN_DIRECTORY_HPP

// The names a run's processes find its trace and observer by, in a directory of the run's own:
// made by mkdtemp (mode 0700) under $TMPDIR (else /tmp), in a tree no other user may rename or
// replace, so that only this run can hold them; removed with the run, and also by a signal that
// would end this process, caught for that (an uncatchable one leaves it: a FIFO nobody reads).

#include <string>

namespace forkprobe {

struct RunDirectorySlot; // where a signal's handler finds what to remove

class RunDirectory {
public:
    RunDirectory(); // throws HarnessError
    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    // A FIFO the run's processes reopen the trace by, made once (mode 0600).
    std::string make_trace_fifo();
    // The trace's name removed: nothing can reach the trace by it any more.
    void remove_trace_fifo() noexcept;

    // The name LD_PRELOAD gives the observer at `real_path`: that path itself, or, when the loader
    // would split it (a space or colon) or expand it (a '$'), a link to it here. Throws
    // HarnessError when neither will do.
    std::string preload_name(const std::string& real_path);

private:
    RunDirectorySlot* slot_ = nullptr;
    std::string path_;
    std::string trace_;
    std::string link_;
};

// Whether the signal, at its default disposition, ends the process (with or without a core)
// and may be caught.
bool ends_by_default(int signal);

} // namespace forkprobe

#endif
