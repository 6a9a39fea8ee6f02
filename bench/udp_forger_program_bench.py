#!/usr/bin/python3
"""Benchmark: the real program showing a camera over UDP (the two-track
camera program) in a pane, with or without an all-day plan of its main
stream, while a forger sends 640x480 key pictures of one colour (red) under a
source of its own to the program's video port from the camera's SETUP answer
on (the camera sends 176x144 pictures). Per mode and run, over the 40 s from
the camera's first PLAY: the share of the main window in the forged colour
(a grab through the automation endpoint about every second: the mean, the
share while the forger sends, and when it was last seen), the forged
640x480 frames in the plan's files (ffprobe), the pane's pictures a second
(the program's own count) over the window and per 10 s, the log's lines
about a second source and an unmatched RTP-Info, and the CPU of every
thread of the program over the window. Each mode has its control, the same
camera without the forger, run before it (never at the same time).
Modes (see bench/README.md): info, info100, infolate, infonoports, nothing,
nothingreboot, nothingbusy.
  udp_forger_program_bench.py BUILD_DIR [--modes info,nothing] [--variants pane,plan]
      [--runs 3] [--loaded-mode info] [--loaded-variant plan] [--seconds 40]
(QELM2_LOOPBACK_ONLY=1; camera, forger and program stay on 127.0.0.0/8.)"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

from PIL import Image, ImageChops  # noqa: E402

FOREVER = 25 * 3600  # picture times: the forger for the whole run
# mode: the two-track camera's arguments without the forger, and the forger's.
MODES = {
    "info": (("--names", "info"), ("--forge", str(FOREVER))),
    "info100": (("--names", "info"), ("--forge", str(FOREVER), "--forge-per-time", "4")),
    # Its first picture 0.5 s after PLAY (its first key picture at 1 s).
    "infolate": (("--names", "info", "--silent", "12"), ("--forge", str(FOREVER))),
    # No server_port, silent its first 1.5 s, the forger on another port of its host.
    "infonoports": (("--names", "info", "--ports", "no", "--silent", "37"),
                    ("--forge", str(FOREVER), "--forge-from", "other")),
    # Neither source nor numbers: the forger's pictures for 10 s of each session, then junk.
    "nothing": (("--names", "nothing"), ("--forge", "250")),
    # That camera serving RTP both ways, its first key picture 0.5 s after PLAY (joined mid-group),
    # restarting 28 s in (its connections closed, new ones reset for 5 s), or answering 503 to its
    # first SETUP asking for RTP over its RTSP connection.
    "nothingreboot": (("--names", "nothing", "--silent", "12", "--start-at", "13", "--reboot-at", "28",
                       "--reboot-for", "5"), ("--forge", "250")),
    "nothingbusy": (("--names", "nothing", "--silent", "12", "--start-at", "13", "--busy-once", "yes"),
                    ("--forge", "250")),
}
FORGED_SECONDS = {"nothing": 10.0, "nothingreboot": 10.0, "nothingbusy": 10.0}  # else the whole run
SETTLED = 20.0  # the looks from then on: the forger's colour at its control's share
RED_SHARE_SHOWN = 0.05  # a grab with more of the forged colour shows the forger (the controls: about 1.4 %)
LOG_WORDS = (("second source", "a second source brought pictures"),
             ("rtp-info unmatched", "no packet follows the RTP-Info"),
             ("new source", "new source"),
             ("udp again", "read over UDP again"))


def red_share(path):
    """The share of a picture's pixels in the forged colour (pure red after decoding)."""
    with Image.open(path) as im:
        r, g, b = im.convert("RGB").split()
    red = ImageChops.multiply(r.point(lambda v: 255 if v > 200 else 0), g.point(lambda v: 255 if v < 60 else 0))
    red = ImageChops.multiply(red, b.point(lambda v: 255 if v < 60 else 0))
    return red.histogram()[255] / (red.width * red.height)


def forged_frames(files):
    """640x480 frames ffprobe decodes in the record files (in the order of their names), and
    those of them after the first of the camera's (after the first race)."""
    n = later = 0
    camera_seen = False
    for f in files:
        out = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                              "frame=width,height", "-of", "csv=p=0", f], capture_output=True, text=True).stdout
        for line in out.splitlines():
            forged = line.strip().rstrip(",") == "640,480"
            n += forged
            later += forged and camera_seen
            camera_seen = camera_seen or (not forged and line.strip() != "")
    return n, later


def summary(values):
    if not values:
        return "-"
    return f"{min(values):.3g}/{statistics.median(values):.3g}/{max(values):.3g}"


class Run:
    """One start of the program on a fresh copy beside one camera."""

    def __init__(self, build, mode, variant, forger, seconds):
        self.build, self.mode, self.variant, self.forger, self.seconds = build, mode, variant, forger, seconds

    def go(self):
        import fair
        import e2e_app as e2e
        from automation import Program
        from camera_peers import TwoTrackCamera
        from program_copy import ProgramCopy, device_xml, write_devices
        camera_args, forger_args = MODES[self.mode]
        camera = TwoTrackCamera(*camera_args, *(forger_args if self.forger else ()))
        if not camera.port:
            sys.exit("the two-track camera did not start")
        copy = ProgramCopy(os.path.join(self.build, "bin", "Corvane"))
        try:
            return self.story(fair, e2e, Program, camera, copy, device_xml, write_devices)
        finally:
            camera.stop()
            copy.cleanup()

    def story(self, fair, e2e, Program, camera, copy, device_xml, write_devices):
        os.makedirs(copy.path("Config"), exist_ok=True)
        pictures = copy.path("grabs")
        os.makedirs(pictures)
        storage = copy.path("storage")
        os.makedirs(storage)
        dev = device_xml("Gate", "IPC100", camera.port, online=0, password="admin")
        write_devices(copy, dev.replace("<RtpOverRtsp>1<", "<RtpOverRtsp>0<"))
        e2e.write_recover(copy, ("IPC100", "Gate", 0), mode=4)
        if self.variant == "plan":
            e2e.write_plan(copy, storage, [("IPC100", "Gate")],
                           extra="<ReccordType>0</ReccordType><RecStreamType>1</RecStreamType><RecAudio>0</RecAudio>")
        out = {"load": fair.load()}
        with Program(copy.exe, data_dir=copy.dir, env={"QT_QPA_PLATFORM": "offscreen",
                                                        "QELM2_LOOPBACK_ONLY": "1"}) as app:
            e2e.log_in(app)
            deadline = time.monotonic() + 60
            while not camera.play_times and time.monotonic() < deadline:
                time.sleep(0.02)
            if not camera.play_times:
                sys.exit("the program never played the camera")
            t0 = camera.play_times[0]
            pid = app.proc.pid
            cpu0 = fair.threads_cpu(pid)
            wall0 = time.monotonic()
            grabs, counts = [], []
            k = 0
            while time.monotonic() - t0 < self.seconds:
                path = os.path.join(pictures, f"g{k % 2}.png")
                k += 1
                at = time.monotonic() - t0
                app.do("save", window=e2e.MAIN, path=path)
                grabs.append((at, red_share(path)))
                shown = {d["device"]: d["pictures"] for d in app.do("pane-pictures").get("devices", [])}
                counts.append((time.monotonic() - t0, shown.get("IPC100", 0)))
                time.sleep(max(0.0, k - (time.monotonic() - t0)))  # about one a second
            cpu1 = fair.threads_cpu(pid)
            wall = time.monotonic() - wall0
            with camera.lock:  # the camera's own pace: a loaded machine slows it too
                out["camera_rate"] = sum(camera.sent.values()) / (time.monotonic() - t0)
            out["load_after"] = fair.load()
            out["threads"] = threads_text(cpu0, cpu1, wall, pid)
            out["cpu"] = sum(max(0.0, c - cpu0.get(key, (n, 0.0))[1]) for key, (n, c) in cpu1.items()) / wall
            lines = copy.log_lines()
            app.close_main("admin", 30)
        out.update(self.figures(camera, t0, grabs, counts, lines))
        files = sorted(glob.glob(os.path.join(storage, "**", "*.avi*"), recursive=True))
        out["files"] = len(files)
        out["forged_frames"], out["forged_later"] = forged_frames(files)
        return out

    def figures(self, camera, t0, grabs, counts, lines):
        out = {"plays": len(camera.plays())}
        shares = [s for _, s in grabs]
        out["red_mean"] = statistics.mean(shares) if shares else 0.0
        out["red_max"] = max(shares, default=0.0)
        out["red_settled"] = max((s for a, s in grabs if a >= SETTLED), default=0.0)
        forging = FORGED_SECONDS.get(self.mode, self.seconds)
        out["red_forging"] = statistics.mean([s for a, s in grabs if a < forging] or [0.0])
        seen = [a for a, s in grabs if s > RED_SHARE_SHOWN]
        first_picture = camera.first_pictures.get(1)
        out["camera_first"] = (first_picture - t0) if first_picture else None
        out["red_last"] = max(seen) if seen else None
        first, last = counts[0], counts[-1]
        out["pane_rate"] = (last[1] - first[1]) / (last[0] - first[0]) if last[0] > first[0] else 0.0
        out["per10"] = []
        for w in range(int(self.seconds // 10)):
            inside = [c for c in counts if w * 10 <= c[0] <= (w + 1) * 10]
            if len(inside) >= 2:
                out["per10"].append((inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0]))
        # Back after the forger's last picture (the first session's 10 s): 13 more pictures shown.
        out["back"] = None
        if self.mode in FORGED_SECONDS and self.forger:
            end = FORGED_SECONDS[self.mode]
            at_end = next((c for c in counts if c[0] >= end), None)
            if at_end:
                later = next((c for c in counts if c[0] > end and c[1] >= at_end[1] + 13), None)
                out["back"] = (later[0] - end) if later else None
        out["log"] = {word: sum(text in line for line in lines) for word, text in LOG_WORDS}
        out["log_text"] = [line for line in lines if any(t in line for w, t in LOG_WORDS if w != "new source")][:4]
        return out


def threads_text(before, after, wall, pid, top=6):
    by = {}
    for key, (name, cpu) in after.items():
        used = max(0.0, cpu - before.get(key, (name, 0.0))[1])
        if int(key[1]) == pid:
            name += " (main)"
        n = by.setdefault(name, [0, 0.0])
        n[0] += 1
        n[1] += used
    items = sorted(by.items(), key=lambda kv: -kv[1][1])
    shown = [f"{name} x{count} {cpu / wall:.3f}" for name, (count, cpu) in items[:top]]
    rest = sum(cpu for _, (_, cpu) in items[top:])
    return ", ".join(shown + ([f"others {rest / wall:.3f}"] if rest > 0 else []))


def show(mode, variant, forger, loaded, r):
    tag = f"{mode} {variant} {'forger' if forger else 'control'}{' LOADED' if loaded else ''}"
    per10 = " ".join(f"{x:.1f}" for x in r["per10"])
    red_last = "never" if r["red_last"] is None else f"{r['red_last']:.1f} s"
    first = "-" if r["camera_first"] is None else f"{r['camera_first']:.1f} s"
    back = "" if r["back"] is None else f", camera back {r['back']:.1f} s after the forger's last picture"
    print(f"{tag} (load {r['load']}, after {r['load_after']}): red share mean {100 * r['red_mean']:.2f} % "
          f"(while forging {100 * r['red_forging']:.2f} %, most {100 * r['red_max']:.2f} %, most from {SETTLED:.0f} s "
          f"{100 * r['red_settled']:.2f} %), last grab with red {red_last} (camera's first picture "
          f"{first}); camera sent {r['camera_rate']:.1f}/s; pane {r['pane_rate']:.1f}/s (per 10 s {per10}){back}; plan files {r['files']}, forged "
          f"640x480 frames {r['forged_frames']} ({r['forged_later']} after the camera's first); PLAYs {r['plays']}; log {r['log']}; CPU {r['cpu']:.3f} cores: "
          f"{r['threads']}", flush=True)
    for line in r["log_text"]:
        print(f"  log: {line.strip()}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--modes", default="info,nothing,info100,infolate,infonoports")
    ap.add_argument("--variants", default="plan,pane")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=40.0)
    ap.add_argument("--loaded-mode", default="info", help="the mode of the run under a busy loop per core ('' none)")
    ap.add_argument("--loaded-variant", default="plan")
    args = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    os.environ.setdefault("QELM2_TWO_TRACK_CAMERA", os.path.join(args.build, "tests", "bin", "two_track_camera"))
    import fair
    results = {}
    for mode in args.modes.split(","):
        for variant in args.variants.split(","):
            for _ in range(args.runs):
                for forger in (False, True):
                    r = Run(args.build, mode, variant, forger, args.seconds).go()
                    show(mode, variant, forger, False, r)
                    results.setdefault((mode, variant, forger), []).append(r)
    if args.loaded_mode:
        with fair.background_load(True):
            for forger in (False, True):
                r = Run(args.build, args.loaded_mode, args.loaded_variant, forger, args.seconds).go()
                show(args.loaded_mode, args.loaded_variant, forger, True, r)
    print("summary, min/median/max over runs:", flush=True)
    for (mode, variant, forger), rs in results.items():
        print(f"  {mode} {variant} {'forger ' if forger else 'control'}: red mean % "
              f"{summary([100 * r['red_mean'] for r in rs])}, most from {SETTLED:.0f} s % "
              f"{summary([100 * r['red_settled'] for r in rs])}, pane/s {summary([r['pane_rate'] for r in rs])}, "
              f"forged frames {summary([r['forged_frames'] for r in rs])} (after the camera's first "
              f"{summary([r['forged_later'] for r in rs])}), UDP-again lines "
              f"{summary([r['log']['udp again'] for r in rs])}, second-source lines "
              f"{summary([r['log']['second source'] for r in rs])}, CPU cores {summary([r['cpu'] for r in rs])}, "
              f"loads {' '.join(r['load'] for r in rs)}", flush=True)


if __name__ == "__main__":
    main()
