#!/usr/bin/env python3
"""Benchmark: the main window's message box (About, from the settings menu)
answered by keys pressed on a real display (Xvfb with openbox, xdotool).
Per run, a fresh program copy: the box is opened PRESSES times for each of
Esc, Enter, Space and Tab then Space (the main window takes Space for its
own sake; on the box it presses the focused OK), each sent once the box is
the active window; the boxes that closed within 10 s and the milliseconds
from the key sent to the box seen closed (the program asked every 10 ms
through its automation endpoint), min / median / max. RUNS runs, one more under a busy loop per core (niced),
the load beside each (the goal: every box closed, each within a second).
  msgbox_keys_bench.py [--runs 3] [--presses 10] [--size 1024x768] [--no-loaded]
  (QELM2_EXE: the program; QELM2_LOOPBACK_ONLY=1)"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from automation import Program  # noqa: E402
from desktop import Desktop, wait_until  # noqa: E402
from e2e_app import MAIN, MESSAGE, SETTING_BUTTON, log_in, try_menu  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402

ABOUT = 32772
KEYS = (("Escape",), ("Return",), ("space",), ("Tab", "space"))  # xdotool's names, sent as one command
CLOSE_WAIT = 10.0
GOAL_MS = 1000


def shown_box(app):
    return next((w for w in app.windows(MESSAGE) if w["visible"]), None)


def open_box(desk, app):
    """The About box shown and active on the screen: its X window."""
    app.do("click", window=MAIN, id=SETTING_BUTTON)
    app.wait_for(lambda: try_menu(app), what="the settings menu")
    app.menu_choose(ABOUT)
    box = app.wait_for(lambda: shown_box(app), what="the About box")
    wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                   if desk.geometry(w)[2:] == (box["w"], box["h"])), None), what="the box on screen")
    wait_until(lambda: desk.active_window() == wid, what="the box to have the focus")
    return wid


def press(desk, app, keys):
    """Milliseconds from the keys sent to the box seen closed, or None."""
    t0 = time.monotonic()
    desk.key(*keys)
    closed = fair.wait_until(lambda: not shown_box(app), CLOSE_WAIT, step=0.01)
    return (time.monotonic() - t0) * 1000 if closed else None


def run(exe, size, presses):
    copy = ProgramCopy(exe)
    try:
        os.makedirs(copy.path("Config"), exist_ok=True)
        write_devices(copy, device_xml("Gate", "IPC100", 554))
        with Desktop(*size) as desk, Program(copy.exe, data_dir=copy.dir, env=desk.env()) as app:
            log_in(app)
            times = {"+".join(keys): [] for keys in KEYS}
            for _ in range(presses):
                for keys in KEYS:
                    open_box(desk, app)
                    ms = press(desk, app, keys)
                    if ms is None:  # left open: closed with its OK to go on
                        app.do("click", window=MESSAGE, id=1000)
                        app.wait_for(lambda: not shown_box(app), what="the box closed by OK")
                    times["+".join(keys)].append(ms)
            app.close_main("admin", 60)
            return times
    finally:
        copy.cleanup()


def line(key, values, presses):
    closed = [v for v in values if v is not None]
    spread = (f"{min(closed):.0f} / {statistics.median(closed):.0f} / {max(closed):.0f} ms"
              if closed else "none closed")
    return f"{key}: {len(closed)} of {presses} closed, key to closed {spread}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--presses", type=int, default=10)
    p.add_argument("--size", default="1024x768")
    p.add_argument("--no-loaded", action="store_true")
    a = p.parse_args()
    exe = os.environ.get("QELM2_EXE")
    if not exe:
        sys.exit("QELM2_EXE names the program")
    size = tuple(int(v) for v in a.size.split("x"))
    medians = {"+".join(keys): [] for keys in KEYS}
    met = True
    for i in range(a.runs + (0 if a.no_loaded else 1)):
        loaded = i == a.runs
        with fair.background_load(loaded):
            before = fair.load()
            times = run(exe, size, a.presses)
            after = fair.load()
        print(f"run {i + 1}{' (busy loop per core)' if loaded else ''}, load {before} -> {after}:", flush=True)
        for key, values in times.items():
            print("  " + line(key, values, a.presses), flush=True)
            closed = [v for v in values if v is not None]
            met = met and len(closed) == len(values) and max(closed) <= GOAL_MS
            if closed and not loaded:
                medians[key].append(statistics.median(closed))
    for key, values in medians.items():
        print(f"{key} median key to closed over the quiet runs, min/median/max: {fair.summary(values)} ms")
    print(f"goal: every box closed, each within {GOAL_MS} ms: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
