"""Two copies of the real program on one machine, the second a relay client
of the first, run by bench/relay_twins_bench.sh.

Per run, on fresh copies: program A serves the RTSP-fixture camera over its
relay service; program B names A as its parent. First neither is given
QELM2_MAC: the seconds from B's login until the row below A's row in B's
tree says why it lists none of A's cameras, and until B's log says it. Then
both started with QELM2_MAC set apart: the seconds from B's login until A's
camera, double-clicked in B's tree as soon as it shows, plays in B's pane;
and the same with the MAC addresses written with colons.
The goal: within 60 s either way. RUNS runs (3), the load beside each, then
one run under a busy loop per core (not niced); last, each figure's min / median / max
over the quiet runs."""
import contextlib
import os
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from e2e_app import colours, string  # noqa: E402
from test_relay_client_e2e import MAC_A, MAC_B, RelayClientE2E, machine_has_card  # noqa: E402

RUNS = int(os.environ.get("QELM2_TWINS_RUNS", "3"))


@contextlib.contextmanager
def busy_cores():
    """A busy loop per core at the programs' own priority."""
    procs = [fair.spawn(["nice", "-n", "0", "sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
    try:
        yield
    finally:
        fair.end(procs, 1)


def spread(values):
    return " / ".join(f"{v:.1f}" for v in (min(values), statistics.median(values), max(values)))


def runs_and_busy(one_run, runs, width):
    """runs quiet runs, then one under a busy loop per core; prints each
    figure's min / median / max and the busy run's, and returns them all."""
    quiet = [one_run(run + 1, False) for run in range(runs)]
    with busy_cores():
        busy = one_run(runs + 1, True)
    print(f"over {runs} runs, min / median / max (loads: {', '.join(r['load'] for r in quiet)}); "
          f"under a busy loop per core (load {busy['load']}):", flush=True)
    for key in quiet[0]:
        if key != "load":
            print(f"  {key:{width}} {spread([r[key] for r in quiet])}   busy {busy[key]:.1f}", flush=True)
    return quiet, busy


class RelayTwinsBench(RelayClientE2E):
    def seconds_to_cause(self):
        """(to the row, to the log line) in seconds from B's login, neither copy given QELM2_MAC."""
        parent = self.start_parent(mac=None)
        note = string(1780 if machine_has_card() else 1781).replace("%s", "ParentA")
        with self.start_child(mac=None) as app:
            login = time.monotonic()
            app.wait_for(lambda: any(note in r for r in self.tree_rows(app)[1]), timeout=120, what="the cause")
            row = time.monotonic() - login
            app.wait_for(lambda: self.child_log("Relay parent ParentA ("), timeout=120, what="the log line")
            logged = time.monotonic() - login
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        return row, logged

    def seconds_to_play(self, mac_a=MAC_A, mac_b=MAC_B):
        """From B's login until A's camera plays in B, the copies given QELM2_MAC apart."""
        parent = self.start_parent(mac=mac_a)
        with self.start_child(mac=mac_b) as app:
            login = time.monotonic()
            row = self.wait_gate(app, timeout=120)
            self.tree_click(app, row, "dblclick", lambda: colours(self.pane(app, "bench-probe")) > 8)
            played = time.monotonic() - login
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        return played

    def fresh(self):
        """Fresh copies of both programs; the parent's journal counts its service starts anew."""
        self.setUp()
        self.started = 0

    def one_run(self, run, loaded):
        if run > 1:
            self.fresh()
        load0 = fair.load()
        row, logged = self.seconds_to_cause()
        self.fresh()
        played = self.seconds_to_play()
        self.fresh()
        colons = self.seconds_to_play(MAC_A.replace("-", ":").lower(), MAC_B.replace("-", ":"))
        out = {"cause on the row s": row, "cause in the log s": logged, "camera plays s": played,
               "colons: plays s": colons}
        print(f"run {run}{' +busy loop per core' if loaded else ''} (load {load0}->{fair.load()}): "
              + ", ".join(f"{k} {v:.1f}" for k, v in out.items()), flush=True)
        out["load"] = load0
        return out

    def test_twins(self):
        runs_and_busy(self.one_run, RUNS, 20)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "RelayTwinsBench.test_twins"])
