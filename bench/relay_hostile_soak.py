"""The real program's relay service and relay client under hostile peers for
a few minutes (run by bench/relay_hostile_soak.sh on a Release build).

Phases of PHASE seconds each; in each, a good client (relay_hostile_peer good)
logs in once a second and watches the camera live, while one attack runs:
none, idle sockets, password guessing (from one address, and from 2, 8, 64,
250 and 1,000 while the good client logs in from a new address each time; from
8 and 250 while it gives a wrong password from that address first, a typo),
peers that never read, hundreds of downloads; then the program is killed and
started again while 250, then 1,000 addresses guess, and the good client logs
in from new addresses as soon as the service is back. Then a second program copy logs in to a hostile parent whose list
loops and holds 23,301 entries re-sent every 2 s, and its window is asked
for its state twice a second. Printed: the good log-in times (min / median /
max, failures), the live frames per second, the serving program's resident
size (before, peak, end), the client's window answer times, and whether a
program died."""
import os
import statistics
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
from program_copy import ProgramCopy, write_devices  # noqa: E402
from test_relay_server_e2e import DIGEST, EXE, MAIN, NAME, RelayServerE2E  # noqa: E402

PHASE = int(os.environ.get("QELM2_SOAK_PHASE", "40"))
# A comma-separated subset of the phases (names as printed; "client" for the relay client's), or all.
ONLY = set(filter(None, os.environ.get("QELM2_SOAK_PHASES", "").split(",")))
PEER = os.environ.get("QELM2_HOSTILE_PEER", "")


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024
    except (OSError, StopIteration):
        return 0.0


def spread(values):
    if not values:
        return "none"
    return f"min {min(values):.0f} / median {statistics.median(values):.0f} / max {max(values):.0f}"


class Soak(RelayServerE2E):
    def run_peer(self, *args):
        proc = subprocess.Popen([PEER, *[str(a) for a in args]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
        self.addCleanup(self.end_peer, proc)
        return proc

    @staticmethod
    def end_peer(proc):
        """A peer still running at the end is ended, waited for and its pipe closed."""
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()

    def phase(self, app, name, attack, fresh=False, bad=None):
        if ONLY and name not in ONLY:
            return 0.0
        return self.run_phase(app, name, attack, fresh, bad)

    def run_phase(self, app, name, attack, fresh, bad):
        """One phase: the good client beside attack (argument list or None, or bad: one running); its
        figures. fresh: the good client logs in from a new address each time ("typo": after a wrong
        password from it)."""
        how = ["typo"] if fresh == "typo" else ["fresh"] if fresh else []
        if how:
            # Addresses no phase used before: one where a login went in is good for the
            # name from then on (also after a restart), and would not be fresh.
            how.append(self.fresh_next)
            self.fresh_next += 2 * PHASE + 10
        running = bad is not None
        good = self.run_peer("good", self.relay_port, PHASE, "admin", DIGEST, NAME, *how)
        bad = bad or (self.run_peer(attack[0], self.relay_port, PHASE, *attack[1:]) if attack else None)
        peak = 0.0
        while good.poll() is None:
            peak = max(peak, rss_mb(app.proc.pid))
            time.sleep(0.5)
        lines = good.communicate()[0].splitlines()
        if running:
            bad.kill()  # started before this phase, for longer
        bad_lines = bad.communicate(timeout=120)[0].splitlines() if bad else []
        ms = [float(l.split("ms=")[1]) for l in lines if l.startswith("login ok=1")]
        failed = sum(1 for l in lines if l.startswith("login ok=0"))
        fps = [int(l.split("frames=")[1].split()[0]) for l in lines if l.startswith("video")]
        steady = fps[2:] or fps  # the stream's first seconds start it
        within = sum(1 for m in ms if m <= 2000)
        print(f"{name:9} log-in ms {spread(ms)}, failed {failed}, in within 2 s {within} of {len(ms) + failed}; "
              f"live fps {spread(steady)}; "
              f"server {peak:.0f} MB peak; attack: {' '.join(bad_lines[-2:]) or '-'}", flush=True)
        return peak

    fresh_next = 0

    def test_soak(self):
        storage = self.copy.path("storage")
        import datetime
        folder = self.day_folder(storage, "Schedule", datetime.date.today())
        path = os.path.join(folder, "100000-vv-1.avi")
        with open(path, "wb") as f:
            f.write(os.urandom(4 << 20))
        self.write_plan(storage)
        crashed = []
        with self.start() as app:
            time.sleep(3)
            before = rss_mb(app.proc.pid)
            print(f"server resident size at the start: {before:.0f} MB", flush=True)
            peaks = [self.phase(app, "none", None),
                     self.phase(app, "idle", ["idle"]),
                     self.phase(app, "guess", ["guess", "admin"]),
                     *[self.phase(app, f"guess{n}", ["guess", "admin", n], fresh=True) for n in (2, 8, 64, 250, 1000)],
                     *[self.phase(app, f"typo{n}", ["guess", "admin", n], fresh="typo") for n in (8, 250)],
                     self.phase(app, "deaf", ["deaf", "admin", DIGEST]),
                     self.phase(app, "sessions", ["sessions", "admin", DIGEST, NAME, path])]
            time.sleep(2)
            end = rss_mb(app.proc.pid)
            print(f"server resident size: {before:.0f} MB at the start, {max(peaks):.0f} MB peak, "
                  f"{end:.0f} MB at the end", flush=True)
            if app.proc.poll() is not None:
                crashed.append("server")

        # A restart (the program killed and started again) amid the guessing: the good
        # client as soon as the service is back.
        for n in (250, 1000):
            if ONLY and f"restart{n}" not in ONLY:
                continue
            bad = self.run_peer("guess", self.relay_port, PHASE + 90, "admin", n)
            started = len(self.calls("TS_StartTS"))
            with self.start() as app:
                # The journal holds the earlier runs' starts too: wait for this one's.
                app.wait_for(lambda: len(self.calls("TS_StartTS")) > started, timeout=60,
                             what="the relay service again")
                self.phase(app, f"restart{n}", None, fresh=True, bad=bad)
                if app.proc.poll() is not None:
                    crashed.append(f"server after the restart amid {n}")
        self.finish(crashed)

    def finish(self, crashed):
        if ONLY and "client" not in ONLY:
            print("crash: " + (", ".join(crashed) if crashed else "no"), flush=True)
            self.assertFalse(crashed)
            return

        # The relay client under a hostile parent.
        parent = self.run_peer("parent", PHASE + 60)
        port = int(parent.stdout.readline().split("port=")[1])
        child = ProgramCopy(EXE)
        self.addCleanup(child.cleanup)
        write_devices(child)
        with open(child.path("Config", "VssInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="Hostile" '
                    f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{port}" /></VssList>')
        with self.start(child, child.path("journal.txt"), "02-00-00-00-00-0C", service=False) as app:
            answers = []
            end = time.time() + PHASE
            peak = 0.0
            while time.time() < end and app.proc.poll() is None:
                at = time.time()
                try:
                    app.window(MAIN)
                    answers.append((time.time() - at) * 1000)
                except Exception:  # noqa: BLE001 - a window that does not answer is the figure
                    answers.append((time.time() - at) * 1000)
                peak = max(peak, rss_mb(app.proc.pid))
                time.sleep(0.5)
            alive = app.proc.poll() is None
            if not alive:
                crashed.append("client")
            log = [l for l in child.log_lines() if "Relay list of" in l]
            print(f"client window answers ms {spread(answers)} over {len(answers)} asks; client {peak:.0f} MB peak; "
                  f"log: {log[-1] if log else '-'}", flush=True)
        print("crash: " + (", ".join(crashed) if crashed else "no"), flush=True)
        self.assertFalse(crashed)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "Soak.test_soak"])
