#!/usr/bin/env python3
"""Benchmark: the real program on an X display (Xvfb, openbox), its panes
reopened from Recover.xml as after a user's restart, each on its own stream
of a test camera (one camera per 16 panes); the CPU of every thread over a
steady window, then, with the program ended, the same streams through two
peers over windows of the same length:
  decoders  ffmpeg -threads 1 -f null, one a stream (decoding alone: the
            cameras send each picture as one slice, checked to hash the same
            with concealment off, so no slice is decoded as a picture);
  players   ffplay -threads 1, one a stream, each in a window of the pane's
            size on the same display (SDL's software renderer, as ours paints
            without a GPU there).
Three runs and one under a busy loop per core; ratios min/median/max.
  liveview_program_bench.py BUILD_BIN_DIR [--panes 1|16|64] [--seconds 10]
      [--runs 3] [--no-loaded] [--pictures DIR] [--perf FILE]
  (QELM2_LOOPBACK_ONLY=1; cameras, program and peers stay on 127.0.0.0/8)
With --panes 1 the camera sends 1920x1080 (the pane 1672x940); else
640x360 sub streams. With --panes 0: the CPU of an idle logged-in program.
--perf FILE: after the first run's window, perf samples (call graphs) of
every thread of the program over as many seconds, written to FILE."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from automation import Program  # noqa: E402
from desktop import Desktop  # noqa: E402
from program_copy import ProgramCopy  # noqa: E402

MAIN, LOGIN = "CIPCClientDlg", "CLoginDlg"
GRID_W, GRID_H = 1672, 940  # one pane's picture in a full HD main window
WARM_UP = 8  # seconds for every pane to connect and decode


def device(i, host, port):
    # Main stream (no resolution given), so the panes pull /mpeg4.
    return ("<Dev><DevType>1</DevType><Online>1</Online><PtzPort>5000</PtzPort><LoginName>admin</LoginName>"
            "<LoginPsw>123456</LoginPsw><VisitMod>0</VisitMod><CurNVRChannel>0</CurNVRChannel>"
            "<NVRChannels>0</NVRChannels><UseP2P>0</UseP2P><nPltDev>0</nPltDev>"
            f"<OnvifDev>0</OnvifDev><RtpOverRtsp>1</RtpOverRtsp><VideoPort>{port}</VideoPort>"
            f"<DevName>Cam{i}</DevName><DevId>IPC{100 + i}</DevId><GroupName>Default</GroupName>"
            f"<IPAddr>{host}</IPAddr><DefRes></DefRes><Resolution></Resolution></Dev>")


def executable(bin_dir):
    return next(os.path.join(bin_dir, n) for n in sorted(os.listdir(bin_dir))
                if os.path.isfile(os.path.join(bin_dir, n)) and os.access(os.path.join(bin_dir, n), os.X_OK)
                and n != "Watch" and not n.endswith(("_bench", ".so", ".lang")))


def prepare_copy(exe, panes, cams):
    copy = ProgramCopy(exe)
    os.makedirs(copy.path("Config"))
    with open(copy.path("Config", "DevInfo.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevInfo><DevList>'
                + "".join(device(i, *cams.host(i)) for i in range(max(panes, 1))) + "</DevList>"
                "<GroupList><Group><GroupName>Default</GroupName><nType>1</nType></Group></GroupList>"
                "</DevInfo>")
    with open(copy.path("Config", "Recover.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>\n'
                + "".join(f'<SurStauts UserName="admin" DevId="IPC{100 + i}" DevName="Cam{i}" WndNo="{i}" '
                          f'MonitorNum="0" DispMode="{max(panes, 1)}" />\n' for i in range(panes))
                + "</RecoverInfo>")
    return copy


def measure_program(exe, panes, cams, desk, seconds, pictures, perf=""):
    copy = prepare_copy(exe, panes, cams)
    try:
        with Program(copy.exe, data_dir=copy.dir, env=desk.env()) as app:
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), timeout=30, what="the login")
            for cid in (1002, 1003):
                app.do("key", window=LOGIN, id=cid, key="ctrl+a")
                app.do("key", window=LOGIN, id=cid, key="Delete")
                app.do("type", window=LOGIN, id=cid, text="admin")
            app.do("click", window=LOGIN, id=1000)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(MAIN)), timeout=30,
                         what="the main window")
            time.sleep(WARM_UP if panes else 3)
            if pictures:
                os.makedirs(pictures, exist_ok=True)
                desk.grab(os.path.join(pictures, f"program-{panes}.png"), pointer=False)
            p0 = pictures_by_device(app)
            w = fair.Window([app.proc.pid], seconds)
            if app.proc.poll() is not None:
                sys.exit("the program ended in the window")
            p1 = pictures_by_device(app)
            rates = [(p1[d] - p0.get(d, 0)) / w.wall for d in p1]
            w.note = (f"pictures a second per pane min {min(rates):.1f} mean {sum(rates) / len(rates):.1f} "
                      f"({len(rates)} panes)") if rates else "no pane pictures"
            # Every pane at the camera's rate, or a pane the camera turned
            # away (or a fault) would flatter us: no ratio then.
            w.valid = len(rates) == panes and min(rates, default=0) >= fair.FPS - 1
            if perf:
                # DWARF call graphs: Qt and libav* are built without frame pointers.
                subprocess.run(["perf", "record", "-q", "--call-graph", "dwarf,32768", "-F", "1000", "-p",
                                str(app.proc.pid), "-o", perf, "--", "sleep", str(seconds)], check=False)
            return w
    finally:
        copy.cleanup()


def pictures_by_device(app):
    """The pictures each device's live render decoded so far (the program
    reports them at its automation endpoint)."""
    answer = app.do("pane-pictures")
    return {d["device"]: d["pictures"] for d in answer.get("devices", [])}


def measure_decoders(cams, panes, seconds):
    """One single-thread ffmpeg a stream; the window starts once each passes
    pictures on; a client that decoded under 24 a second is named."""
    with tempfile.TemporaryDirectory(prefix="qelm2-fair-") as tmp:
        progress = [os.path.join(tmp, str(k)) for k in range(panes)]
        procs = []
        try:
            for k in range(panes):
                procs.append(fair.spawn(["ffmpeg", "-nostdin", "-v", "fatal", "-stats_period", "0.2", "-progress",
                                         progress[k], "-rtsp_transport", "tcp", "-threads", "1", "-i",
                                         cams.url(k), "-an", "-f", "null", "-"]))
                if k == 0:
                    fair.wait_until(lambda: fair.progress_frames(progress[0]) > 0, 30)
            if not fair.wait_until(lambda: all(fair.progress_frames(p) > 0 for p in progress), 60):
                sys.exit("not every ffmpeg decoder started")
            time.sleep(1)
            f0 = [fair.progress_frames(p) for p in progress]
            w = fair.Window([p.pid for p in procs], seconds)
            time.sleep(0.5)  # the last progress block of the window
            slow = sum(fair.progress_frames(p) - f < (fair.FPS - 1) * w.wall for p, f in zip(progress, f0))
            w.note = f"{slow} decoded under {fair.FPS - 1} pictures a second" if slow else ""
            return w
        finally:
            fair.end(procs)


def measure_players(cams, panes, seconds, desk, pictures):
    k = 1 if panes == 1 else int(round(panes ** 0.5))
    pw, ph = GRID_W // k, GRID_H // k
    env = desk.env(SDL_RENDER_DRIVER="software", SDL_FRAMEBUFFER_ACCELERATION="0")
    procs = []
    try:
        for i in range(panes):
            x, y = (i % k) * pw, (i // k) * ph
            procs.append(fair.spawn(["ffplay", "-v", "error", "-rtsp_transport", "tcp", "-threads", "1", "-an",
                                     "-noborder", "-x", str(pw), "-y", str(ph), "-left", str(x), "-top", str(y),
                                     "-window_title", f"p{i}", cams.url(i)], env=env))
            if i == 0:
                fair.wait_until(lambda: sum(c for _, c in fair.threads_cpu(procs[0].pid).values()) > 0.3, 30)
        time.sleep(WARM_UP)
        if any(p.poll() is not None for p in procs):
            sys.exit("an ffplay ended before the window")
        if pictures:
            os.makedirs(pictures, exist_ok=True)
            desk.grab(os.path.join(pictures, f"ffplay-{panes}.png"), pointer=False)
        w = fair.Window([p.pid for p in procs], seconds)
        w.note = f"windows {pw}x{ph}"
        # An ffplay the camera turned away plays no video and costs next to
        # nothing: no ratio against it.
        w.valid = all(any(name.startswith("video_decoder") for name, _ in fair.threads_cpu(p.pid).values())
                      for p in procs)
        return w
    finally:
        fair.end(procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--panes", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-loaded", action="store_true", help="no run under a busy loop per core")
    ap.add_argument("--no-players", action="store_true")
    ap.add_argument("--pictures", default="")
    ap.add_argument("--perf", default="", help="perf data file: every thread of the program, first run")
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    exe = executable(a.bin)
    full = a.panes == 1
    size = (1920, 1080) if full else (640, 360)
    with fair.Cameras(a.panes, *size, "/mpeg4") as cams, Desktop(1920, 1080) as desk:
        same, pictures, units = fair.decode_check(cams.url(0))
        print(f"{a.panes} panes of {size[0]}x{size[1]}: {len(cams.hosts)} camera(s); peer check: "
              f"{pictures} pictures of {units} access units, plain and -ec 0 "
              f"{'hash the same' if same else 'DIFFER'}", flush=True)
        if a.panes == 0:
            w = measure_program(exe, 0, cams, desk, a.seconds, a.pictures)
            print(f"idle program: {w.per_second():.3f} cores (load {w.load}); {w.threads()}")
            return
        decoders, players = [], []
        for run in range(a.runs + (0 if a.no_loaded else 1)):
            loaded = run == a.runs
            with fair.background_load(loaded):
                ours = measure_program(exe, a.panes, cams, desk, a.seconds, a.pictures if run == 0 else "",
                                       a.perf if run == 0 else "")
                fair.settle(cams)
                dec = measure_decoders(cams, a.panes, a.seconds)
                fair.settle(cams)
                ply = None if a.no_players else measure_players(cams, a.panes, a.seconds, desk,
                                                                 a.pictures if run == 0 else "")
                fair.settle(cams)
            tag = "loaded" if loaded else f"run {run + 1}"
            print(f"{tag}: ours {ours.per_second():.3f} cores (load {ours.load_before}-{ours.load}), "
                  f"{ours.note}: {ours.threads()}", flush=True)
            print(f"{tag}: {a.panes} decoders {dec.per_second():.3f} cores (load {dec.load_before}-{dec.load}) "
                  f"{dec.note}: {dec.threads(4)}", flush=True)
            if not ours.valid:
                print(f"{tag}: not every pane showed {fair.FPS - 1}+ pictures a second: no ratio", flush=True)
                continue
            if not dec.note:
                decoders.append((ours.per_second() / dec.per_second(), loaded))
            if ply:
                print(f"{tag}: {a.panes} players {ply.per_second():.3f} cores (load {ply.load_before}-{ply.load}) "
                      f"{ply.note}: {ply.threads(5)}", flush=True)
                if not ply.valid:
                    print(f"{tag}: not every ffplay decoded video: no ratio to players", flush=True)
                    ply = None
                else:
                    players.append((ours.per_second() / ply.per_second(), loaded))
            print(f"{tag}: ratio ours/decoders {decoders[-1][0] if not dec.note else float('nan'):.2f}"
                  + (f", ours/players {players[-1][0]:.2f}" if ply else ""), flush=True)
        goals = {1: (1.5, 0.7), 16: (1.2, 0.7), 64: (0.6, None)}.get(a.panes, (None, None))
        title = f"{a.panes} pane(s)"
        if goals[0]:
            fair.report(title, "ours/decoders alone", goals[0], decoders)
        if players and goals[1]:
            fair.report(title, "ours/players", goals[1], players)
        elif players:
            print(f"{title} ours/players: {fair.summary([r for r, l in players if not l])} (no goal)")


if __name__ == "__main__":
    main()
