"""End to end: the system settings window of the real program, opened from
the settings menu, on its storage, PTZ protocol, display and time/alarm
pages. Display choices reach UserInfo.xml and the next start; turning the
further screens off brings the record search page home; the time sync
reaches every registered row of the device simulator's cameras and
recorder; the PTZ protocol library is loaded, kept in PtzProtocol.xml and
used by the PTZ panel; the user's folder takes snapshots and reaches the
record search players. Pictures of the four pages at 1920x1080 and 1024x768
(QELM2_PICTURES=<folder> keeps them)."""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import SMALL_CAMERA, E2ECase  # noqa: E402
from automation import AutomationError  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

MAIN, SETTINGS, BOX = "CIPCClientDlg", "CSysSettingDlg", "CResMsgDlg"
SETTING_BUTTON, SYS_CONFIG, TABS = 1254, 32882, 1366
STORAGE, PTZ, DISPLAY, ALARM = "CSettingSavePath", "CSettingPtzProtocol", "CSetSwitchStreamDlg", "CSettingAlarmAudio"
# Tab index of each page.
TAB = {STORAGE: 0, PTZ: 2, DISPLAY: 4, ALARM: 5}
# Storage page.
FOLDER, BROWSE, SAVE, CANCEL = 1048, 1189, 1312, 1001
BROWSE_NAME, BROWSE_ACCEPT = 1734, 1735
# PTZ protocol page.
PROTOCOL_BOX, PROTOCOL_COMBO = 1363, 1365
# Display page.
AUTO_SWITCH, LAST_FRAME, BMP, JPG, RAW, PANES, MONITOR_MODE, EXIT_CONFIRM = 1367, 1372, 1374, 1375, 1376, 1378, 1382, 1419
# Time/alarm page.
ALARM_ALL, ALARM_LINKAGE, FILTER, SYNC, INTERVAL, DIFF, OK = 1368, 1369, 1383, 1399, 1049, 1048, 1000
# PTZ panel.
PANEL, ADVANCE_COMBO, ADVANCE_BUTTON, PTZ_BUTTON = "CPTZDlg", 1054, 1055, 1061
CAPTURE, TOOLBAR = 1020, "CVideoToolbarDlg"
TEMPLATE = b'<?xml version="1.0" encoding="gb2312" ?>\n<PtzProtocol>\n</PtzProtocol>'
LEAF = {"QPushButton", "QRadioButton", "QCheckBox", "CSettingCheckBox", "CSettingRadioButton", "QLineEdit", "QComboBox", "QLabel", "QGroupBox"}


def recorder_rows():
    """A recorder of two channels: its own row and one per channel, one address."""
    rows = []
    for channel, name in ((0, "Hall"), (1, "Hall-1"), (2, "Hall-2")):
        rows.append(device_xml(name, "NVR1", ip="127.0.0.3").replace("<DevType>1</DevType>", "<DevType>4</DevType>")
                    .replace("<CurNVRChannel>0</CurNVRChannel><NVRChannels>0</NVRChannels>",
                             f"<CurNVRChannel>{channel}</CurNVRChannel><NVRChannels>2</NVRChannels>"))
    return rows


class SysSettingsE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port),
                      device_xml("Door", "IPC200", self.port, ip="127.0.0.2"), *recorder_rows())
        with open(self.copy.path("Config", "DevInfo.xml")) as f:
            text = f.read()
        with open(self.copy.path("Config", "DevInfo.xml"), "w") as f:
            f.write(text.replace("</DevInfo>", '<AlarmAudio AudioInfo="0"/></DevInfo>'))
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim>'
                    '<Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" Type="1"/>'
                    '<Device Address="127.0.0.2" Port="5000" User="admin" Password="123456" Type="1"/>'
                    '<Device Address="127.0.0.3" Port="5000" User="admin" Password="123456" Type="4" Channels="2"/>'
                    '</DeviceSim>')

    # --- the program ---------------------------------------------------------------

    def file(self, name):
        with open(self.copy.path("Config", name), "rb") as f:
            return f.read()

    def open_settings(self, app):
        e2e.open_system_settings(app)

    def show_page(self, app, page):
        app.do("select", window=SETTINGS, id=TABS, index=TAB[page])
        app.wait_for(lambda: self.ctl(app, page) is not None, what=f"the {page} page")

    @staticmethod
    def ctl(app, owner, cid=None):
        """The shown control cid of the page owner (the page itself without cid)."""
        w = app.window(SETTINGS) or {}
        for c in w.get("controls", []):
            if not c["visible"]:
                continue
            if cid is None and c["class"] == owner:
                return c
            if cid is not None and c["id"] == cid and c.get("owner") == owner:
                return c
        return None

    def click(self, app, owner, cid):
        app.do("click", window=SETTINGS, id=cid, owner=owner)

    def type_text(self, app, owner, cid, text):
        app.do("key", window=SETTINGS, id=cid, owner=owner, key="ctrl+a")
        app.do("key", window=SETTINGS, id=cid, owner=owner, key="Delete")
        if text:
            app.do("type", window=SETTINGS, id=cid, owner=owner, text=text)

    def panes(self, app):
        return [c for c in app.window(MAIN)["controls"] if c["class"] == "CVideoWnd" and c["visible"]]

    def pictures_of_pages(self, app, tag):
        w = app.window(SETTINGS)
        for page in (STORAGE, PTZ, DISPLAY, ALARM):
            self.show_page(app, page)
            path = os.path.join(self.pictures, f"settings-{page}-{tag}.png")
            app.do("save", window=SETTINGS, path=path)
            self.assertGreater(os.path.getsize(path), 1000)
            # The page's controls lie inside the window and cover none of each other.
            shown = [c for c in app.window(SETTINGS)["controls"]
                     if c["visible"] and c.get("owner") == page and c["id"] > 0 and c["class"] in LEAF
                     and c["class"] != "QGroupBox"]
            self.assertGreater(len(shown), 3, page)
            for c in shown:
                self.assertTrue(0 <= c["x"] and c["x"] + c["w"] <= w["w"], (page, c))
                self.assertTrue(0 <= c["y"] and c["y"] + c["h"] <= w["h"], (page, c))
            for i, a in enumerate(shown):
                for b in shown[i + 1:]:
                    apart = (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"]
                             or a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])
                    self.assertTrue(apart, (page, a["id"], b["id"]))
        # The window fits the screen.
        self.assertLessEqual(w["w"], int(tag.split("x")[0]))
        self.assertLessEqual(w["h"], int(tag.split("x")[1]))

    # --- display page ---------------------------------------------------------------

    def set_user_value(self, tag, value):
        path = self.copy.path("Config", "UserInfo.xml")
        with open(path, "rb") as f:
            text = f.read()
        text, n = re.subn(rb"<%s>[^<]*</%s>" % (tag, tag), b"<%s>%s</%s>" % (tag, value, tag), text)
        self.assertEqual(n, 1, tag)
        with open(path, "wb") as f:
            f.write(text)

    def test_display_choices_reach_the_file_and_the_next_start(self):
        with self.start() as app:
            self.login(app)
            self.open_settings(app)
            self.assertTrue(self.ctl(app, STORAGE, FOLDER))  # tab 0 first
            self.pictures_of_pages(app, "1920x1080")
            self.exit(app)
        self.set_user_value(b"DefDisplayMode", b"7")
        self.set_user_value(b"CapturePicFmt", b"1")
        self.set_user_value(b"ExitConfirm", b"1")

        with self.start() as app:
            self.login(app)
            self.open_settings(app)
            self.show_page(app, DISPLAY)
            self.assertEqual(self.ctl(app, DISPLAY, PANES)["text"], "4")  # 7 is no choice
            self.assertTrue(self.ctl(app, DISPLAY, JPG)["checked"])
            self.assertTrue(self.ctl(app, DISPLAY, EXIT_CONFIRM)["checked"])
            self.click(app, DISPLAY, BMP)
            # Enter leaves the window open; Esc closes it as its close box
            # does, as every dialog's Esc does, and the choice made stays.
            app.do("key", window=SETTINGS, id=BMP, owner=DISPLAY, key="Return")
            time.sleep(0.3)
            self.assertTrue(app.window(SETTINGS)["visible"])
            app.do("key", window=SETTINGS, id=BMP, owner=DISPLAY, key="Escape")
            app.wait_for(lambda: not (app.window(SETTINGS) or {}).get("visible"), what="Esc to close the settings")
            self.open_settings(app)
            self.show_page(app, DISPLAY)
            self.assertTrue(self.ctl(app, DISPLAY, BMP)["checked"])
            self.exit(app)
        text = self.file("UserInfo.xml")
        self.assertIn(b"<DefDisplayMode>7</DefDisplayMode>", text)  # kept until the combo changes
        self.assertIn(b"<CapturePicFmt>2</CapturePicFmt>", text)

        with self.start() as app:
            self.login(app)
            self.open_settings(app)
            self.show_page(app, DISPLAY)
            self.assertTrue(self.ctl(app, DISPLAY, BMP)["checked"])
            app.do("select", window=SETTINGS, id=PANES, owner=DISPLAY, text="16")
            app.wait_for(lambda: self.ctl(app, DISPLAY, PANES)["text"] == "16", what="16 chosen")
            self.exit(app)
        self.assertIn(b"<DefDisplayMode>16</DefDisplayMode>", self.file("UserInfo.xml"))

        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: len(self.panes(app)) == 16, timeout=20, what="16 panes")
            self.exit(app)

    def test_further_screens_off_bring_the_record_search_page_home(self):
        # Gate plays on the further monitor's grid, as an earlier run left it.
        with open(self.copy.path("Config", "Recover.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>'
                    '<DispStatus UserName="admin" DispMode="9" />'
                    '<SurStauts UserName="admin" DevId="IPC100" DevName="Gate" WndNo="1" MonitorNum="1" '
                    'DispMode="4" /></RecoverInfo>')
        stopped = "CVideoWnd::StopWatch(): Stop watch, DevName=Gate"
        with self.start((1920, 1080), (1280, 720)) as app:
            self.login(app)
            app.wait_for(lambda: self.calls("CStreamPlayerCtrl::SetShowLastFrame"), timeout=40,
                         what="Gate playing on monitor 1")
            self.assertFalse(any(stopped in line for line in self.copy.log_lines()))
            app.do("rclick", window=MAIN, id=1013)
            self.pick_menu_item(app, 0)
            app.wait_for(lambda: (lambda w: w if w and w["visible"] and w["x"] == 1920 else None)(
                self.top_level(app, "CSearchRecDlg")), what="the record search page on monitor 1")
            self.open_settings(app)
            self.show_page(app, DISPLAY)
            # The last frame kept: at once, on the further grid's pane too.
            shown = len(self.calls("CStreamPlayerCtrl::SetShowLastFrame"))
            self.click(app, DISPLAY, LAST_FRAME)
            app.wait_for(lambda: any(c[:1] == ["1"] for c in self.calls("CStreamPlayerCtrl::SetShowLastFrame")[shown:]),
                         what="the last frame kept on Gate's pane")
            self.assertTrue(self.ctl(app, DISPLAY, MONITOR_MODE)["checked"])
            self.assertFalse(any(stopped in line for line in self.copy.log_lines()))
            self.click(app, DISPLAY, MONITOR_MODE)
            # Home again: a page of the main window, no longer a window of its own.
            app.wait_for(lambda: self.top_level(app, "CSearchRecDlg") is None, what="the page back home")
            grid = next(w for w in app.windows("CVideoManagerDlg") if w["x"] == 1920)
            self.assertFalse(grid["visible"])
            # Its videos stop.
            app.wait_for(lambda: any(stopped in line for line in self.copy.log_lines()), what="Gate stopped")
            self.click(app, DISPLAY, MONITOR_MODE)
            app.wait_for(lambda: next(w for w in app.windows("CVideoManagerDlg")
                                           if w["x"] == 1920)["visible"], what="the further grid shown again")
            self.exit(app)

    # --- time/alarm page ----------------------------------------------------------

    def test_time_sync_reaches_every_registered_row(self):
        with self.start() as app:
            self.login(app)
            # Registration tells each row its own id with the stored settings.
            # Two cameras, the recorder's row and its two channel rows.
            registered = app.wait_for(lambda: (lambda c: c if len(c) >= 5 else None)(
                self.calls("CAuxPtzCtrl::SetTimeSync")), timeout=30, what="the rows registered")
            ids = [c[0] for c in registered]
            self.assertEqual(len(ids), 5, registered)
            # Each row by the id its own registration gave it, in list order.
            added = [c[-1].lstrip("=") for c in self.calls("CAuxPtzCtrl::AddDevice")]
            self.assertEqual(ids, added)
            self.assertEqual([c[1:4] for c in registered], [["0", "10", "60"]] * len(ids))
            self.assertEqual(len(set(ids)), len(ids), ids)
            self.assertNotIn("0", ids)
            before = len(registered)

            self.open_settings(app)
            self.show_page(app, ALARM)
            self.assertFalse(self.ctl(app, ALARM, INTERVAL)["enabled"])
            self.click(app, ALARM, SYNC)
            app.wait_for(lambda: self.ctl(app, ALARM, INTERVAL)["enabled"], what="the edits enabled")
            self.type_text(app, ALARM, INTERVAL, "1234")
            app.wait_for(lambda: self.ctl(app, ALARM, INTERVAL)["text"] == "123", what="three digits")
            self.click(app, ALARM, OK)
            pushed = app.wait_for(lambda: (lambda c: c[before:] if len(c) >= before + len(ids) else None)(
                self.calls("CAuxPtzCtrl::SetTimeSync")), what="the new settings pushed")
            self.assertEqual([c[:4] for c in pushed], [[i, "1", "10", "123"] for i in ids])

            # OK again: nothing changed, nothing sent.
            self.click(app, ALARM, OK)
            time.sleep(1)
            self.assertEqual(len(self.calls("CAuxPtzCtrl::SetTimeSync")), before + len(ids))

            # Unticked: enable 0 with the same numbers.
            self.click(app, ALARM, SYNC)
            self.click(app, ALARM, OK)
            off = app.wait_for(lambda: (lambda c: c[before + len(ids):] if len(c) >= before + 2 * len(ids) else None)(
                self.calls("CAuxPtzCtrl::SetTimeSync")), what="enable 0 pushed")
            self.assertEqual([c[:4] for c in off], [[i, "0", "10", "123"] for i in ids])

            # The sound boxes as one choice.
            self.assertTrue(self.ctl(app, ALARM, ALARM_LINKAGE)["checked"] or self.ctl(app, ALARM, ALARM_ALL)["checked"])
            self.click(app, ALARM, ALARM_ALL)
            self.click(app, ALARM, ALARM_ALL)
            self.assertFalse(self.ctl(app, ALARM, ALARM_ALL)["checked"])
            self.assertTrue(self.ctl(app, ALARM, ALARM_LINKAGE)["checked"])
            self.click(app, ALARM, ALARM_ALL)
            self.assertTrue(self.ctl(app, ALARM, ALARM_ALL)["checked"])
            self.assertFalse(self.ctl(app, ALARM, ALARM_LINKAGE)["checked"])
            self.click(app, ALARM, FILTER)
            self.exit(app)
        text = self.file("UserInfo.xml")
        self.assertRegex(text, rb"<SyncTime>|SyncTime")
        self.assertIn(b"123", text)
        self.assertIn(b"<FilterAlarm>1</FilterAlarm>", text)
        self.assertIn(b'<AlarmAudio AudioInfo="1" />', self.file("DevInfo.xml"))

    # --- PTZ protocol page -------------------------------------------------------

    def choose_protocol_and_save(self, app):
        self.open_settings(app)
        self.show_page(app, PTZ)
        self.assertFalse(self.ctl(app, PTZ, PROTOCOL_BOX)["checked"])
        self.click(app, PTZ, PROTOCOL_BOX)
        app.do("select", window=SETTINGS, id=PROTOCOL_COMBO, owner=PTZ, index=0)
        self.click(app, PTZ, SAVE)
        return e2e.take_message(app)

    def advance_entries(self, app):
        w = app.window(PANEL)
        c = next((c for c in (w or {}).get("controls", []) if c["id"] == ADVANCE_COMBO), None)
        return c.get("items", []) if c else []

    def test_ptz_protocol_library_saved_and_used_after_a_restart(self):
        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: os.path.exists(self.copy.path("Config", "PtzProtocol.xml")), what="the file")
            self.assertEqual(self.file("PtzProtocol.xml"), TEMPLATE)
            self.assertEqual(self.choose_protocol_and_save(app), e2e.string(261))
            self.assertIn(b'<PtzProtocol SelIndex="0" />', self.file("PtzProtocol.xml"))
            self.exit(app)

        with self.start() as app:
            self.login(app)
            self.play_gate(app, "ptz")
            app.do("click", window=MAIN, id=PTZ_BUTTON)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(PANEL)), what="the PTZ panel")
            items = app.wait_for(lambda: (lambda i: i if len(i) == 58 else None)(self.advance_entries(app)),
                                 timeout=20, what="58 advanced functions")
            self.assertEqual(items[40], e2e.string(1021) + "1" + e2e.string(1022))
            self.assertEqual(items[57], e2e.string(1021) + "9" + e2e.string(1023))
            # The library's own auxiliary switch: no device command, nothing sent, logged.
            before = len(self.calls("CAuxPtzCtrl::PtzControl"))
            app.do("select", window=PANEL, id=ADVANCE_COMBO, index=40)
            app.do("click", window=PANEL, id=ADVANCE_BUTTON)
            app.wait_for(lambda: any("PTZ protocol: no device command for Open1" in line
                                     for line in self.copy.log_lines()), what="the switch logged")
            self.assertEqual(len(self.calls("CAuxPtzCtrl::PtzControl")), before)
            # Its scan: the text the camera takes, as without the library.
            app.do("select", window=PANEL, id=ADVANCE_COMBO, index=27)
            app.do("click", window=PANEL, id=ADVANCE_BUTTON)
            app.wait_for(lambda: any("<cmd>ScanOn</cmd>" in "\t".join(c)
                                     for c in self.calls("CAuxPtzCtrl::PtzControl")[before:]),
                         timeout=20, what="the library's text sent to the camera")
            self.exit(app)

    def test_ptz_protocol_without_its_export_or_without_the_library(self):
        # A library without the export: loaded, Save succeeds, its commands are refused with a log line.
        shutil.copy2(self.copy.path("305PTZ_NoExport.so"), self.copy.path("305PTZ.so"))
        with self.start() as app:
            self.login(app)
            self.assertEqual(self.choose_protocol_and_save(app), e2e.string(261))
            self.play_gate(app, "noexport")
            app.do("click", window=MAIN, id=PTZ_BUTTON)
            app.wait_for(lambda: len(self.advance_entries(app)) == 58, what="58 advanced functions")
            app.do("select", window=PANEL, id=ADVANCE_COMBO, index=41)
            app.do("click", window=PANEL, id=ADVANCE_BUTTON)
            app.wait_for(lambda: any("address is null." in line for line in self.copy.log_lines()),
                         what="the missing export logged")
            self.exit(app)
        # No library at all: the choice is kept, and the user is told it did not load.
        os.remove(self.copy.path("305PTZ.so"))
        os.remove(self.copy.path("Config", "PtzProtocol.xml"))
        with self.start() as app:
            self.login(app)
            self.assertEqual(self.choose_protocol_and_save(app), e2e.string(1731))
            self.assertIn(b'SelIndex="0"', self.file("PtzProtocol.xml"))
            self.assertTrue(any("cannot load" in line and "305PTZ.so" in line for line in self.copy.log_lines()))
            # Cancel forgets the choice.
            self.click(app, PTZ, CANCEL)
            app.wait_for(lambda: b"SelIndex" not in self.file("PtzProtocol.xml"), what="the choice forgotten")
            self.assertFalse(self.ctl(app, PTZ, PROTOCOL_BOX)["checked"])
            self.exit(app)

    # --- storage page --------------------------------------------------------------

    def test_the_users_folder_takes_snapshots_and_reaches_the_players(self):
        folder = self.copy.path("my pictures")
        with self.start(*[(1024, 768)]) as app:
            self.login(app)
            self.open_settings(app)
            self.pictures_of_pages(app, "1024x768")
            self.show_page(app, STORAGE)
            for blank in ("", "   "):
                self.type_text(app, STORAGE, FOLDER, blank)
                self.click(app, STORAGE, SAVE)
                self.assertEqual(e2e.take_message(app), e2e.string(956))
            # Browse: the folder dialog titled "Path Set" fills the edit only.
            os.makedirs(folder)
            self.click(app, STORAGE, BROWSE)
            dialog = app.wait_for(lambda: (lambda w: w if w and w["visible"] else None)(app.window("QFileDialog")),
                                  what="the folder dialog")
            self.assertEqual(dialog["title"], e2e.string(955))
            app.do("type", window="QFileDialog", id=BROWSE_NAME, text=folder)
            app.do("click", window="QFileDialog", id=BROWSE_ACCEPT)
            app.wait_for(lambda: self.ctl(app, STORAGE, FOLDER)["text"] == folder, what="the chosen folder")
            self.type_text(app, STORAGE, FOLDER, "  " + folder + " ")
            self.click(app, STORAGE, SAVE)
            self.assertEqual(e2e.take_message(app), e2e.string(723))
            self.assertEqual(self.ctl(app, STORAGE, FOLDER)["text"], "  " + folder + " ")
            # A typed folder, another tab, back: the stored one.
            self.type_text(app, STORAGE, FOLDER, "/not/saved")
            self.show_page(app, ALARM)
            self.show_page(app, STORAGE)
            self.assertEqual(self.ctl(app, STORAGE, FOLDER)["text"], folder)
            # Cancel empties the edit only.
            self.click(app, STORAGE, CANCEL)
            self.assertEqual(self.ctl(app, STORAGE, FOLDER)["text"], "")
            self.show_page(app, DISPLAY)
            self.show_page(app, STORAGE)
            self.assertEqual(self.ctl(app, STORAGE, FOLDER)["text"], folder)
            # The record search page's eight players take it.
            shots = [c for c in self.calls("PlayBack::SetCapturePath") if len(c) > 1 and c[1] == folder]
            self.assertEqual(len(shots), 8, self.calls("PlayBack::SetCapturePath"))

            # A snapshot of the grid lands in the folder.
            self.play_gate(app, "shot")
            app.do("click", window=TOOLBAR, id=CAPTURE)
            try:
                app.wait_for(lambda: os.path.isdir(os.path.join(folder, "Gate")) and os.listdir(os.path.join(folder, "Gate")),
                             timeout=20, what="the snapshot file")
            except AutomationError:
                print([line for line in self.copy.log_lines() if "SnapShot" in line][-10:])
                raise
            shots = os.listdir(os.path.join(folder, "Gate"))
            self.assertEqual(len(shots), 1, shots)
            self.assertTrue(shots[0].endswith(".jpg"), shots)
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                    "-of", "csv=p=0", os.path.join(folder, "Gate", shots[0])],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(probe.stdout.strip(), "mjpeg,320,240", probe.stderr)
            self.exit(app)
        with open(self.copy.path("Config", "UserInfo.xml"), "rb") as f:
            text = f.read().decode("gb18030")
        self.assertRegex(text, re.compile(r"<Login>\s*<UserName>admin</UserName>.*?<SavePath>" + re.escape(folder)
                                          + "</SavePath>", re.S))
        with self.start(*[(1024, 768)]) as app:
            self.login(app)
            self.open_settings(app)
            self.assertEqual(self.ctl(app, STORAGE, FOLDER)["text"], folder)
            # The record search players start with the user's folder.
            app.wait_for(lambda: len([c for c in self.calls("PlayBack::SetCapturePath") if c[1:2] == [folder]]) >= 16,
                         what="the players given the folder at start")
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
