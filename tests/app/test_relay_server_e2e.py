"""End to end: the real program serves its camera to a remote client over the
relay transport. The program starts its forwarding service from
ForwardInfo.xml; relay_peer logs in (a wrong digest is refused), reads the
device list and watches the camera live: one answer with the stream's
parameters, frames counted from 1, and one device stream in the program
however many remote clients watch. It also searches and downloads the
camera's recordings (the ".avi" and ".mp4" files of a plan's folders, byte
for byte, nothing outside them), replays AVI and MP4 recordings by file and
by date (speeds, seek, back) and steers it (the device control gets the
texts).
A second program that names the first as its parent relay server shows the
camera in its device tree and plays it in a pane on a double click."""
import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import EXE, MAIN, RENDER, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
from automation import Program  # noqa: E402
from e2e_app import colours, free_port, log_in, read_png  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402
from relay_peer import relay_peer_path, run_relay_peer  # noqa: E402

MAC = "02-00-00-00-00-0A"
DIGEST = hashlib.md5(b"admin").hexdigest().upper()
NAME = f"{MAC}:127.0.0.1"


def make_avi(path, seconds, audio, tool="QELM2_REC_AVI"):
    """A recording of the program's own AVI writer (the rec_avi tool, QELM2_REC_AVI) or MP4
    recorder (rec_mp4, QELM2_REC_MP4) of ffmpeg's H.264 (25 fps, a key frame a second) and, when
    audio, G.711 sound; checked by ffprobe. Its video frame count."""
    work = path + ".parts"
    os.makedirs(work)
    video, sound = os.path.join(work, "v.h264"), os.path.join(work, "a.g711")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size=176x144:rate=25:duration={seconds}", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p",
                    "-f", "h264", video], check=True, timeout=120)
    tool = [os.environ[tool], path, video, "25"]
    if audio:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"sine=frequency=440:sample_rate=8000:duration={seconds}", "-f", "mulaw", "-ar", "8000",
                        "-ac", "1", sound], check=True, timeout=120)
        tool.append(sound)
    subprocess.run(tool, check=True, timeout=60, stdout=subprocess.DEVNULL)
    shutil.rmtree(work)
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                            "stream=codec_type,codec_name,nb_read_packets", "-of", "csv=p=0", path],
                           check=True, stdout=subprocess.PIPE, text=True, timeout=60).stdout.split()
    probe = [row.rstrip(",") for row in probe]  # MP4 rows end in an empty field
    video_rows = [row for row in probe if ",video," in row]
    assert video_rows == [f"h264,video,{seconds * 25}"] and len(probe) == (2 if audio else 1), (path, probe)
    return seconds * 25


def make_mp4(path, seconds, audio):
    return make_avi(path, seconds, audio, tool="QELM2_REC_MP4")


def avi_chunks(path):
    """The media chunks of a record file in its index's order: ("00dc"/"01wb", bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    movi = data.index(b"movi")
    index = movi + struct.unpack("<I", data[movi - 4:movi])[0]
    assert data[index:index + 4] == b"idx1", path
    out = []
    for at in range(index + 8, index + 8 + struct.unpack("<I", data[index + 4:index + 8])[0], 16):
        code, _, offset, length = struct.unpack("<4sIII", data[at:at + 16])
        out.append((code.decode(), data[movi + offset + 8:movi + offset + 8 + length]))
    return out


def frames_of(lines, word):
    return [f for w, f in lines if w == word]


class RelayServerE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA
    CAMERA_WARM = ("/mpeg4",)

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port))
        self.relay_port = free_port()
        with open(self.copy.path("Config", "ForwardInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<Forwarded>\n'
                    f'<Forward IPAddr="127.0.0.1" Port="{self.relay_port}" ChannelCount="100" UserCount="10" '
                    'Running="1" />\n</Forwarded>\n')

    def write_plan(self, storage):
        """A recording plan of the camera that keeps its files under storage."""
        with open(self.copy.path("Config", "RecInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme><SchemeName>Day</SchemeName>'
                    f"<StoragePath1>{storage}</StoragePath1><OnOff>0</OnOff>"
                    '<Dev><DevName DevId="IPC100">Gate</DevName></Dev><RecTimeList></RecTimeList>'
                    "</RecScheme></RecInfo>")

    def day_folder(self, storage, kind, day):
        folder = os.path.join(storage, "Record", "Gate", "Local", kind, str(day.year), str(day.month), str(day.day))
        os.makedirs(folder, exist_ok=True)
        return folder

    def peer(self, *commands, digest=DIGEST, timeout=120):
        return run_relay_peer(self.relay_port, "admin", digest, list(commands), timeout=timeout)

    def start(self, copy=None, journal=None, mac=MAC, service=True, env=None):
        copy = copy or self.copy
        app = Program(copy.exe, data_dir=copy.dir,
                      env=dict(env or {}, QELM2_JOURNAL=journal or self.journal, QELM2_MAC=mac))
        log_in(app)
        if service:
            # The page starts the saved service 10 s after it is made.
            app.wait_for(lambda: self.calls("TS_StartTS"), timeout=40, what="the relay service")
        return app

    def play_in_pane(self, app, copy):
        """Double-clicks the camera "Gate" in the device tree once; waits for a pane to show it
        and its picture to change."""
        def pane(tag):
            path = copy.path(f"pane-{tag}.png")
            app.do("save", window=MAIN, id=RENDER, path=path)
            return read_png(path)[2]
        row = next(i for i, r in enumerate(self.tree_rows(app)[1]) if "Gate" in r)
        app.click_row(MAIN, TREE, "dblclick", index=row, owner="CDeviceListDlg")
        app.wait_for(lambda: colours(pane("a")) > 8, what="video in the pane")
        first = pane("a")
        app.wait_for(lambda: pane("b") != first, timeout=20, what="the pane's picture to change")
        return pane

    def test_remote_client_logs_in_lists_and_watches_the_camera(self):
        with self.start() as app:

            lines = self.peer(digest=hashlib.md5(b"wrong").hexdigest().upper())
            self.assertEqual(lines[0][0], "login", lines)
            self.assertNotIn("id", lines[0][1], lines)

            lines = self.peer("devlist", "until", "devlist", "20")
            self.assertIn("id", lines[0][1], lines)
            items = [f for w, f in lines if w == "item"]
            self.assertEqual([(i["type"], i["ip"], i["mac"], i["name"], i["index"], i["parent"]) for i in items],
                             [("1", "127.0.0.1", MAC, "Gate", "1", "0")], lines)

            name = f"{MAC}:127.0.0.1"
            lines = self.peer("video", name, "1", "0", "until", "av", "30", "wait", "2")
            answers = [f for w, f in lines if w == "video"]
            self.assertEqual(len(answers), 1, lines)
            self.assertEqual(answers[0]["result"], "0", lines)
            self.assertTrue(answers[0]["vcodec"], lines)
            video = [int(f["seq"]) for w, f in lines if w == "av" and f["kind"] == "0"]
            self.assertGreater(len(video), 1, lines)
            self.assertEqual(video, list(range(1, len(video) + 1)), lines)

            # Two clients at once on one device stream; the first client's
            # close ended the earlier stream (no pane shows it).
            opened = len(self.calls("StreamPullControl::AddStream"))
            first = subprocess.Popen([relay_peer_path(), "127.0.0.1", str(self.relay_port), "admin", DIGEST,
                                      "video", name, "1", "0", "until", "av", "30", "wait", "20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
            self.addCleanup(first.kill)
            app.wait_for(lambda: len(self.calls("StreamPullControl::AddStream")) == opened + 1, timeout=30,
                         what="the first client's stream")
            lines = self.peer("video", name, "1", "0", "until", "av", "30")
            self.assertTrue(any(w == "av" for w, _ in lines), lines)
            self.assertEqual(len(self.calls("StreamPullControl::AddStream")), opened + 1)
            first.kill()
            first.communicate()

            # A name of another client's MAC is refused with one answer.
            lines = self.peer("video", "02-00-00-00-00-0B:127.0.0.1", "1", "0", "until", "video", "20")
            self.assertEqual([f["result"] for w, f in lines if w == "video"], ["1"], lines)

            # While this program's own pane shows the camera, a client shares
            # its stream, and the client's close leaves the stream running.
            app.wait_for(lambda: any("Gate" in r for r in self.tree_rows(app)[1]), timeout=30, what="the device tree")
            pane = self.play_in_pane(app, self.copy)
            streams = lambda: (len(self.calls("StreamPullControl::AddStream")),  # noqa: E731
                               len(self.calls("StreamPullControl::DelStream")))
            shown = streams()
            lines = self.peer("video", name, "1", "0", "until", "av", "30", "close", name, "1", "0", "wait", "2")
            self.assertTrue(any(w == "av" for w, _ in lines), lines)
            self.assertEqual(streams(), shown)
            before = pane("c")
            app.wait_for(lambda: pane("d") != before, timeout=20, what="the pane's picture to go on changing")
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

        # What the login guard learnt (the wrong login, the good ones) is in
        # the program's folder, the owner's alone, and the next run starts from it.
        guard = self.copy.path("RelayGuard.dat")
        self.assertEqual(os.stat(guard).st_mode & 0o777, 0o600)
        with self.start() as app:
            app.wait_for(lambda: any("good pairs kept from the last run" in line for line in self.copy.log_lines()),
                         timeout=60, what="the guard's file taken at the service's start")

    def test_a_client_that_goes_leaves_the_other_clients_video(self):
        # Every client names its first login 1 in its requests: three clients
        # of one camera send alike requests, and only the transport tells them apart.
        name = f"{MAC}:127.0.0.1"
        with self.start() as app:
            def watcher(seconds):
                proc = subprocess.Popen([relay_peer_path(), "127.0.0.1", str(self.relay_port), "admin", DIGEST,
                                         "video", name, "1", "0", "wait", str(seconds)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
                self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
                frames = []
                threading.Thread(target=lambda: frames.extend(l for l in proc.stdout if l.startswith("av ")),
                                 daemon=True).start()
                return proc, frames
            (stays, seen), (lost, lost_seen) = watcher(120), watcher(120)
            app.wait_for(lambda: len(seen) > 25 and len(lost_seen) > 25, timeout=60, what="both clients' video")
            # One client closes its video, another's connection is lost.
            lines = self.peer("video", name, "1", "0", "until", "av", "30", "close", name, "1", "0", "wait", "2")
            self.assertTrue(any(w == "av" for w, _ in lines), lines)
            lost.kill()
            lost.wait()
            app.wait_for(lambda: len(self.calls("TS_CloseDeviceVideo")) >= 2, timeout=30, what="both closes")
            after = len(seen)
            app.wait_for(lambda: len(seen) > after + 50, timeout=30, what="the staying client's video to go on")
            self.assertIsNone(stays.poll())
            self.assertEqual(len(self.calls("TS_CloseDeviceVideo")), 2, self.calls("TS_CloseDeviceVideo"))

    def test_a_close_before_the_answer_ends_the_session_and_its_stream(self):
        # The close comes right behind the request, mostly before the camera
        # gives the program its parameters: the program hears of it at once
        # and ends the session, and with it the device stream, while the
        # client stays logged in. A session the answer opened meanwhile is
        # closed all the same.
        with self.start() as app:
            proc = subprocess.Popen([relay_peer_path(), "127.0.0.1", str(self.relay_port), "admin", DIGEST,
                                     "video", NAME, "1", "0", "close", NAME, "1", "0", "wait", "120"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
            self.addCleanup(lambda: (proc.kill(), proc.wait()))
            app.wait_for(lambda: self.calls("StreamPullControl::DelStream"), timeout=60,
                         what="the device stream to close")
            self.assertIsNone(proc.poll(), "the client is still logged in")
            answers = self.calls("TS_RspDeviceVideo")
            self.assertLessEqual(len(answers), 1, answers)
            lives = [a[-1].lstrip("=") for a in answers if a[-1].lstrip("=") != "0"]
            self.assertEqual([c[0] for c in self.calls("TS_CloseDeviceVideo")], lives)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_a_client_refused_over_the_channel_count_keeps_no_stream_open(self):
        # One channel: a second client of the camera is refused. The
        # program sends none of the refused session's frames, and the device
        # stream ends with the first client's video.
        with open(self.copy.path("Config", "ForwardInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<Forwarded>\n'
                    f'<Forward IPAddr="127.0.0.1" Port="{self.relay_port}" ChannelCount="1" UserCount="10" '
                    'Running="1" />\n</Forwarded>\n')
        with self.start() as app:
            first = subprocess.Popen([relay_peer_path(), "127.0.0.1", str(self.relay_port), "admin", DIGEST,
                                      "video", NAME, "1", "0", "wait", "120"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
            self.addCleanup(lambda: (first.kill(), first.wait()))
            app.wait_for(lambda: len(self.calls("TS_ReportAVData")) > 10, timeout=60, what="the first client's video")
            lines = self.peer("video", NAME, "1", "0", "until", "video", "20")
            self.assertEqual([f["result"] for w, f in lines if w == "video"], ["1"], lines)
            fed = len(self.calls("TS_ReportAVData"))
            app.wait_for(lambda: len(self.calls("TS_ReportAVData")) > fed + 25, timeout=30,
                         what="the first client's video to go on")
            self.assertEqual([c for c in self.calls("TS_ReportAVData") if c[0] == "0"][:1], [])
            self.assertEqual(self.calls("StreamPullControl::DelStream"), [])
            first.kill()
            first.wait()
            app.wait_for(lambda: self.calls("StreamPullControl::DelStream"), timeout=60,
                         what="the device stream to close")
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_remote_client_searches_downloads_and_steers(self):
        nvr = [device_xml(n, "NVR1", ip="127.0.0.3").replace("<DevType>1</DevType>", "<DevType>4</DevType>")
               .replace("<CurNVRChannel>0</CurNVRChannel><NVRChannels>0</NVRChannels>",
                        f"<CurNVRChannel>{c}</CurNVRChannel><NVRChannels>3</NVRChannels>")
               for c, n in enumerate(("Store", "Store-1", "Store-2", "Store-3"))]
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port), *nvr)
        storage = self.copy.path("storage")
        day = datetime.date.today()
        folder = self.day_folder(storage, "Schedule", day)
        contents = {"100000-vv-1.avi": os.urandom(15361), "103000-vv-1.avi": b"",
                    "100500-vv-1.mp4": b"decoy", "101000-vv-1.tmp": b"decoy"}
        for file_name, data in contents.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)
        self.write_plan(storage)
        name = f"{MAC}:127.0.0.1"
        with self.start() as app:
            # By file: the plan's ".avi" and ".mp4" files of the day (by their
            # names, as the search goes), "path?size|" each; never one being written.
            lines = self.peer("search", name, "0", "2", "2", "1", "1", "0", "-1", "-2",
                              f"{day:%Y-%m-%d} 00:00:00", f"{day:%Y-%m-%d} 23:59:59", "until", "search", "20")
            found = [f for w, f in lines if w == "search"]
            self.assertEqual(len(found), 1, lines)
            self.assertEqual(found[0]["result"], "0", lines)
            rows = [r.split("?") for r in found[0]["text"].split("|") if r]
            self.assertEqual(sorted((os.path.basename(p), int(s)) for p, s in rows),
                             [("100000-vv-1.avi", 15361), ("100500-vv-1.mp4", 5), ("103000-vv-1.avi", 0)],
                             lines)

            # Downloads arrive byte for byte, the empty one too.
            for file_name in ("100000-vv-1.avi", "103000-vv-1.avi"):
                out = self.copy.path("got-" + file_name)
                lines = self.peer("download", name, os.path.join(folder, file_name), out, "until", "dloadend", "30")
                self.assertEqual([f["result"] for w, f in lines if w == "dloadack"], ["0"], lines)
                self.assertTrue(any(w == "dloadend" for w, _ in lines), lines)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), contents[file_name], file_name)

            # Nothing outside a plan's recordings is served.
            for path in (self.copy.path("Config", "UserInfo.xml"), "../x", os.path.join(folder, "..", "..", "x")):
                lines = self.peer("download", name, path, self.copy.path("refused"), "until", "dloadack", "20")
                self.assertEqual([f["result"] for w, f in lines if w == "dloadack"], ["1"], (path, lines))

            # Steering: the device control gets the direction, stop and auto
            # texts, an empty one for an unknown function, and a recorder's
            # preset with its channel id (one less than the channel).
            self.peer("ptz", name, "0", "1", "5", "6", "ptz", name, "0", "9", "0", "0",
                      "ptz", name, "0", "16", "3", "4", "advance", name, "0", "38",
                      "preset", f"{MAC}:127.0.0.3", "3", "0", "<cmd>GotoPreset</cmd>\n<id>4</id>", "wait", "1")
            w8, w10 = "\\t" * 8, "\\t" * 10
            up = (f"<xml>{w8}   <cmd>up</cmd>{w8}   <panspeed>5</panspeed>{w8}   <tiltspeed>6</tiltspeed>"
                  f"{w8}   </xml>")
            stop = f"<xml>{w8}  <cmd>stop</cmd>{w8}  </xml>"
            auto = (f"<xml>{w10} <cmd>auto</cmd>{w10} <panspeed>3</panspeed>{w10} <tiltspeed>4</tiltspeed>"
                    f"{w10} </xml>")
            preset = "<channelid>2</channelid>\\n<cmd>GotoPreset</cmd>\\n<id>4</id>"
            wanted = [up, stop, auto, "", preset]
            app.wait_for(lambda: [c[1] for c in self.calls("CAuxPtzCtrl::PtzControl") if c[1] in wanted] == wanted,
                         timeout=20, what="the five PTZ texts")
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_remote_client_replays_by_file_and_by_date(self):
        storage = self.copy.path("storage")
        day = datetime.date.today()
        plan, alarm = self.day_folder(storage, "Schedule", day), self.day_folder(storage, "IO", day)
        first, second = os.path.join(plan, "100000-av-1.avi"), os.path.join(plan, "100010-av-1.avi")
        long_ = os.path.join(alarm, "090000-vv-1.avi")
        chunks = {}
        for path, seconds, audio in ((first, 4, True), (second, 4, True), (long_, 70, False)):
            frames = make_avi(path, seconds, audio)
            chunks[path] = avi_chunks(path)
            self.assertEqual(sum(1 for t, _ in chunks[path] if t == "00dc"), frames, path)
        md5 = lambda chunk: hashlib.md5(chunk[1]).hexdigest()  # noqa: E731
        self.write_plan(storage)
        date = [day.year, day.month, day.day]
        with self.start() as app:
            # The day's minute map: the plan's files at 10:00 ('A'), a 70 s
            # alarm-input file at 9:00 ('B' for two minutes), else 'C'.
            lines = self.peer("bydate", NAME, "0", *date, "until", "bydate", "20")
            maps = frames_of(lines, "bydate")
            self.assertEqual([m["result"] for m in maps], ["0"], lines)
            day_map = maps[0]["map"]
            self.assertEqual((len(day_map), set(day_map)), (1440, {"A", "B", "C"}))
            self.assertEqual({i: c for i, c in enumerate(day_map) if c != "C"}, {540: "B", 541: "B", 600: "A"})

            # By file at normal, fourfold and half speed: every frame once and
            # in order (sound only at normal speed), the last one byte for
            # byte, and never faster than the speed allows.
            for code, interval, sound in ((1, 40, True), (3, 10, False), (7, 80, False)):
                # A client steers a session once it is answered; the session
                # waits a moment before its first frame for just that.
                lines = self.peer("replay", NAME, first, "until", "replay", "20", "speed", first, "0", "0", code,
                                  "until", "replaystop", "90")
                self.assertEqual([f["result"] for f in frames_of(lines, "replay")], ["0"], lines)
                got = frames_of(lines, "replaydata")
                kinds = [f["kind"] for f in got]
                # On a loaded machine the speed can take effect after the
                # session's first frames: those go at normal speed, with sound.
                normal = -1 if sound else max((i for i, k in enumerate(kinds) if k == "1"), default=-1)
                sent = chunks[first] if sound else \
                    chunks[first][:normal + 1] + [c for c in chunks[first][normal + 1:] if c[0] == "00dc"]
                self.assertEqual([int(f["seq"]) for f in got], list(range(1, len(sent) + 1)), (code, lines))
                self.assertEqual(kinds, ["0" if t == "00dc" else "1" for t, _ in sent], code)
                self.assertEqual((int(got[-1]["len"]), got[-1]["md5"]), (len(sent[-1][1]), md5(sent[-1])), code)
                video = [int(f["at"]) for f in got[normal + 1:] if f["kind"] == "0"]
                self.assertGreater(len(video), 1, (code, normal))
                self.assertGreaterEqual(video[-1] - video[0], 0.7 * interval * (len(video) - 1), code)

            # Back (control 1) at second 15 goes to the file's start; a stop
            # control ends the session without a stop notice.
            lines = self.peer("replay", NAME, long_, "until", "replay", "20", "seek", long_, "0", "0", "15",
                              "untilfield", "replaydata", "ms", ">=", "13000", "30", "ctrl", long_, "0", "0", "1",
                              "untilfield", "replaydata", "ms", "<", "10000", "30", "ctrl", long_, "0", "0", "5",
                              "wait", "1")
            ms = [float(f["ms"]) for f in frames_of(lines, "replaydata")]
            seek = next((i for i, m in enumerate(ms) if m >= 13000), None)
            self.assertIsNotNone(seek, ms[:5])
            self.assertLessEqual(ms[seek], 17000, ms[:seek + 2])
            back = next((i for i in range(seek + 1, len(ms)) if ms[i] < ms[i - 1] - 5000), None)
            self.assertIsNotNone(back, ms)
            self.assertTrue(all(a <= b for a, b in zip(ms[seek:back - 1], ms[seek + 1:back])), ms[seek:back])
            self.assertLess(ms[back], (max(0, ms[back - 1] / 1000 - 20) + 1) * 1000, ms[back - 3:back + 3])
            self.assertFalse(frames_of(lines, "replaystop"), lines[-3:])

            # By date from 10:00:00: both files across the gap, each file's
            # first frame with its parameters and start second, one stop notice.
            lines = self.peer("replaybydate", NAME, "0", *date, 36000, "until", "bydatestop", "90")
            got = frames_of(lines, "bydatedata")
            sent = chunks[first] + chunks[second]
            self.assertEqual([int(f["seq"]) for f in got], list(range(1, len(sent) + 1)), lines[:5])
            self.assertEqual([f["kind"] for f in got], ["0" if t == "00dc" else "1" for t, _ in sent])
            self.assertEqual([(f["start"], f["seconds"], f["params"], f["vcodec"]) for f in got if f["new"] == "1"],
                             [("36000", "4", "3", "H264"), ("36010", "4", "3", "H264")])
            self.assertEqual({f["params"] for f in got if f["new"] == "0"}, {"0"})
            self.assertEqual(got[-1]["md5"], md5(sent[-1]))
            self.assertEqual(len(frames_of(lines, "bydatestop")), 1, lines[-3:])

            # A start in the gap begins at the next file's first frame.
            lines = self.peer("replaybydate", NAME, "0", *date, 36006, "until", "bydatedata", "30",
                              "dctrl", NAME, "0", "5", "until", "bydatestop", "30")
            got = frames_of(lines, "bydatedata")
            self.assertTrue(got, lines)
            self.assertEqual((got[0]["new"], got[0]["start"], got[0]["md5"]), ("1", "36010", md5(chunks[second][0])))
            self.assertEqual(len(frames_of(lines, "bydatestop")), 1, lines[-3:])
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_an_mp4_plans_recordings_replay_seek_and_download_like_avi_ones(self):
        storage = self.copy.path("storage")
        day = datetime.date.today()
        plan, alarm = self.day_folder(storage, "Schedule", day), self.day_folder(storage, "IO", day)
        avi, mp4 = os.path.join(plan, "100000-av-1.avi"), os.path.join(plan, "100010-av-1.mp4")
        long_ = os.path.join(alarm, "090000-vv-1.mp4")
        frames = {avi: make_avi(avi, 4, True), mp4: make_mp4(mp4, 4, True), long_: make_mp4(long_, 40, False)}
        self.write_plan(storage)
        date = [day.year, day.month, day.day]
        with self.start() as app:
            # Listed and mapped as the AVI recordings are.
            lines = self.peer("search", NAME, "0", "2", "2", "1", "1", "0", "-1", "-2",
                              f"{day:%Y-%m-%d} 00:00:00", f"{day:%Y-%m-%d} 23:59:59", "until", "search", "20")
            found = frames_of(lines, "search")
            self.assertEqual([f["result"] for f in found], ["0"], lines)
            self.assertEqual(sorted(r.split("?")[0] for r in found[0]["text"].split("|") if r), sorted(frames))
            lines = self.peer("bydate", NAME, "0", *date, "until", "bydate", "20")
            day_map = frames_of(lines, "bydate")[0]["map"]
            self.assertEqual({i: c for i, c in enumerate(day_map) if c != "C"}, {540: "B", 600: "A"})

            # By file: the recording's own parameters, every picture and its
            # sound in time order, a key frame a second.
            lines = self.peer("replay", NAME, mp4, "until", "replay", "20", "until", "replaystop", "90")
            answers = frames_of(lines, "replay")
            self.assertEqual([(a["result"], a["duration"], a["vcodec"], a["rate"]) for a in answers],
                             [("0", "4", "H264", "25")], lines[:3])
            got = frames_of(lines, "replaydata")
            video = [f for f in got if f["kind"] == "0"]
            self.assertEqual(len(video), frames[mp4], lines[-3:])
            self.assertEqual(sum(1 for f in got if f["kind"] == "1"), frames[mp4])
            self.assertEqual([int(f["seq"]) for f in got], list(range(1, len(got) + 1)))
            self.assertEqual([i for i, f in enumerate(video) if f["key"] == "1"], list(range(0, frames[mp4], 25)))
            self.assertEqual([int(f["ms"]) for f in video], [i * 40 for i in range(frames[mp4])])
            self.assertEqual(len({f["md5"] for f in video}), len(video), "the picture moves")

            # Seek to second 30 of the long one: from its key frame there on;
            # back (control 1) from there goes 20 s back.
            lines = self.peer("replay", NAME, long_, "until", "replay", "20", "seek", long_, "0", "0", "30",
                              "untilfield", "replaydata", "ms", ">=", "29000", "30", "ctrl", long_, "0", "0", "1",
                              "untilfield", "replaydata", "ms", "<", "20000", "30", "ctrl", long_, "0", "0", "5",
                              "wait", "1")
            got = frames_of(lines, "replaydata")
            ms = [int(f["ms"]) for f in got]
            seek = next((i for i, m in enumerate(ms) if m >= 29000), None)
            self.assertIsNotNone(seek, ms[:5])
            self.assertEqual((ms[seek], got[seek]["key"]), (30000, "1"), ms[:seek + 2])
            back = next((i for i in range(seek + 1, len(ms)) if ms[i] < ms[i - 1] - 5000), None)
            self.assertIsNotNone(back, ms[seek:])
            self.assertEqual(ms[back] % 1000, 0)
            self.assertLessEqual(abs(ms[back] - (ms[back - 1] - 20000)), 1000, ms[back - 2:back + 2])

            # By date from 10:00:00: the AVI, then the MP4 with its own parameters.
            lines = self.peer("replaybydate", NAME, "0", *date, 36000, "until", "bydatestop", "90")
            got = frames_of(lines, "bydatedata")
            self.assertEqual(len(got), 2 * (frames[avi] + frames[mp4]), lines[-3:])
            self.assertEqual([(f["start"], f["seconds"], f["params"], f["vcodec"]) for f in got if f["new"] == "1"],
                             [("36000", "4", "3", "H264"), ("36010", "4", "3", "H264")])

            # The download is the file, byte for byte, and ffprobe reads it.
            out = self.copy.path("got.mp4")
            lines = self.peer("download", NAME, mp4, out, "until", "dloadend", "30")
            self.assertEqual([f["result"] for f in frames_of(lines, "dloadack")], ["0"], lines)
            with open(out, "rb") as f, open(mp4, "rb") as g:
                self.assertEqual(f.read(), g.read())
            probe = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                    "-show_entries", "stream=codec_name,nb_read_packets", "-of", "csv=p=0", out],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual((probe.returncode, probe.stdout.strip().rstrip(",")), (0, f"h264,{frames[mp4]}"),
                             probe.stderr)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_memory_stays_flat_under_hostile_peers(self):
        # The sanitizer's quarantine would keep every freed block resident;
        # a small one lets the resident size show what the program keeps.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=1:thread_local_quarantine_size_kb=16"}
        rounds = int(os.environ.get("QELM2_HOSTILE_ROUNDS", "200"))
        with self.start(env=env) as app:
            def hostile(n):
                lines = self.peer("hostile", n, timeout=600 + n)
                done = frames_of(lines, "hostile")
                self.assertEqual([(d.get("rounds"), d.get("closed") == d.get("frames")) for d in done],
                                 [(str(n), True)], lines)

            def rss_kb():
                with open(f"/proc/{app.proc.pid}/status") as f:
                    return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            hostile(40)  # warm-up: pools, caches and the sanitizer's own tables
            before = rss_kb()
            hostile(rounds)
            after = rss_kb()
            print(f"resident size: {before} kB after the warm-up, {after} kB after {rounds} rounds", file=sys.stderr)
            self.assertLess(after - before, 8 * 1024, (before, after))

            # A good client is still served.
            lines = self.peer("devlist", "until", "devlist", "20")
            self.assertEqual([f["name"] for f in frames_of(lines, "item")], ["Gate"], lines)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_a_second_program_plays_the_camera_through_its_parent(self):
        child = ProgramCopy(EXE)
        self.addCleanup(child.cleanup)
        write_devices(child)  # no camera of its own at that address
        with open(child.path("Config", "VssInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="ParentA" '
                    f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{self.relay_port}" />'
                    "</VssList>")
        with self.start() as parent, \
                self.start(child, child.path("journal.txt"), "02-00-00-00-00-0B", service=False) as app:
            app.wait_for(lambda: any("Gate" in r for r in self.tree_rows(app)[1]), timeout=60,
                         what="the parent's camera in the tree")
            self.assertTrue(any("ParentA" in r for r in self.tree_rows(app)[1]), self.tree_rows(app)[1])

            self.play_in_pane(app, child)
            self.assertEqual(len(self.calls("StreamPullControl::AddStream")), 1)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())
            with open(child.path("Config", "RemoteDevInfo.xml"), "rb") as f:
                saved = f.read().decode("gb18030")
            self.assertIn(f'<RemodeDev ParentIp="127.0.0.1" ParentPort="{self.relay_port}" MyIp="127.0.0.1" '
                          f'Mac="{MAC}" DevName="Gate"', saved)
            self.assertEqual(parent.close_main("admin", 30), 0, parent.output())


if __name__ == "__main__":
    unittest.main()
