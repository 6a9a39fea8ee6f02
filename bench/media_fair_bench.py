#!/usr/bin/env python3
"""Benchmark: playback and recording against fair peers, one after the other
on the same input, CPU of every thread over windows of the same length, three
runs and one under a busy loop per core; ratios min/median/max.
  playback  the playback control playing a 120 s 1080p25 recording at 1x in
            a 960x540 and a 1672x940 pane on an X display (Xvfb), against
            ffmpeg -re -threads 1 -f null on the same file; pictures shown
            per second checked.
  record    16 cameras recorded by plan to MP4 (rec_scheduler_bench
            --ours-only), against 16 ffmpeg -c copy -f mp4; every file
            checked for lost frames (a gap in its stamps, or fewer frames
            than its length at 25 a second).
  media_fair_bench.py BUILD_BIN_DIR playback|record [--seconds 20] [--runs 3]
      [--no-loaded] [--size 1920x1080] [--cameras 16]
  (QELM2_LOOPBACK_ONLY=1: cameras and clients stay on 127.0.0.0/8)"""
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
import fair  # noqa: E402
from desktop import Desktop  # noqa: E402

WARM_UP = 4  # seconds from the start to the window: files opened, streams running
GAP = 1.5    # a gap over 1.5 picture intervals in a file's stamps is a lost frame


def measure_process(args, seconds, env=None, capture=False, ready=None):
    """Starts one process, measures its threads over a window after the
    warm-up (and once ready() holds), and lets it end by itself (or ends
    it); (window, output)."""
    proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        if ready:
            line = proc.stdout.readline()  # the process tells when it is ready
            if not line.startswith(ready):
                sys.exit(f"{args[0]} did not get ready: {line.strip()}")
        time.sleep(WARM_UP)
        if proc.poll() is not None:
            sys.exit(f"{args[0]} ended before the window")
        w = fair.Window([proc.pid], seconds)
        out, _ = proc.communicate(timeout=seconds + 240)
        return w, out or ""
    finally:
        fair.end([proc])


def playback(a):
    folder = a.folder or os.path.join(tempfile.gettempdir(), "qelm2-playback-bench")
    bench = os.path.join(a.bin, "playback_bench")
    if subprocess.run([bench, "make", folder]).returncode != 0:
        sys.exit("could not make the recording")
    file = os.path.join(folder, "rec.mp4")
    run_for = WARM_UP + a.seconds + 1
    goals = {"960x540": 1.1, "1672x940": 1.2}
    with Desktop(1920, 1080) as desk:
        for pane, goal in goals.items():
            ratios = []
            for run in range(a.runs + (0 if a.no_loaded else 1)):
                loaded = run == a.runs
                with fair.background_load(loaded):
                    ours, out = measure_process([bench, "play", file, "1", "--pane", pane, "--for", str(run_for)],
                                                a.seconds, env=desk.env(), capture=True)
                    peer, _ = measure_process(["ffmpeg", "-nostdin", "-v", "error", "-re", "-threads", "1", "-i",
                                               file, "-t", str(run_for), "-f", "null", "-"], a.seconds)
                shown = out.split(" frames,")[0].rsplit(" ", 1)[-1] if " frames," in out else "?"
                wall = out.split(" s wall")[0].rsplit(" ", 1)[-1] if " s wall" in out else "0"
                fps = float(shown) / float(wall) if shown != "?" and float(wall) > 0 else 0.0
                tag = "loaded" if loaded else f"run {run + 1}"
                ratio = ours.per_second() / peer.per_second()
                ratios.append((ratio, loaded))
                print(f"playback {pane} {tag}: ours {ours.per_second():.3f} cores (load {ours.load_before}-"
                      f"{ours.load}), {fps:.1f} pictures a second: {ours.threads()}", flush=True)
                print(f"playback {pane} {tag}: ffmpeg -re {peer.per_second():.3f} cores (load {peer.load_before}-"
                      f"{peer.load}): {peer.threads(4)}; ratio {ratio:.2f}", flush=True)
            fair.report(f"playback 1x {pane}", "ours/ffmpeg -re -threads 1", goal, ratios)


def file_check(folder):
    """(files, frames, seconds, lost) of every MP4 under a folder: lost counts
    gaps in the video stamps and frames short of the length at 25 a second."""
    files = frames = lost = 0
    seconds = 0.0
    for root, _, names in os.walk(folder):
        for n in names:
            if not n.endswith(".mp4"):
                continue
            out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                  "packet=pts_time", "-of", "json", os.path.join(root, n)],
                                 capture_output=True, text=True).stdout
            stamps = sorted(float(p["pts_time"]) for p in json.loads(out or "{}").get("packets", [])
                            if "pts_time" in p)
            files += 1
            frames += len(stamps)
            if len(stamps) > 1:
                length = stamps[-1] - stamps[0]
                seconds += length
                gaps = [y - x for x, y in zip(stamps, stamps[1:]) if y - x > GAP / fair.FPS]
                short = max(0, int(length * fair.FPS + 0.5) + 1 - len(stamps))
                lost += max(len(gaps), short)
                if gaps or short:
                    print(f"  {n}: {len(stamps)} frames over {length:.2f} s, gaps {[round(g, 3) for g in gaps[:5]]}",
                          flush=True)
    return files, frames, seconds, lost


def record(a):
    bench = os.path.join(a.bin, "rec_scheduler_bench")
    width, height = (int(v) for v in a.size.split("x"))
    run_for = WARM_UP + a.seconds + 2
    ratios = []
    for run in range(a.runs + (0 if a.no_loaded else 1)):
        loaded = run == a.runs
        # Cameras of their own each run: one that served many sessions on a
        # loaded machine can stop answering new ones.
        with fair.Cameras(a.cameras, width, height, "/mpeg4") as cams:
            with tempfile.TemporaryDirectory(prefix="qelm2-fair-rec-") as tmp, fair.background_load(loaded):
                args = [bench, str(run_for), str(a.cameras), "--ours-only", "--keep", tmp]
                for host, port in cams.hosts:
                    args += ["--camera", f"{host}:{port}"]
                env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
                mark = cams.mark()
                ours, _ = measure_process(args, a.seconds, env=env, capture=True,
                                          ready=f"recording {a.cameras} of")
                ours_skipped = cams.skipped(mark)
                fair.settle(cams)
                mark = cams.mark()
                theirs_dir = os.path.join(tmp, "peer")
                os.makedirs(theirs_dir)
                procs = []
                try:
                    for i in range(a.cameras):
                        out = os.path.join(theirs_dir, f"cam{i}.mp4")
                        procs.append(fair.spawn(["ffmpeg", "-nostdin", "-v", "error", "-timeout", "10000000",
                                                 "-rtsp_transport", "tcp", "-i", cams.url(i), "-an", "-c", "copy",
                                                 "-t", str(run_for), "-f", "mp4", out]))
                        if i % fair.STREAMS_PER_CAMERA == 0:
                            # One client of a camera recording before the rest connect.
                            fair.wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 30)
                    time.sleep(WARM_UP)
                    peer = fair.Window([p.pid for p in procs], a.seconds)
                    for p in procs:
                        p.wait(run_for + 30)
                finally:
                    fair.end(procs)
                peer_skipped = cams.skipped(mark)
                fair.settle(cams)
                ours_files = file_check(os.path.join(tmp, "ours"))
                peer_files = file_check(theirs_dir)
            tag = "loaded" if loaded else f"run {run + 1}"
            ratio = ours.per_second() / peer.per_second()
            if min(ours_files[0], peer_files[0]) < a.cameras:
                # A recorder the camera turned away spent nothing: no figure.
                print(f"record {tag}: {ours_files[0]} and {peer_files[0]} of {a.cameras} recorded: no ratio")
            else:
                ratios.append((ratio, loaded))
            for who, w, (files, frames, secs, lost), skipped in (("ours", ours, ours_files, ours_skipped),
                                                                 ("ffmpeg", peer, peer_files, peer_skipped)):
                print(f"record {tag}: {who} {w.per_second():.3f} cores (load {w.load_before}-{w.load}); "
                      f"{files} files, {frames} frames over {secs:.0f} s, {lost} lost (the camera skipped "
                      f"{skipped}): {w.threads(6)}", flush=True)
            print(f"record {tag}: ratio {ratio:.2f}", flush=True)
    fair.report(f"record {a.cameras} cameras {a.size}", "ours/ffmpeg -c copy", 0.6, ratios)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("case", choices=("playback", "record"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-loaded", action="store_true")
    ap.add_argument("--folder", default="", help="playback: where the recording is made and kept")
    ap.add_argument("--size", default="1920x1080", help="record: the cameras' picture")
    ap.add_argument("--cameras", type=int, default=16)
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    playback(a) if a.case == "playback" else record(a)


if __name__ == "__main__":
    main()
