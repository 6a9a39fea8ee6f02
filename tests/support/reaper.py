"""Ends what an end-to-end test started when the test's own process ends
without cleaning up (ctest kills it on a time-out): a helper process, in a
session of its own so it outlives the test, holds a pipe from the test and,
when the pipe closes, kills every registered program and every process
running from a registered private folder (the watchdog first, or it starts
the client again). A test that ends well has cleaned up already."""
import os
import subprocess
import sys
import threading

_REAP = r"""
import os, signal, sys

pids, folders = set(), set()
for line in sys.stdin:
    kind, _, value = line.rstrip("\n").partition(" ")
    if kind == "pid":
        pid, start = value.split()
        pids.add((int(pid), start))
    else:
        folders.add(value)


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def running_from(folder):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if exe.startswith(folder + "/"):
                found.append((int(entry), os.path.basename(exe)))
    return found


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


for _ in range(5):  # a watchdog may have started a client just before its end
    left = [(p, n) for f in folders for p, n in running_from(f)]
    for pid, name in sorted(left, key=lambda e: e[1] != "Watch"):
        kill(pid)
    if not left:
        break
for pid, start in pids:
    if start_time(pid) == start:  # not a later process that got the number again
        kill(pid)
"""

_lock = threading.Lock()
_proc = None


def _send(line):
    global _proc
    with _lock:
        if _proc is None:
            _proc = subprocess.Popen([sys.executable, "-c", _REAP], stdin=subprocess.PIPE,
                                     start_new_session=True, text=True)
        _proc.stdin.write(line + "\n")
        _proc.stdin.flush()


def watch_pid(pid):
    """The program started with this pid dies with the test."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            start = f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return  # gone already
    _send("pid %d %s" % (pid, start))


def watch_folder(folder):
    """Every process running from this private folder dies with the test."""
    _send("folder " + os.path.realpath(folder))
