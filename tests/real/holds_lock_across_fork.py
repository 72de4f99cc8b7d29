"""A threading.Lock held by a thread named "holder" at the moment of os.fork; the child then takes
it and hangs, since the holder does not exist in the child. Python 3.11 gives no OS thread its
Python name, so the holder names its own OS thread too (prctl PR_SET_NAME), as a program that
wants its threads told apart in ps or gdb does. The parent reports how its child ended."""
import ctypes
import os
import threading

PR_SET_NAME = 15

lock = threading.Lock()
held = threading.Event()
done = threading.Event()


def hold():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NAME, threading.current_thread().name.encode(), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NAME)")
    with lock:
        held.set()
        done.wait(60)


holder = threading.Thread(target=hold, name="holder")
holder.start()
held.wait()
pid = os.fork()
if pid == 0:
    lock.acquire()  # never returns: the holder is not in this process
    os._exit(1)
_, status = os.waitpid(pid, 0)
if os.WIFSIGNALED(status):
    print("parent: child killed by signal", os.WTERMSIG(status), flush=True)
else:
    print("parent: child exited", os.WEXITSTATUS(status), flush=True)
done.set()
holder.join()
