"""End to end: cameras whose video starts late or comes slowly (the
two-track camera program, which answers DESCRIBE before any picture), each
shown in a pane of four and recorded by an all-day plan of its main stream,
in AVI and in MP4. A camera whose video starts at a key picture 6 s after
PLAY, with sound before it or nothing, shows 500 pictures within its first
40 s; a camera that sends one picture every 6 s or every 10 s has every
picture shown and recorded; none is connected again. In MP4 each picture is
shown at its camera's time; each file, AVI or MP4, plays as long as the time
its pictures cover."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import PLAIN_SCREEN, E2ECase  # noqa: E402
from camera_peers import TwoTrackCamera  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

PICTURE_TIMES = 25  # the camera's picture times a second
# (device, two-track camera arguments, late): late cameras start their video
# 6 s after PLAY, the others send a picture at PLAY and then one every 6 s or 10 s.
CAMERAS = (("LateAfterSound", ("--first-picture", "151", "--between", "sound"), True),
           ("LateAfterNothing", ("--first-picture", "151", "--between", "nothing"), True),
           ("Every6s", ("--every", "150", "--between", "nothing"), False),
           ("Every10s", ("--every", "250", "--between", "sound"), False))
LATE_PICTURES, LATE_SENT = 500, 34 * PICTURE_TIMES  # shown by the time it sent 40 s worth (6 s of none)
SLOW_PICTURES = 4  # the slow cameras' pictures to see shown: 30 s of the one every 10 s
# (name, plan's record type, file ending, the check of a file's times): an AVI
# file has one rate for all its pictures, so only its length is held to the
# time they cover; an MP4 file keeps each picture's own time.
BACKENDS = (("AVI", 0, ".avi", "check_length"), ("MP4", 1, ".mp4", "check_picture_times"))


def picture_step(args):
    """The step (s) between a camera's pictures, from its two-track camera arguments."""
    every = int(args[args.index("--every") + 1]) if "--every" in args else 1
    return every / PICTURE_TIMES


def picture_times(path):
    """When ffprobe shows each video picture of a record file (s), in order."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True)
    return sorted(float(t) for t in out.stdout.split() if t.replace(".", "", 1).isdigit())


def video_length(path):
    """The video track's length (s) as ffprobe reads it, 0 where it reads none."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration",
                          "-of", "csv=p=0", path], capture_output=True, text=True)
    text = out.stdout.strip().split(",")[0]
    return float(text) if text.replace(".", "", 1).isdigit() else 0.0


def recorded(path):
    """The video pictures ffprobe counts in a record file (0 where it finds no video sample)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
    count = out.stdout.strip().split(",")[0]
    return int(count) if count.isdigit() else 0


class SlowCamerasE2E(E2ECase):
    def setUp(self):
        if not TwoTrackCamera.available():
            self.skipTest("QELM2_TWO_TRACK_CAMERA does not name the two-track camera program")

    def shown(self, app):
        """Pictures each device's pane has decoded, by device id."""
        return {d["device"]: d["pictures"] for d in app.do("pane-pictures").get("devices", [])}

    def start_cameras(self):
        cameras = {}
        for name, args, _ in CAMERAS:
            camera = TwoTrackCamera(*args)
            self.addCleanup(camera.stop)
            self.assertTrue(camera.port, f"the two-track camera {name} did not start")
            cameras[name] = camera
        return cameras

    def run_plan(self, backend, ending, check):
        cameras = self.start_cameras()
        storage = self.copy.path("storage")
        os.makedirs(storage)
        write_devices(self.copy, *(device_xml(name, name, cameras[name].port, online=0, password="admin")
                                   for name, _, _ in CAMERAS))
        e2e.write_recover(self.copy, *((name, name, pane) for pane, (name, _, _) in enumerate(CAMERAS)))
        e2e.write_plan(self.copy, storage, [(name, name) for name, _, _ in CAMERAS],
                       extra=f"<ReccordType>{backend}</ReccordType><RecStreamType>1</RecStreamType>"
                             "<RecAudio>0</RecAudio>")
        # Seconds between pictures as each camera sent them: a busy machine
        # slows the late cameras' 25 a second, and a file covers what came.
        between = {name: picture_step(args) for name, args, _ in CAMERAS}
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            begun = time.monotonic()
            for name, _, late in CAMERAS:
                camera = cameras[name]
                app.wait_for(lambda: camera.plays(), timeout=60, what=f"{name} played")
                if late:
                    # The camera's own 40 s, however long a busy machine makes them.
                    app.wait_for(lambda: camera.pictures(1) >= LATE_SENT, timeout=120, what=f"{name}'s 40 s")
                    shown = self.shown(app).get(name, 0)
                    print(f"{name}: {shown} pictures shown when it had sent {camera.pictures(1)}, "
                          f"{time.monotonic() - camera.played_at:.1f} s after its PLAY", flush=True)
                    self.assertGreaterEqual(shown, LATE_PICTURES, name)
                    # Its pace over all its picture times since PLAY (the first 150 sent none).
                    between[name] = (time.monotonic() - camera.played_at) / (camera.pictures(1) + 6 * PICTURE_TIMES)
                else:
                    app.wait_for(lambda: camera.pictures(1) >= SLOW_PICTURES, timeout=120,
                                 what=f"{name}'s pictures")
            # Every picture sent so far is shown.
            for name, _, _ in CAMERAS:
                sent = cameras[name].pictures(1)
                app.wait_for(lambda: self.shown(app).get(name, 0) >= sent, timeout=20,
                             what=f"{name}'s {sent} pictures shown, {self.shown(app)}")
            sent = {name: cameras[name].pictures(1) for name, _, _ in CAMERAS}
            print(f"{time.monotonic() - begun:.1f} s after the login: shown {self.shown(app)}, sent {sent}",
                  flush=True)
            self.exit(app)
        for name, args, _ in CAMERAS:
            camera = cameras[name]
            files = self.files(e2e.day_folder(storage, name), ending)
            counts = [recorded(f) for f in files]
            print(f"{name}: played {camera.plays()}, sent {camera.pictures(1)} before the close, "
                  f"{sent[name]} before the exit; files {counts}", flush=True)
            self.assertEqual(len(camera.plays()), 1, f"{name} was connected again")
            self.assertEqual(len(files), 1, files)
            # A picture sent while the program closed may or may not be in the file.
            self.assertGreaterEqual(sum(counts), sent[name], name)
            self.assertLessEqual(sum(counts), camera.pictures(1), name)
            getattr(self, check)(name, files[0], picture_step(args), between[name])

    def check_length(self, name, path, _step, between):
        """The file as long as the time its pictures cover (each lasts until the next), within 10 %."""
        count, length = recorded(path), video_length(path)
        print(f"{name}: {count} pictures {between:.3f} s apart, length {length:.2f} s", flush=True)
        covered = count * between
        self.assertAlmostEqual(length, covered, delta=covered / 10, msg=f"{name}: {count} pictures")

    def check_picture_times(self, name, path, step, _between):
        """Each picture at its camera's time: one step after the one before (ms as the writer keeps
        them), and the file as long as the pictures it holds (each lasts until the next, the last
        keeps the step before it), within 10 %."""
        times = picture_times(path)
        steps = [round(b - a, 3) for a, b in zip(times, times[1:])]
        print(f"{name}: MP4 pictures at {times[:6]}{' ...' if len(times) > 6 else ''}, "
              f"length {video_length(path):.2f} s", flush=True)
        self.assertTrue(times, name)
        self.assertEqual([], [(i, s) for i, s in enumerate(steps) if abs(s - step) > 0.0015],
                         f"{name}: pictures not one step of {step} s apart")
        covered = len(times) * step
        self.assertLessEqual(abs(video_length(path) - covered), covered / 10, name)

    @staticmethod
    def files(folder, ending):
        """The folder's files; those with the plan's ending first (a .tmp left is a fault too)."""
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        return [os.path.join(folder, f) for f in names if f.endswith(ending)] + \
            [os.path.join(folder, f) for f in names if not f.endswith(ending)]

    def test_late_and_slow_cameras_play_and_record(self):
        for name, backend, ending, check in BACKENDS:
            with self.subTest(name):
                self.private_copy()
                self.run_plan(backend, ending, check)


if __name__ == "__main__":
    unittest.main()
