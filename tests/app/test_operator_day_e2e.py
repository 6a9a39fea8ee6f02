"""End to end: where features meet in an operator's day, through the real
program with real peers (RTSP fixture cameras, the fake ONVIF camera) and no
device simulator file: a watched camera's outages are alarmed once each and
its pane says "Video lost" while it is away; an ONVIF camera on a port of its
own is added as "address:port" or found by discovery, and is reached there
again after a restart; an ONVIF camera given another port on the device form
is reached there, its pane and PTZ too; a preset the camera made is no error;
the panes are as before when a pane patrol stops; a record search on a camera
that has no storage says it failed; clip export of an MP4 recording says it
cuts AVI only; on a real desktop a message box opens above the window that
caused it with the focus, and a page's result box goes with its page, in
Chinese and in English, and so does the exit confirmation; an unattended
station (auto-login with the password saved) records again by itself after
its client was killed and the watchdog started it again; a device name
longer than the form takes is refused with a message; failed log-ins are
logged with the user name, never the password; a camera down in a recording
plan and a refused version request do not fill the log."""
import contextlib
import datetime
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, PLAIN_SCREEN, SETLANG, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from desktop import Desktop, missing_tools  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402
import test_maint_e2e as mt  # noqa: E402

PANEL, FORM = "CAlarmListDlg", "CSettingDevInfoDlg"
RADIO_ONVIF, ADD = 1399, 1121
NAME, ADDRESS, LOGIN_FIELD, PASSWORD = 1054, 1049, 1050, 1052
DISCONNECTED, CONNECTED = e2e.string(403), e2e.string(404)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class OperatorDay(E2ECase):
    """A private program copy with a journal; cameras of the fixture that
    ask for admin/admin."""
    def setUp(self):
        self.private_copy()

    def camera(self, port=0):
        return self.rtsp_camera("--port", str(port), "--user", "admin", "--password", "admin")

    def log_count(self, text):
        return sum(text in line for line in self.copy.log_lines())

    def wait_log(self, app, text, count=1, timeout=30):
        app.wait_for(lambda: self.log_count(text) >= count, timeout=timeout, what=f"{count} x '{text}' in the log")

    def form_control(self, app, cid):
        """A shown control of the device form, which lies in the main window."""
        return e2e.shown_control(app.window(MAIN), cid, FORM)

    def open_device_form(self, app):
        app.do("click", window=MAIN, id=1015)  # the configuration tab
        app.wait_for(lambda: self.form_control(app, NAME), what="the device form")

    def panel_rows(self, app):
        main = app.window(MAIN)
        lst = next((c for c in main["controls"] if c["id"] == 1060 and c.get("owner") == PANEL), None)
        return [json.dumps(r, ensure_ascii=False) for r in (lst or {}).get("items", [])]


class WatchedCameraAlarms(OperatorDay):
    def loss_marked(self, app, tag):
        """The selected pane shows the video-loss text (its orange, 0xF7 0x71 0x21)."""
        rows = self.pane_picture(app, f"pane-loss-{tag}.png")
        return sum(1 for row in rows for (r, g, b) in row[::2]
                   if r > 200 and 80 < g < 150 and b < 80) > 20

    def test_a_watched_camera_is_alarmed_once_per_outage(self):
        cam = self.camera()
        port = cam.port
        write_devices(self.copy, device_xml("Gate", "IPC100", port, online=0, password="admin"))
        offline, online = "The device offline. DevName=Gate", "DevName=Gate login ok!"
        with self.start() as app:
            self.login(app)
            self.wait_log(app, online)
            self.play(app, "Gate", "watched")
            self.assertFalse(self.loss_marked(app, "before"))
            for outage in (1, 2):
                cam.stop()
                self.wait_log(app, offline, outage)
                # The pane says the video is lost; an empty pane says nothing.
                try:
                    app.wait_for(lambda: self.loss_marked(app, f"lost-{outage}"), timeout=30, what="the loss mark")
                except Exception:
                    with open(self.journal, encoding="utf-8", errors="replace") as f:
                        self.fail("".join(l for l in f if "Stream" in l or "LossMark" in l or "Render" in l))
                cam = self.camera(port)
                self.wait_log(app, online, outage + 1)
                self.wait_video(app, f"back-{outage}")
                app.wait_for(lambda: not self.loss_marked(app, f"back-{outage}"), timeout=30,
                             what="the loss mark gone")

            def alarmed(word):  # rows name the camera by its address
                return [r for r in self.panel_rows(app) if word in r and "127.0.0.1" in r]
            try:
                app.wait_for(lambda: len(alarmed(DISCONNECTED)) >= 2, timeout=20, what="two disconnection rows")
            except Exception:
                self.fail(f"not two disconnection rows: {self.panel_rows(app)}")
            self.assertEqual(len(alarmed(DISCONNECTED)), 2, self.panel_rows(app))
            self.assertEqual(len(alarmed(CONNECTED)), 3, self.panel_rows(app))
            now = datetime.datetime.now()
            path = self.copy.path("Alarm", f"{now.year}-{now.month}-{now.day}", "Gate.xml")
            app.wait_for(lambda: read(path).count(b'Type="1"') >= 2, timeout=40, what="the day's alarm log")
            self.assertEqual(read(path).count(b'Type="1"'), 2, read(path))
            self.exit(app)


class OnvifCameraOnItsOwnPort(OperatorDay):
    """The fake ONVIF camera on 127.0.0.2, on a port that is not 80."""
    def setUp(self):
        self.require_onvif()
        super().setUp()
        self.onvif = self.onvif_camera("--discovery", "--address", "127.0.0.2")
        if not self.onvif.port or not self.onvif.discovery:
            self.skipTest("the fake ONVIF camera did not start")
        # A device elsewhere, so that the first-run discovery stays away.
        write_devices(self.copy, device_xml("Far", "FAR1", 554, online=0, ip="127.0.0.9"))

    def add_onvif(self, app, address):
        self.open_device_form(app)
        app.do("click", window=FORM, id=RADIO_ONVIF)
        for cid, text in ((NAME, "Dome"), (ADDRESS, address), (LOGIN_FIELD, "admin"), (PASSWORD, "admin")):
            e2e.set_text(app, FORM, cid, text)
        app.do("click", window=FORM, id=ADD)
        return e2e.take_message(app)

    def saved_service(self):
        """The service address the device file keeps for Dome."""
        with open(self.copy.path("Config", "DevInfo.xml"), encoding="gb18030") as f:
            text = f.read()
        for dev in re.findall(r"<Dev>.*?</Dev>", text, re.S):
            if "<DevName>Dome</DevName>" in dev:
                found = re.search(r"<OnvifSerAddr>([^<]*)</OnvifSerAddr>", dev)
                return found.group(1) if found else ""
        return ""

    def check_reached_after_restart(self):
        """A start without discovery reaches the camera at the saved address, and says so."""
        used = f"Device control: 127.0.0.2:{self.onvif.port} logged in."
        seen, lines = len(self.onvif.asked()), len(self.copy.log_lines())
        with self.start() as app:
            self.login(app)
            self.wait_log(app, used, 2)
            app.wait_for(lambda: ("127.0.0.2", "GetProfiles") in self.onvif.asked()[seen:], timeout=60,
                         what="the camera's profiles read again")
            self.exit(app)
        self.assertFalse([line for line in self.copy.log_lines()[lines:] if "127.0.0.2:80 " in line])

    def test_an_address_with_its_port_is_taken_and_kept(self):
        url = f"http://127.0.0.2:{self.onvif.port}/onvif/device_service"
        with self.start() as app:
            self.login(app)
            # A port out of range is refused on the form, as a bad address is.
            self.assertTrue(self.add_onvif(app, "127.0.0.2:99999").endswith(e2e.string(1571).split("%s")[1]))
            self.assertEqual(self.saved_service(), "")
            self.assertEqual(self.add_onvif(app, f"127.0.0.2:{self.onvif.port}"), e2e.string(609))
            self.assertEqual(self.saved_service(), url)
            self.wait_log(app, f"Device control: 127.0.0.2:{self.onvif.port} logged in.")
            self.exit(app)
        self.check_reached_after_restart()

    def test_the_address_found_by_discovery_is_kept(self):
        with self.start(env={"QELM2_ONVIF_PROBE_TARGET": self.onvif.discovery}) as app:
            self.login(app)
            self.assertEqual(self.add_onvif(app, "127.0.0.2"), e2e.string(609))
            app.wait_for(lambda: str(self.onvif.port) in self.saved_service(), timeout=40,
                         what="the found service address in the device file")
            self.exit(app)
        self.check_reached_after_restart()


    def profile_streams(self):
        """Streams opened from an ONVIF camera's profile, as journaled."""
        return [f for f in e2e.journal_calls(self.journal, "StreamPullControl::AddStream") if "/Profile_" in f[0]]

    def test_a_new_port_on_the_form_moves_the_camera_its_pane_and_its_ptz_there(self):
        second = self.onvif_camera("--address", "127.0.0.2")
        if not second.port:
            self.skipTest("the second fake ONVIF camera did not start")
        cameras = {self.onvif.port: self.onvif, second.port: second}
        with self.start() as app:
            self.login(app)
            self.assertEqual(self.add_onvif(app, f"127.0.0.2:{self.onvif.port}"), e2e.string(609))
            self.wait_log(app, f"Device control: 127.0.0.2:{self.onvif.port} logged in.")
            app.do("click", window=MAIN, id=1012)  # the live page
            self.open_in_pane(app, "Dome")
            # There and back: the second move starts from a record the first one wrote.
            for old, new in ((self.onvif.port, second.port), (second.port, self.onvif.port)):
                with self.subTest(move=(old, new)):
                    self.move(app, cameras[old], cameras[new])
            self.exit(app)

    def move(self, app, old, new):
        """Types the new port on the form: the camera, its pane and its PTZ are reached there."""
        here = ("127.0.0.2", "GetStreamUri")
        # The form shows the port the camera is reached at.
        self.select_on_device_page(app, "Dome")
        self.assertEqual(self.form_control(app, ADDRESS)["text"], f"127.0.0.2:{old.port}")
        streams, logins, asked = len(self.profile_streams()), self.log_count(f"127.0.0.2:{new.port} logged in."), \
            len(new.asked())
        e2e.set_text(app, FORM, ADDRESS, f"127.0.0.2:{new.port}")
        app.do("click", window=FORM, id=1120)  # modify
        self.assertEqual(e2e.take_message(app), e2e.string(614))
        self.wait_log(app, f"Device control: 127.0.0.2:{new.port} logged in.", logins + 1)
        self.assertEqual(self.saved_service(), f"http://127.0.0.2:{new.port}/onvif/device_service")
        # The pane opens the camera again, asking it at its new port.
        app.wait_for(lambda: len(self.profile_streams()) > streams, timeout=30, what="the pane opened again")
        self.assertIn(here, new.asked()[asked:])
        # The PTZ button reads the presets there, not at the old port.
        app.do("click", window=MAIN, id=1012)
        presets = ("127.0.0.2", "GetPresets")
        seen_old, seen_new = old.asked().count(presets), new.asked().count(presets)
        app.do("click", window=MAIN, id=1061)
        try:
            app.wait_for(lambda: new.asked().count(presets) > seen_new, timeout=30, what="GetPresets at the new port")
        except Exception:
            self.fail(self.preset_read_state(app, old, new))
        self.assertEqual(old.asked().count(presets), seen_old)
        # The old session is gone: two of the new one's clock queries pass with
        # nothing asked at the old port.
        clock, mark = ("127.0.0.2", "GetSystemDateAndTime"), len(old.asked())
        clocks = new.asked().count(clock)
        app.wait_for(lambda: new.asked().count(clock) >= clocks + 2, timeout=30, what="two clock queries")
        self.assertEqual(old.asked()[mark:], [])

    def preset_read_state(self, app, old, new):
        """What a preset read that never came left to see: boxes, the read's calls, each port's questions."""
        return (f"no GetPresets at the new port; boxes shown {e2e.shown_messages(app)}; "
                f"preset reads {self.calls('OVF_PTZ_GetPresets')}; "
                f"old port asked {old.asked()[-8:]}; new port asked {new.asked()[-8:]}; "
                f"log {self.copy.log_lines()[-15:]}")

    def open_in_pane(self, app, name):
        """Double-clicks the camera in the device tree: a pane opens its profile stream."""
        app.wait_for(lambda: self.online(name), timeout=30, what=f"{name} online")
        if not e2e.click_tree_row(app, name, self.profile_streams, "the pane opening", click="dblclick"):
            self.fail(f"{name}'s profile stream never opened in a pane")


class MaintenanceList(mt.MaintPage, OperatorDay):
    """The maintenance page has one row per device address: every online
    device on an address of its own is listed, RTSP cameras too (without a
    version: they have no maintenance channel)."""
    def rtsp_at(self, address):
        return self.rtsp_camera("--address", address, "--user", "admin", "--password", "admin").port

    def test_every_online_device_address_has_a_row(self):
        onvif = self.onvif_camera("--address", "127.0.0.2")
        gate, yard = self.rtsp_at("127.0.0.11"), self.rtsp_at("127.0.0.12")
        write_devices(self.copy, device_xml("Gate", "IPC1", gate, online=0, password="admin", ip="127.0.0.11"),
                      device_xml("Yard", "IPC2", yard, online=0, password="admin", ip="127.0.0.12"),
                      # Another stream of the Gate camera's address: the same row.
                      device_xml("Dock-B", "IPC3", gate, online=0, password="admin", ip="127.0.0.11",
                                 ptz_port=5001),
                      device_xml("Dome", "ONVIF1", online=0, password="admin", ip="127.0.0.2",
                                 onvif_address=f"http://127.0.0.2:{onvif.port}/onvif/device_service"))
        with self.start() as app:
            self.login(app)
            for name in ("Gate", "Yard", "Dock-B"):
                self.wait_log(app, f"DevName={name} login ok!")
            self.open_maint(app)
            want = {"127.0.0.11", "127.0.0.12", "127.0.0.2"}
            app.wait_for(lambda: {r[1] for r in self.rows(app) if len(r) > 1} == want, timeout=60,
                         what=f"rows of {want}, not {self.rows(app)}")
            self.exit(app)


class PanePatrol(OperatorDay):
    """Pane 1 patrols Cam2 and Cam3, which panes 2 and 3 show."""
    BAR, PATROL = "CVideoToolbarDlg", 1284

    def pane_pictures(self, app, tag):
        """The four panes as shown: True for a pane with a picture, False for a black one."""
        path = os.path.join(self.pictures, f"patrol-{tag}.png")
        app.do("save", window=MAIN, path=path)
        rows = e2e.read_png(path)[2]
        panes = sorted((c for c in app.window(MAIN)["controls"] if c["class"] == "CVideoWnd" and c["visible"]),
                       key=lambda c: (c["y"], c["x"]))[:4]
        shown = []
        for c in panes:
            inner = [r[c["x"] + 4:c["x"] + c["w"] - 4] for r in rows[c["y"] + 4:c["y"] + c["h"] - 4]]
            shown.append(e2e.colours(inner) > 8)
        return shown

    def test_the_panes_are_as_before_when_the_patrol_stops(self):
        cam = self.rtsp_camera()  # no log-in asked, so that it can be warmed
        cam.warm("/mpeg4", "/mpeg4cif")
        write_devices(self.copy, *(device_xml(f"Cam{i}", f"IPC{i}", cam.port, online=0, password="admin")
                                   for i in (1, 2, 3)))
        e2e.write_recover(self.copy, *((f"IPC{i}", f"Cam{i}", i - 1) for i in (2, 3)), status=False)
        tour = "".join(f"<Point><DispMode></DispMode><StayTime>2</StayTime>"
                       f'<DevName1 StreamType="1">Cam{i}</DevName1></Point>' for i in (2, 3))
        with open(self.copy.path("Config", "PatrolInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<PatrolList><Patrol><DecodeName>Player-1'
                    f"</DecodeName>{tour}</Patrol></PatrolList>")
        before = [False, True, True, False]
        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: self.pane_pictures(app, "before") == before, timeout=60,
                         what="Cam2 and Cam3 in panes 2 and 3")
            app.do("click", window=self.BAR, id=self.PATROL)
            self.wait_log(app, "CB_Patrol:Add a patrol point watch, DevName = Cam3", timeout=40)
            app.do("click", window=self.BAR, id=self.PATROL)
            try:
                app.wait_for(lambda: self.pane_pictures(app, "after") == before, timeout=40,
                             what="the panes as before")
            except Exception:
                self.fail(f"panes with pictures {self.pane_pictures(app, 'after')}, before {before}")
            self.exit(app)


class RecordSearchPage(OperatorDay):
    PAGE, CUT, SOURCE, SEARCH = "CSearchRecDlg", 1489, 1114, 1218

    def search_page_on(self, app, name):
        """The record search page with the camera clicked in the device panel as its target."""
        page = self.PAGE
        app.do("click", window=MAIN, id=1013)  # the record search tab
        app.wait_for(lambda: self.inside(app, page, self.SEARCH), what="the search page")
        def targeted():
            target = self.inside(app, page, 1233)
            return target and target["text"] == name
        if not e2e.click_tree_row(app, name, targeted, f"{name} as the search target"):
            self.fail(f"{name} did not become the search target")

    def test_a_search_on_a_camera_without_storage_says_it_failed(self):
        cam = self.camera()
        write_devices(self.copy, device_xml("Gate", "IPC100", cam.port, online=0, password="admin"))
        with self.start() as app:
            self.login(app)
            self.wait_log(app, "DevName=Gate login ok!")
            self.search_page_on(app, "Gate")
            app.do("select", window=self.PAGE, id=self.SOURCE, index=1)  # the device's own storage
            app.do("click", window=self.PAGE, id=self.SEARCH)
            self.assertEqual(e2e.take_message(app), e2e.string(1772))
            self.exit(app)


    def test_clip_export_of_an_mp4_recording_says_it_cuts_avi_only(self):
        storage = self.copy.path("storage")
        folder = e2e.day_folder(storage, "Gate")
        os.makedirs(folder)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=10:size=320x240:rate=25", "-c:v", "mpeg4",
                        os.path.join(folder, "000100-vv-1.mp4")], check=True)
        write_devices(self.copy, device_xml("Gate", "IPC100", 9, online=0, ip="127.0.0.9"))
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")], name="Day", on=False, always=False)
        page = self.PAGE
        with self.start() as app:
            self.login(app)
            self.search_page_on(app, "Gate")
            app.do("click", window=page, id=1218)
            app.wait_for(lambda: (self.inside(app, page, 1239) or {}).get("items"), timeout=20,
                         what="the search result")

            def playing():
                cells = ((self.inside(app, page, 1239) or {}).get("items") or [""])[0].split("\t")
                return len(cells) > 3 and "1:" in cells[3]
            app.click_row(page, 1239, "dblclick", index=0)
            app.wait_for(playing, what="the row playing")
            app.do("click", window=page, id=self.CUT)
            self.assertEqual(e2e.take_message(app), e2e.string(1770))
            self.assertFalse([w for w in app.windows("CCropDlg") if w["visible"]])
            self.exit(app)


@unittest.skipIf(missing_tools(), f"needs {', '.join(missing_tools())}")
class MessageBoxesOnTheDesktop(OperatorDay):
    SETTINGS, ADD_PATROL, BOX = "CSysSettingDlg", "CAddPatrolDlg", "CResMsgDlg"
    TABS, TARGETS, PAGE_ADD, STAY, DIALOG_ADD, DIALOG_CANCEL = 1366, 1313, 1144, 1048, 1144, 1001

    def x_window(self, desk, app, window):
        """The X window of a shown window of the program, found by its place."""
        where = (window["x"], window["y"], window["w"], window["h"])
        return app.wait_for(lambda: next((w for w in desk.windows(app.proc.pid) if desk.geometry(w) == where), None),
                            what=f"{window['class']} on the screen at {where}")

    def placed(self, desk, app, cls):
        """A shown window of the class once the window manager has placed it where the program says."""
        def found():
            w = next((w for w in app.windows(cls) if w["visible"]), None)
            where = w and (w["x"], w["y"], w["w"], w["h"])
            return w if w and any(desk.geometry(x) == where for x in desk.windows(app.proc.pid)) else None
        return app.wait_for(found, what=f"{cls} placed on the screen")

    def click(self, desk, window, control):
        desk.click(window["x"] + control["x"] + control["w"] // 2, window["y"] + control["y"] + control["h"] // 2)

    def shown_box(self, app):
        return next((w for w in app.windows(self.BOX) if w["visible"]), None)

    def check_box_on_top(self, desk, app, below, text, picture):
        """The shown box says text, lies above `below` and has the focus; a real click on OK closes it."""
        box = self.placed(desk, app, self.BOX)
        self.assertEqual(e2e.shown_message(app), text)
        wid, under = self.x_window(desk, app, box), self.x_window(desk, app, below)
        stack = desk.stacking()
        self.assertGreater(stack.index(wid), stack.index(under), "the box opened behind")
        app.wait_for(lambda: desk.active_window() == wid, what="the box to have the focus")
        desk.grab(picture)
        self.click(desk, box, e2e.shown_control(box, e2e.MESSAGE_OK))
        app.wait_for(lambda: not self.shown_box(app), what="the box to close on a real click")

    def test_boxes_open_above_their_window_and_go_with_their_page(self):
        # A real camera in the list, as on a station (a station with no
        # device at all would search for cameras first).
        cam = self.camera()
        write_devices(self.copy, device_xml("Gate", "IPC100", cam.port, online=0, password="admin"))
        for language in ("Chinese", "English"):  # Chinese while nothing is chosen
            if language != "Chinese":
                if not os.path.exists(SETLANG):
                    with self.subTest(language=language):
                        self.skipTest("the SetLanguage tool is not built")
                    continue
                self.set_language(language)
            for width, height in ((1920, 1080), (1024, 768)):
                with self.subTest(language=language, screen=(width, height)), contextlib.ExitStack() as stack:
                    desk = stack.enter_context(Desktop(width, height))
                    app = stack.enter_context(self.start_on(desk))
                    self.boxes_of_a_session(desk, app, language, width, height)

    def boxes_of_a_session(self, desk, app, language, width, height):
        def text(sid):
            return e2e.string(sid, language)
        tag = f"{language.lower()}-{width}x{height}"
        self.login(app)
        # The add-patrol dialog's stay-time message, over the modal dialog.
        e2e.open_system_settings(app)
        app.do("select", window=self.SETTINGS, id=self.TABS, text=text(1053))
        app.wait_for(lambda: e2e.control(app, self.SETTINGS, self.TARGETS), what="the patrol page")
        app.do("select", window=self.SETTINGS, id=self.TARGETS, index=0)
        app.do("click", window=self.SETTINGS, id=self.PAGE_ADD)
        dialog = self.placed(desk, app, self.ADD_PATROL)
        e2e.set_text(app, self.ADD_PATROL, self.STAY, "5")
        self.click(desk, dialog, e2e.shown_control(dialog, self.DIALOG_ADD))
        self.check_box_on_top(desk, app, dialog, text(912),
                              os.path.join(self.pictures, f"box-over-add-patrol-{tag}.png"))
        self.click(desk, dialog, e2e.shown_control(app.window(self.ADD_PATROL), self.DIALOG_CANCEL))
        app.wait_for(lambda: not e2e.visible(app.window(self.ADD_PATROL)), what="the dialog to close")
        app.do("wm-close", window=self.SETTINGS)
        app.wait_for(lambda: not e2e.visible(app.window(self.SETTINGS)), what="the settings to close")

        # A result box of the device page goes when the live page is chosen by a real click.
        name = f"Cam{width}{language[0]}"
        self.open_device_form(app)
        ptz_port = str(width + (language == "English"))  # a device of its own in each session
        for cid, value in ((NAME, name), (ADDRESS, "127.0.0.1"), (1051, "554"), (1053, ptz_port),
                           (LOGIN_FIELD, "admin"), (PASSWORD, "admin")):
            e2e.set_text(app, FORM, cid, value)
        app.do("click", window=FORM, id=ADD)
        app.wait_for(lambda: e2e.shown_message(app) == text(609), what="the result box")
        main = app.window(MAIN)
        desk.grab(os.path.join(self.pictures, f"box-result-{tag}.png"))
        self.click(desk, main, e2e.shown_control(main, 1012))
        app.wait_for(lambda: not self.shown_box(app), what="the result box to go with its page")

        # The exit confirmation: above the main window, with the focus.
        self.click(desk, main, e2e.shown_control(main, 1064))
        confirm = self.placed(desk, app, e2e.LOGIN)
        wid, under = self.x_window(desk, app, confirm), self.x_window(desk, app, app.window(MAIN))
        stack = desk.stacking()
        self.assertGreater(stack.index(wid), stack.index(under), "the exit confirmation opened behind")
        app.wait_for(lambda: desk.active_window() == wid, what="the exit confirmation to have the focus")
        desk.grab(os.path.join(self.pictures, f"exit-confirmation-{tag}.png"))
        app.do("type", window=e2e.LOGIN, id=1003, text="admin")
        app.do("click", window=e2e.LOGIN, id=1000)
        self.assertEqual(app.wait_exit(30), 0)


class DeviceForm(OperatorDay):
    def test_a_name_longer_than_the_field_is_refused_with_a_message(self):
        cam = self.camera()
        too_long, longest = "N" * 300, "L" * 64
        with self.start() as app:
            self.login(app)
            self.open_device_form(app)
            for name, message, kept in ((too_long, e2e.string(1592), False), (longest, e2e.string(609), True)):
                for cid, text in ((NAME, name), (ADDRESS, "127.0.0.1"), (1051, str(cam.port)), (1053, "5001"),
                                  (LOGIN_FIELD, "admin"), (PASSWORD, "admin")):
                    e2e.set_text(app, FORM, cid, text)
                self.assertEqual(self.form_control(app, NAME)["text"], name)  # nothing cut unseen
                app.do("click", window=FORM, id=ADD)
                self.assertEqual(e2e.take_message(app), message)
                with open(self.copy.path("Config", "DevInfo.xml"), encoding="gb18030") as f:
                    self.assertEqual(f"<DevName>{name}</DevName>" in f.read(), kept)
            self.exit(app)


class FailedLogins(OperatorDay):
    def test_a_refused_log_in_and_exit_confirmation_are_logged_without_the_password(self):
        write_devices(self.copy)
        with self.start() as app:
            app.wait_for(lambda: e2e.visible(app.window(e2e.LOGIN)), what="the login window")
            for user, password in (("admin", "Wrong-Secret-1"), ("nobody", "Wrong-Secret-2")):
                for cid, text in ((1002, user), (1003, password)):
                    app.do("key", window=e2e.LOGIN, id=cid, key="ctrl+a")
                    app.do("key", window=e2e.LOGIN, id=cid, key="Delete")
                    app.do("type", window=e2e.LOGIN, id=cid, text=text)
                app.do("click", window=e2e.LOGIN, id=1000)
                e2e.take_message(app)
            self.login(app)
            # The exit confirmation, with a wrong password first.
            app.do("click", window=MAIN, id=1064)
            app.wait_for(lambda: e2e.visible(app.window(e2e.LOGIN)), what="the exit confirmation")
            app.do("type", window=e2e.LOGIN, id=1003, text="Wrong-Secret-3")
            app.do("click", window=e2e.LOGIN, id=1000)
            e2e.take_message(app)
            self.wait_log(app, 'exit confirmation of user "admin" refused')
            e2e.set_text(app, e2e.LOGIN, 1003, "admin")
            app.do("click", window=e2e.LOGIN, id=1000)
            self.assertEqual(app.wait_exit(30), 0)
        lines = self.copy.log_lines()
        self.assertTrue(any('log-in of user "admin" refused' in l for l in lines), lines)
        self.assertTrue(any('log-in of user "nobody" refused' in l for l in lines), lines)
        self.assertFalse([l for l in lines if "Wrong-Secret" in l])


class LogNoise(OperatorDay):
    """Repeating failures are logged a bounded number of times: a camera in
    an enabled recording plan that is down, shown in a pane, and the version
    request an RTSP camera refuses at its log-in."""
    NO_RENDER = "CRecSchemeManager:Have't find media render stream, record refued.DevName=Gate"

    # Plan passes run five times a second; over this window the line, once
    # written at each pass, was written about a hundred times. A loaded
    # machine runs fewer passes, which can only lower the count.
    WINDOW_S = 20

    def test_a_camera_down_in_a_recording_plan_and_a_refused_version_request_do_not_fill_the_log(self):
        down = e2e.free_port()  # nothing listens there
        yard = self.rtsp_camera("--address", "127.0.0.13", "--user", "admin", "--password", "admin")
        storage = self.copy.path("storage")
        os.makedirs(storage)
        write_devices(self.copy, device_xml("Gate", "IPC100", down, online=0, password="admin"),
                      device_xml("Yard", "IPC200", yard.port, online=0, password="admin", ip="127.0.0.13"))
        e2e.write_recover(self.copy, ("IPC100", "Gate", 0))
        # The plan records the stream the pane shows, so the pane's stream is the one it waits for.
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")], extra="<RecStreamType>1</RecStreamType>")
        with self.start() as app:
            self.login(app)
            self.wait_log(app, "DevName=Yard login ok!")
            self.wait_log(app, self.NO_RENDER)
            begun = time.monotonic()
            while time.monotonic() - begun < self.WINDOW_S:
                app.do("windows")  # the program answers all along
                time.sleep(0.5)
            # A repeating line is written again once a minute at most.
            minutes = int((time.monotonic() - begun) // 60) + 1
            self.assertLessEqual(self.log_count(self.NO_RENDER), minutes + 1)
            # Yard refused its version at its one log-in and was not asked again:
            # the refusal, the request, its answer and what the answer meant.
            version = [l for l in self.copy.log_lines()
                       if "127.0.0.13:5000: maintenance command 1012" in l or "version info" in l
                       or "DevName=Yard refused the version request." in l or "file system version" in l]
            self.assertLessEqual(len(version), 4, version)
            self.assertEqual(sum("refused the version request" in l for l in version), 1, version)
            self.exit(app)


class UnattendedStation(OperatorDay):
    def recordings(self, storage, since=0.0):
        """Recording files of the camera that hold pictures (".tmp" while written), begun after `since`."""
        return [p for p in glob.glob(os.path.join(storage, "**", "*.*"), recursive=True)
                if p.endswith((".avi", ".mp4", ".avi.tmp", ".mp4.tmp")) and os.path.getctime(p) > since
                and os.path.getsize(p) > 50000]

    def test_recording_resumes_by_itself_after_the_client_is_killed(self):
        cam = self.camera()
        storage = self.copy.path("storage")
        os.makedirs(storage)
        write_devices(self.copy, device_xml("Gate", "IPC100", cam.port, online=0, password="admin"))
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")])
        # What the README asks of such a station: one log-in with the password saved.
        with self.start() as app:
            app.wait_for(lambda: e2e.visible(app.window(e2e.LOGIN)), what="the login window")
            for cid, text in ((1002, "admin"), (1003, "admin")):
                e2e.set_text(app, e2e.LOGIN, cid, text)
            app.do("click", window=e2e.LOGIN, id=1006)  # save the password
            app.do("click", window=e2e.LOGIN, id=1000)
            app.wait_for(lambda: e2e.visible(app.window(MAIN)), what="the main window")
            self.password = "admin"
            self.exit(app)
        client = os.path.basename(self.copy.exe)
        with self.start(env=PLAIN_SCREEN, args=("autologin",)) as app:
            app.wait_for(lambda: app.window(MAIN), timeout=60, what="the main window without a log-in")
            try:
                app.wait_for(lambda: self.recordings(storage), timeout=120, what="a recording")
            except Exception:
                files = [(p, os.path.getsize(p)) for p in glob.glob(os.path.join(storage, "**", "*"), recursive=True)]
                self.fail(f"no recording: {files}")
            self.wait_log(app, "start watch success.", timeout=90)
            killed = time.time()
            os.kill(app.proc.pid, signal.SIGKILL)
            app.proc.wait()
            app.wait_for(lambda: self.copy.pids(client), timeout=60, what="the client started again")
            app.wait_for(lambda: self.recordings(storage, killed), timeout=120,
                         what="a recording begun after the kill, with nobody at the station")


if __name__ == "__main__":
    unittest.main()
