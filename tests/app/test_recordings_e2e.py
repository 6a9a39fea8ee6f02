"""End to end: a camera of the RTSP camera fixture shown in pane 0 of four,
recorded all day by a plan that records the pane's own stream (AVI and MP4,
main and sub-stream, with and without sound), and a manual recording of the
same pane. Manual Record on and off from the pane menu, a manual recording
ended by the nine-pane layout, and the plan's segment ending while a manual
recording runs: the other recording's files go on growing, every file is
finished at the close, ffprobe gives each a length within 10 % of the time
it covers, and the plan's files have sound only when the plan records it."""
import datetime
import glob
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, PLAIN_SCREEN, RENDER, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

BAR, FOUR, NINE = "CVideoToolbarDlg", 1024, 1026
MANUAL_RECORD = 32816
STOPPED = "stop record, szSchemeName = Always"
# (name, ReccordType, RecStreamType, RecAudio)
PLANS = (("AVI main without sound", 0, 1, 0), ("MP4 main with sound", 1, 1, 1),
         ("AVI sub", 0, 0, 1), ("MP4 main without sound", 1, 1, 0))


def probe(path, entries, select=None):
    args = ["ffprobe", "-v", "error", "-count_packets"] + (["-select_streams", select] if select else []) + \
           ["-show_entries", entries, "-of", "csv=p=0", path]
    return subprocess.run(args, capture_output=True, text=True).stdout.split()


class RecordingsE2E(E2ECase):
    CAMERA_ARGS = ()
    CAMERA_WARM = ("/mpeg4", "/mpeg4cif")

    def files(self, folder, ends=(".avi", ".mp4", ".avi.tmp", ".mp4.tmp")):
        return sorted(p for p in glob.glob(os.path.join(folder, "**", "*"), recursive=True) if p.endswith(ends))

    def size(self, folder):
        return sum(os.path.getsize(p) for p in self.files(folder))

    def log_count(self, part):
        return sum(part in line for line in self.copy.log_lines())

    def grows(self, app, folder, what, seconds=5):
        """The folder's record files grow for `seconds` (watched every 0.2 s);
        the longest stretch without growth, in seconds."""
        before = self.size(folder)
        app.wait_for(lambda: self.size(folder) > before + 50000, timeout=30, what=what)
        last, last_at, longest, begun = self.size(folder), time.monotonic(), 0.0, time.monotonic()
        while time.monotonic() - begun < seconds:
            time.sleep(0.2)
            now, grown = time.monotonic(), self.size(folder)
            if grown > last:
                longest, last, last_at = max(longest, now - last_at), grown, now
        longest = max(longest, time.monotonic() - last_at)
        print(f"{what}: longest stretch without growth {longest:.2f} s", flush=True)
        return longest

    def manual_record(self, app):
        """The pane menu's Manual Record on pane 0."""
        app.do("rclick", window=MAIN, id=RENDER, x=40, y=40)
        items = app.wait_for(lambda: e2e.try_menu(app), what="the pane menu")
        self.assertIn(MANUAL_RECORD, {i["id"] for i in items}, items)
        app.menu_choose(MANUAL_RECORD)

    def pictures_seconds(self, path):
        """The camera's seconds a finished file's pictures cover when they came on time: the camera
        makes 25 a second. (Not the time the file stood open: the test camera sends a stream that no
        client watched for a while faster than 25 a second, the pictures it made meanwhile, when the
        next client comes.)"""
        count = probe(path, "stream=nb_read_packets", "v:0")[0].split(",")[0]
        # ffprobe counts no packet of a track with no sample: a file closed before its first key frame.
        return (0 if count == "N/A" else int(count)) / 25.0

    @staticmethod
    def sound_seconds(path):
        """The seconds of the file's sound: its samples, which the camera makes in real time."""
        return sum(float(d) for d in probe(path, "packet=duration_time", "a:0") if d != "N/A")

    def check_files(self, folder, sound):
        files = self.files(folder, (".avi", ".mp4"))
        self.assertTrue(files, folder)
        self.assertFalse(self.files(folder, (".tmp",)), "every file is finished at the close")
        for f in files:
            length = float(probe(f, "format=duration")[0])
            has_sound = bool(probe(f, "stream=codec_type", "a"))
            pictures = self.pictures_seconds(f)
            heard = self.sound_seconds(f) if has_sound else 0.0
            # The time a file covers: its sound's where it has sound (two seconds or more, as the
            # check below needs). The camera's encoder, starved on a loaded machine, can send fewer
            # than 25 pictures a second for a while; the file then rightly plays its pictures over
            # the time they took to come (its frame rate below 25), which the sound, made by a
            # thread of its own, measures.
            covers = heard if heard >= 2 else pictures
            print(f"{os.path.basename(f)}: ffprobe {length:.2f} s, covers {covers:.2f} s "
                  f"(pictures at 25 a second {pictures:.2f} s, sound {heard:.2f} s)", flush=True)
            if covers >= 2:
                self.assertLess(abs(length - covers), covers / 10, f)
            self.assertEqual(has_sound, sound, f)

    def run_plan(self, backend, main, audio):
        # Manual recordings go to the program folder's Video when no storage folder is set.
        storage, manual = self.copy.path("storage"), self.copy.path("Video")
        os.makedirs(storage)
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port, online=0, password="admin",
                                            res="" if main else "cif"))
        # At four panes a sub-stream pane goes to the main stream by itself: nine keep it.
        e2e.write_recover(self.copy, ("IPC100", "Gate", 0), mode=4 if main else 9)
        # The segment ends a few minutes from now: the plan stops with a manual recording running.
        end = datetime.datetime.now() + datetime.timedelta(seconds=100)
        if end.date() != datetime.date.today():
            self.skipTest("the segment would cross midnight")
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")], always=False,
                       extra=f"<ReccordType>{backend}</ReccordType><RecStreamType>{main}</RecStreamType>"
                             f"<RecAudio>{audio}</RecAudio>")
        with open(self.copy.path("Config", "RecInfo.xml")) as f:
            text = f.read()
        with open(self.copy.path("Config", "RecInfo.xml"), "w") as f:
            f.write(text.replace("<RecTimeList></RecTimeList>",
                                 "<RecFileTime>40</RecFileTime><RecTimeList><RecTime><TimeDuration>1</TimeDuration>"
                                 "<DayOfWeek>8</DayOfWeek><StartTime>00:00:00</StartTime>"
                                 f"<EndTime>{end:%H:%M:%S}</EndTime></RecTime></RecTimeList>"))
        plan_folder = os.path.join(storage, "Record")
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            app.wait_for(lambda: self.log_has("start record success"), timeout=90, what="the plan's recording")
            self.grows(app, plan_folder, "the plan records")
            # Manual Record, and again.
            self.manual_record(app)
            self.grows(app, manual, "the manual recording")
            self.manual_record(app)
            e2e.take_message(app)
            gaps = [self.grows(app, plan_folder, "the plan after Manual Record off")]
            if main:
                # A manual recording ended by the nine-pane layout (the pane goes to its sub-stream).
                self.manual_record(app)
                self.grows(app, manual, "the second manual recording")
                app.do("click", window=BAR, id=NINE)
                gaps.append(self.grows(app, plan_folder, "the plan after nine panes"))
                shown = self.log_count("open media render")
                app.do("click", window=BAR, id=FOUR)
                app.wait_for(lambda: self.log_count("open media render") > shown, what="the pane on the plan's stream")
            # The plan's segment ends while a manual recording runs.
            if self.log_has(STOPPED):
                self.fail("the machine is too slow for the plan's segment: it ended before the last step")
            self.manual_record(app)
            self.grows(app, manual, "the manual recording before the plan's end")
            app.wait_for(lambda: self.log_has(STOPPED), timeout=200, what="the plan's end")
            gaps.append(self.grows(app, manual, "the manual recording after the plan's end"))
            self.manual_record(app)
            e2e.take_message(app)
            self.exit(app)
        self.check_files(plan_folder, bool(audio and main))
        self.check_files(manual, bool(main))
        print(f"longest stretches without growth of the other recording: {max(gaps):.2f} s", flush=True)

    def test_manual_and_plan_recordings_of_one_stream(self):
        for name, backend, main, audio in PLANS:
            with self.subTest(name):
                self.private_copy()
                self.run_plan(backend, main, audio)


if __name__ == "__main__":
    unittest.main()
