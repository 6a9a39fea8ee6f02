"""What the fair benches share: CPU of every thread of some processes over a
window, the machine's load beside it, a background load of all cores, test
cameras (one per group of 16 streams, each on its own loopback address) and
the figures of several runs as min/median/max.

Ours and a peer are never measured at the same time: a bench measures one,
ends it, then starts the other on the same input."""
import contextlib
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = os.path.join(HERE, "..", "tests", "peers", "rtsp_camera.py")
STREAMS_PER_CAMERA = 16
TICK = os.sysconf("SC_CLK_TCK")
FPS = 25


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def _stat_cpu(path):
    """(name, CPU seconds) of a process or thread from its stat file."""
    try:
        with open(path) as f:
            line = f.read()
    except OSError:
        return None
    name = line[line.index("(") + 1:line.rindex(")")]
    fields = line[line.rindex(")") + 2:].split()
    return name, (int(fields[11]) + int(fields[12])) / TICK


def threads_cpu(pid):
    """{tid: (name, CPU seconds)} of every thread of a process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        got = _stat_cpu(f"/proc/{pid}/task/{tid}/stat")
        if got:
            out[(pid, tid)] = got
    return out


class Window:
    """CPU of every thread of some processes over one window of wall time.
    Threads that ended inside the window keep what they had used at its
    start (none of ours ends while steady)."""

    def __init__(self, pids, seconds):
        before = {}
        for p in pids:
            before.update(threads_cpu(p))
        self.load_before = load()
        t0 = time.monotonic()
        time.sleep(seconds)
        after = {}
        for p in pids:
            after.update(threads_cpu(p))
        self.wall = time.monotonic() - t0
        self.load = load()
        self.by_name = {}
        self.processes = len(pids)
        self.cpu = 0.0
        for key, (name, cpu) in after.items():
            used = max(0.0, cpu - before.get(key, (name, 0.0))[1])
            if key[0] == int(key[1]):
                name += " (main)"
            self.cpu += used
            n = self.by_name.setdefault(name, [0, 0.0])
            n[0] += 1
            n[1] += used

    def per_second(self):
        return self.cpu / self.wall

    def threads(self, top=8):
        """The threads by name, most CPU first: 'name xcount cores'."""
        items = sorted(self.by_name.items(), key=lambda kv: -kv[1][1])
        shown = [f"{name} x{count} {cpu / self.wall:.3f}" for name, (count, cpu) in items[:top]]
        rest = sum(cpu for _, (_, cpu) in items[top:])
        if rest > 0:
            shown.append(f"others {rest / self.wall:.3f}")
        return ", ".join(shown)


def spawn(args, env=None, quiet=True):
    return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL if quiet else None,
                            stderr=subprocess.DEVNULL if quiet else None, start_new_session=True)


def end(procs, grace=3.0):
    """Ends processes we started: SIGTERM, then SIGKILL after a grace."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    deadline = time.monotonic() + grace
    for p in procs:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@contextlib.contextmanager
def background_load(on):
    """A busy loop per core at the lowest priority, as other users' work."""
    procs = []
    if on:
        for _ in range(os.cpu_count() or 1):
            procs.append(spawn(["nice", "-n", "19", "sh", "-c", "while :; do :; done"]))
        time.sleep(2)
    try:
        yield
    finally:
        end(procs, 1)


def _has_frame(path):
    try:
        with open(path) as f:
            return any(line and not line.startswith("#") and "," in line for line in f)
    except OSError:
        return False


class Cameras:
    """One test camera per group of STREAMS_PER_CAMERA streams, camera k on
    127.1.<k>.1, each with one client first so that its stream runs before
    many connect."""

    def __init__(self, streams, width, height, path, single_slice=True):
        self.procs, self.hosts, self.anchors, self.stamps = [], [], [], []
        self.tmp = tempfile.TemporaryDirectory(prefix="qelm2-fair-cam-")
        self.path = path
        try:
            for k in range((max(streams, 1) + STREAMS_PER_CAMERA - 1) // STREAMS_PER_CAMERA):
                host = f"127.1.{k + 1}.1"
                args = ["/usr/bin/python3", CAMERA, "--address", host, "--width", str(width),
                        "--height", str(height), "--fps", str(FPS)]
                cam = subprocess.Popen(args + (["--single-slice"] if single_slice else []),
                                       stdout=subprocess.PIPE, text=True, start_new_session=True)
                self.procs.append(cam)
                line = cam.stdout.readline()
                if not line.startswith("PORT"):
                    sys.exit("the RTSP camera fixture did not start")
                self.hosts.append((host, int(line.split()[1])))
                # A client that stays, outside every measure: the camera's
                # stream keeps running while ours and the peers come and go
                # (many clients at once on a stopped stream can hang it).
                # Its video stamps (framecrc) tell where the camera itself skipped pictures.
                self.stamps.append(os.path.join(self.tmp.name, f"camera{k}.txt"))
                self.anchors.append(spawn(["ffmpeg", "-nostdin", "-v", "fatal", "-rtsp_transport", "tcp", "-i",
                                           self.url(k * STREAMS_PER_CAMERA), "-an", "-c", "copy", "-flush_packets",
                                           "1", "-f", "framecrc", self.stamps[-1]]))
                # Its first picture, not its start: a loaded machine starts
                # ffmpeg long before the camera's stream runs.
                if not wait_until(lambda: _has_frame(self.stamps[-1]), 60):
                    sys.exit("the camera's first client got no picture")
        except BaseException:
            self.close()
            raise

    def host(self, stream):
        return self.hosts[stream // STREAMS_PER_CAMERA]

    def url(self, stream):
        host, port = self.host(stream)
        return f"rtsp://{host}:{port}{self.path}"

    def mark(self):
        """Where the cameras' stamps are now, for skipped() later."""
        return [os.path.getsize(p) if os.path.exists(p) else 0 for p in self.stamps]

    def skipped(self, since):
        """Pictures the cameras skipped since a mark: gaps over 1.5 picture
        intervals in their stamps (a loaded machine can starve the encoder)."""
        n = 0
        for path, offset in zip(self.stamps, since):
            with open(path) as f:
                f.seek(offset)
                pts = []
                for line in f:
                    if line.startswith("#") or "," not in line:
                        continue
                    fields = [x.strip() for x in line.split(",")]
                    if len(fields) >= 4:
                        pts.append(int(fields[2]))
            step = 90000 // FPS  # RTP video clock
            n += sum(max(0, round((b - a) / step) - 1) for a, b in zip(pts, pts[1:]) if b - a > 1.5 * step)
        return n

    def close(self):
        end(self.anchors)
        self.anchors = []
        for cam in self.procs:
            cam.terminate()
        for cam in self.procs:
            cam.wait()
            cam.stdout.close()
        self.procs = []
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


SETTLE = 2  # seconds for a camera to take down the sessions of a side that ended


def settle(cams=None):
    """Between ours and a peer: the test camera fails an assertion (and dies)
    when a client plays while the sessions of many that left are still being
    taken down; a camera that died ends the bench."""
    time.sleep(SETTLE)
    if cams and any(c.poll() is not None for c in cams.procs):
        sys.exit("a test camera died (a fault of the test peer, not ours): no figures")


def progress_frames(path):
    """Frames an ffmpeg passed on so far, from its -progress file."""
    frame = dup = drop = None
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "frame":
                    frame = int(value)
                elif key == "dup_frames":
                    dup = int(value)
                elif key == "drop_frames":
                    drop = int(value)
    except (OSError, ValueError):
        return -1
    return -1 if frame is None else frame - (dup or 0) + (drop or 0)


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def decode_check(url, frames=50):
    """The stream's pictures decoded plainly and with error concealment off
    hash the same, one picture an access unit: the peer decodes the pictures
    we do, no slice concealed into a picture of its own."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="qelm2-fair-") as tmp:
        clip = os.path.join(tmp, "clip.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-an",
                        "-frames:v", str(frames), "-c", "copy", "-y", clip], capture_output=True, timeout=60)
        hashes = []
        for extra in ([], ["-ec", "0"]):
            out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", *extra, "-i", clip,
                                  "-f", "framemd5", "-"], capture_output=True, text=True, timeout=60).stdout
            hashes.append([ln.split(",")[-1].strip() for ln in out.splitlines() if ln and not ln.startswith("#")])
        units = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v",
                                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", clip],
                               capture_output=True, text=True, timeout=60).stdout.strip()
    same = bool(hashes[0]) and hashes[0] == hashes[1]
    return same, len(hashes[0]), int(units or 0)


def summary(values):
    if not values:
        return "no figures"
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def report(title, goal_name, goal, ratios):
    """One line per ratio: min/median/max over the quiet runs, then the loaded run."""
    quiet = [r for r, loaded in ratios if not loaded]
    busy = [r for r, loaded in ratios if loaded]
    verdict = "met" if quiet and max(quiet) <= goal and all(r <= goal for r in busy) else "NOT met"
    print(f"{title} {goal_name}: quiet min/median/max {summary(quiet)}, loaded {summary(busy)}; "
          f"goal <= {goal} ({verdict})", flush=True)


def interrupted(*_):
    raise KeyboardInterrupt


signal.signal(signal.SIGTERM, interrupted)
