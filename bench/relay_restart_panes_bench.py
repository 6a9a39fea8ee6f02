"""A parent restarted under a child showing two of its cameras, run by
bench/relay_restart_panes_bench.sh.

Per run, on fresh copies: program A serves two RTSP-fixture cameras (Gate,
Door) over its relay service, program B names A as its parent and shows
Gate in pane 0 and Door in pane 1. A is killed (B clears both panes) and
started again; B's retry worker logs in to it again. Printed: the seconds
from A's start to B's new log-in (the worker's pace: a pass a minute), and
from B's new log-in (its successful TS_Login in B's journal) until both
panes show pictures that change. The goal: both panes within 10 s of the
log-in. RUNS runs (3), the load beside each, then one run under a busy loop
per core (not niced); last, min / median / max over the quiet runs."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from program_copy import write_devices  # noqa: E402
from relay_twins_bench import runs_and_busy  # noqa: E402
from test_relay_client_e2e import RelayClientE2E  # noqa: E402

RUNS = int(os.environ.get("QELM2_RESTART_RUNS", "3"))
GOAL_S = 10


class RelayRestartPanesBench(RelayClientE2E):
    def good_logins(self):
        """B's TS_Login calls that logged in (a login id, not 0)."""
        return [c for c in self.calls("TS_Login") if c and c[-1] not in ("=0", "=-1")]

    def one_run(self, run, loaded):
        if run > 1:
            self.setUp()
            self.started = 0
        load0 = fair.load()
        gate, yard, door, _ = self.more_cameras()
        write_devices(self.parent, gate, yard, door)
        parent = self.start_parent()
        with self.start_child() as app:
            self.show_in_panes(app, ("Gate", "Door"))
            self.wait_moving(app, "first", (0, 1))
            before = len(self.good_logins())
            parent, _ = self.restart_parent(app, parent, gate, yard, door)
            started = time.monotonic()
            app.wait_for(lambda: len(self.good_logins()) > before, timeout=150, what="B's new log-in")
            login = time.monotonic()
            self.wait_moving(app, f"run{run}", (0, 1), timeout=60)
            moving = time.monotonic() - login
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        out = {"A's start to B's log-in s": login - started, "log-in to both panes moving s": moving}
        print(f"run {run}{' +busy loop per core' if loaded else ''} (load {load0}->{fair.load()}): "
              + ", ".join(f"{k} {v:.1f}" for k, v in out.items()), flush=True)
        out["load"] = load0
        return out

    def test_restart(self):
        runs, busy = runs_and_busy(self.one_run, RUNS, 32)
        worst = max([r["log-in to both panes moving s"] for r in runs] + [busy["log-in to both panes moving s"]])
        print(f"goal: both panes moving within {GOAL_S} s of the log-in: {'met' if worst <= GOAL_S else 'NOT met'}",
              flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "RelayRestartPanesBench.test_restart"])
