#!/usr/bin/env python3
"""Benchmark: a plan recording and a manual recording of one camera stream in
the real program (tests/app/test_recordings_e2e.py's story): after Manual
Record off, and after a manual recording is ended by the nine-pane layout,
the longest stretch in which the plan's file did not grow, beside the
longest gap between the camera's own pictures over the same window, seen by
a probe client of the same stream. A stretch of ours well past the camera's
gap is the program's; one the camera shares is the camera's. Each run also
prints the frames the stream pull dropped because its reader (the sink
that records) fell behind, as its log says them.
  recording_gap_bench.py BUILD_BIN_DIR [--backend avi|mp4] [--runs 3]
      [--rounds 3] [--seconds 5] [--no-loaded]
Three runs and one under a busy loop per core; min/median/max per step.
  recording_gap_bench.py BUILD_BIN_DIR --udp-phases [--sub] [--phases 5]
      [--seconds 40] [--runs 3] [--no-loaded]
instead shows the camera in a pane while an all-day plan records its main
stream, the device set to UDP (RtpOverRtsp 0): the pane's pictures a second
in each phase (its main stream, or with --sub its sub-stream), beside the
plan's file growth, and the program's stream-lost lines.
(QELM2_LOOPBACK_ONLY=1; camera and program stay on 127.0.0.0/8.)"""
import argparse
import os
import re
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import fair  # noqa: E402
import e2e_app as e2e  # noqa: E402
from camera_probe import CameraProbe  # noqa: E402
from e2e_case import PLAIN_SCREEN  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402
import test_recordings_e2e as story  # noqa: E402

GOAL = 2.0  # seconds the other recording's file may stand still
PHASE_GOAL = 22  # pictures a second the pane keeps in every phase


class GapRun(story.RecordingsE2E):
    """The story's steps, each followed by a watched window."""
    exe, backend, rounds, seconds, results, dropped = "", 0, 3, 5.0, None, 0

    def watch(self, app, folder, probe, step):
        before = self.size(folder)
        app.wait_for(lambda: self.size(folder) > before, timeout=30, what=step)
        begun = last_at = time.monotonic()
        last, longest = self.size(folder), 0.0
        while time.monotonic() - begun < self.seconds:
            time.sleep(0.05)
            now, grown = time.monotonic(), self.size(folder)
            if grown > last:
                longest, last, last_at = max(longest, now - last_at), grown, now
        ended = time.monotonic()
        longest = max(longest, ended - last_at)
        self.results.setdefault(step, []).append((longest, probe.longest_gap(begun, ended)))

    def test_gaps(self):
        self.private_copy(self.exe)
        storage = self.copy.path("storage")
        os.makedirs(storage)
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port, online=0, password="admin", res=""))
        e2e.write_recover(self.copy, ("IPC100", "Gate", 0), mode=4)
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")],
                       extra=f"<ReccordType>{self.backend}</ReccordType><RecStreamType>1</RecStreamType>"
                             "<RecAudio>0</RecAudio>")
        plan, manual = os.path.join(storage, "Record"), self.copy.path("Video")
        probe = CameraProbe(self.port, "/mpeg4")
        self.addCleanup(probe.close)
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            app.wait_for(lambda: self.log_has("start record success"), timeout=90, what="the plan's recording")
            for _ in range(self.rounds):
                self.manual_record(app)
                self.grows(app, manual, "the manual recording", seconds=1)
                self.manual_record(app)
                e2e.take_message(app)
                self.watch(app, plan, probe, "after Manual Record off")
                self.manual_record(app)
                self.grows(app, manual, "the manual recording", seconds=1)
                app.do("click", window=story.BAR, id=story.NINE)
                self.watch(app, plan, probe, "after nine panes")
                shown = self.log_count("open media render")
                app.do("click", window=story.BAR, id=story.FOUR)
                app.wait_for(lambda: self.log_count("open media render") > shown, what="the pane on the plan's stream")
            self.exit(app)
        GapRun.dropped = self.pull_drops()

    def pull_drops(self):
        """The most frames any stream's queue dropped, by the log's lines
        (said once a minute, so a lower bound)."""
        counts = [int(m.group(1)) for line in self.copy.log_lines()
                  for m in [re.search(r"reader is behind, (\d+) frames dropped", line)] if m]
        return max(counts, default=0)


class UdpPhaseRun(story.RecordingsE2E):
    """A pane and an all-day plan on one camera over UDP, phase by phase,
    beside probe clients (RTP on TCP) of the pane's stream and, with the pane
    on the sub-stream, of the plan's: a phase where a probe's pictures stop
    too is the camera's."""
    exe, sub, phases, seconds, rates, probed, grown, lost, keep_log = "", False, 5, 40.0, None, None, None, None, ""
    plan_probed = None
    pause, back = 0.0, None  # the camera stopped for pause seconds in phase 2; the pane's pictures again after
    CAMERA_ARGS = tuple(os.environ.get("QELM2_BENCH_CAMERA_ARGS", "").split())

    def pane_pictures(self, app):
        return {d["device"]: d["pictures"] for d in app.do("pane-pictures").get("devices", [])}.get("IPC100", 0)

    def pause_camera(self, app):
        """The camera stopped for self.pause seconds, every session of it lapsing
        past its time-out: how long after it goes on the pane shows pictures again."""
        os.kill(self.camera.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(self.pause)
        finally:
            os.kill(self.camera.proc.pid, signal.SIGCONT)
        resumed = time.monotonic()
        time.sleep(6)  # pictures the camera made while stopped come in a burst at once: past them
        seen = self.pane_pictures(app)
        app.wait_for(lambda: self.pane_pictures(app) > seen + 25, timeout=120, what="the pane's pictures again")
        UdpPhaseRun.back = time.monotonic() - resumed

    def test_phases(self):
        self.private_copy(self.exe)
        storage = self.copy.path("storage")
        os.makedirs(storage)
        udp = device_xml("Gate", "IPC100", self.port, online=0, password="admin", res="cif" if self.sub else "")
        write_devices(self.copy, udp.replace("<RtpOverRtsp>1<", "<RtpOverRtsp>0<"))
        # At four panes a sub-stream pane goes to the main stream by itself: nine keep it.
        e2e.write_recover(self.copy, ("IPC100", "Gate", 0), mode=9 if self.sub else 4)
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")],
                       extra="<ReccordType>0</ReccordType><RecStreamType>1</RecStreamType><RecAudio>0</RecAudio>")
        plan = os.path.join(storage, "Record")
        UdpPhaseRun.rates, UdpPhaseRun.probed, UdpPhaseRun.plan_probed, UdpPhaseRun.grown = [], [], [], []
        probe = CameraProbe(self.port, "/mpeg4cif" if self.sub else "/mpeg4")
        self.addCleanup(probe.close)
        plan_probe = CameraProbe(self.port, "/mpeg4") if self.sub else probe
        self.addCleanup(plan_probe.close)
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            app.wait_for(lambda: self.log_has("start record success"), timeout=90, what="the plan's recording")
            app.wait_for(lambda: self.pane_pictures(app) > 0, timeout=60, what="the pane's first picture")
            for phase in range(self.phases):
                pictures, size, begun = self.pane_pictures(app), self.size(plan), time.monotonic()
                if phase == 1 and self.pause:
                    self.pause_camera(app)
                time.sleep(max(0.0, begun + self.seconds - time.monotonic()))  # a window of a fixed length
                ended = time.monotonic()
                UdpPhaseRun.rates.append((self.pane_pictures(app) - pictures) / (ended - begun))
                for p, rates in ((probe, UdpPhaseRun.probed), (plan_probe, UdpPhaseRun.plan_probed)):
                    rates.append(sum(begun <= t <= ended for t in list(p.arrivals)) / (ended - begun))
                UdpPhaseRun.grown.append(self.size(plan) - size)
            lines = self.copy.log_lines()
            UdpPhaseRun.lost = [line for line in lines if "lost" in line]
            if self.keep_log:
                with open(self.keep_log, "w") as f:
                    f.write("\n".join(lines) + "\n")
            self.exit(app)


def run_story(case, name, loaded):
    """The case's story once (under a busy loop per core when loaded); the load
    when it began. A story that fails ends the bench with its text."""
    with fair.background_load(loaded):
        load = fair.load()
        outcome = unittest.TextTestRunner(stream=open(os.devnull, "w")).run(
            unittest.defaultTestLoader.loadTestsFromName(name, case))
    if not outcome.wasSuccessful() or outcome.skipped:
        print("".join(text for _, text in outcome.errors + outcome.failures + outcome.skipped), flush=True)
        sys.exit(1)
    return load


def phase_run(args, loaded, results):
    UdpPhaseRun.exe, UdpPhaseRun.sub, UdpPhaseRun.phases, UdpPhaseRun.seconds = \
        GapRun.exe, args.sub, args.phases, args.seconds
    UdpPhaseRun.keep_log = args.keep_log and f"{args.keep_log}.{len(results) + 1}"
    UdpPhaseRun.pause, UdpPhaseRun.back = args.pause_camera, None
    load = run_story(UdpPhaseRun, "test_phases", loaded)
    tag = f"{'loaded' if loaded else 'quiet'} run (load {load}, after {fair.load()})"
    print(f"{tag}: pane ({'sub' if args.sub else 'main'}) pictures a second by phase: "
          + " ".join(f"{r:.1f}" for r in UdpPhaseRun.rates) + "; the camera's (probe) "
          + " ".join(f"{r:.1f}" for r in UdpPhaseRun.probed) + "; plan file grew by phase (kB): "
          + " ".join(str(g // 1000) for g in UdpPhaseRun.grown) + ", the camera's main stream (probe) "
          + " ".join(f"{r:.1f}" for r in UdpPhaseRun.plan_probed), flush=True)
    if UdpPhaseRun.back is not None:
        print(f"  the camera stopped {args.pause_camera:.0f} s: the pane's pictures again "
              f"{UdpPhaseRun.back:.1f} s after it went on", flush=True)
    for line in UdpPhaseRun.lost:
        print(f"  log: {line.strip()}", flush=True)
    results.append((min(UdpPhaseRun.rates), loaded))


def one_run(args, loaded, results):
    GapRun.backend, GapRun.rounds, GapRun.seconds, GapRun.results = \
        (1 if args.backend == "mp4" else 0), args.rounds, args.seconds, {}
    load = run_story(GapRun, "test_gaps", loaded)
    print(f"{'loaded' if loaded else 'quiet'} run (load {load}): frames the pull dropped for a reader "
          f"behind: {GapRun.dropped}", flush=True)
    for step, pairs in GapRun.results.items():
        ours, camera = max(p[0] for p in pairs), max(p[1] for p in pairs)
        print(f"{'loaded' if loaded else 'quiet'} run (load {load}): {step}: plan file still for {ours:.2f} s, "
              f"camera's longest gap {camera:.2f} s", flush=True)
        results.setdefault(step, []).append((ours, loaded))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bin_dir")
    ap.add_argument("--backend", choices=("avi", "mp4"), default="avi")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3, help="steps per run")
    ap.add_argument("--seconds", type=float, default=5.0, help="each watched window")
    ap.add_argument("--no-loaded", action="store_true")
    ap.add_argument("--udp-phases", action="store_true", help="the pane and plan over UDP story instead")
    ap.add_argument("--sub", action="store_true", help="with --udp-phases: the pane on the sub-stream")
    ap.add_argument("--phases", type=int, default=5)
    ap.add_argument("--pause-camera", type=float, default=0.0,
                    help="with --udp-phases: the camera stopped this long in phase 2 (with "
                         "QELM2_BENCH_CAMERA_ARGS='--session-timeout N', N below it: its sessions lapse)")
    ap.add_argument("--keep-log", default="", help="with --udp-phases: the program's log to FILE.N, run N")
    args = ap.parse_args()
    GapRun.exe = os.path.join(args.bin_dir, "Corvane")
    if not os.path.exists(GapRun.exe):
        sys.exit(f"no program in {args.bin_dir}")
    if args.udp_phases:
        os.environ["QELM2_LOOPBACK_ONLY"] = "1"
        args.seconds = 40.0 if args.seconds == 5.0 else args.seconds
        lows = []
        for run in range(args.runs):
            phase_run(args, False, lows)
        if not args.no_loaded:
            phase_run(args, True, lows)
        quiet, busy = [r for r, l in lows if not l], [r for r, l in lows if l]
        met = "met" if all(r >= PHASE_GOAL for r, _ in lows) else "NOT met"
        print(f"pane ({'sub' if args.sub else 'main'}) + plan over UDP, slowest phase (pictures a second): "
              f"quiet min/median/max {fair.summary(quiet)}, loaded {fair.summary(busy)}; "
              f"goal >= {PHASE_GOAL} ({met})", flush=True)
        return
    results = {}
    for run in range(args.runs):
        one_run(args, False, results)
    if not args.no_loaded:
        one_run(args, True, results)
    for step, figures in results.items():
        fair.report(f"{args.backend} plan file {step}:", "longest stretch without growth (s)", GOAL, figures)


if __name__ == "__main__":
    main()
