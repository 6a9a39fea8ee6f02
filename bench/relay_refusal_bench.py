"""A relay parent that flips its list, against the real program as its relay
client, run by bench/relay_refusal_bench.sh on a Release build.

The parent (relay_hostile_peer flipper) gives in turn one channel carrying the
child's own MAC text, one carrying none and one good camera, with a change
notice after each answer; the child (QELM2_MAC set, the parent in its
VssInfo.xml) runs SETTLE (20) + SECONDS (40) from its first list. Printed per
run: the lists the parent gave, the child's log lines of the cause, the
message boxes shown (each taken as soon as seen, as an operator would click
OK), all from the first list on, and the main window's answer times (asked
five times a second) over the last SECONDS, those over 100 ms with when. RUNS runs (3), the load
beside each, one run under a busy loop per core, min / median / max. Then the
honest parent past the limit: its list changes once every EVERY seconds (60,
and 21: each cause again 63 s after it was last said), for three changes
or more; every change must be in the log. The goals: at most 20 lines and 2
boxes in 40 s, answers within 100 ms; every honest change logged."""
import contextlib
import hashlib
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from automation import Program  # noqa: E402
from e2e_app import MESSAGE, MESSAGE_OK, log_in, shown_message  # noqa: E402
from program_copy import ProgramCopy, write_devices  # noqa: E402

EXE = os.environ["QELM2_EXE"]
PEER = os.environ["QELM2_HOSTILE_PEER"]
SECONDS = int(os.environ.get("QELM2_REFUSAL_SECONDS", "40"))
RUNS = int(os.environ.get("QELM2_REFUSAL_RUNS", "3"))
# The window's answers are timed from this many seconds after the first list:
# the program's own start-up work (device tree, recovery, record threads)
# holds its window up to ~200 ms in the first ~12 s, with or without a parent.
SETTLE = int(os.environ.get("QELM2_REFUSAL_SETTLE", "20"))
MAC = "02-00-00-00-00-0C"
DIGEST = hashlib.md5(b"admin").hexdigest().upper()
CAUSE = "Relay parent Flip ("


def spread(values):
    return " / ".join(f"{v:.0f}" for v in (min(values), statistics.median(values), max(values))) if values else "-"


@contextlib.contextmanager
def flipper(seconds, every):
    proc = subprocess.Popen([PEER, "flipper", str(seconds), MAC, str(every)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
    try:
        yield proc, int(proc.stdout.readline().split("port=")[1])
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


def one_run(seconds, every, label):
    """(lists the parent gave in the whole run, cause lines, boxes, answer ms) of one child against one parent."""
    child = ProgramCopy(EXE)
    try:
        write_devices(child)
        with flipper(seconds + 120, every) as (parent, port):
            with open(child.path("Config", "VssInfo.xml"), "w") as f:
                f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="Flip" '
                        f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{port}" /></VssList>')
            load0 = fair.load()
            with Program(child.exe, data_dir=child.dir, env={"QELM2_MAC": MAC}) as app:
                log_in(app)
                app.wait_for(lambda: [l for l in child.log_lines() if CAUSE in l], timeout=120, what="the first list")
                first = time.monotonic()
                end = first + SETTLE + seconds
                boxes, answers, slow = [], [], []
                while time.monotonic() < end:
                    at = time.monotonic()
                    text = shown_message(app)
                    if at - first >= SETTLE:
                        answers.append((time.monotonic() - at) * 1000)
                        if answers[-1] > 100:
                            slow.append(f"{answers[-1]:.0f} ms at {at - first:.1f} s")
                    if text:
                        boxes.append(text)
                        app.do("click", window=MESSAGE, id=MESSAGE_OK)
                    time.sleep(0.2)
                lines = [l for l in child.log_lines() if CAUSE in l]
                app.close_main("admin", 30)
            parent.kill()
            said = [l for l in parent.communicate(timeout=30)[0].splitlines() if "lists=" in l]
            lists = int(said[-1].split("lists=")[1]) if said else 0
        print(f"{label} (load {load0}->{fair.load()}): parent lists {lists}, cause lines {len(lines)}, "
              f"boxes {len(boxes)}, window answers ms {spread(answers)}; over 100 ms: {', '.join(slow) or '-'}",
              flush=True)
        return lists, lines, boxes, answers
    finally:
        child.cleanup()


def main():
    runs = [one_run(SECONDS, 0, f"hostile run {i + 1}") for i in range(RUNS)]
    procs = [fair.spawn(["nice", "-n", "0", "sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
    try:
        busy = one_run(SECONDS, 0, "hostile +busy loop per core")
    finally:
        fair.end(procs, 1)
    print(f"over {RUNS} runs, min / median / max: cause lines {spread([len(r[1]) for r in runs])}, "
          f"boxes {spread([len(r[2]) for r in runs])}, window answer max ms {spread([max(r[3]) for r in runs])}; "
          f"busy: {len(busy[1])} lines, {len(busy[2])} boxes, {max(busy[3]):.0f} ms", flush=True)
    for every in (60, 21):
        _, lines, boxes, _ = one_run(3 * every + 10, every, f"honest, a change every {every} s")
        for line in lines:
            print("   ", line.split("  ", 1)[-1][:150], flush=True)


if __name__ == "__main__":
    main()
