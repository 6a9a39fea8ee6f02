"""A parent restarted under a child showing two of its cameras, and the
child restarted itself, run by bench/relay_restart_panes_bench.sh.

Per run, on fresh copies: program A serves two RTSP-fixture cameras (Gate,
Door) over its relay service, program B names A as its parent and shows
Gate in pane 0 and Door in pane 1. A is killed (B clears both panes) and
started again; B's retry worker logs in to it again. Printed: the seconds
from A's start to B's new log-in (the worker's pace: a pass a minute), and
from B's new log-in (its successful TS_Login in B's journal) until both
panes show pictures that change. The goal: both panes within 10 s of the
log-in. RUNS runs (3), the load beside each, then one run under a busy loop
per core (not niced); last, min / median / max over the quiet runs.

The child's own restart (case "child"), per run on fresh copies: A records
Gate by its all-day plan and not Yard; B shows Gate, Yard and its own camera
in panes 0, 1 and 2 and is closed and started again. Printed: the seconds
from B's log-in until the three panes show pictures that change (the goal:
within 30 s), and the CPU of B's and A's threads over 10 s after that. Then
the honest parent past the wait (relay_hostile_peer late): B started with
Gate and Yard remembered in panes 0 and 1, the parent lists Gate recorded and
Yard offline and says Yard is online 20 s after its first list: the seconds
from B's log-in until B asks for Gate, and from the parent's word until B
asks for Yard (never before)."""
import os
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from program_copy import write_devices  # noqa: E402
from relay_twins_bench import runs_and_busy  # noqa: E402
from test_relay_client_e2e import DIGEST, MAC_A, RelayClientE2E  # noqa: E402

RUNS = int(os.environ.get("QELM2_RESTART_RUNS", "3"))
PEER = os.environ.get("QELM2_HOSTILE_PEER", "")
GOAL_S = 10
CHILD_GOAL_S = 30
ONLINE_AFTER_S = 20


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


class RelayChildRestartBench(RelayClientE2E):
    def cpu(self, app, parent):
        window = fair.Window([app.proc.pid, parent.proc.pid], 10)
        return window.per_second(), window.threads(6)

    def late_peer(self):
        """The honest parent past the wait (relay_hostile_peer late): B starts with Gate and Yard
        remembered in panes 0 and 1, the parent lists Gate recorded and Yard offline, and says Yard is
        online 20 s after its first list. (seconds from B's log-in until B asks for Gate, seconds from
        the parent's word until B asks for Yard)."""
        peer = subprocess.Popen([PEER, "late", "600", MAC_A, str(ONLINE_AFTER_S)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
        self.addCleanup(peer.wait)
        self.addCleanup(peer.kill)
        port = int(peer.stdout.readline().split("port=")[1])
        said = {}
        reader = threading.Thread(target=lambda: [said.setdefault(line.strip(), time.monotonic())
                                                  for line in peer.stdout], daemon=True)
        reader.start()
        with open(self.child.path("Config", "VssInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="Late" '
                    f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{port}" /></VssList>')
        with open(self.child.path("Config", "RemoteDevInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevList>' + "".join(
                f'<RemodeDev ParentIp="127.0.0.1" ParentPort="{port}" MyIp="{ip}" Mac="{MAC_A}" DevName="{name}" '
                f'Monitor="0" Pane="{pane}" Stream="1" Channel="0" />'
                for name, ip, pane in (("Gate", "127.0.0.1", 0), ("Yard", "127.0.0.3", 1))) + "</DevList>")

        earlier = len(self.calls("TS_InviteDeviceVideo"))  # B's journal holds its earlier starts too

        def asked(ip):
            return [c for c in self.calls("TS_InviteDeviceVideo")[earlier:] if len(c) > 1 and c[1] == f"{MAC_A}:{ip}"]
        with self.start_child() as app:
            login = time.monotonic()
            app.wait_for(lambda: asked("127.0.0.1"), timeout=60, what="B asking for Gate")
            gate = time.monotonic() - login
            self.assertFalse(asked("127.0.0.3"), "Yard asked for while listed offline")
            app.wait_for(lambda: "late online" in said, timeout=120, what="the parent's word on Yard")
            app.wait_for(lambda: asked("127.0.0.3"), timeout=60, what="B asking for Yard")
            yard = time.monotonic() - said["late online"]
            self.exit(app)
        return gate, yard

    def one_run(self, run, loaded):
        if run > 1:
            self.setUp()
            self.started = 0
        load0 = fair.load()
        self.child_restart_cameras()
        parent = self.child_shows_and_closes()
        seconds, app = self.child_back((0, 1, 2), timeout=120)
        with app:
            cores, threads = self.cpu(app, parent)
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        gate_asked, yard_asked = self.late_peer()
        out = {"B's log-in to panes 0-2 moving s": seconds, "B+A cores over 10 s after": cores,
               "late parent: log-in to Gate asked s": gate_asked,
               f"late parent: Yard online {ONLINE_AFTER_S} s on, asked after s": yard_asked}
        print(f"run {run}{' +busy loop per core' if loaded else ''} (load {load0}->{fair.load()}): "
              + ", ".join(f"{k} {v:.2f}" for k, v in out.items()) + f"; threads: {threads}", flush=True)
        out["load"] = load0
        return out

    def test_child_restart(self):
        runs, busy = runs_and_busy(self.one_run, RUNS, 44)
        worst = max([r["B's log-in to panes 0-2 moving s"] for r in runs] + [busy["B's log-in to panes 0-2 moving s"]])
        print(f"goal: panes 0-2 moving within {CHILD_GOAL_S} s of B's log-in: "
              f"{'met' if worst <= CHILD_GOAL_S else 'NOT met'}", flush=True)


if __name__ == "__main__":
    case = sys.argv[1] if len(sys.argv) > 1 else "parent"
    name = "RelayChildRestartBench.test_child_restart" if case == "child" else "RelayRestartPanesBench.test_restart"
    unittest.main(argv=[sys.argv[0], "-v", name])
