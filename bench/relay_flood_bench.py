"""The real program as relay server under a connection flood (run by
bench/relay_flood_bench.sh on a Release build).

RUNS runs, each a program start on a fresh copy: the program shows its
camera in a pane and two viewers watch it over the relay; a quiet window;
then one address opens connections as fast as it can, each with a wrong
log-in (relay_hostile_peer flood), for a warm-up that takes the address to
its lock-out (refused unchecked from then on), then a window in the flood
and one in the flood under a busy loop per core. Per window, for the
server's own pane (the pictures the sink hands to its render, from the
journal) and for each viewer (the video frames it receives): pictures a
second (min / median / max over the whole seconds), gaps over 0.5 s (each
with its wall-clock time, to set beside the journal's) and the longest gap;
the machine's load and the CPU of the program's busiest threads beside
them. A client of the camera itself is measured alike: where it stalls with
the others, the camera or the machine stalled, not the program. Last, each
figure's min / median / max over the runs.
  QELM2_FLOOD_WINDOW (20 s), QELM2_FLOOD_WARM (125 s: the lock-out comes
  after about 122 s of failures), QELM2_FLOOD_RUNS (3),
  QELM2_FLOOD_THREADS (16: about 16,000 connections a second here; 2: about 1,700; the flood
  prints its rate at the end of each run)"""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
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
WINDOWS = ("quiet", "flood", "flood+load")
THREADS = int(os.environ.get("QELM2_FLOOD_THREADS", "16"))
PEER = os.environ.get("QELM2_HOSTILE_PEER", "")
PANE_PICTURE = "call\tCStreamPlayerCtrl::InputData\t1\t"


class Arrivals:
    """Times (time.monotonic) at which pictures arrived, collected on a thread."""

    def __init__(self):
        self.times = []
        self.relogins = []  # a viewer's log-ins after its first
        self.lock = threading.Lock()

    def add(self, t):
        with self.lock:
            self.times.append(t)

    def between(self, t0, t1):
        with self.lock:
            return [t for t in self.times if t0 <= t < t1], [t for t in self.times if t < t0][-1:]

    def gaps(self, t0, t1, over=0.5):
        """(start, end) of every gap longer than over seconds that ends in [t0, t1]."""
        inside, before = self.between(t0, t1)
        edges = before + inside + [t1]
        return [(a, b) for a, b in zip(edges, edges[1:]) if b - a > over]

    def figures(self, t0, t1):
        """Pictures in each whole second, gaps over 0.5 s and the longest gap over [t0, t1)."""
        inside, before = self.between(t0, t1)
        seconds = int(t1 - t0)
        counts = [sum(1 for t in inside if t0 + s <= t < t0 + s + 1) for s in range(seconds)]
        edges = before + inside + [t1]
        gaps = [b - a for a, b in zip(edges, edges[1:])]
        return counts, len(self.gaps(t0, t1)), max(gaps) if gaps else float(seconds)


def spread(values):
    return f"{min(values):g} / {statistics.median(values):g} / {max(values):g}" if values else "none"


def held(figures):
    """The pane and viewers kept 20 pictures every second and no gap over 0.5 s."""
    return all(f[0] >= 20 and f[3] == 0 for name, f in figures.items() if name != "camera")


def stamp(wall):
    return time.strftime("%H:%M:%S", time.gmtime(wall)) + f".{int(wall * 1000) % 1000:03d}"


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
        # A lost connection makes it log in again: its first log-in is not one of these.
        first = True
        for line in proc.stdout:
            if line.startswith("frame ms="):
                arrivals.add(float(line.split("=")[1]) / 1000.0)
            elif line.startswith("login "):
                if not first:
                    arrivals.relogins.append(time.monotonic())
                first = False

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

    def follow_camera(self, arrivals):
        """A client of the camera itself, outside the program: each video packet stamped as
        read, so that a stall of the camera (or of the whole machine) shows here too."""
        proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "fatal", "-rtsp_transport", "tcp", "-i",
                                 f"rtsp://127.0.0.1:{self.port}/mpeg4", "-map", "0:v", "-c", "copy",
                                 "-flush_packets", "1", "-f", "framecrc", "-"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end_peer, proc)
        def read():
            last = None
            for line in proc.stdout:
                fields = line.split(",")
                # A key picture comes as several packets (parameter sets first) of one time.
                if not line.startswith("#") and len(fields) > 2 and fields[2] != last:
                    last = fields[2]
                    arrivals.add(time.monotonic())
        threading.Thread(target=read, daemon=True).start()
        return proc

    def window(self, app, label, sources, loaded=False):
        """One measured window, printed as a line: {source: (fps min, median, max, gaps, longest ms)}
        and the load at its start and end."""
        before = fair.threads_cpu(app.proc.pid)
        load0 = fair.load()
        t0 = time.monotonic()
        time.sleep(WINDOW)
        t1 = time.monotonic()
        time.sleep(0.6)  # the last pictures of the window are read
        after = fair.threads_cpu(app.proc.pid)
        load = f"{load0}->{fair.load()}"
        parts, figures, where = [], {}, []
        to_wall = time.time() - time.monotonic()
        for name, arrivals in sources:
            counts, gaps, longest = arrivals.figures(t0, t1)
            parts.append(f"{name} fps {spread(counts)}, gaps>0.5s {gaps} (longest {longest * 1000:.0f} ms)")
            figures[name] = (min(counts), statistics.median(counts), max(counts), gaps, round(longest * 1000)) \
                if counts else (0, 0, 0, 1, WINDOW * 1000)
            where += [f"{name} {stamp(a + to_wall)}+{(b - a) * 1000:.0f}ms" for a, b in arrivals.gaps(t0, t1)]
            where += [f"{name} logged in again {stamp(t + to_wall)}" for t in arrivals.relogins if t0 <= t < t1]
        threads = {}
        for key, (name, cpu) in after.items():
            used = max(0.0, cpu - before.get(key, (name, 0.0))[1])
            name += " (main)" if key[0] == int(key[1]) else ""
            threads[name] = threads.get(name, 0.0) + used
        busy = ", ".join(f"{n} {c / (t1 - t0):.2f}" for n, c in sorted(threads.items(), key=lambda kv: -kv[1])[:6])
        print(f"{label:18} {'; '.join(parts)}; load {load}{' +busy loop per core' if loaded else ''}; "
              f"program threads (cores): {busy}", flush=True)
        if where:
            print(f"{'':18} gaps over 0.5 s (wall clock, UTC), log-ins again: {', '.join(where)}", flush=True)
        return figures, load

    def one_run(self, run):
        """One program start on a fresh copy: its pane and viewers, a quiet window, the
        warm-up in the flood, a window in the flood and one in the flood under a busy loop
        per core. {window: ({source: figures}, load)}."""
        if run > 1:
            self.setUp()  # a fresh copy and relay port: nothing of the last run carries over
        stop = threading.Event()
        self.addCleanup(stop.set)
        out = {}
        with self.start() as app:
            print(f"run {run}: program pid {app.proc.pid}, started {stamp(time.time())}", flush=True)
            app.wait_for(lambda: any("Gate" in r for r in self.tree_rows(app)[1]), timeout=30, what="the device tree")
            self.play_in_pane(app, self.copy)
            total = 120 + WINDOW * len(WINDOWS) + WARM  # outlasts the run; its peers are ended at its end
            pane, camera = Arrivals(), Arrivals()
            sources = [("pane", pane)]
            threading.Thread(target=self.follow_pane, args=(pane, stop), daemon=True).start()
            peers = [self.follow_camera(camera)]
            for i in range(2):
                viewer = Arrivals()
                peers.append(self.run_peer("watch", self.relay_port, total, "admin", DIGEST, NAME))
                threading.Thread(target=self.follow_viewer, args=(peers[-1], viewer), daemon=True).start()
                sources.append((f"viewer{i + 1}", viewer))
            sources.append(("camera", camera))
            app.wait_for(lambda: all(len(a.times) > 50 for _, a in sources), timeout=60, what="pictures everywhere")
            out["quiet"] = self.window(app, f"run {run} quiet", sources)
            # The flood ends by itself just after the last window and tells its rate.
            flood = self.run_peer("flood", self.relay_port, WARM + 2 * WINDOW + 5, "admin", THREADS)
            time.sleep(WARM)
            out["flood"] = self.window(app, f"run {run} flood", sources)
            with fair.background_load(True):
                out["flood+load"] = self.window(app, f"run {run} flood+load", sources, loaded=True)
            try:
                rate = flood.communicate(timeout=60)[0].strip().splitlines()[-1:]
            except subprocess.TimeoutExpired:
                rate = ["did not end"]
            print(f"run {run} flood: {' '.join(rate) or '-'}", flush=True)
            for proc in peers + [flood]:
                self.end_peer(proc)
            tallies = [l for l in self.copy.log_lines() if "127.1.5.1 in the last" in l]
            print(f"run {run} flood address log: " + (tallies[-1].strip() if tallies else "-"), flush=True)
            stop.set()
            self.assertTrue(app.proc.poll() is None, "the program died")
        if not all(held(out[w][0]) for w in WINDOWS[1:]):
            kept = tempfile.mkdtemp(prefix=f"qelm2-flood-run{run}-")
            for path in [self.journal, *glob.glob(self.copy.path("*-Log", "clientlog.txt"))]:
                shutil.copy(path, kept)
            print(f"run {run} fell short: its journal and log kept in {kept}", flush=True)
        return out

    def test_flood(self):
        runs = [self.one_run(run + 1) for run in range(RUNS)]
        print(f"over {RUNS} runs, min / median / max of each figure (camera: a client of the camera itself, "
              "not held to the goal):", flush=True)
        for window in WINDOWS:
            for name in ("pane", "viewer1", "viewer2", "camera"):
                per_run = [r[window][0][name] for r in runs]
                cols = [spread([f[i] for f in per_run]) for i in range(5)]
                print(f"{window:10} {name:8} fps min {cols[0]}, fps median {cols[1]}, fps max {cols[2]}, "
                      f"gaps>0.5s {cols[3]}, longest gap {cols[4]} ms", flush=True)
            print(f"{window:10} load (1 min, start->end) of the runs: {', '.join(r[window][1] for r in runs)}"
                  f"{' +busy loop per core' if window == 'flood+load' else ''}", flush=True)
        print(f"every second >= 20 pictures and no gap > 0.5 s, pane and viewers, in every flood window of every "
              f"run: {'yes' if all(held(r[w][0]) for r in runs for w in WINDOWS[1:]) else 'NO'}", flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "FloodBench.test_flood"])
