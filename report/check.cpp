/*
 * Judges a recorded run against the sequence expected of the probe and collects each difference as
 * a code and a sentence. find_deviations cuts the events into the parent's last image and the
 * child's, then passes both, with the whole observation, through a fixed list of rules. The rules
 * share no state but the growing list of findings, and they only read the run. A rule that answers
 * false ends the pass, so the order of the list decides what is still reported after an early
 * failure.
 */
#include "check.hpp"

#include <algorithm>

#include "timeline.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

// The run, seen from the check: the probe's events (the parent's last image) and the child's.
struct Run {
    // Held by reference, not copied, so a Run must not outlive the observation it was made from.
    const Observation& observation;
    std::vector<Event> parent;
    std::vector<Event> child;
};

using Found = std::vector<Deviation>;

// A rule adds the deviations it finds; it answers false when what it found leaves the rules
// after it nothing to say but consequences.
using Rule = bool (*)(const Run&, Found&);

// False when either event is missing or the times are equal. Rules that report on true therefore
// stay silent about a missing event, while mutex_created negates the answer and so also reports
// when main was not seen.
bool before(const Event* a, const Event* b) {
    return a != nullptr && b != nullptr && a->time_ns < b->time_ns;
}

// The pointer leads into the vector passed in and is good only while that vector lives unchanged;
// null means that no event took the lock.
const Event* first_taking(const std::vector<Event>& events) {
    for (const Event& event : events) {
        if (takes_the_lock(event)) {
            return &event;
        }
    }
    return nullptr;
}

// How many events of that name the parent had past what a run keeps: in the probe's image, as
// far as anyone can tell, since the wrapper's come first.
long long dropped(const Run& run, const char* name) {
    long long seen = count_of(run.observation, run.observation.parent, name);
    // Kept events are counted over the whole observation, not run.parent, because count_of is
    // asked about the pid and not about one image. Using the last image alone would make a
    // wrapper's kept events look dropped. With a count of 70 and 64 kept, 6 were dropped.
    for (const Event& event : run.observation.events) {
        seen -= event.pid == run.observation.parent && event.name == name ? 1 : 0;
    }
    return seen;
}

// How many times the probe took the lock: each taking kept, and each lock call dropped.
long long takings(const Run& run) {
    // A dropped event leaves no answer to look at, so a dropped trylock or timedlock counts as a
    // taking even if it may have failed. Kept events are tested one by one below: 2 kept takings
    // and 3 dropped calls make 5.
    long long taken = dropped(run, EVENT_LOCK) + dropped(run, EVENT_TRYLOCK) + dropped(run, EVENT_TIMEDLOCK);
    for (const Event& event : run.parent) {
        taken += takes_the_lock(event) ? 1 : 0;
    }
    return taken;
}

bool observer_reported(const Run& run, Found& out) {
    // Stops here because with no events nearly every later rule would report its own missing
    // event, all for this one cause.
    if (!observed(run.observation)) {
        out.push_back({"no_observer", "no events from the observer, expected the probe's whole sequence"});
        return false;
    }
    return true;
}

// The first process forked and another program started, but nothing created the probe's mutex:
// a wrapper that ran something else. Nothing else is the probe's to judge.
bool probe_ran(const Run& run, Found& out) {
    const Observation& o = run.observation;
    bool another_started = std::any_of(o.events.begin(), o.events.end(), [&o](const Event& event) {
        return event.pid != o.parent && event.name == EVENT_START;
    });
    // All three conditions are needed. If no other program started, a missing mutex is left to
    // mutex_created, which words it as a fault of the probe's own sequence.
    if (o.wrappers.empty() && first(run.parent, EVENT_MUTEX_INIT) == nullptr && another_started) {
        out.push_back({"probe_never_ran", "no process of the run created the probe's mutex: pid " +
                                              std::to_string(o.parent) +
                                              " forked another program, and the probe never ran"});
        return false;
    }
    return true;
}

// A wrapper that ran the probe more than once: the first is judged, and the others named.
bool probe_ran_once(const Run& run, Found& out) {
    const Observation& o = run.observation;
    if (!o.probes_again.empty()) {
        std::string pids;
        for (pid_t pid : o.probes_again) {
            pids += ", " + std::to_string(pid);
        }
        // The judged parent is not in probes_again, hence the 1 added: parent 10 with 12 and 15
        // again reads "3 times (pids 10, 12, 15)". The answer stays true, since the first probe
        // can still be judged in full.
        out.push_back({"probe_ran_again", "the probe ran " + std::to_string(o.probes_again.size() + 1) +
                                              " times (pids " + std::to_string(o.parent) + pids +
                                              "), expected once; the first is judged"});
    }
    return true;
}

bool mutex_created(const Run& run, Found& out) {
    const Event* init = first(run.parent, EVENT_MUTEX_INIT);
    const Event* main = first(run.parent, EVENT_MAIN);
    if (init != nullptr && init->field(FIELD_RC) != "0") {
        // before answers false without a main event, so that case is tested apart: a process that
        // failed and did not reach main still gets the words "before main".
        out.push_back({"mutex_init_failed",
                       "mutex creation failed" +
                           std::string(before(init, main) || main == nullptr ? " before main" : "") + ": " +
                           rc_of(*init) + ", expected success"});
        // Without a working mutex the lock, fork and teardown rules would only repeat this
        // failure.
        return false;
    }
    // The kind is looked at only when the mutex came in time, so this rule adds at most one
    // deviation.
    if (init == nullptr || !before(init, main)) {
        out.push_back({"mutex_not_before_main", "no mutex created before main"});
    } else if (init->field(FIELD_KIND) != "recursive") {
        out.push_back(
            {"mutex_not_recursive", "mutex created " + init->field(FIELD_KIND) + ", expected recursive"});
    }
    return true;
}

bool instance_allocated(const Run& run, Found& out) {
    // The presence of this event is itself the failure; its rc serves only for the message.
    if (const Event* allocation = first(run.parent, EVENT_NEW)) {
        out.push_back({"allocation_failed",
                       "allocation of the instance failed: " + rc_of(*allocation) + ", expected success"});
        return false;
    }
    return true;
}

bool lock_taken_once(const Run& run, Found& out) {
    const Event* lock = first_taking(run.parent);
    long long locks = takings(run);
    // Tested first because the last branch reads through lock. The count is judged only for a
    // single taking; with several, the repetition is reported instead.
    if (lock == nullptr) {
        out.push_back({"lock_never_taken", "parent never took the lock"});
    } else if (locks > 1) {
        out.push_back(
            {"lock_taken_again", "parent took the lock " + std::to_string(locks) + " times, expected once"});
    } else if (lock->integer(FIELD_COUNT) != 1) {
        out.push_back({"lock_count_not_one",
                       "lock count " + lock->field(FIELD_COUNT) + " after the parent's lock, expected 1"});
    }
    return true;
}

bool forked_once_holding_the_lock(const Run& run, Found& out) {
    const Event* fork = first(run.parent, EVENT_FORK);
    // Kept and dropped calls are added, so the number in the message is right even when the trace
    // went past what is kept.
    long long forks = static_cast<long long>(named(run.parent, EVENT_FORK).size()) + dropped(run, EVENT_FORK);
    if (fork == nullptr) {
        out.push_back({"fork_never_called", "parent never called fork"});
        return true;
    }
    if (forks > 1) {
        out.push_back(
            {"fork_called_again", "parent called fork " + std::to_string(forks) + " times, expected once"});
    }
    // The count recorded at the first fork is the one judged; later forks show only in the number
    // above.
    if (fork->integer(FIELD_MUTEX_COUNT) != 1) {
        out.push_back({"fork_without_the_lock", "fork called with the lock count at " +
                                                    fork->field(FIELD_MUTEX_COUNT) + ", expected 1 (held)"});
    }
    return true;
}

bool lock_released_between_fork_and_sleep(const Run& run, Found& out) {
    const Event* fork = first(run.parent, EVENT_FORK);
    const Event* unlock = first(run.parent, EVENT_UNLOCK);
    const Event* sleep = first(run.parent, EVENT_SLEEP);
    // Must come before the tests below, which read through unlock. A missing fork or sleep needs
    // no such guard, as before answers false for null and the rules on those events report their
    // absence.
    if (unlock == nullptr) {
        out.push_back({"lock_never_released", "parent never released the lock"});
        return true;
    }
    // Order goes by the first event of each name: an unlock at 900 ns and a fork at 1000 ns is
    // reported here, and equal times are not.
    if (before(unlock, fork)) {
        out.push_back({"released_before_fork", "parent released the lock before fork, expected after"});
    }
    if (before(sleep, unlock)) {
        out.push_back({"released_after_sleep", "parent released the lock after its sleep, expected before"});
    }
    if (unlock->integer(FIELD_COUNT) != 0) {
        out.push_back({"unlock_count_not_zero", "lock count " + unlock->field(FIELD_COUNT) +
                                                    " after the parent's unlock, expected 0"});
    }
    return true;
}

bool slept_hundred_seconds(const Run& run, Found& out) {
    const Event* sleep = first(run.parent, EVENT_SLEEP);
    if (sleep == nullptr) {
        out.push_back({"never_slept", "parent never slept"});
    } else if (sleep->number(FIELD_SECONDS) != kProbeSleepSeconds) {
        out.push_back({"sleep_not_100_s", "sleep(" + sleep->field(FIELD_SECONDS) +
                                              ") requested, expected sleep(" +
                                              std::to_string(kProbeSleepSeconds) + ")"});
    }
    const Event* asleep = first(run.parent, EVENT_ASLEEP);
    // With no asleep event the thread count is unknown, and nothing is reported.
    if (asleep != nullptr && asleep->integer(FIELD_THREADS) != 1) {
        out.push_back({"threads_while_asleep",
                       "parent had " + asleep->field(FIELD_THREADS) + " threads while asleep, expected 1"});
    }
    return true;
}

bool never_waited(const Run& run, Found& out) {
    // Adds one deviation for each wait event found, so the same code can appear more than once in
    // the result.
    for (const Event* wait : named(run.parent, EVENT_WAIT)) {
        out.push_back({"parent_waited", "parent waited for its child (" + wait->field(FIELD_CALL) +
                                            "), expected it never to"});
    }
    return true;
}

bool parent_returned_and_tore_down(const Run& run, Found& out) {
    const Event* exit = first(run.parent, EVENT_EXIT);
    if (exit == nullptr || exit->field(FIELD_VIA) != VIA_RETURN || exit->integer(FIELD_STATUS) != 0) {
        out.push_back({"parent_did_not_return_0", "parent did not return 0 from main"});
    }
    const Event* destroy = first(run.parent, EVENT_MUTEX_DESTROY);
    if (destroy == nullptr) {
        // Both conditions must hold: a destroy that answered 0 on a count of 1 is reported, and so
        // is a refused destroy on a count of 0.
        out.push_back({"parent_teardown_missing", "parent's teardown never destroyed the mutex"});
    } else if (destroy->integer(FIELD_COUNT) != 0 || destroy->field(FIELD_RC) != "0") {
        out.push_back({"parent_teardown_on_held", "parent's teardown destroyed the mutex with count " +
                                                      destroy->field(FIELD_COUNT) + " (" +
                                                      destroy->field(FIELD_RC) + "), expected it free"});
    }
    return true;
}

bool parent_ended_zero_after_its_sleep(const Run& run, Found& out) {
    // Goes by the collected wait status, where the rule before goes by the exit event the parent
    // wrote; the two can differ, and each is reported by itself.
    auto status = status_of(run.parent);
    if (!status) {
        out.push_back({"parent_end_not_seen", "parent's end was not seen"});
    } else if (!exited_with(status, 0)) {
        out.push_back({"parent_status_not_0", "parent " + describe_status(*status) + ", expected status 0"});
    }
    auto lifetime = lifetime_ms(run.observation, run.observation.parent);
    // The bound is in milliseconds: for 100 seconds it is 100000, and a lifetime of exactly that
    // passes. A fast run is exempt, and an unknown lifetime is not judged.
    if (!run.observation.fast && lifetime && *lifetime < kProbeSleepSeconds * 1000.0) {
        out.push_back({"parent_lived_too_short", "parent lived " + ms_text(*lifetime) +
                                                     ", expected at least " +
                                                     std::to_string(kProbeSleepSeconds) + " s"});
    }
    return true;
}

bool child_left_the_lock_alone(const Run& run, Found& out) {
    // Reports each kind of call once however often it was made, and whatever it answered: ten
    // locks and one unlock give two deviations.
    for (const char* touch : {EVENT_LOCK, EVENT_TRYLOCK, EVENT_TIMEDLOCK, EVENT_UNLOCK}) {
        if (run.observation.child && first(run.child, touch) != nullptr) {
            out.push_back({"child_touched_the_lock",
                           std::string("child called ") + touch + ", expected it never to touch the lock"});
        }
    }
    return true;
}

bool child_exited_zero_holding_its_copy(const Run& run, Found& out) {
    // Without a child there is nothing to judge, and going on would report its exit, teardown and
    // end as missing.
    if (!run.observation.child) {
        return true;
    }
    const Event* exit = first(run.child, EVENT_EXIT);
    if (exit == nullptr || exit->field(FIELD_VIA) != VIA_EXIT) {
        out.push_back({"child_never_called_exit", "child never called exit"});
    } else if (exit->integer(FIELD_STATUS) != 0) {
        out.push_back(
            {"child_exit_not_0", "child called exit(" + exit->field(FIELD_STATUS) + "), expected exit(0)"});
    }
    const Event* destroy = first(run.child, EVENT_MUTEX_DESTROY);
    if (destroy == nullptr) {
        // fork copies the mutex as it stood in memory. The parent is expected to hold it then and
        // the child not to touch it, so a count of 0 here means the copy was not made under the
        // lock or was released since.
        out.push_back({"child_teardown_missing", "child's teardown never destroyed the mutex"});
    } else if (destroy->integer(FIELD_COUNT) == 0) {
        out.push_back(
            {"child_copy_free", "child's copy of the mutex was free at its teardown, expected held"});
    }
    auto status = status_of(run.child);
    if (!status) {
        out.push_back({"child_end_not_seen", "child's end was not seen"});
    } else if (!exited_with(status, 0) && first(run.child, EVENT_KILLED) == nullptr) {
        out.push_back({"child_status_not_0", "child " + describe_status(*status) + ", expected status 0"});
    }
    return true;
}

// Whether the child went from the fork's return straight to exit, with no call between, and
// then ended by itself: it ended at once as far as the probe goes, however late a busy machine
// gave it the CPU (even after its parent's end). What the watcher saw is no call of the child's.
bool went_straight_to_exit(const Run& run) {
    auto fork = std::find_if(run.child.begin(), run.child.end(),
                             [](const Event& event) { return event.name == EVENT_FORK; });
    if (fork == run.child.end()) {
        return false;
    }
    // The search starts after the fork event, which would otherwise be found as the first call
    // itself. Events seen from outside are passed over: fork then exit answers true, while fork,
    // lock, exit answers false because lock comes first.
    auto call = std::find_if(std::next(fork), run.child.end(),
                             [](const Event& event) { return !seen_from_outside(event); });
    return call != run.child.end() && call->name == EVENT_EXIT && first(run.child, EVENT_KILLED) == nullptr &&
           first(run.child, EVENT_KILL_FAILED) == nullptr;
}

bool child_ended_before_its_parent(const Run& run, Found& out) {
    // Outliving the parent is not enough by itself; a child that went straight to exit was merely
    // scheduled late.
    if (run.observation.child && first(run.child, EVENT_OUTLIVED) != nullptr && !went_straight_to_exit(run)) {
        out.push_back({"child_outlived_parent",
                       "child still running when its parent ended, expected it to end at once"});
    }
    return true;
}

bool child_left_unreaped(const Run& run, Found& out) {
    // A child that outlived its parent could not be seen unreaped during the parent's life, so
    // this rule does not apply to it.
    if (!run.observation.child || first(run.child, EVENT_OUTLIVED) != nullptr) {
        return true;
    }
    const Event* reaped = first(run.child, EVENT_REAPED);
    if (reaped != nullptr && reaped->field(FIELD_BY) == BY_PARENT) {
        out.push_back({"child_reaped_by_parent", "child reaped by its parent, expected it left unreaped"});
    } else if (first(run.child, EVENT_ZOMBIE) == nullptr) {
        out.push_back({"child_not_seen_unreaped", "child was not seen unreaped while its parent lived"});
    }
    return true;
}

bool trace_whole_and_the_probes_own(const Run& run, Found& out) {
    const Observation& o = run.observation;
    if (o.dropped_events > 0) {
        // The total is rebuilt from both parts: 300 events kept and 20 dropped read as 320.
        out.push_back({"trace_too_long", "trace held " + std::to_string(o.events.size() + o.dropped_events) +
                                             " events, more than the " + std::to_string(kKeptPerKind) +
                                             " of a kind kept, expected the probe's few"});
    }
    if (o.ignored_count > 0) {
        out.push_back({"foreign_trace_lines",
                       "trace held " + std::to_string(o.ignored_count) +
                           " lines from other processes or with impossible times, expected none"});
    }
    return true;
}

bool silent(const Run& run, Found& out) {
    const Observation& o = run.observation;
    // The pairs point at the observation's own records, so no output is copied. The name serves
    // both the code and the words, giving wrote_to_stdout and wrote_to_stderr; changing it changes
    // a code that programs read.
    for (const auto& [name, output] : {std::pair{"stdout", &o.out}, std::pair{"stderr", &o.err}}) {
        if (output->total > 0) {
            out.push_back({std::string("wrote_to_") + name, std::string("probe wrote ") +
                                                                std::to_string(output->total) + " bytes to " +
                                                                name + ", expected nothing"});
        }
    }
    return true;
}

// In the order of the probe's run, so that a cause comes before what follows from it.
constexpr Rule kRules[] = {
    observer_reported,
    probe_ran,
    probe_ran_once,
    mutex_created,
    instance_allocated,
    lock_taken_once,
    forked_once_holding_the_lock,
    lock_released_between_fork_and_sleep,
    slept_hundred_seconds,
    never_waited,
    parent_returned_and_tore_down,
    parent_ended_zero_after_its_sleep,
    child_left_the_lock_alone,
    child_ended_before_its_parent,
    child_exited_zero_holding_its_copy,
    child_left_unreaped,
    trace_whole_and_the_probes_own,
    silent,
};

} // namespace

std::vector<Deviation> find_deviations(const Observation& run) {
    // The parent's events are cut to its last image so that a wrapper's earlier ones are not
    // judged as the probe's. A run without a child gets an empty list, in which no event is found.
    Run seen{run, last_image(events_of(run.events, run.parent)),
             run.child ? events_of(run.events, *run.child) : std::vector<Event>{}};
    Found out;
    // A rule adds its findings before it answers, so stopping keeps the cause just found and
    // whatever earlier rules reported.
    for (Rule rule : kRules) {
        if (!rule(seen, out)) {
            break;
        }
    }
    return out;
}

} // namespace forkprobe
