"""The real program's relay service and relay client under hostile peers for
a few minutes (run by bench/relay_hostile_soak.sh on a Release build).

Phases of PHASE seconds each; in each, a good client (relay_hostile_peer good)
logs in once a second and watches the camera live, while one attack runs:
none, idle sockets, password guessing (from one address, and from 2, 8, 64,
250 and 1,000 while the good client logs in from a new address each time; from
8, 250 and 1,000 while it gives a wrong password from that address first, a
typo), peers that never read, hundreds of downloads; one logged-in peer
sending replay controls that name no session for 10 s (the log bytes added,
and whether the log's first line stays); then the program is killed and
started again while 250, then 1,000 addresses guess, and the good client logs
in from new addresses (then after a typo) as soon as the service is back. Then a second program copy logs in to a hostile parent whose list
loops and holds 23,301 entries re-sent every 2 s, and its window is asked
for its state twice a second. Printed: the good log-in times (min / median /
max, failures), the live frames per second, the serving program's resident
size (before, peak, end), the client's window answer times, and whether a
program died.

The rotation phases (rotateN, rotateNs): N guessers guess from an address
never used before each time (7 to a /24); after a minute the owner logs in
ten times, one every 30 s, each from a /24 where the name never logged in
(with "s", one whose first 7 addresses the guessers used), each held open up
to 120 s. Printed: the owner's log-in times, how many got in within 20 s, and
the guesses checked a second (the service's tally). The relay client phases (relayclientN,
relayclientNs, a fresh service each): the same guessers, and after a minute a
second program copy whose relay client logs in to the service from 127.0.0.1
(a /24 never used before; with "s", the guessers' first addresses are in it)
with its 5 s wait and its retry pass a minute later; printed: the seconds from
its first log-in to the log-in that went in.

The idle-doubt phases (idledoubtnet, idledoubtown, idledoubtnone): the owner
logs in once from an address of a /24 nobody used; then nine other addresses
of that /24 give two wrong passwords each (net), or its own address does
(own), or nobody (none); then 64 idle sockets from 16 addresses (4 each),
each re-opened as soon as the service drops it, and the owner logs in 12
times, one every 5 s, each held open 5 s. Printed: its log-in times, how many
got in within 5 s, and the waiting connections of its address dropped.

The login-flood phases (loginfloodknown, loginfloodnew): 200 addresses of 20
/24s each give two wrong passwords under a name of their own (the guard
doubts each), then send wrong log-ins of the owner's name, 4 at once from
each, each again as soon as it is answered or closed; the owner logs in 15
times, one every 3 s, each held open 10 s: from an address it logged in from
before (known), or from a new address of a /24 nobody used each time (new);
and from its known address sending each log-in 1.9 s after the nonce came
(slow: the time to log in is 2 s).
Printed: its log-in times, how many got in within 5 s, how many were
answered, the flood's rate.

The tally phases (Soak.test_tally, a fresh program each; silent5000,
silent100k): 5,000 never-seen addresses open 500 connections a second in all
for 40 s, each sending nothing: the program log's lines (all of it, and the
tally lines), and the waiting connections dropped its tally lines count
against the connections opened; then 100,000 addresses at 22,000 a second
for 30 s while the owner (in once before) logs in 10 times, one every 3 s:
its log-in times, and the resident size before, at the end of the flood and
15 s after it.

The slow-owner phases (Soak.test_slow_owner, one program; slow*, pieces*,
net*, link*): the owner logs in once from an address of a /24 nobody used;
for net*, nine other addresses of that /24 then give two wrong passwords
each under names of their own; then a flood runs: silent (connections from
fresh addresses sending nothing, RATE a second asked from N addresses) or
the login flood's 200 doubted addresses; every SLOW_EVERY s the owner logs
in once promptly and once slowly: its login DELAY ms after the nonce came
(in PIECES pieces, the first at once), or over a link of LINK ms each way.
Printed: how many of each went in, their times, how each missed try ended
(refused, unanswered: closed without an answer, no-nonce, no-connection) and
when, the flood's rate and the program's CPU share during the tries."""
import glob
import os
import re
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
# The rotation phases: the guessers alone for ROTATE_LEAD s, then the owner's tries.
ROTATE_LEAD, OWNER_TRIES, OWNER_EVERY, OWNER_WAIT, OWNER_WITHIN = 60, 10, 30, 120, 20
# A comma-separated subset of the phases (names as printed; "client" for the relay client's), or all.
ONLY = set(filter(None, os.environ.get("QELM2_SOAK_PHASES", "").split(",")))
PEER = os.environ.get("QELM2_HOSTILE_PEER", "")
WRONG = re.compile(r"in the last \d+ s: (\d+) wrong logins")
# The idle-doubt phases: the owner's tries, one every DOUBT_EVERY s, each held open as long.
DOUBT_TRIES, DOUBT_EVERY, DOUBT_IDLE = 12, 5, (16, 4)
# The login-flood phases: 20 /24s of 10 addresses, 4 sockets each; the owner's tries.
FLOOD_NETS, FLOOD_TRIES, FLOOD_EVERY, FLOOD_WITHIN = 20, 15, 3, 5
FLOOD_EACH = int(os.environ.get("QELM2_FLOOD_EACH", "4"))
# The slow-owner phases: the owner's tries, one prompt and one slow every SLOW_EVERY s.
SLOW_EVERY = 4
# name, flood (("silent", N, RATE) or ("doubtflood",)), tries, DELAY ms, PIECES, LINK ms, the /24's neighbours wrong
SLOW_PHASES = (
    ("slow150at500from5000", ("silent", 5000, 500), 8, 150, 1, 0, False),
    ("slow150at500from100", ("silent", 100, 500), 8, 150, 1, 0, False),
    ("pieces1700at50", ("silent", 5000, 50), 8, 1700, 3, 0, False),
    ("net1700doubtflood", ("doubtflood",), 10, 1700, 1, 0, True),
    ("net1700at1000", ("silent", 5000, 1000), 10, 1700, 1, 0, True),
    # a login in three pieces under the doubted login flood, the owner's /24 with guessers and clean
    ("netpieces1700doubtflood", ("doubtflood",), 10, 1700, 3, 0, True),
    ("pieces1000doubtflood", ("doubtflood",), 10, 1000, 3, 0, False),
    ("pieces1700doubtflood", ("doubtflood",), 10, 1700, 3, 0, False),
    ("pieces1900doubtflood", ("doubtflood",), 10, 1900, 3, 0, False),
    # honest peers just past the limits: a login 1.9 s after the nonce (2 s allowed), a link of 150 ms each way
    ("slow1900at500", ("silent", 5000, 500), 8, 1900, 1, 0, False),
    ("pieces1950doubtflood", ("doubtflood",), 10, 1950, 3, 0, False),
    ("link150at500", ("silent", 5000, 500), 8, 0, 1, 150, False),
)
TALLY = re.compile(r"in the last \d+ s: (\d+) wrong logins, (\d+) logins refused unchecked, (\d+) waiting "
                   r"connections dropped, (\d+) without a login in time")


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024
    except (OSError, StopIteration):
        return 0.0


def cpu_s(pid):
    """The process's user and system CPU seconds so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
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
    rotate_next = 0

    def rotation(self, name, guessers, shared):
        """A rotation phase: its owner log-in line."""
        if ONLY and name not in ONLY:
            return
        # /24s nobody used (127.30-39.x), and a space of never used addresses for the guessers (127.20-29.x).
        nets = [f"127.{30 + self.rotate_next // 256}.{self.rotate_next % 256 + i}" for i in range(OWNER_TRIES)]
        base = 20 + self.rotate_next // OWNER_TRIES
        self.rotate_next += OWNER_TRIES
        length = ROTATE_LEAD + OWNER_TRIES * OWNER_EVERY + OWNER_WAIT
        bad = self.run_peer("rotate", self.relay_port, length, "admin", guessers, ",".join(nets) if shared else "-",
                            base)
        time.sleep(ROTATE_LEAD)
        start, checked = time.monotonic(), self.wrong_logins()
        owner = self.run_peer("owner", self.relay_port, "admin", DIGEST, OWNER_EVERY, OWNER_WAIT, ",".join(nets))
        lines = owner.communicate()[0].splitlines()
        time.sleep(11)  # the last tally lines
        checked, elapsed = self.wrong_logins() - checked, time.monotonic() - start
        bad.kill()
        answered = sum(1 for l in bad.communicate(timeout=120)[0].splitlines() if l.startswith("answer at="))
        ms = [float(l.split("ms=")[1].split()[0]) for l in lines if l.startswith("login ok=1")]
        failed = sum(1 for l in lines if l.startswith("login ok=0"))
        within = sum(1 for m in ms if m <= OWNER_WITHIN * 1000)
        print(f"{name:13} owner log-in ms {spread(ms)}, in within {OWNER_WITHIN} s {within} of {len(lines)}, "
              f"no answer in {OWNER_WAIT} s {failed}; guesses checked {checked / elapsed:.2f}/s "
              f"({answered} answered while the guesser waited)", flush=True)

    def idle_doubt(self, name, doubt, net):
        """An idle-doubt phase (doubt: "net", "own" or "none"; net: a /24 nobody used): its owner line."""
        if ONLY and name not in ONLY:
            return
        owner = f"{net}.1"
        self.run_peer("owner", self.relay_port, "admin", DIGEST, 0, 30, owner).communicate(timeout=60)
        wrong = {"net": [f"{net}.{2 + i}" for i in range(9)], "own": [owner], "none": []}[doubt]
        if wrong:
            self.run_peer("wrong", self.relay_port, "admin", 2, ",".join(wrong)).communicate(timeout=300)
        bad = self.run_peer("idle", self.relay_port, DOUBT_TRIES * DOUBT_EVERY + 15, *DOUBT_IDLE)
        time.sleep(5)  # the room full of them
        owner_run = self.run_peer("owner", self.relay_port, "admin", DIGEST, DOUBT_EVERY, DOUBT_EVERY,
                                  ",".join([owner] * DOUBT_TRIES))
        lines = owner_run.communicate(timeout=DOUBT_TRIES * DOUBT_EVERY + 60)[0].splitlines()
        attack = bad.communicate(timeout=120)[0].strip()  # it ends on its own, after the last tally lines
        dropped = re.compile(rf"from {re.escape(owner)} in the last .* (\d+) waiting connections dropped")
        drops = sum(int(m.group(1)) for m in map(dropped.search, self.copy.log_lines()) if m)
        ms = [float(l.split("ms=")[1].split()[0]) for l in lines if l.startswith("login ok=1")]
        within = sum(1 for m in ms if m <= DOUBT_EVERY * 1000)
        print(f"{name:13} owner log-in ms {spread(ms)}, in within {DOUBT_EVERY} s {within} of {len(lines)}; "
              f"its waiting connections dropped {drops}; {attack or '-'}", flush=True)

    def login_flood(self, name, known, base, delay=0):
        """A login-flood phase (known: the owner from an address it logged in from before; base: the
        flood's 127.base.x.y; delay: the owner's login that many ms after the nonce): its owner line."""
        if ONLY and name not in ONLY:
            return
        if known:
            owners = [f"127.14.{100 + base}.1"] * FLOOD_TRIES
            self.run_peer("owner", self.relay_port, "admin", DIGEST, 0, 30, owners[0]).communicate(timeout=60)
        else:
            owners = [f"127.15.{base * FLOOD_TRIES + k}.1" for k in range(FLOOD_TRIES)]
        length = FLOOD_TRIES * FLOOD_EVERY + 15
        bad = self.run_peer("doubtflood", self.relay_port, length, "admin", FLOOD_NETS, FLOOD_EACH, base)
        bad.stdout.readline()  # "doubted": the setup is over, the flood starts
        time.sleep(5)
        owner = self.run_peer("owner", self.relay_port, "admin", DIGEST, FLOOD_EVERY, 10, ",".join(owners), delay)
        lines = owner.communicate(timeout=length + 60)[0].splitlines()
        attack = " ".join(bad.communicate(timeout=120)[0].splitlines()[-2:])
        time.sleep(11)  # the last tally lines
        ms = [float(l.split("ms=")[1].split()[0]) for l in lines if l.startswith("login ok=1")]
        within = sum(1 for m in ms if m <= FLOOD_WITHIN * 1000)
        mine = set(owners)
        dropped = sum(int(m.group(3)) for m in map(TALLY.search, self.copy.log_lines())
                      if m and m.string.split("from ")[1].split(" in the last")[0] in mine)
        print(f"{name:15} owner log-in ms {spread(ms)}, in within {FLOOD_WITHIN} s {within} of {len(lines)}, "
              f"answered {len(ms)}; its waiting connections dropped {dropped}; {attack or '-'}", flush=True)

    def log_files(self):
        return glob.glob(self.copy.path("*-Log", "clientlog*.txt"))

    def controls_phase(self):
        """One logged-in peer sends replay controls naming no session as fast as TCP takes them for 10 s:
        the bytes the program log grew by, and whether its first line is still in one of its files."""
        if ONLY and "controls" not in ONLY:
            return
        with open(glob.glob(self.copy.path("*-Log", "clientlog.txt"))[0], "rb") as f:
            first = f.readline()
        before = sum(os.path.getsize(p) for p in self.log_files())
        peer = self.run_peer("controls", self.relay_port, 10, "admin", DIGEST)
        sent = peer.communicate(timeout=120)[0].strip()
        time.sleep(2)  # the log's writer
        added = sum(os.path.getsize(p) for p in self.log_files()) - before
        kept = False
        for p in self.log_files():
            with open(p, "rb") as f:
                kept = kept or first in f.read()
        print(f"controls  {sent}; log +{added / 1e6:.2f} MB in {len(self.log_files())} files; "
              f"its first line kept: {'yes' if kept else 'no'}", flush=True)

    def wrong_logins(self):
        """The wrong log-ins the service checked so far (its tally lines, one each 10 s)."""
        return sum(int(m.group(1)) for m in map(WRONG.search, self.copy.log_lines()) if m)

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
                     *[self.phase(app, f"typo{n}", ["guess", "admin", n], fresh="typo") for n in (8, 250, 1000)],
                     self.phase(app, "deaf", ["deaf", "admin", DIGEST]),
                     self.phase(app, "sessions", ["sessions", "admin", DIGEST, NAME, path])]
            self.controls_phase()
            for i, doubt in enumerate(("net", "own", "none")):
                self.idle_doubt(f"idledoubt{doubt}", doubt, f"127.9.{9 + i}")
            for i, known in enumerate((True, False)):
                self.login_flood(f"loginflood{'known' if known else 'new'}", known, 12 + i)
            self.login_flood("loginfloodslow", True, 14, delay=1900)
            for n in (2, 8, 16):
                for shared in (False, True):
                    self.rotation(f"rotate{n}{'s' if shared else ''}", n, shared)
            time.sleep(2)
            end = rss_mb(app.proc.pid)
            print(f"server resident size: {before:.0f} MB at the start, {max(peaks):.0f} MB peak, "
                  f"{end:.0f} MB at the end", flush=True)
            if app.proc.poll() is not None:
                crashed.append("server")

        # A restart (the program killed and started again) amid the guessing: the good
        # client as soon as the service is back.
        for n in (250, 1000):
            for typo in (False, True):
                name = f"restart{n}{'typo' if typo else ''}"
                if ONLY and name not in ONLY:
                    continue
                bad = self.run_peer("guess", self.relay_port, PHASE + 90, "admin", n)
                started = len(self.calls("TS_StartTS"))
                with self.start() as app:
                    # The journal holds the earlier runs' starts too: wait for this one's.
                    app.wait_for(lambda: len(self.calls("TS_StartTS")) > started, timeout=60,
                                 what="the relay service again")
                    self.phase(app, name, None, fresh="typo" if typo else True, bad=bad)
                    if app.proc.poll() is not None:
                        crashed.append(f"server after the restart amid {n}")
        self.finish(crashed)

    def all_log_lines(self):
        lines = []
        for p in self.log_files():
            with open(p, "rb") as f:
                lines += f.read().decode("gb18030", "replace").splitlines()
        return lines

    def test_tally(self):
        """The tally phases, each on a program started afresh."""
        for name, addresses, rate, seconds, tries in (("silent5000", 5000, 500, 40, 0),
                                                      ("silent100k", 100000, 22000, 30, 10)):
            if ONLY and name not in ONLY:
                continue
            with self.start() as app:
                time.sleep(3)
                known = "127.16.0.1"
                self.run_peer("owner", self.relay_port, "admin", DIGEST, 0, 30, known).communicate(timeout=60)
                time.sleep(2)
                before, lines_before = rss_mb(app.proc.pid), len(self.all_log_lines())
                bad = self.run_peer("silent", self.relay_port, seconds, addresses, rate, 20)
                owner = self.run_peer("owner", self.relay_port, "admin", DIGEST, 3, 10, ",".join([known] * tries)) \
                    if tries else None
                peak = before
                while bad.poll() is None:
                    peak = max(peak, rss_mb(app.proc.pid))
                    time.sleep(0.5)
                attack = bad.communicate()[0].strip()
                at_end = rss_mb(app.proc.pid)
                owner_lines = owner.communicate(timeout=120)[0].splitlines() if owner else []
                time.sleep(15)  # the last tally period, the heap settled
                after = rss_mb(app.proc.pid)
                log = self.all_log_lines()
                tallied = [m for m in map(TALLY.search, log) if m]
                dropped = sum(int(m.group(3)) + int(m.group(4)) for m in tallied)
                opened = int(attack.split("connections=")[1].split()[0])
                ms = [float(l.split("ms=")[1].split()[0]) for l in owner_lines if l.startswith("login ok=1")]
                print(f"{name:11} log lines {len(log)} in all, {len(log) - lines_before} in the phase, "
                      f"{len(tallied)} tally lines; dropped or late in them {dropped} of {opened} opened; "
                      f"resident MB {before:.0f} before, {peak:.0f} peak, {at_end:.0f} at the end, {after:.0f} "
                      f"15 s after; owner in within 5 s {sum(1 for m in ms if m <= 5000)} of {len(owner_lines)} "
                      f"(ms {spread(ms)}); {attack}", flush=True)
                if app.proc.poll() is not None:
                    print(f"{name:11} the program died", flush=True)

    def test_slow_owner(self):
        """The slow-owner phases, on one program."""
        with self.start() as app:
            time.sleep(3)
            for index, phase in enumerate(SLOW_PHASES):
                if not ONLY or phase[0] in ONLY:
                    self.slow_owner(app, index, *phase)
            if app.proc.poll() is not None:
                print("slow owner: the program died", flush=True)

    def slow_owner(self, app, index, name, flood, tries, delay, pieces, link, net):
        prefix = f"127.80.{index}"
        owner = f"{prefix}.1"
        self.run_peer("owner", self.relay_port, "admin", DIGEST, 0, 30, owner).communicate(timeout=60)
        if net:
            self.run_peer("wrong", self.relay_port, "-", 2,
                          ",".join(f"{prefix}.{2 + i}" for i in range(9))).communicate(timeout=300)
        length = tries * SLOW_EVERY + 15
        if flood[0] == "silent":
            bad = self.run_peer("silent", self.relay_port, length, flood[1], flood[2], 60 + index)
        else:
            # 127.(100 + index).n.h: never the owners' 127.80.x nor a silent flood's 127.(60 + index).x
            bad = self.run_peer("doubtflood", self.relay_port, length, "admin", FLOOD_NETS, FLOOD_EACH, 100 + index)
            bad.stdout.readline()  # "doubted": the setup is over, the flood starts
        time.sleep(5)
        cpu, at = cpu_s(app.proc.pid), time.monotonic()
        owners = ",".join([owner] * tries)
        prompt = self.run_peer("owner", self.relay_port, "admin", DIGEST, SLOW_EVERY, 10, owners)
        time.sleep(SLOW_EVERY / 2)
        slow = self.run_peer("owner", self.relay_port, "admin", DIGEST, SLOW_EVERY, 10, owners, delay, pieces, link)
        figures = []
        for proc in (prompt, slow):
            lines = proc.communicate(timeout=length + 60)[0].splitlines()
            ms = [float(l.split("ms=")[1].split()[0]) for l in lines if l.startswith("login ok=1")]
            # How each failed try ended, and when (ms after its connect).
            missed = [f"{l.split('end=')[1]} at {float(l.split('ms=')[1].split()[0]):.0f}" for l in lines
                      if l.startswith("login ok=0") and "end=" in l]
            figures.append(f"{len(ms)} of {len(lines)} in (ms {spread(ms)}"
                           f"{'; missed: ' + ', '.join(missed) if missed else ''})")
        share = (cpu_s(app.proc.pid) - cpu) / (time.monotonic() - at)
        attack = " ".join(bad.communicate(timeout=120)[0].splitlines()[-1:])
        print(f"{name:21} prompt {figures[0]}; slow {figures[1]}; program {share:.2f} core; {attack or '-'}",
              flush=True)

    def test_relay_client(self):
        """The relay client phases, each on a service that never saw a login (the client's 127.0.0.1 is new)."""
        for n in (2, 8, 16):
            for shared in (False, True):
                name = f"relayclient{n}{'s' if shared else ''}"
                if not ONLY or name in ONLY:
                    self.relay_client_phase(name, n, shared)

    def relay_client_phase(self, name, guessers, shared):
        guard = self.copy.path("RelayGuard.dat")
        if os.path.exists(guard):
            os.remove(guard)
        with self.start() as app:
            bad = self.run_peer("rotate", self.relay_port, ROTATE_LEAD + 240, "admin", guessers,
                                "127.0.0" if shared else "-", 40 + guessers + shared)
            time.sleep(ROTATE_LEAD)
            child = ProgramCopy(EXE)
            self.addCleanup(child.cleanup)
            write_devices(child)
            with open(child.path("Config", "VssInfo.xml"), "w") as f:
                f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="Server" '
                        f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{self.relay_port}" />'
                        '</VssList>')
            # The transport logs each failed log-in (after its 5 s wait), the client the one that went in.
            target = f"127.0.0.1:{self.relay_port}"
            failed_at, went_in = [], None
            with self.start(child, child.path("journal.txt"), "02-00-00-00-00-0C", service=False) as client:
                started = time.monotonic()
                seen = 0
                while went_in is None and time.monotonic() < started + 200 and client.proc.poll() is None:
                    lines = [l for l in child.log_lines() if target in l]
                    for line in lines[seen:]:
                        if f"login to {target} failed" in line:
                            failed_at.append(time.monotonic())
                        elif "-> " in line and not line.rstrip().endswith("-> 0"):
                            went_in = time.monotonic()
                    seen = len(lines)
                    time.sleep(0.2)
            bad.kill()
            bad.communicate(timeout=120)
            first = failed_at[0] - 5 if failed_at else None
            if went_in is None:
                print(f"{name:13} the relay client not in: {len(failed_at)} tries failed in 200 s", flush=True)
            elif first is None:
                print(f"{name:13} the relay client in at its first try", flush=True)
            else:
                print(f"{name:13} the relay client in {went_in - first:.1f} s after its first try, at try "
                      f"{len(failed_at) + 1}", flush=True)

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
    unittest.main(argv=[sys.argv[0], "-v", *(sys.argv[1:] or ["Soak.test_soak", "Soak.test_relay_client",
                                                              "Soak.test_tally", "Soak.test_slow_owner"])])
