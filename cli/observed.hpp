#ifndef FORK_PROBE_OBSERVED_HPP
#define FORK_PROBE_OBSERVED_HPP

// Whether the observer runs in a process of a run, as /proc shows it: its maps hold the
// observer's file. Decided once per image, for both commands.

#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

#include "proc.hpp"

namespace forkprobe {

struct ObserverLook {
    bool image_changed = false;         // a new image since the last look, or one to look at again soon
    std::string path;                   // the image it runs: its executable, or its argv[0] where the
                                        // executable may not be read (it changed its user); "" when gone
    std::optional<std::string> why_not; // why the observer does not run in it, told once an image
    bool own_namespace = false; // it runs in a pid namespace of its own: the pids it tells are not ours
};

class ObserverLooks {
public:
    explicit ObserverLooks(std::string observer);

    // A look at the process now. A process that is ending shows a part of its maps, so only a
    // second look at one still alive tells a missing observer.
    ObserverLook look(pid_t pid);

private:
    struct Followed {
        std::string exe;
        bool confirmed = false; // its observer is mapped
        bool missed = false;    // one look found it unmapped
        bool told = false;      // why_not given for this image
    };
    std::string observer_;
    std::optional<ProcIds> own_ids_;
    std::map<pid_t, Followed> followed_;
};

} // namespace forkprobe

#endif
