#!/usr/bin/env python3
# job_control.py STEP...: an interactive bash on a pseudo-terminal of its own, driven as a user
# at a terminal would drive it, one step at a time:
#   send TEXT        types TEXT (Python escapes: \x1a is Ctrl-Z, \x03 Ctrl-C, \n Enter)
#   expect REGEX     waits until the terminal shows REGEX past what was matched before
#   quiet REGEX      the text the next expect passes over must not match REGEX
#   stopped, running every live process under the shell is stopped (T), or none is
#   asleep NAME      waits until a process NAME under the shell is asleep (S): a key typed then
#                    reaches it, not the shell that is about to start it
# Each wait is bounded; the first step that fails ends the run with status 1, naming it, and
# what the terminal showed; else it says how many steps held. The shell and all it started are
# ended at the end.
import codecs
import os
import pty
import re
import select
import signal
import sys
import time

WAIT = 15.0  # seconds for one expect, on a busy machine too


def descendants(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as children:
                for child in children.read().split():
                    found.append(int(child))
                    found.extend(descendants(int(child)))
        except OSError:
            pass
    return found


def stat_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            name, fields = stat.read().split(" (", 1)[1].rsplit(") ", 1)
            return name, fields.split()
    except OSError:
        return "", ["gone"]


def state(pid):
    return stat_of(pid)[1][0]


def described(pid):
    name, fields = stat_of(pid)  # state, parent, process group, session, terminal, its group
    group = f" (group {fields[2]}, the terminal's {fields[5]})" if len(fields) > 5 else ""
    try:
        with open(f"/proc/{pid}/wchan") as wchan:  # where in the kernel it waits
            group += f" in {wchan.read()}"
    except OSError:
        pass
    return f"{pid} {name} {fields[0]}{group}"


def main(steps):
    pid, master = pty.fork()
    if pid == 0:
        env = {"PATH": "/usr/bin:/bin", "PS1": "$ ", "TERM": "dumb", "HOME": "/nonexistent"}
        env.update((k, v) for k, v in os.environ.items() if k.endswith("SAN_OPTIONS"))
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "--noediting", "-i"], env)
    shown = ""  # all the terminal showed
    seen = 0  # how far expect has matched
    forbidden = None
    failure = None

    def read_some(until):
        nonlocal shown
        left = until - time.monotonic()
        if left > 0 and select.select([master], [], [], left)[0]:
            try:
                shown += os.read(master, 65536).decode("utf-8", "replace")
            except OSError:
                return False  # the shell is gone
        return True

    try:
        for i in range(0, len(steps), 2):
            what, arg = steps[i], steps[i + 1] if i + 1 < len(steps) else ""
            if what == "send":
                os.write(master, codecs.decode(arg, "unicode_escape").encode())
            elif what == "expect":
                deadline = time.monotonic() + WAIT
                pattern = re.compile(arg)
                while not (match := pattern.search(shown, seen)):
                    if time.monotonic() >= deadline or not read_some(deadline):
                        raise AssertionError(f"never shown: {arg!r}")
                if forbidden and re.search(forbidden, shown[seen : match.start()]):
                    raise AssertionError(f"shown before {arg!r}: {forbidden!r}")
                forbidden = None
                seen = match.end()
            elif what == "quiet":
                forbidden = arg
            elif what == "asleep":
                deadline = time.monotonic() + WAIT
                while not any(stat_of(p)[0] == arg and state(p) == "S" for p in descendants(pid)):
                    if time.monotonic() >= deadline:
                        raise AssertionError(f"no {arg} asleep")
                    time.sleep(0.01)
            elif what in ("stopped", "running"):
                # A stop or a continue reaches each process when the kernel next runs it: on a
                # busy machine, a while after the shell has told the job's.
                deadline = time.monotonic() + WAIT
                while True:
                    states = {p: state(p) for p in descendants(pid)}
                    live = [s for s in states.values() if s not in ("Z", "X", "gone")]
                    if live and all((s == "T") == (what == "stopped") for s in live):
                        break
                    if time.monotonic() >= deadline:
                        raise AssertionError(f"not all {what}: {states}")
                    time.sleep(0.01)
            else:
                raise AssertionError(f"no such step: {what}")
    except AssertionError as error:
        processes = "; ".join(described(p) for p in descendants(pid))
        failure = f"step {i // 2 + 1} ({what} {arg!r}): {error}; under the shell then: {processes}"
    finally:
        for p in [pid] + descendants(pid):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        os.waitpid(pid, 0)
        read_some(time.monotonic() + 0.1)
    if failure:
        print(failure + "\n--- the terminal showed:\n" + shown, file=sys.stderr)
        return 1
    print(f"{len(steps) // 2} steps held")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
