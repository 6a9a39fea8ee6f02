"""End to end: the real program as a client of a parent relay server. Program
A serves an RTSP-fixture camera (whose device control is a simulated device,
for alarms) and the recordings of its plan over its relay service; program B
names A in VssInfo.xml and has no device of its own. Through B's automation
endpoint: B's relay pane switches between main and sub-stream (A opens the
other stream); an alarm at A shows in B's alarm list; killing A clears B's
pane with the disconnect message, and a restarted A comes back in B's tree;
B's record search page (naming the channel "Gate") lists A's files, shows
the day's recorded minutes, replays a recording and downloads three files
byte for byte; with an MP4 plan recording the camera at A, B lists the MP4
files by file and by date, replays one and downloads it byte for byte; B remembers
the shown channel at close and shows it again at its next start; B restarted
with A's Gate (recorded by A's plan) and Yard in panes 0 and 1 and its own
camera in pane 2 shows all three in their panes again within 30 s of its
log-in, and Yard's pane stays empty when A lost Yard meanwhile. Three of
A's cameras in B's panes 0, 1 and 2, A restarted without the third: panes 0
and 1 move again after B's new log-in, pane 2 stays empty. Two copies
whose MAC texts do not tell them apart (neither given QELM2_MAC, or no MAC
text at all): B's tree lists none of A's cameras and says why below A's row
and in a message box, and B's log says it once. Pictures of the relay pane, of the relay search and
of that row at 1920x1080 and 1024x768."""
import contextlib
import datetime
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import EXE, MAIN, RENDER, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
from automation import Program  # noqa: E402
from e2e_app import (MESSAGE, colours, free_port, journal_calls, log_in, read_png, set_text,  # noqa: E402
                     shown_control, shown_message, shown_messages, string, take_message)
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402

REC_AVI = os.environ.get("QELM2_REC_AVI", "")
BAR, PANEL, PAGE = "CVideoToolbarDlg", "CAlarmListDlg", "CSearchRecDlg"
FORM, CONFIG_TAB, DEV_TYPE, DEV_ADD = "CSettingDevInfoDlg", 1015, 1286, 1121
TAB_RECORD = 1013
BTN_STREAM = 1018
SEARCH, RESULTS, TARGET, DOWNLOAD, CHECK_ALL, BY_DATE, PLAYER = 1218, 1239, 1233, 1219, 1481, 1381, 10000
RECORD_TYPE, MIN_SIZE, MAX_SIZE = 1054, 1051, 1052
MAC_A, MAC_B = "02-00-00-00-00-0A", "02-00-00-00-00-0B"
DIGEST = hashlib.md5(b"admin").hexdigest().upper()
SIM_PORT = 5000
RECORDING, ODD, EMPTY = "000100-vv-1.avi", "000500-vv-1.avi", "001000-vv-1.avi"


def make_recording(path, seconds=20):
    """A real AVI record file: an H.264 test picture laid in by the recorder's writer."""
    with tempfile.TemporaryDirectory() as tmp:
        stream = os.path.join(tmp, "rec.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        f"testsrc=duration={seconds}:size=320x240:rate=25", "-c:v", "libx264", "-bf", "0", "-g", "25",
                        "-pix_fmt", "yuv420p", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", stream],
                       check=True, timeout=120)
        subprocess.run([REC_AVI, path, stream, "25", "--size", "320x240"], check=True, capture_output=True, timeout=60)


def ffprobe_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout.strip()


def machine_has_card():
    """A network interface besides loopback with a hardware address, as the program reads its MAC text."""
    for name in os.listdir("/sys/class/net"):
        try:
            with open(f"/sys/class/net/{name}/flags") as f:
                if int(f.read(), 16) & 0x8:  # IFF_LOOPBACK
                    continue
            with open(f"/sys/class/net/{name}/addr_len") as f:
                if int(f.read()) >= 6:
                    return True
        except (OSError, ValueError):
            continue
    return False


class RelayClientE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA
    # One client on each stream first: the camera's pipelines then run
    # before the programs' clients come.
    CAMERA_WARM = ("/mpeg4", "/mpeg4cif")

    def setUp(self):
        if not REC_AVI:
            self.skipTest("QELM2_REC_AVI is not set")
        self.day = datetime.date.today()
        # Program A: the camera (a simulated device control for alarms), a
        # second camera that B never shows, its relay service and a plan's files.
        self.parent = ProgramCopy(EXE)
        self.addCleanup(self.parent.cleanup)
        write_devices(self.parent, device_xml("Gate", "IPC100", self.port, ptz_port=SIM_PORT),
                      device_xml("Yard", "IPC101", self.port, ip="127.0.0.2", online=0))
        with open(self.parent.path("DeviceSim.xml"), "w") as f:
            f.write(f'<DeviceSim><Device Address="127.0.0.1" Port="{SIM_PORT}" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')
        self.relay_port = free_port()
        with open(self.parent.path("Config", "ForwardInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<Forwarded>\n'
                    f'<Forward IPAddr="127.0.0.1" Port="{self.relay_port}" ChannelCount="100" UserCount="10" '
                    'Running="1" />\n</Forwarded>\n')
        storage = self.parent.path("storage")
        self.folder = os.path.join(storage, "Record", "Gate", "Local", "Schedule", str(self.day.year),
                                   str(self.day.month), str(self.day.day))
        os.makedirs(self.folder)
        # A 15,361-byte file and an empty one: both are served as they are.
        self.files = {ODD: os.urandom(15361), EMPTY: b""}
        for name, data in self.files.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        with open(self.parent.path("Config", "RecInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme><SchemeName>Day</SchemeName>'
                    f"<StoragePath1>{storage}</StoragePath1><OnOff>0</OnOff>"
                    '<Dev><DevName DevId="IPC100">Gate</DevName></Dev><RecTimeList></RecTimeList>'
                    "</RecScheme></RecInfo>")
        self.parent_journal = self.parent.path("journal.txt")

        # Program B: no device of its own, A as its parent, a plan folder for downloads.
        self.child = self.private_copy()
        write_devices(self.child)
        with open(self.child.path("Config", "VssInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="ParentA" '
                    f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{self.relay_port}" />'
                    "</VssList>")
        self.child_storage = self.child.path("storage")
        os.makedirs(self.child_storage)
        with open(self.child.path("Config", "RecInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme><SchemeName>Copies</SchemeName>'
                    f"<StoragePath1>{self.child_storage}</StoragePath1><OnOff>0</OnOff><RecTimeList></RecTimeList>"
                    "</RecScheme></RecInfo>")

    # --- the two programs --------------------------------------------------

    def start_parent(self, mac=MAC_A):
        app = Program(self.parent.exe, data_dir=self.parent.dir,
                      env={"QELM2_JOURNAL": self.parent_journal, "QELM2_MAC": mac})
        try:
            log_in(app)
            # The page starts the saved service 10 s after it is made.
            app.wait_for(lambda: len(self.parent_calls("TS_StartTS")) > self.started, timeout=60,
                         what="the relay service")
        except Exception:
            app.__exit__(None, None, None)
            raise
        self.addCleanup(app.__exit__, None, None, None)
        self.started = len(self.parent_calls("TS_StartTS"))
        return app

    started = 0

    def start_child(self, size=(1920, 1080), mac=MAC_B):
        app = self.start(size, env={"QELM2_MAC": mac})
        log_in(app)
        return app

    def kill_parent(self, app):
        """Ends A as a crash would: no logout reaches B (its watchdog goes first,
        or it would start A again)."""
        for pid in self.parent.pids("Watch"):
            os.kill(pid, signal.SIGKILL)
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(30)
        app.close()

    def parent_calls(self, name):
        return journal_calls(self.parent_journal, name)

    def streams(self):
        return [c[0] for c in self.parent_calls("StreamPullControl::AddStream")]

    def child_log(self, text):
        time.sleep(0.1)  # lines are written in batches
        return [line for line in self.child.log_lines() if text in line]

    # --- B's windows -------------------------------------------------------

    def wait_gate(self, app, timeout=90):
        app.wait_for(lambda: any("Gate" in r for r in self.tree_rows(app)[1]), timeout=timeout,
                     what="the parent's camera in B's tree")
        return next(i for i, r in enumerate(self.tree_rows(app)[1]) if "Gate" in r)

    def pane(self, app, tag):
        path = os.path.join(self.pictures, f"relay-pane-{tag}.png")
        app.do("save", window=MAIN, id=RENDER, path=path)
        return read_png(path)[2]

    def wait_video(self, app, tag, timeout=40):
        """The selected pane shows a picture that is not uniform and changes."""
        app.wait_for(lambda: colours(self.pane(app, tag)) > 8, timeout=timeout, what=f"relayed video ({tag})")
        first = self.pane(app, tag)
        app.wait_for(lambda: self.pane(app, tag) != first, timeout=20, what=f"the relayed picture to change ({tag})")

    def tree_click(self, app, row, how, done):
        """Clicks (or double-clicks) the tree's row once where it shows; waits for done()."""
        app.click_row(MAIN, TREE, how, index=row, owner="CDeviceListDlg")
        return app.wait_for(done, what="the click's effect")

    def play_gate(self, app, tag):
        row = self.wait_gate(app)
        self.tree_click(app, row, "dblclick", lambda: colours(self.pane(app, tag + "-probe")) > 8)
        self.wait_video(app, tag)

    def pane_shots(self, app, tag, count=3):
        """Pictures of the main grid's first count panes, left to right and top to bottom."""
        renders = sorted((c for c in app.window(MAIN)["controls"] if c["id"] == RENDER and c["visible"]),
                         key=lambda c: (c["y"], c["x"]))[:count]
        shots = []
        for i, c in enumerate(renders):
            path = os.path.join(self.pictures, f"relay-pane{i}-{tag}.png")
            app.do("save", window=MAIN, x=c["x"], y=c["y"], w=c["w"], h=c["h"], path=path)
            shots.append(read_png(path)[2])
        return shots

    def wait_moving(self, app, tag, panes, timeout=40):
        """Each of the panes (indices) shows a picture that is not uniform and changes."""
        def pictured():
            shots = self.pane_shots(app, tag)
            return shots if all(colours(shots[i]) > 8 for i in panes) else None
        first = app.wait_for(pictured, timeout=timeout, what=f"pictures in panes {panes} ({tag})")

        def moved():
            shots = self.pane_shots(app, tag)
            return all(shots[i] != first[i] for i in panes)
        app.wait_for(moved, timeout=20, what=f"the pictures of panes {panes} to change ({tag})")

    def show_in_panes(self, app, names):
        """Double-clicks each camera's row in B's tree: the first in pane 0, the next in the next free pane."""
        for pane, name in enumerate(names):
            app.wait_for(lambda: any(name in r for r in self.tree_rows(app)[1]), timeout=90,
                         what=f"{name} in B's tree")
            row = next(i for i, r in enumerate(self.tree_rows(app)[1]) if name in r)
            self.tree_click(app, row, "dblclick", lambda: colours(self.pane_shots(app, "probe")[pane]) > 8)

    def restart_parent(self, app, parent, *devices):
        """A killed (B clears its panes), then started again with these devices: A and B's
        log-ins to it so far."""
        logins = len(self.child_log(" again -> "))
        self.kill_parent(parent)
        app.wait_for(lambda: all(colours(s) <= 8 for s in self.pane_shots(app, "cleared")), timeout=60,
                     what="B's panes cleared")
        write_devices(self.parent, *devices)
        return self.start_parent(), logins

    def wait_login_again(self, app, logins, timeout=150):
        """B's retry worker (a pass a minute) logs in to A again."""
        app.wait_for(lambda: len(self.child_log(" again -> ")) > logins, timeout=timeout, what="B's new log-in")

    def more_cameras(self):
        """A's devices: Gate and Yard of every test, and Door and Shed, cameras of their own that play."""
        door = self.rtsp_camera(*SMALL_CAMERA, "--address", "127.0.0.3")
        shed = self.rtsp_camera(*SMALL_CAMERA, "--address", "127.0.0.4")
        return (device_xml("Gate", "IPC100", self.port, ptz_port=SIM_PORT),
                device_xml("Yard", "IPC101", self.port, ip="127.0.0.2", online=0),
                device_xml("Door", "IPC102", door.port, ip="127.0.0.3"),
                device_xml("Shed", "IPC103", shed.port, ip="127.0.0.4"))

    def child_restart_cameras(self):
        """For a child's restart: A's Gate, recorded by A's all-day plan, and Yard, a camera of its own
        that A does not record; B's own camera Own. Returns (gate, yard, own) device records and Yard's
        camera."""
        yard_camera = self.rtsp_camera(*SMALL_CAMERA, "--address", "127.0.0.3")
        own = self.rtsp_camera(*SMALL_CAMERA, "--address", "127.0.0.5")
        self.all_day_plan(60)
        gate = device_xml("Gate", "IPC100", self.port, ptz_port=SIM_PORT)
        yard = device_xml("Yard", "IPC101", yard_camera.port, ip="127.0.0.3")
        write_devices(self.parent, gate, yard)
        write_devices(self.child, device_xml("Own", "IPC200", own.port, ip="127.0.0.5"))
        return gate, yard, yard_camera

    def all_day_plan(self, file_seconds, more=""):
        """A's plan recording Gate all day into files of file_seconds."""
        storage = self.parent.path("storage")
        with open(self.parent.path("Config", "RecInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme><SchemeName>Day</SchemeName>'
                    f"<StoragePath1>{storage}</StoragePath1><OnOff>1</OnOff><RecFileTime>{file_seconds}</RecFileTime>"
                    f'{more}<Dev><DevName DevId="IPC100">Gate</DevName></Dev><RecTimeList><RecTime>'
                    "<TimeDuration>1</TimeDuration><DayOfWeek>8</DayOfWeek><StartTime>00:00:00</StartTime>"
                    "<EndTime>23:59:59</EndTime></RecTime></RecTimeList></RecScheme></RecInfo>")

    def child_shows_and_closes(self):
        """A started recording Gate; B shows Gate, Yard and its own camera in panes 0, 1 and 2 and
        is closed. Returns A."""
        parent = self.start_parent()
        self.wait_recording(parent)
        with self.start_child() as app:
            self.show_in_panes(app, ("Gate", "Yard", "Own"))
            self.wait_moving(app, "first", (0, 1, 2))
            self.exit(app)
        return parent

    def wait_recording(self, parent):
        """A's plan writes Gate's file (A lists Gate as recorded)."""
        parent.wait_for(lambda: any(n.endswith(".avi") and n not in self.files for n in os.listdir(self.folder)),
                        timeout=90, what="A recording Gate")

    def child_back(self, panes, timeout=30):
        """B started again: the seconds from its log-in until panes move (B's own camera in pane 2
        among them), and the program."""
        app = self.start_child()
        login = time.monotonic()
        try:
            self.wait_moving(app, "back", panes, timeout=timeout)
        except Exception:
            app.__exit__(None, None, None)
            raise
        return time.monotonic() - login, app

    def alarm_rows(self, app):
        lst = next((c for c in app.window(MAIN)["controls"] if c["id"] == 1060 and c.get("owner") == PANEL), None)
        return (lst or {}).get("items", [])

    def page_control(self, app, cid):
        return shown_control(app.window(MAIN), cid, PAGE) or shown_control(app.window(MAIN), cid)

    # --- the tests -----------------------------------------------------------

    def test_relay_pane_switches_streams_gets_alarms_and_follows_its_parent_away_and_back(self):
        parent = self.start_parent()
        parent.wait_for(lambda: any(c[-1] not in ("=0", "=-1") for c in self.parent_calls("CAuxPtzCtrl::AddDevice")),
                        timeout=60, what="A's device control log-in")
        with self.start_child() as app:
            self.play_gate(app, "first")
            first = self.streams()
            self.assertEqual(len(first), 1, first)

            # The stream button re-invites the other stream of the channel at A.
            app.do("click", window=BAR, id=BTN_STREAM)
            app.wait_for(lambda: len(self.streams()) >= 2, timeout=30, what="A opening the other stream")
            self.assertNotEqual(self.streams()[1], first[0])
            self.assertEqual(len(self.child_log("RelaySwitch(): ")), 1)
            self.wait_video(app, "switched")
            self.pane(app, "1920x1080")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-live-1920x1080.png"))

            # An alarm of A's camera shows in B's alarm list.
            app.wait_for(lambda: self.alarm_rows(app) is not None, what="B's alarm list")
            before = len(self.alarm_rows(app))
            now = datetime.datetime.now()
            answer = parent.request("sim-inject", address="127.0.0.1", port=SIM_PORT, kind=4,
                                    alarm={"type": 14, "hour": now.hour, "minute": now.minute, "second": now.second,
                                           "year": now.year, "month": now.month, "day": now.day, "text": "door"})
            self.assertTrue(answer.get("ok"), answer)
            app.wait_for(lambda: len(self.alarm_rows(app)) > before, timeout=30, what="the alarm in B's list")
            self.assertIn(string(416), " ".join(self.alarm_rows(app)[:len(self.alarm_rows(app)) - before]))

            # A goes away: B's pane is cleared and B says so.
            self.kill_parent(parent)
            lost = string(1068).replace("%s", "ParentA")
            app.wait_for(lambda: shown_message(app) == lost, timeout=60, what="the disconnect message")
            app.wait_for(lambda: colours(self.pane(app, "cleared")) <= 8, timeout=20, what="the pane cleared")
            app.wait_for(lambda: not any("Gate" in r for r in self.tree_rows(app)[1]), timeout=20,
                         what="A's camera gone from the tree")

            # A back on the same port: the retry thread (once a minute) logs in again.
            back = time.monotonic()
            parent = self.start_parent()
            self.wait_gate(app, timeout=150)
            self.assertLess(time.monotonic() - back, 150)
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())

    def test_panes_of_a_restarted_parent_show_its_cameras_again_but_not_one_it_removed(self):
        gate, yard, door, shed = self.more_cameras()
        write_devices(self.parent, gate, yard, door, shed)
        parent = self.start_parent()
        with self.start_child() as app:
            self.show_in_panes(app, ("Gate", "Door", "Shed"))
            self.wait_moving(app, "first", (0, 1, 2))
            # A restarted without Shed: Gate and Door come back by themselves, Shed's pane stays empty.
            parent, logins = self.restart_parent(app, parent, gate, yard, door)
            self.wait_login_again(app, logins)
            self.wait_moving(app, "again", (0, 1), timeout=60)
            app.wait_for(lambda: self.child_log("1 channels no longer listed"), timeout=20,
                         what="B's word on the removed camera")
            self.assertLessEqual(colours(self.pane_shots(app, "again")[2]), 8)
            self.assertFalse(any("Shed" in r for r in self.tree_rows(app)[1]), self.tree_rows(app)[1])
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-restart-1920x1080.png"))
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())

    def test_a_restarted_child_shows_its_parents_cameras_again_in_their_panes_recorded_or_not(self):
        gate, _, _ = self.child_restart_cameras()
        parent = self.child_shows_and_closes()
        with open(self.child.path("Config", "RemoteDevInfo.xml"), "rb") as f:
            saved = f.read().decode("gb18030")
        for name, pane in (("Gate", 0), ("Yard", 1)):
            self.assertRegex(saved, f'DevName="{name}" Monitor="0" Pane="{pane}"')
        # Back by themselves, in their panes, within 30 s of B's log-in: Gate, which A records, too.
        seconds, app = self.child_back((0, 1, 2))
        with app:
            self.assertLessEqual(seconds, 30)
            self.exit(app)
        # A restarted without Yard while B is closed: Yard's pane stays empty.
        self.kill_parent(parent)
        write_devices(self.parent, gate)
        parent = self.start_parent()
        with self.start_child() as app:
            self.wait_moving(app, "no-yard", (0, 2), timeout=60)
            app.wait_for(lambda: self.child_log("1 channels no longer listed"), timeout=30,
                         what="B's word on the removed camera")
            self.assertLessEqual(colours(self.pane_shots(app, "no-yard")[1]), 8)
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())

    def test_copies_without_a_mac_of_their_own_say_why_the_parent_shows_nothing(self):
        # Neither copy given QELM2_MAC reads this machine's card (loopback only: no MAC text);
        # an empty QELM2_MAC stands for a machine without a card.
        card = machine_has_card()
        for given, cause, where in ((None, 1780 if card else 1781, "the machine's card"), ("", 1781, "no card")):
            with self.subTest(where=where), contextlib.ExitStack() as ends:
                parent = self.start_parent(mac=given)
                # A failed case leaves no parent behind to hold the folder's lock for the next.
                ends.callback(parent.close)
                sizes = (((1920, 1080), "Chinese"), ((1024, 768), "Chinese"), ((1920, 1080), "English"),
                         ((1024, 768), "English")) if given is None else (((1920, 1080), "Chinese"),)
                for size, language in sizes:
                    self.set_language(language)
                    said = len(self.child_log("Relay parent ParentA ("))
                    with self.start_child(size, mac=given) as app:
                        login = time.monotonic()
                        note = string(cause, language).replace("%s", "ParentA")
                        # Within 60 s of the login: the parent's row and a message box say why, and so does
                        # the log, once.
                        app.wait_for(lambda: any(note in r for r in self.tree_rows(app)[1]), timeout=60,
                                     what=f"the cause below the parent's row ({where})")
                        self.assertLess(time.monotonic() - login, 60)
                        self.assertEqual(shown_message(app), note)
                        rows = self.tree_rows(app)[1]
                        self.assertTrue(any("ParentA" in r for r in rows), rows)
                        self.assertFalse(any("Gate" in r or "Yard" in r for r in rows), rows)
                        app.wait_for(lambda: len(self.child_log("Relay parent ParentA (")) > said, timeout=20,
                                     what="the cause in B's log")
                        self.assertLess(time.monotonic() - login, 60)
                        logged = self.child_log("Relay parent ParentA (")[said:]
                        self.assertEqual(len(logged), 1, logged)
                        self.assertIn("QELM2_MAC", logged[0])
                        self.assertIn("own MAC text" if cause == 1780 else "no MAC text", logged[0])
                        tag = f"{where.replace(' ', '-').replace(chr(39), '')}-{language.lower()}-{size[0]}x{size[1]}"
                        app.do("save", window=MAIN, path=os.path.join(self.pictures, f"relay-twin-{tag}.png"))
                        app.do("save", window=MESSAGE, path=os.path.join(self.pictures, f"relay-twin-box-{tag}.png"))
                        self.exit(app)
                if cause == 1781:
                    self.assertTrue([line for line in self.parent.log_lines()
                                     if "this program has no MAC text" in line and "QELM2_MAC" in line])
                self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        self.set_language("Chinese")

    def add_parent_on_the_device_page(self, app):
        """Adds A as a "Video Switch Server/VSS" on B's device page, as an operator does."""
        app.do("click", window=MAIN, id=CONFIG_TAB)
        app.wait_for(lambda: FORM in {c["class"] for c in app.window(MAIN)["controls"] if c["visible"]},
                     what="the device form")
        app.do("select", window=FORM, id=DEV_TYPE, index=3)
        for cid, text in ((1054, "ParentA"), (1049, "127.0.0.1"), (1051, str(self.relay_port)), (1050, "admin"),
                          (1052, "admin")):
            set_text(app, FORM, cid, text)
        app.do("click", window=FORM, id=DEV_ADD)

    def test_a_parent_added_on_the_device_page_whose_cameras_are_refused_leaves_the_cause_in_the_box(self):
        # Neither copy given QELM2_MAC (no card here: no MAC text), and both given the same one.
        card = machine_has_card()
        with open(self.child.path("Config", "VssInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList></VssList>')
        for given, cause in ((None, 1780 if card else 1781), (MAC_A, 1780)):
            with self.subTest(mac=given), contextlib.ExitStack() as ends:
                parent = self.start_parent(mac=given)
                ends.callback(parent.close)
                for size, language in (((1920, 1080), "English"), ((1024, 768), "English"),
                                       ((1920, 1080), "Chinese"), ((1024, 768), "Chinese")):
                    self.set_language(language)
                    os.makedirs(self.child.path("Config"), exist_ok=True)
                    with open(self.child.path("Config", "VssInfo.xml"), "w") as f:
                        f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList></VssList>')
                    said = len(self.child_log("Relay parent ParentA ("))
                    with self.start_child(size, mac=given) as app:
                        self.add_parent_on_the_device_page(app)
                        note = string(cause, language).replace("%s", "ParentA")
                        app.wait_for(lambda: len(self.child_log("Relay parent ParentA (")) > said, timeout=60,
                                     what="the cause in B's log")
                        # The list's handling is over once it is logged: the box that stays names the cause.
                        app.wait_for(lambda: any("ParentA" in r for r in self.tree_rows(app)[1]), timeout=20,
                                     what="the parent's row")
                        self.assertEqual(shown_messages(app), [note])
                        tag = f"{'none' if given is None else 'same'}-{language.lower()}-{size[0]}x{size[1]}"
                        app.do("save", window=MAIN, path=os.path.join(self.pictures, f"relay-added-{tag}.png"))
                        app.do("save", window=MESSAGE, path=os.path.join(self.pictures, f"relay-added-box-{tag}.png"))
                        self.exit(app)
                self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        self.set_language("Chinese")

    def test_copies_given_mac_addresses_with_colons_play_the_parents_camera(self):
        parent = self.start_parent(mac=MAC_A.replace("-", ":").lower())
        with self.start_child(mac=MAC_B.replace("-", ":")) as app:
            self.play_gate(app, "colons")
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())
        for copy in (self.parent, self.child):
            self.assertFalse([line for line in copy.log_lines() if "QELM2_MAC" in line and "ignored" in line])
            self.assertTrue([line for line in copy.log_lines() if "local mac 02-00-00-00-00-0" in line])

    def test_search_lists_replays_and_downloads_the_parents_recordings(self):
        make_recording(os.path.join(self.folder, RECORDING))
        contents = dict(self.files)
        with open(os.path.join(self.folder, RECORDING), "rb") as f:
            contents[RECORDING] = f.read()
        code, probe = ffprobe_frames(os.path.join(self.folder, RECORDING))
        self.assertEqual((code, probe), (0, "h264,320,240,500"))

        parent = self.start_parent()
        with self.start_child() as app:
            row = self.wait_gate(app)
            app.do("click", window=MAIN, id=TAB_RECORD)
            app.wait_for(lambda: self.page_control(app, SEARCH), what="the record search page")
            relay_name = f"{MAC_A}:127.0.0.1"
            # The form names the channel as the tree does.
            self.tree_click(app, row, "click", lambda: (self.page_control(app, TARGET) or {}).get("text") == "Gate")

            # By file: A's three files, in time order, with their sizes.
            app.do("click", window=PAGE, id=SEARCH)
            found = app.wait_for(lambda: (self.page_control(app, RESULTS) or {}).get("items"), timeout=30,
                                 what="the relay search result")
            self.assertEqual(len(found), 3, found)
            for line, name in zip(found, (RECORDING, ODD, EMPTY)):
                self.assertIn(name, line)
            self.assertIn("15361", found[1])
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-search-1920x1080.png"))

            # Downloads: every row ticked, each file byte for byte in B's plan folder.
            app.do("click", window=PAGE, id=CHECK_ALL)
            app.do("click", window=PAGE, id=DOWNLOAD)
            target = os.path.join(self.child_storage, "Record", "VSS", "ParentA", "Gate")

            def arrived():
                got = {}
                for name in contents:
                    path = os.path.join(target, name)
                    if not os.path.exists(path):
                        return None
                    with open(path, "rb") as f:
                        got[name] = f.read()
                return got if all(len(got[n]) == len(contents[n]) for n in contents) else None
            got = app.wait_for(arrived, timeout=90, what="the three downloads")
            for name in contents:
                self.assertEqual(got[name], contents[name], name)
            self.assertEqual(ffprobe_frames(os.path.join(target, RECORDING)), (0, "h264,320,240,500"))
            app.wait_for(lambda: (self.page_control(app, SEARCH) or {}).get("enabled"), timeout=30,
                         what="the download queue to end")

            # A double click on the recording's row replays it in the first player.
            player = os.path.join(self.pictures, "relay-replay.png")

            def picture():
                app.do("save", window=PAGE, id=PLAYER, path=player)
                return read_png(player)[2]
            app.click_row(PAGE, RESULTS, "dblclick", index=0)
            app.wait_for(lambda: colours(picture()) > 8, what="the replayed picture")
            shown = picture()
            app.wait_for(lambda: picture() != shown, timeout=20, what="the replayed picture to change")

            # The filters travel to A: record type (plan, I/O alarm) and the size span.
            def names():
                rows = (self.page_control(app, RESULTS) or {}).get("items") or []
                return [os.path.basename(r.split("\t")[0].strip()) for r in rows]
            for kind, low, high, expected in ((1, "-1", "-1", [RECORDING, ODD, EMPTY]), (2, "-1", "-1", None),
                                             (0, "1", "-1", [RECORDING, ODD]), (0, "-1", "20000", [ODD, EMPTY]),
                                             (0, "1", "20000", [ODD])):
                app.do("select", window=PAGE, id=RECORD_TYPE, index=kind)
                set_text(app, PAGE, MIN_SIZE, low)
                set_text(app, PAGE, MAX_SIZE, high)
                app.do("click", window=PAGE, id=SEARCH)
                if expected is None:
                    self.assertEqual(take_message(app, timeout=30), string(489), (kind, low, high))
                else:
                    app.wait_for(lambda: names() == expected, timeout=30, what=f"the files of {(kind, low, high)}")

            # By date: the day's minute map from A names the recording's minute.
            app.do("click", window=PAGE, id=BY_DATE)
            self.tree_click(app, row, "click",
                            lambda: self.child_log("CSearchRecDlg::OnRelaySearchByDateResponse()"))
            line = self.child_log("CSearchRecDlg::OnRelaySearchByDateResponse()")[-1]
            self.assertIn(f"{relay_name} channel 0 {self.day:%Y-%m-%d}: A 1-1", line)
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-search-bydate-1920x1080.png"))
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())

    def test_an_mp4_plans_recordings_are_listed_replayed_and_downloaded(self):
        for name in self.files:
            os.remove(os.path.join(self.folder, name))
        # A records the camera all day into MP4 files of 12 s.
        self.all_day_plan(12, "<ReccordType>1</ReccordType>")
        parent = self.start_parent()

        def finished():
            names = sorted(n for n in os.listdir(self.folder) if n.endswith(".mp4"))
            return names if len(names) >= 2 else None
        names = parent.wait_for(finished, timeout=150, what="two finished MP4 recordings at A")
        first = os.path.join(self.folder, names[0])
        with open(first, "rb") as f:
            recorded = f.read()
        code, probe = ffprobe_frames(first)
        self.assertEqual(code, 0, probe)
        self.assertTrue(probe.startswith("h264,"), probe)

        with self.start_child() as app:
            row = self.wait_gate(app)
            app.do("click", window=MAIN, id=TAB_RECORD)
            app.wait_for(lambda: self.page_control(app, SEARCH), what="the record search page")
            self.tree_click(app, row, "click", lambda: (self.page_control(app, TARGET) or {}).get("text") == "Gate")

            # By file: the finished MP4 recordings, in time order.
            app.do("click", window=PAGE, id=SEARCH)
            found = app.wait_for(lambda: (self.page_control(app, RESULTS) or {}).get("items"), timeout=30,
                                 what="the relay search result")
            self.assertIn(names[0], found[0])
            self.assertIn(names[1], found[1])
            self.assertTrue(all(".mp4" in line for line in found), found)

            # The first one arrives byte for byte in B's plan folder, and ffprobe reads it.
            app.do("click", window=PAGE, id=CHECK_ALL)
            app.do("click", window=PAGE, id=DOWNLOAD)
            copy = os.path.join(self.child_storage, "Record", "VSS", "ParentA", "Gate", names[0])

            def arrived():
                if not os.path.exists(copy) or os.path.getsize(copy) != len(recorded):
                    return None
                with open(copy, "rb") as f:
                    return f.read()
            self.assertEqual(app.wait_for(arrived, timeout=90, what="the MP4 download"), recorded)
            self.assertEqual(ffprobe_frames(copy), (code, probe))
            app.wait_for(lambda: (self.page_control(app, SEARCH) or {}).get("enabled"), timeout=60,
                         what="the download queue to end")

            # A double click on its row replays it: the picture moves.
            player = os.path.join(self.pictures, "relay-replay-mp4.png")

            def picture():
                app.do("save", window=PAGE, id=PLAYER, path=player)
                return read_png(player)[2]
            app.click_row(PAGE, RESULTS, "dblclick", index=0)
            app.wait_for(lambda: colours(picture()) > 8, what="the replayed picture")
            shown = picture()
            app.wait_for(lambda: picture() != shown, timeout=20, what="the replayed picture to change")
            self.assertFalse([line for line in self.parent.log_lines() if "cannot be opened" in line])

            # By date: the minute of the first recording is marked as recorded.
            app.do("click", window=PAGE, id=BY_DATE)
            self.tree_click(app, row, "click",
                            lambda: self.child_log("CSearchRecDlg::OnRelaySearchByDateResponse()"))
            line = self.child_log("CSearchRecDlg::OnRelaySearchByDateResponse()")[-1]
            minute = int(names[0][:2]) * 60 + int(names[0][2:4])
            runs = [r.split(" ") for r in line.rsplit(": ", 1)[1].split(", ") if r.startswith("A ")]
            self.assertTrue(any(int(a) <= minute <= int(b) for _, span in runs for a, b in [span.split("-")]), line)
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-search-mp4-1920x1080.png"))
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())

    def test_the_shown_channel_is_remembered_and_shown_again_at_the_next_start(self):
        parent = self.start_parent()
        with self.start_child() as app:
            self.play_gate(app, "remembered")
            self.assertTrue(any("Yard" in r for r in self.tree_rows(app)[1]), self.tree_rows(app)[1])
            self.exit(app)
        with open(self.child.path("Config", "RemoteDevInfo.xml"), "rb") as f:
            saved = f.read().decode("gb18030")
        self.assertEqual(saved.count("<RemodeDev "), 1, saved)
        self.assertIn(f'<RemodeDev ParentIp="127.0.0.1" ParentPort="{self.relay_port}" MyIp="127.0.0.1" '
                      f'Mac="{MAC_A}" DevName="Gate"', saved)
        self.assertNotIn("Yard", saved)

        # The next start (a small screen this time) invites it again by itself.
        invited = len(self.calls("TS_InviteDeviceVideo"))
        with self.start_child((1024, 768)) as app:
            app.wait_for(lambda: len(self.calls("TS_InviteDeviceVideo")) > invited,
                         timeout=90, what="the remembered invitation")
            self.wait_video(app, "again")
            self.pane(app, "1024x768")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-live-1024x768.png"))
            row = self.wait_gate(app)
            app.do("click", window=MAIN, id=TAB_RECORD)
            app.wait_for(lambda: self.page_control(app, SEARCH), what="the record search page")
            self.tree_click(app, row, "click", lambda: (self.page_control(app, TARGET) or {}).get("text") == "Gate")
            app.do("click", window=PAGE, id=SEARCH)
            app.wait_for(lambda: shown_message(app) or (self.page_control(app, RESULTS) or {}).get("items"),
                         timeout=30, what="the relay search's answer")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "relay-search-1024x768.png"))
            self.exit(app)
        self.assertEqual(parent.close_main("admin", 30), 0, parent.output())


if __name__ == "__main__":
    unittest.main()
