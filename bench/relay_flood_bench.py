"""The real program as relay server under a connection flood (run by
bench/relay_flood_bench.sh on a Release build).

The program shows its camera in a pane and two viewers watch it over the
relay; then one address opens connections as fast as it can, each with a
wrong log-in (relay_hostile_peer flood), for a warm-up that takes the
address to its lock-out (refused unchecked from then on) and then for the
measured windows. Per window, for the server's own pane (the pictures the
sink hands to its render, from the journal) and for each viewer (the video
frames it receives): pictures a second (min / median / max over the whole
seconds), gaps over 0.5 s and the longest gap; the machine's load and the
CPU of the program's busiest threads beside them. Windows: one quiet, then
RUNS in the flood, then RUNS in the flood under a busy loop per core.
  QELM2_FLOOD_WINDOW (20 s), QELM2_FLOOD_WARM (125 s), QELM2_FLOOD_RUNS (3),
  QELM2_FLOOD_THREADS (16: about 16,000 connections a second here; 2: a few thousand)"""
import os
import statistics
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
from test_relay_server_e2e import DIGEST, NAME, RelayServerE2E  # noqa: E402

WINDOW = int(os.environ.get("QELM2_FLOOD_WINDOW", "20"))
WARM = int(os.environ.get("QELM2_FLOOD_WARM", "125"))
RUNS = int(os.environ.get("QELM2_FLOOD_RUNS", "3"))
THREADS = int(os.environ.get("QELM2_FLOOD_THREADS", "16"))
PEER = os.environ.get("QELM2_HOSTILE_PEER", "")
PANE_PICTURE = "call\tCStreamPlayerCtrl::InputData\t1\t"


class Arrivals:
    """Times (time.monotonic) at which pictures arrived, collected on a thread."""

    def __init__(self):
        self.times = []
        self.lock = threading.Lock()

    def add(self, t):
        with self.lock:
            self.times.append(t)

    def between(self, t0, t1):
        with self.lock:
            return [t for t in self.times if t0 <= t < t1], [t for t in self.times if t < t0][-1:]

    def figures(self, t0, t1):
        """'fps min/median/max, gaps > 0.5 s, longest gap' over [t0, t1)."""
        inside, before = self.between(t0, t1)
        seconds = int(t1 - t0)
        counts = [sum(1 for t in inside if t0 + s <= t < t0 + s + 1) for s in range(seconds)]
        edges = before + inside + [t1]
        gaps = [b - a for a, b in zip(edges, edges[1:])]
        long_gaps = sum(1 for g in gaps if g > 0.5)
        return counts, long_gaps, max(gaps) if gaps else float(seconds)


def spread(counts):
    return f"{min(counts)} / {statistics.median(counts):g} / {max(counts)}" if counts else "none"


class FloodBench(RelayServerE2E):
    def run_peer(self, *args):
        proc = subprocess.Popen([PEER, *[str(a) for a in args]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
        self.addCleanup(self.end_peer, proc)
        return proc

    @staticmethod
    def end_peer(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()

    @staticmethod
    def follow_viewer(proc, arrivals):
        # The viewer stamps each frame on the steady clock, time.monotonic's clock.
        for line in proc.stdout:
            if line.startswith("frame ms="):
                arrivals.add(float(line.split("=")[1]) / 1000.0)

    def follow_pane(self, arrivals, stop):
        """Tails the journal: each of the pane's video hand-offs, stamped as read (every 10 ms)."""
        while not os.path.exists(self.journal) and not stop.is_set():
            time.sleep(0.05)
        with open(self.journal) as f:
            f.seek(0, os.SEEK_END)
            rest = ""
            while not stop.is_set():
                chunk = f.read()
                now = time.monotonic()
                if not chunk:
                    time.sleep(0.01)
                    continue
                lines = (rest + chunk).split("\n")
                rest = lines.pop()
                for line in lines:
                    if line.startswith(PANE_PICTURE):
                        arrivals.add(now)

    def window(self, app, label, sources, loaded=False):
        """One measured window: a line of figures; the worst (fps, gaps) of every source."""
        before = fair.threads_cpu(app.proc.pid)
        load0 = fair.load()
        t0 = time.monotonic()
        time.sleep(WINDOW)
        t1 = time.monotonic()
        time.sleep(0.6)  # the last pictures of the window are read
        after = fair.threads_cpu(app.proc.pid)
        parts, worst = [], []
        for name, arrivals in sources:
            counts, gaps, longest = arrivals.figures(t0, t1)
            parts.append(f"{name} fps {spread(counts)}, gaps>0.5s {gaps} (longest {longest * 1000:.0f} ms)")
            worst.append((min(counts) if counts else 0, gaps))
        threads = {}
        for key, (name, cpu) in after.items():
            used = max(0.0, cpu - before.get(key, (name, 0.0))[1])
            threads[name] = threads.get(name, 0.0) + used
        busy = ", ".join(f"{n} {c / (t1 - t0):.2f}" for n, c in sorted(threads.items(), key=lambda kv: -kv[1])[:5])
        print(f"{label:14} {'; '.join(parts)}; load {load0}->{fair.load()}{' +busy loop per core' if loaded else ''}; "
              f"program threads (cores): {busy}", flush=True)
        return worst

    def test_flood(self):
        stop = threading.Event()
        with self.start() as app:
            print(f"program pid {app.proc.pid}", flush=True)
            app.wait_for(lambda: any("Gate" in r for r in self.tree_rows(app)[1]), timeout=30, what="the device tree")
            self.play_in_pane(app, self.copy)
            total = 30 + WINDOW * (1 + 2 * RUNS) + WARM + 10 * RUNS
            pane = Arrivals()
            sources = [("pane", pane)]
            follower = threading.Thread(target=self.follow_pane, args=(pane, stop), daemon=True)
            follower.start()
            self.addCleanup(stop.set)
            for i in range(2):
                viewer = Arrivals()
                proc = self.run_peer("watch", self.relay_port, total, "admin", DIGEST, NAME)
                threading.Thread(target=self.follow_viewer, args=(proc, viewer), daemon=True).start()
                sources.append((f"viewer{i + 1}", viewer))
            app.wait_for(lambda: all(len(a.times) > 50 for _, a in sources), timeout=60, what="pictures everywhere")
            self.window(app, "quiet", sources)
            flood = self.run_peer("flood", self.relay_port, total, "admin", THREADS)
            time.sleep(WARM)
            worst = []
            for run in range(RUNS):
                worst += self.window(app, f"flood {run + 1}", sources)
            with fair.background_load(True):
                for run in range(RUNS):
                    worst += self.window(app, f"flood+load {run + 1}", sources, loaded=True)
            flood.kill()
            flood.wait()
            tallies = [l for l in self.copy.log_lines() if "127.1.5.1 in the last" in l]
            print("flood address log: " + (tallies[-1].strip() if tallies else "-"), flush=True)
            held = all(fps >= 20 and gaps == 0 for fps, gaps in worst)
            print(f"every second >= 20 pictures and no gap > 0.5 s in every flood window: {'yes' if held else 'NO'}",
                  flush=True)
            stop.set()
            self.assertTrue(app.proc.poll() is None, "the program died")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "FloodBench.test_flood"])
