#!/usr/bin/env python3
"""Benchmark: a camera whose picture size keeps changing, shown in a pane and
recorded by an all-day plan in the real program. The camera (RTP on its RTSP
connection, 25 pictures a second) flips between 320x240 and 640x480 every
`--every` pictures (1: every picture, each a key picture with its own
parameter sets; 25: once a second). Per run it prints the record files made
in `--seconds` (60), their sizes, whether each is read whole (`ffprobe -v
error` and `ffmpeg -v error -i F -f null -` say nothing), the program's log
lines that the stream keeps changing its parameters, and the CPU of every
thread over the window; then min/median/max over `--runs` (3) beside the load,
and one run under a busy loop per core (`--no-loaded` leaves it out).
  param_flip_bench.py BUILD_BIN_DIR [--backend avi|mp4] [--every 1]
Goal: at most 10 files in 60 s, every one read whole.
With --turns the camera keeps one size (320x240, a key picture every 25) and
its groups take turns between two encodings of the same pictures whose sets
differ: "vui" (the VUI's colour description), "spsid" (the set ids), "fifth"
(the VUI's, every fifth group), "control" (one encoding); "size" and
"size-vui" take turns with 640x480 (with the VUI's change too) every
`--every` pictures (a multiple of 25), or at the pictures `--flips` names
(counted from PLAY; "250,375": twice 5 s apart, then steady); "size144"
takes turns so between two 10-bit 4:4:4 encodings whose SPS name profile_idc
144 (the 2005 High 4:4:4; --every 50: every 2 s). The program is
closed after the window, which ends its files; per run it prints the files,
the pictures recorded in them against the pictures the camera sent from the
first file on, and the pane's pictures a second. --reader ffmpeg reads the
camera with libavformat. Goals: recorded at least 0.95 of sent, one file, no
line of pictures left out, the pane at least 0.9 of the control's rate.
With --answers the window's answer is measured instead: the automation
endpoint is asked (a ping, answered by the UI thread) once a second over
`--seconds`, and the exit confirmation is asked for and cancelled at a third
and two thirds of the window, then given its password at the end; per run
the answers' median and max, the confirmation's times to appear and to be
answered, the files and pictures recorded. --slow-disk MS makes each write
of a record file take MS ms longer (QELM2_RECORD_WRITE_MS); --cameras N
records N such cameras (127.1.0.1 ...), the first four shown in panes.
Goals: every answer within 250 ms, the confirmation within 2 s.
(QELM2_LOOPBACK_ONLY=1; camera and program stay on 127.0.0.0/8.)"""
import argparse
import json
import os
import socket
import socketserver
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
for _folder in ("support", "peers", "app"):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", _folder))
import e2e_app as e2e  # noqa: E402
import fair  # noqa: E402
from automation import AutomationError, Program  # noqa: E402
from liveview_program_bench import executable  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402
from rtsp_hostile_bench import H264_SDP, requests, rtp_packets  # noqa: E402

CAMERA_HOST = "127.0.0.5"
FILE_GOAL = 10  # files in 60 s
ANSWER_GOAL_MS = 250
CONFIRM_GOAL_S = 2.0
MAIN, LOGIN = "CIPCClientDlg", "CLoginDlg"
CLOSE_ID, CONFIRM_OK, CONFIRM_CANCEL, CONFIRM_PASSWORD = 1064, 1000, 1001, 1003
SAID = "keeps changing its parameters"


# The second encoding per --turns: its size, x264's options, ffmpeg's, the cycle.
VUI_709 = ["-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"]
TURNS = {
    "control": ("320x240", "", [], 2),
    "vui": ("320x240", "", VUI_709, 2),
    "spsid": ("320x240", ":sps-id=1", [], 2),
    "fifth": ("320x240", "", VUI_709, 5),
    "size": ("640x480", "", [], 2),
    "size-vui": ("640x480", "", VUI_709, 2),
    "size144": ("640x480", "", [], 2),
}
# Modes whose two encodings share another pixel format and name another
# profile_idc in their SPS: "size144", the 2005 High 4:4:4 (x264 writes High
# 4:4:4 Predictive, 244, whose SPS has the same fields; 10-bit, whose sets an
# old reading took for one size).
BOTH = {"size144": ("yuv444p10le", 144)}
LEFT_OUT = "left out of the record files"


def pictures(size, gop, x264="", options=(), pix_fmt="yuv420p", profile=0):
    """Access units (lists of NAL units) of 2 s of 25 fps H.264, parameter sets before every key picture;
    with profile, their SPS name that profile_idc."""
    with tempfile.TemporaryDirectory(prefix="qelm2-flip-h264-") as d:
        path = os.path.join(d, "v.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=25",
                        "-frames:v", "50", "-c:v", "libx264", "-g", str(gop), "-bf", "0", "-x264-params",
                        "slices=1:repeat-headers=1" + x264, *options, "-pix_fmt", pix_fmt, "-f", "h264", path],
                       check=True)
        with open(path, "rb") as f:
            data = f.read()
    nals = [n.lstrip(b"\x00") for n in data.split(b"\x00\x00\x01") if n.strip(b"\x00")]
    out, unit = [], []
    for nal in nals:
        nal = nal.rstrip(b"\x00")
        if profile and (nal[0] & 0x1F) == 7:
            nal = nal[:1] + bytes([profile]) + nal[2:]
        unit.append(nal)
        if (nal[0] & 0x1F) in (1, 5):
            out.append(unit)
            unit = []
    return out


class FlipCamera(socketserver.ThreadingTCPServer):
    """An RTSP camera (RTP interleaved on its connection) whose size flips every `every` pictures."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, every, turns=None, host=CAMERA_HOST, sizes=None):
        gop = 1 if every == 1 else 25
        self.every = every
        self.cycle = 2
        self.sent = []  # when each picture went out
        self.flips = []  # pictures at which the camera turns to its other encoding (else every `every`)
        if sizes:
            self.sizes = sizes
        elif turns:
            size, x264, options, self.cycle = TURNS[turns]
            pix_fmt, profile = BOTH.get(turns, ("yuv420p", 0))
            first = pictures("320x240", gop, pix_fmt=pix_fmt, profile=profile)
            self.sizes = [first, pictures(size, gop, x264, options, pix_fmt, profile) if turns != "control" else first]
        else:
            self.sizes = [pictures("320x240", gop), pictures("640x480", gop)]
        super().__init__((host, 0), FlipAnswer)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def picture(self, i):
        """The clip picture i comes from, and its place since the clip began."""
        if self.flips:
            passed = [f for f in self.flips if f <= i]
            return self.sizes[len(passed) % 2], i - (passed[-1] if passed else 0)
        return self.sizes[1 if (i // self.every) % self.cycle == self.cycle - 1 else 0], i % self.every

    @property
    def port(self):
        return self.server_address[1]


class FlipAnswer(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            for head, status in requests(self.request):
                method = head.split(b" ", 1)[0]
                if method == b"DESCRIBE":
                    self.request.sendall(status + b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n"
                                         % len(H264_SDP) + H264_SDP)
                elif method == b"SETUP":
                    self.request.sendall(status + b"Session: 4711\r\n"
                                                  b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
                elif method == b"PLAY":
                    self.request.sendall(status + b"Session: 4711\r\n\r\n")
                    threading.Thread(target=self.stream, daemon=True).start()
                else:
                    self.request.sendall(status + b"Public: DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n")
        except OSError:
            return

    def stream(self):
        cam, seq, start = self.server, 0, time.monotonic()
        try:
            for i in range(10 ** 9):
                clip, at = cam.picture(i)
                unit = clip[at % len(clip)]
                data, seq = rtp_packets(unit, seq, i * 3600)
                self.request.sendall(data)
                cam.sent.append(time.monotonic())
                time.sleep(max(0.0, start + (i + 1) / 25 - time.monotonic()))
        except OSError:
            return


def record_files(storage):
    found = []
    for root, _, names in os.walk(storage):
        found += [os.path.join(root, n) for n in names if n.endswith((".avi", ".mp4", ".tmp"))]
    return sorted(found)


def read_whole(path):
    probe = subprocess.run(["ffprobe", "-v", "error", path], capture_output=True, text=True)
    decode = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True)
    return probe.returncode == 0 and decode.returncode == 0 and not (probe.stderr + decode.stderr).strip()


def run(exe, camera, backend, seconds):
    copy = ProgramCopy(exe)
    storage = tempfile.TemporaryDirectory(prefix="qelm2-flip-rec-")
    try:
        write_devices(copy, device_xml("Flip", "IPC100", camera.port, ip=CAMERA_HOST))
        e2e.write_recover(copy, ("IPC100", "Flip", 0))
        e2e.write_plan(copy, storage.name, [("IPC100", "Flip")],
                       extra=f"<ReccordType>{backend}</ReccordType><RecStreamType>1</RecStreamType>")
        with Program(copy.exe, data_dir=copy.dir, env={"QT_QPA_PLATFORM": "offscreen"}) as app:
            e2e.log_in(app)
            fair.wait_until(lambda: record_files(storage.name), 60)
            before = len(record_files(storage.name))
            w = fair.Window([app.proc.pid], seconds)
            if app.proc.poll() is not None:
                sys.exit("the program ended in the window")
            made = len(record_files(storage.name)) - before + 1  # the file open at the start counts
        files = record_files(storage.name)
        sizes = [os.path.getsize(f) for f in files]
        whole = sum(read_whole(f) for f in files if not f.endswith(".tmp"))
        said = sum(SAID in line for line in copy.log_lines())
        return w, made, files, sizes, whole, said
    finally:
        copy.cleanup()
        storage.cleanup()


def recorded_pictures(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    try:
        return int(r.stdout.strip().split(",")[0])  # a key picture's empty side data follows
    except (ValueError, IndexError):
        return 0


def pane_pictures(app):
    shown = {d["device"]: d["pictures"] for d in app.do("pane-pictures").get("devices", [])}
    return shown.get("IPC100", 0)


def stated_size(path):
    """The size a record file's header states ("w,h"): the AVI video format's
    (strf) or the MP4 sample entry's (avc1/hev1/hvc1); ffprobe's stream size
    is its decoder's, read from the pictures."""
    with open(path, "rb") as f:
        head = f.read(1 << 16) if path.endswith((".avi", ".avi.tmp")) else f.read()
    if path.endswith((".avi", ".avi.tmp")):
        at = head.find(b"strf", head.find(b"vids"))
        return "%d,%d" % struct.unpack_from("<ii", head, at + 12) if at >= 0 else "?"
    at = head.find(b"stsd")  # its first entry's type follows version, flags and count
    if at < 0 or head[at + 16:at + 20] not in (b"avc1", b"hev1", b"hvc1"):
        return "?"
    return "%d,%d" % struct.unpack_from(">HH", head, at + 20 + 24)


def mixed_files(files):
    """Files whose pictures are not all of the size the file states."""
    mixed = 0
    for f in files:
        frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                 "frame=width,height", "-of", "csv=p=0", f], capture_output=True, text=True)
        sizes = {line.strip().strip(",") for line in frames.stdout.splitlines() if line.strip().strip(",")}
        mixed += sizes != {stated_size(f)}
    return mixed


def run_turns(exe, camera, backend, seconds, reader):
    """The taking-turns camera in a pane and an all-day plan for `seconds`;
    the program is closed after, which ends its files."""
    copy = ProgramCopy(exe)
    storage = tempfile.TemporaryDirectory(prefix="qelm2-turns-rec-")
    env = {"QT_QPA_PLATFORM": "offscreen"}
    if reader == "ffmpeg":
        env["QELM2_RTSP_READER"] = "ffmpeg"
    try:
        write_devices(copy, device_xml("Flip", "IPC100", camera.port, ip=CAMERA_HOST))
        e2e.write_recover(copy, ("IPC100", "Flip", 0))
        e2e.write_plan(copy, storage.name, [("IPC100", "Flip")],
                       extra=f"<ReccordType>{backend}</ReccordType><RecStreamType>1</RecStreamType>")
        with Program(copy.exe, data_dir=copy.dir, env=env) as app:
            e2e.log_in(app)
            fair.wait_until(lambda: record_files(storage.name), 60)
            first_file = time.monotonic()
            shown0, t0 = pane_pictures(app), time.monotonic()
            w = fair.Window([app.proc.pid], seconds)
            rate = (pane_pictures(app) - shown0) / (time.monotonic() - t0)
            app.close_main("admin", 30)
            closed = time.monotonic()
        # From a group before the first file (its lead-in) to the program's
        # end: what the files could hold at most.
        sent = sum(first_file - 1.0 <= t <= closed for t in list(camera.sent))
        files = record_files(storage.name)
        recorded = sum(recorded_pictures(f) for f in files)
        whole = sum(read_whole(f) for f in files)
        lines = copy.log_lines()
        said = (sum(SAID in line for line in lines), sum(LEFT_OUT in line for line in lines))
        return w, files, recorded, sent, whole, rate, said, mixed_files(files)
    finally:
        copy.cleanup()
        storage.cleanup()


def main_turns(a, exe):
    camera = FlipCamera(a.every if a.turns.startswith("size") else 25, a.turns)
    camera.flips = sorted(int(n) for n in a.flips.split(",")) if a.flips else []
    ratios, rates = [], []
    try:
        for loaded in ([False, True] if not a.no_loaded else [False]):
            runs = 1 if loaded else a.runs
            with fair.background_load(loaded):
                for r in range(runs):
                    w, files, recorded, sent, whole, rate, said, mixed = run_turns(
                        exe, camera, 1 if a.backend == "mp4" else 0, a.seconds, a.reader)
                    ratio = recorded / sent if sent else 0.0
                    print(f"{a.turns} {a.backend} {a.reader} {'loaded ' if loaded else ''}run {r + 1}: "
                          f"{len(files)} files ({len(files) - whole} not read whole, {mixed} with pictures of "
                          f"another size than stated), {recorded} pictures recorded "
                          f"of {sent} sent ({ratio:.3f}), pane {rate:.1f} pictures/s, lines: {said[0]} "
                          f"'{SAID}', {said[1]} '{LEFT_OUT}'; {w.per_second():.3f} cores "
                          f"(load {w.load_before}-{w.load}); {w.threads(5)}", flush=True)
                    if not loaded:
                        ratios.append(ratio)
                        rates.append(rate)
        print(f"{a.turns} {a.backend} {a.reader}: recorded/sent min/median/max {fair.summary(ratios)}, "
              f"pane pictures/s {fair.summary(rates)}", flush=True)
    finally:
        camera.shutdown()
        camera.server_close()


class Asker:
    """Asks the UI thread (the automation endpoint's ping) once a second over a
    connection of its own; the time of each answer, an answer still awaited
    at the end counting as long as it waited."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.times, self.sent_at = [], None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        buf, start, n = b"", time.monotonic(), 0
        while not self.stop.is_set():
            t = self.sent_at = time.monotonic()
            self.sock.sendall(b'{"cmd":"ping"}\n')
            while b"\n" not in buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
            buf = buf.split(b"\n", 1)[1]
            self.sent_at = None
            self.times.append((time.monotonic() - t) * 1000)
            n += 1
            self.stop.wait(max(0.0, start + n - time.monotonic()))

    def finish(self):
        self.stop.set()
        self.thread.join(5)
        if self.sent_at is not None:
            self.times.append((time.monotonic() - self.sent_at) * 1000)
        self.sock.close()
        return self.times


def login_shown(app):
    return any(w["visible"] for w in app.windows(LOGIN))


def ask_exit(app, answer):
    """The exit confirmation asked for and answered (cancelled, or given its
    password): seconds to appear, and from the answer until it is gone; a
    window that leaves the ask unanswered (the endpoint's own time-out)
    counts as never (inf)."""
    try:
        return ask_exit_timed(app, answer)
    except (OSError, AutomationError) as e:
        print(f"  the exit confirmation went unanswered: {e!r}", flush=True)
        return float("inf"), float("inf")


def ask_exit_timed(app, answer):
    t0 = time.monotonic()
    app.do("click", window=MAIN, id=CLOSE_ID)
    app.wait_for(lambda: login_shown(app), timeout=600, what="the exit confirmation")
    appeared = time.monotonic() - t0
    t1 = time.monotonic()
    if answer == "ok":
        app.do("type", window=LOGIN, id=CONFIRM_PASSWORD, text="admin")
        app.do("click", window=LOGIN, id=CONFIRM_OK)
        app.wait_for(lambda: app.proc.poll() is not None or not login_shown(app), timeout=600,
                     what="the confirmation's answer")
    else:
        app.do("click", window=LOGIN, id=CONFIRM_CANCEL)
        app.wait_for(lambda: not login_shown(app), timeout=600, what="the confirmation's answer")
    return appeared, time.monotonic() - t1


def run_answers(exe, cameras, backend, seconds, slow_ms, reader):
    """The cameras in panes (the first four) and an all-day plan; the window's
    answers over `seconds`, the exit confirmation at a third and two thirds
    of them (cancelled) and at the end (given its password)."""
    copy = ProgramCopy(exe)
    storage = tempfile.TemporaryDirectory(prefix="qelm2-answers-rec-")
    env = {"QT_QPA_PLATFORM": "offscreen"}
    if slow_ms:
        env["QELM2_RECORD_WRITE_MS"] = str(slow_ms)
    if reader == "ffmpeg":
        env["QELM2_RTSP_READER"] = "ffmpeg"
    ids = [(f"IPC{100 + i}", f"Flip{i}") for i in range(len(cameras))]
    try:
        write_devices(copy, *(device_xml(name, dev_id, cam.port, ip=cam.server_address[0])
                              for (dev_id, name), cam in zip(ids, cameras)))
        e2e.write_recover(copy, *((dev_id, name, k) for k, (dev_id, name) in enumerate(ids[:4])))
        e2e.write_plan(copy, storage.name, ids,
                       extra=f"<ReccordType>{backend}</ReccordType><RecStreamType>1</RecStreamType>")
        with Program(copy.exe, data_dir=copy.dir, env=env) as app:
            e2e.log_in(app)
            fair.wait_until(lambda: len(record_files(storage.name)) >= len(cameras), 60)
            first_file = time.monotonic()
            asker = Asker(app.socket_path)
            confirms = []
            for k in (1, 2):
                time.sleep(max(0.0, first_file + seconds * k / 3 - time.monotonic()))
                confirms.append(ask_exit(app, "cancel"))
                if confirms[-1][0] == float("inf"):
                    break
            time.sleep(max(0.0, first_file + seconds - time.monotonic()))
            answers = asker.finish()
            confirms.append(ask_exit(app, "ok"))
            if confirms[-1][0] == float("inf"):
                app.close()  # stuck: ended, its files as they are
            else:
                app.wait_exit(120)
            closed = time.monotonic()
        sent = sum(sum(first_file - 1.0 <= t <= closed for t in list(cam.sent)) for cam in cameras)
        files = record_files(storage.name)
        recorded = sum(recorded_pictures(f) for f in files)
        whole = sum(read_whole(f) for f in files)
        lines = copy.log_lines()
        said = (sum(SAID in line for line in lines), sum(LEFT_OUT in line for line in lines))
        return answers, confirms, files, recorded, sent, whole, said
    finally:
        copy.cleanup()
        storage.cleanup()


def main_answers(a, exe):
    every = a.every if a.every else 1
    first = FlipCamera(every, host="127.1.0.1" if a.cameras > 1 else CAMERA_HOST)
    cameras = [first] + [FlipCamera(every, host=f"127.1.0.{i + 1}", sizes=first.sizes) for i in range(1, a.cameras)]
    for cam in cameras:
        cam.flips = sorted(int(n) for n in a.flips.split(",")) if a.flips else []
    medians, maxes, confirm_worst = [], [], []
    try:
        for loaded in ([False, True] if not a.no_loaded else [False]):
            runs = 1 if loaded else a.runs
            with fair.background_load(loaded):
                for r in range(runs):
                    load = fair.load()
                    answers, confirms, files, recorded, sent, whole, said = run_answers(
                        exe, cameras, 1 if a.backend == "mp4" else 0, a.seconds, a.slow_disk, a.reader)
                    med, worst = statistics.median(answers), max(answers)
                    over = sum(t > ANSWER_GOAL_MS for t in answers)
                    slowest = max(max(c) for c in confirms)
                    print(f"answers {a.backend} {a.reader} {len(cameras)} camera(s) every {every} flips "
                          f"{a.flips or '-'} slow disk {a.slow_disk} ms {'loaded ' if loaded else ''}run {r + 1}: "
                          f"{len(answers)} answers median {med:.0f} ms max {worst:.0f} ms ({over} over "
                          f"{ANSWER_GOAL_MS} ms); exit confirmation appeared/answered "
                          + ", ".join(f"{p:.2f}/{q:.2f} s" for p, q in confirms)
                          + f"; {len(files)} files ({len(files) - whole} not read whole), {recorded} pictures "
                          f"recorded of {sent} sent ({recorded / sent if sent else 0:.3f}), lines: {said[0]} "
                          f"'{SAID}', {said[1]} '{LEFT_OUT}' (load {load}-{fair.load()})", flush=True)
                    if not loaded:
                        medians.append(med)
                        maxes.append(worst)
                        confirm_worst.append(slowest)
        met = max(maxes) <= ANSWER_GOAL_MS and max(confirm_worst) <= CONFIRM_GOAL_S
        print(f"answers {a.backend}: median min/median/max {fair.summary(medians)} ms, max "
              f"{fair.summary(maxes)} ms, slowest confirmation step {fair.summary(confirm_worst)} s; goal "
              f"<= {ANSWER_GOAL_MS} ms and <= {CONFIRM_GOAL_S} s ({'met' if met else 'NOT met'})", flush=True)
    finally:
        for cam in cameras:
            cam.shutdown()
            cam.server_close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--backend", choices=("avi", "mp4"), default="avi")
    ap.add_argument("--every", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-loaded", action="store_true")
    ap.add_argument("--turns", choices=sorted(TURNS))
    ap.add_argument("--reader", choices=("own", "ffmpeg"), default="own")
    ap.add_argument("--flips", help="with --turns size* or --answers: the pictures (from PLAY) at which the camera "
                                    "turns to its other encoding, e.g. 250,375: twice 5 s apart, then steady")
    ap.add_argument("--answers", action="store_true", help="the window's answers and the exit confirmation")
    ap.add_argument("--slow-disk", type=int, default=0, help="ms more for each write of a record file")
    ap.add_argument("--cameras", type=int, default=1, help="with --answers: this many cameras")
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    exe = executable(a.bin)
    if a.answers:
        return main_answers(a, exe)
    if a.turns:
        return main_turns(a, exe)
    camera = FlipCamera(a.every)
    made_all = []
    try:
        for loaded in ([False, True] if not a.no_loaded else [False]):
            runs = 1 if loaded else a.runs
            with fair.background_load(loaded):
                for r in range(runs):
                    w, made, files, sizes, whole, said = run(exe, camera, 1 if a.backend == "mp4" else 0,
                                                             a.seconds)
                    finished = sum(not f.endswith(".tmp") for f in files)
                    kb = [s / 1024 for s in sizes] or [0]
                    print(f"{a.backend} every {a.every} {'loaded ' if loaded else ''}run {r + 1}: {made} files "
                          f"in {w.wall:.0f} s ({len(files)} in all, {finished - whole} of {finished} finished "
                          f"not read whole), sizes {min(kb):.0f}-{max(kb):.0f} KB (median "
                          f"{statistics.median(kb):.0f}), {said} log lines '{SAID}'; "
                          f"{w.per_second():.3f} cores (load {w.load_before}-{w.load}); {w.threads(5)}",
                          flush=True)
                    if not loaded:
                        made_all.append(made)
        met = max(made_all) <= FILE_GOAL
        print(f"{a.backend} every {a.every}: files in {a.seconds} s min/median/max {fair.summary(made_all)}; "
              f"goal <= {FILE_GOAL}, each read whole ({'met' if met else 'NOT met'})", flush=True)
    finally:
        camera.shutdown()
        camera.server_close()


if __name__ == "__main__":
    main()
