#!/usr/bin/env python3
"""Benchmark: a recording cut by a crash (tests/app/test_crash_recovery_e2e.py's
story, one camera): an all-day plan records the RTSP camera fixture's main
stream; the program and its watchdog are killed with SIGKILL --into seconds
(20) into the plan's file; the program is started again and its login
cancelled. Per run: the recovered file's pictures beside those the camera
sent from the file's start to the kill (a probe client of the same stream
counts them), their share, whether ffmpeg -v error reads it whole, and the
time from the new start to its login window (the recovery runs before it).
  crash_recovery_bench.py BUILD_BIN_DIR [--backend avi|mp4] [--sound]
      [--storage FORM] [--into 20] [--runs 3] [--no-loaded]
FORM is the plan's storage path, "{dir}" the run's folder: "{dir}/rec" as the
folder dialog gives it (the default), "{dir}/rec/", or "D:\\rec" (the data
folder's). Three runs and one under a busy loop per core; min/median/max of
the share. The goal: at least 0.9 of the pictures sent less the last 2 s,
and none of the file unread. (QELM2_LOOPBACK_ONLY=1; 127.0.0.0/8 only.)"""
import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import fair  # noqa: E402
from camera_probe import CameraProbe  # noqa: E402
from e2e_case import PLAIN_SCREEN  # noqa: E402
import test_crash_recovery_e2e as story  # noqa: E402

GOAL = story.SHARE


class CrashRun(story.CrashRecoveryE2E):
    exe, into, figures, to_login = "", story.INTO_FILE, None, None
    PLANS, MANUAL = (("Gate", 0, 0, "{dir}/rec"),), False

    def test_crash(self):
        self.private_copy(self.exe)
        self.write_setup()
        camera = CameraProbe(self.port, "/mpeg4")
        self.addCleanup(camera.close)
        story.INTO_FILE = self.into
        seen, killed = self.record_and_crash(camera)
        begun = time.monotonic()
        with self.start(env=PLAIN_SCREEN) as app:
            app.wait_for(lambda: app.window("CLoginDlg"), timeout=120, what="the login window")
            CrashRun.to_login = time.monotonic() - begun
            app.do("click", window="CLoginDlg", id=1001)
            self.assertEqual(app.wait_exit(), 0, app.output())
        CrashRun.figures = self.check_finished(seen, killed, camera)


def run_story(loaded):
    with fair.background_load(loaded):
        load = fair.load()
        outcome = unittest.TextTestRunner(stream=open(os.devnull, "w")).run(
            unittest.defaultTestLoader.loadTestsFromName("test_crash", CrashRun))
    if not outcome.wasSuccessful() or outcome.skipped:
        print("".join(text for _, text in outcome.errors + outcome.failures + outcome.skipped), flush=True)
        sys.exit(1)
    return load


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bin_dir")
    ap.add_argument("--backend", choices=("avi", "mp4"), default="avi")
    ap.add_argument("--sound", action="store_true", help="the plan records the camera's G.711 sound")
    ap.add_argument("--storage", default="{dir}/rec")
    ap.add_argument("--into", type=float, default=story.INTO_FILE, help="seconds into the file at the kill")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-loaded", action="store_true")
    args = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    CrashRun.exe = os.path.join(args.bin_dir, "Corvane")
    if not os.path.exists(CrashRun.exe):
        sys.exit(f"no program in {args.bin_dir}")
    CrashRun.into = args.into
    CrashRun.PLANS = (("Gate", 1 if args.backend == "mp4" else 0, int(args.sound), args.storage),)
    shares = []
    for loaded in [False] * args.runs + ([] if args.no_loaded else [True]):
        load = run_story(loaded)
        for name, (pictures, sent) in CrashRun.figures.items():
            share = pictures / max(1, sent - 2 * story.FPS)
            print(f"{'loaded' if loaded else 'quiet'} run (load {load}, after {fair.load()}): "
                  f"{os.path.basename(name)}: {pictures} pictures kept of {sent} sent before the kill "
                  f"({share:.3f} of those less the last 2 s), read whole; login window "
                  f"{CrashRun.to_login:.1f} s after the start", flush=True)
            shares.append((share, loaded))
    quiet = [s for s, loaded in shares if not loaded]
    busy = [s for s, loaded in shares if loaded]
    met = "met" if all(s >= GOAL for s, _ in shares) else "NOT met"
    print(f"{args.backend}{' with sound' if args.sound else ''} plan, storage {args.storage!r}, killed "
          f"{args.into:.0f} s into its file: share of the pictures kept: quiet min/median/max "
          f"{fair.summary(quiet)}, loaded {fair.summary(busy)}; goal >= {GOAL} ({met})", flush=True)


if __name__ == "__main__":
    main()
