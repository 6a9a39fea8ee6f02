"""End to end: recordings cut by a crash. Six cameras of the RTSP camera
fixture, each recorded all day by a plan of its own (AVI video only, AVI with
G.711 sound, MP4), each storage path given with and without a separator at
its end (a folder as Browse gives it, and the mapped drive D:), and a manual
recording of a pane; the program and its watchdog are killed with SIGKILL 20 s
into the files and the program is started again. With the login cancelled,
every file is finished: no ".tmp" left, read whole by ffmpeg, at least 0.9 of
the pictures the camera sent it (a probe client counts them) less its last
2 s, and the log counts the files of each container; logged in, Record Query
lists the plans' files and plays them."""
import glob
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from camera_probe import CameraProbe  # noqa: E402
from e2e_case import MAIN, PLAIN_SCREEN, RENDER, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

MANUAL_RECORD = 32816
INTO_FILE = 20.0  # seconds of each file before the crash
SHARE = 0.9       # of the pictures sent before the kill, less its last 2 s
FPS = 25
# (camera, ReccordType, RecAudio, storage path: "{dir}" is the test's folder)
PLANS = (("AviVideo", 0, 0, "{dir}/avi-video"),
         ("AviVideoSep", 0, 0, "{dir}/avi-video-sep/"),
         ("AviSound", 0, 1, "{dir}/avi-sound"),
         ("AviSoundDrive", 0, 1, "D:\\avi-sound-drive\\"),
         ("Mp4", 1, 1, "{dir}/mp4"),
         ("Mp4Drive", 1, 0, "D:\\mp4-drive"))
HAND = "Hand"  # the pane's camera, recorded by hand


def probe(path, entries, select=None):
    args = ["ffprobe", "-v", "error", "-count_packets"] + (["-select_streams", select] if select else []) + \
           ["-show_entries", entries, "-of", "csv=p=0", path]
    return subprocess.run(args, capture_output=True, text=True).stdout.split()


def decode_errors(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.stderr.strip()


class CrashRecoveryE2E(E2ECase):
    CAMERA_ARGS = ()
    CAMERA_WARM = ("/mpeg4",)
    PLANS, MANUAL = PLANS, True  # a bench runs its own case

    def storage(self, form):
        """The folder a storage path stands for (D: is the data folder)."""
        if form.startswith("D:\\"):
            return self.copy.path(form[3:].strip("\\"))
        return form.format(dir=self.copy.dir).rstrip("/")

    def write_setup(self):
        devices = [device_xml(name, f"IPC{i + 1:03d}", self.port, online=0, password="admin")
                   for i, (name, *_rest) in enumerate(self.PLANS)]
        devices.append(device_xml(HAND, "IPC100", self.port, online=0, password="admin"))
        write_devices(self.copy, *devices)
        e2e.write_recover(self.copy, ("IPC100", HAND, 0), mode=4)
        schemes = ""
        for i, (name, backend, audio, form) in enumerate(self.PLANS):
            storage = form.format(dir=self.copy.dir)
            schemes += (f"<RecScheme><SchemeName>Plan{i + 1}</SchemeName><StoragePath1>{storage}</StoragePath1>"
                        f"<OnOff>1</OnOff><RecFileTime>600</RecFileTime><ReccordType>{backend}</ReccordType>"
                        f"<RecStreamType>1</RecStreamType><RecAudio>{audio}</RecAudio>"
                        f'<Dev><DevName DevId="IPC{i + 1:03d}">{name}</DevName></Dev><RecTimeList><RecTime>'
                        "<TimeDuration>1</TimeDuration><DayOfWeek>8</DayOfWeek><StartTime>00:00:00</StartTime>"
                        "<EndTime>23:59:59</EndTime></RecTime></RecTimeList></RecScheme>")
        with open(self.copy.path("Config", "RecInfo.xml"), "w") as f:
            f.write(f'<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo>{schemes}</RecInfo>')

    def folders(self):
        """Each recording's folder: the plans' Record folders, then the manual recordings'."""
        return [os.path.join(self.storage(form), "Record") for *_x, form in self.PLANS] + \
            ([self.copy.path("Video")] if self.MANUAL else [])

    @staticmethod
    def files(folder, end):
        return sorted(glob.glob(os.path.join(folder, "**", "*" + end), recursive=True))

    def manual_record(self, app):
        app.do("rclick", window=MAIN, id=RENDER, x=40, y=40)
        items = app.wait_for(lambda: e2e.try_menu(app), what="the pane menu")
        self.assertIn(MANUAL_RECORD, {i["id"] for i in items}, items)
        app.menu_choose(MANUAL_RECORD)

    def record_and_crash(self, camera):
        """Records until every file is INTO_FILE seconds old, then kills the
        watchdog and the program. Each cut file with the time it was first
        seen, and the time of the kill."""
        seen, expected = {}, len(self.PLANS) + int(self.MANUAL)
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            app.wait_for(lambda: self.log_has("start watch success."), timeout=90, what="the watchdog")
            app.wait_for(lambda: sum("start record success" in l for l in self.copy.log_lines()) >= len(self.PLANS),
                         timeout=120, what="every plan's recording")
            if self.MANUAL:
                self.manual_record(app)

            def all_seen():
                for folder in self.folders():
                    for f in self.files(folder, ".tmp"):
                        if not f.endswith(".idx"):
                            seen.setdefault(f, time.monotonic())
                return len(seen) >= expected
            app.wait_for(all_seen, timeout=90, what="a file of every recording")
            self.assertEqual(len(seen), expected, seen)
            time.sleep(max(0.0, max(seen.values()) + INTO_FILE - time.monotonic()))  # the case: 20 s into the files
            watchdogs = self.copy.pids("Watch")
            self.assertTrue(watchdogs, "the watchdog runs")
            for pid in watchdogs + [app.proc.pid]:
                os.kill(pid, signal.SIGKILL)
            killed = time.monotonic()
            app.proc.wait()
        for f in seen:
            self.assertTrue(os.path.exists(f), f"{f} was cut short")
        return seen, killed

    def check_finished(self, seen, killed, camera):
        """Each cut file finished and read whole; its pictures and those the
        camera sent from its start to the kill, by file."""
        figures = {}
        for tmp, begun in sorted(seen.items()):
            name = tmp[:-4]
            with self.subTest(os.path.relpath(name, self.copy.dir)):
                self.assertFalse(os.path.exists(tmp))
                self.assertTrue(os.path.isfile(name))
                self.assertEqual(decode_errors(name), "")
                pictures = int(probe(name, "stream=nb_read_packets", "v:0")[0].split(",")[0])
                sent = camera.pictures(begun, killed)
                print(f"{os.path.relpath(name, self.copy.dir)}: {pictures} pictures of {sent} sent", flush=True)
                self.assertGreaterEqual(pictures, SHARE * (sent - 2 * FPS))
                figures[name] = (pictures, sent)
        return figures

    def test_recordings_cut_by_a_crash_are_finished_listed_and_played(self):
        self.private_copy()
        self.write_setup()
        camera = CameraProbe(self.port, "/mpeg4")
        self.addCleanup(camera.close)
        seen, killed = self.record_and_crash(camera)

        # Started again, the login cancelled: the start has finished every file.
        with self.start(env=PLAIN_SCREEN) as app:
            app.wait_for(lambda: app.window("CLoginDlg"), what="the login window")
            app.do("click", window="CLoginDlg", id=1001)
            self.assertEqual(app.wait_exit(), 0, app.output())
        for folder in self.folders():
            self.assertEqual(self.files(folder, ".tmp"), [], folder)
        finished = self.check_finished(seen, killed, camera)
        lines = [l for l in self.copy.log_lines() if "interrupted record files in" in l]
        self.assertEqual(len(lines), len(PLANS) + 1, lines)
        self.assertEqual(sum(": 1 MP4, 0 AVI" in l for l in lines), 2, lines)
        self.assertEqual(sum(": 0 MP4, 1 AVI" in l for l in lines), 5, lines)

        # Logged in: Record Query lists each plan's file and plays it.
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            for name, sound in (("AviVideo", 0), ("AviSoundDrive", 1), ("Mp4", 1)):
                with self.subTest(f"Record Query of {name}"):
                    self.search_and_play(app, name, sound, finished)
            self.exit(app)

    PAGE, SEARCH, LIST, MEDIA = "CSearchRecDlg", 1218, 1239, 1115

    def search_and_play(self, app, name, sound, finished):
        """Record Query of the camera's files (of its kind: video, or audio and
        video), the first row double-clicked until it plays."""
        page = self.PAGE
        app.do("click", window=MAIN, id=1013)  # the record search tab
        app.wait_for(lambda: self.inside(app, page, self.SEARCH), what="the search page")

        def targeted():
            target = self.inside(app, page, 1233)
            return target and target["text"] == name
        if not e2e.click_tree_row(app, name, targeted, f"{name} as the search target"):
            self.fail(f"{name} did not become the search target")
        app.do("select", window=page, id=self.MEDIA, index=sound)
        app.do("click", window=page, id=self.SEARCH)
        rows = app.wait_for(lambda: (self.inside(app, page, self.LIST) or {}).get("items"), timeout=30,
                            what=f"the search result of {name}")
        self.assertEqual([r.split("\t")[0] for r in rows if r.split("\t")[0] in finished], [rows[0].split("\t")[0]],
                         rows)

        def playing():  # the status column names the window playing it
            cells = ((self.inside(app, page, self.LIST) or {}).get("items") or [""])[0].split("\t")
            return len(cells) > 3 and cells[3].strip()
        app.click_row(page, self.LIST, "dblclick", index=0)
        app.wait_for(playing, timeout=30, what=f"{name}'s recovered file playing")


if __name__ == "__main__":
    unittest.main()
