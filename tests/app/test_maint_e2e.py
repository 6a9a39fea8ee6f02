"""End to end: the configuration manager's device maintenance page and the
remote configuration window of the real program, driven as an operator
would: simulated devices that act on what they are sent (clock, firmware,
configuration file, reset, storage), a camera whose uploads break off and
whose format fails, a real RTSP camera that refuses a restart, and the
pane's remote configuration command. Pictures at two screen sizes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, RENDER, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402

TOOL, MAINT_BTN, REMOTE_BTN = "CConfigToolDlg", 1070, 1069
PAGE = "CSettingMaintDlg"
LIST, ALL = 1289, 1225
FIRMWARE, CONFIG, FOLDER = 1048, 1049, 1050
UPGRADE, UPLOAD, DOWNLOAD, RESTART, RESET, SET_TIME = 1291, 1307, 1308, 1295, 1297, 1301
HEADING, SD1_FORMAT, SD1_TOTAL, SD1_USED = 1126, 1341, 1332, 1333
IDOK, IDYES = 1, 6
S = e2e.string


def dev_xml(name, dev_id, ip, password="123456", video_port=554, dev_type=1, onvif_port=0):
    service = ("<OnvifSerAddr>http://127.0.0.1:%d/onvif/device_service</OnvifSerAddr>" % onvif_port
               if onvif_port else "")
    return ("<Dev><DevType>%d</DevType><Online>0</Online><PtzPort>5000</PtzPort><LoginName>admin</LoginName>"
            "<LoginPsw>%s</LoginPsw><VisitMod>0</VisitMod><CurNVRChannel>0</CurNVRChannel>"
            "<NVRChannels>0</NVRChannels><UseP2P>0</UseP2P><nPltDev>0</nPltDev><OnvifDev>%d</OnvifDev>%s"
            "<RtpOverRtsp>1</RtpOverRtsp><VideoPort>%d</VideoPort><DevName>%s</DevName><DevId>%s</DevId>"
            "<GroupName>Default</GroupName><IPAddr>%s</IPAddr><DefRes></DefRes><Resolution></Resolution></Dev>"
            % (dev_type, password, 1 if onvif_port else 0, service, video_port, name, dev_id, ip))


class MaintPage:
    """Steps on the maintenance page, for the scripts that open it."""
    def page_control(self, app, cid):
        return next((c for c in app.window(MAIN)["controls"]
                     if c["id"] == cid and c.get("owner") == PAGE and c["visible"]), None)

    def rows(self, app):
        c = self.page_control(app, LIST)
        return [r.split("\t") for r in c.get("items", [])] if c else []

    def open_maint(self, app):
        app.do("click", window=MAIN, id=1015)  # the configuration tab
        app.wait_for(lambda: app.window(TOOL) or any(c["class"] == TOOL for c in app.window(MAIN)["controls"]),
                     what="the configuration tools")
        app.do("click", window=TOOL, id=MAINT_BTN)
        app.wait_for(lambda: self.page_control(app, LIST), what="the maintenance page")


class MaintE2E(MaintPage, E2ECase):
    def setUp(self):
        self.private_copy()

    def write_devices(self, devs, sim=None):
        with open(self.copy.path("Config", "DevInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevInfo><DevList>' + "".join(devs) + "</DevList>"
                    "<GroupList><Group><GroupName>Default</GroupName><nType>1</nType></Group></GroupList>"
                    "</DevInfo>")
        if sim:
            with open(self.copy.path("DeviceSim.xml"), "w") as f:
                f.write("<DeviceSim>" + sim + "</DeviceSim>")

    def start(self, size=(1920, 1080)):
        return super().start(size, env={"TZ": "Asia/Kolkata"})

    def statuses(self, ip):
        """The texts the page's row of ip showed, in order."""
        return [f[3] for f in self.journal_lines()
                if len(f) > 3 and f[0] == "event" and f[1] == "CSettingMaintDlg::RowStatus" and f[2] == ip]

    def call_lines(self, name, code=None):
        """The journal's lines of the calls of that name (with that code)."""
        return [f for f in self.journal_lines() if len(f) > 2 and f[0] == "call" and f[1] == name
                and (code is None or (len(f) > 4 and f[4] == str(code)))]

    def row(self, app, ip):
        return next((r for r in self.rows(app) if len(r) > 1 and r[1] == ip), None)

    def status(self, app, ip):
        r = self.row(app, ip)
        return r[2] if r and len(r) > 2 else None

    def answer_box(self, app, button, text_id):
        """Answers the system box the last click opened, after checking its text."""
        box = app.wait_for(lambda: (lambda b: b if b["open"] else None)(app.do("msgbox")), what="the question")
        self.assertEqual(box["text"], S(text_id).replace("\\n", "\n"))
        app.do("msgbox-answer", button=button)
        app.wait_for(lambda: not app.do("msgbox")["open"], what="the question to close")

    def type_into(self, app, cid, text):
        app.do("key", window=MAIN, id=cid, owner=PAGE, key="ctrl+a")
        app.do("key", window=MAIN, id=cid, owner=PAGE, key="Delete")
        app.do("type", window=MAIN, id=cid, owner=PAGE, text=text)

    def click(self, app, cid):
        app.do("click", window=MAIN, id=cid, owner=PAGE)

    def select_device(self, app, name, chosen=None):
        """Clicks the device's row in the device panel's tree once; waits for
        the page to name it (or for chosen() to hold)."""
        tree = self.control(app.window(MAIN), TREE, "CDeviceListDlg")
        items = tree.get("items", [])
        row = next((i for i, item in enumerate(items) if item.strip().split("\t")[0] == name), None)
        self.assertIsNotNone(row, f"{name} not in the device tree: {items}")
        heading = S(521) + ":" + name
        app.click_row(MAIN, TREE, index=row, owner="CDeviceListDlg")
        app.wait_for(chosen or (lambda: (self.page_control(app, HEADING) or {}).get("text", "").startswith(heading)),
                     what=f"{name} chosen")

    def check_all(self, app):
        """Checks every row with "All" (a click on a checked box clears it first)."""
        if self.page_control(app, ALL).get("checked"):
            self.click(app, ALL)
        self.click(app, ALL)
        app.wait_for(lambda: self.page_control(app, ALL).get("checked"), what="All checked")

    def wait_status(self, app, ip, text, timeout=30):
        try:
            app.wait_for(lambda: self.status(app, ip) == text, timeout=timeout, what=f"{text} on {ip}")
        except Exception:
            raise AssertionError(f"{ip} shows {self.status(app, ip)!r}, not {text!r}; rows {self.rows(app)}; "
                                 + "; ".join("|".join(f) for f in self.journal_lines()[-15:]))

    def test_maintenance_of_simulated_devices(self):
        # The camera's upload takes six seconds: the page reads its progress
        # every second, so even a page held up for seconds by a loaded machine
        # reads it under way and shows a percentage.
        sim = ('<Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" Type="1" Version="V2.3.1" '
               'UploadMs="6000" UpgradeMs="1500" RebootMs="2000" DownloadMs="1500" FormatMs="300">'
               '<Storage DevName="sd1" Mounted="1" Total="30436" Used="1024" Free="29412" Percent="3"/>'
               '<Config><Video Bitrate="2048"/></Config></Device>'
               '<Device Address="127.0.0.2" Port="5000" User="admin" Password="123456" Type="1" Version="V2.0.0" '
               'UploadMs="3000" UploadFailAt="40" FormatMs="300">'
               '<Storage DevName="sd1" Mounted="1" Total="1000" Used="500" Free="500" Percent="50"/>'
               '<Answer Code="1017" Result="-1"/></Device>'
               '<Device Address="127.0.0.3" Port="5000" User="admin" Password="123456" Type="4" Channels="2" '
               'Version="N1.0.4" RebootMs="2000"/>')
        # A recorder and its two channels: one address, one row.
        nvr = [dev_xml(name, "NVR1", "127.0.0.3", dev_type=4).replace(
            "<CurNVRChannel>0</CurNVRChannel><NVRChannels>0</NVRChannels>",
            "<CurNVRChannel>%d</CurNVRChannel><NVRChannels>2</NVRChannels>" % channel)
            for channel, name in ((0, "Yard"), (1, "Yard-1"), (2, "Yard-2"))]
        self.write_devices([dev_xml("Cam", "IPC1", "127.0.0.1"), dev_xml("Bad", "IPC2", "127.0.0.2")] + nvr, sim)
        firmware = self.copy.path("fw.bin")
        with open(firmware, "w") as f:
            f.write("V4.0.1\nimage\n")
        with self.start() as app:
            self.login(app)
            self.open_maint(app)
            app.wait_for(lambda: self.row(app, "127.0.0.1") and self.row(app, "127.0.0.2"), timeout=30,
                         what="both rows")
            app.wait_for(lambda: [r[3] for r in self.rows(app) if len(r) > 3] and
                         {r[1]: r[3] for r in self.rows(app)} == {"127.0.0.1": "V2.3.1", "127.0.0.2": "V2.0.0",
                                                                  "127.0.0.3": "N1.0.4"},
                         timeout=30, what="three rows with their versions")
            self.assertEqual(len(self.rows(app)), 3, self.rows(app))
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "maint-1920x1080.png"))

            # The clock of every checked device, with the zone of this computer.
            self.check_all(app)
            self.click(app, SET_TIME)
            self.answer_box(app, IDOK, 968)
            self.assertEqual(self.message(app), S(967))
            sent = self.call_lines("CAuxPtzCtrl::WriteAUXStringEx", 1005)
            self.assertEqual(len(sent), 3)  # one per row, the recorder's channels sharing its row
            for f in sent:
                self.assertIn('TimeZone="1050" />', f[6])
            app.wait_for(lambda: len([f for f in self.journal_lines() if "DeviceSim::ClockSet" in f]) == 3,
                         what="both clocks set")

            # Firmware: progress, upgrade, and the camera back with its new
            # version; the other breaks off.
            self.type_into(app, FIRMWARE, firmware)
            shown_before = len(self.statuses("127.0.0.1"))
            self.click(app, UPGRADE)

            def done():
                r = self.row(app, "127.0.0.1")
                return r and r[3] == "V4.0.1" and self.status(app, "127.0.0.2") == S(826)
            app.wait_for(done, timeout=60, what="the upgrade")
            # What the row showed, each status however briefly: read from the
            # journal, as sampling the list may miss one that lasts a second.
            shown = self.statuses("127.0.0.1")[shown_before:]
            self.assertEqual(shown[0], S(823), shown)
            percents = [int(t[len(S(824)) + 1:-2]) for t in shown
                        if t.startswith(S(824) + "(") and t.endswith("%)")]
            self.assertTrue(percents and all(0 <= p < 100 for p in percents), shown)
            self.assertEqual(percents, sorted(percents), shown)
            self.assertIn(S(825), shown)
            self.assertLess(shown.index(S(824) + f"({percents[-1]}%)"), shown.index(S(825)), shown)

            # The configuration file: downloaded as the device has it, sent
            # back edited, downloaded again edited.
            folder = self.copy.path("configs")
            os.makedirs(folder)
            # The camera's row came back unchecked with its new login: check
            # every row again; both devices' files are fetched.
            self.check_all(app)
            self.type_into(app, FOLDER, folder)
            self.click(app, DOWNLOAD)
            self.wait_status(app, "127.0.0.1", S(838))
            saved = os.path.join(folder, "Cam.xml")
            self.assertTrue(os.path.exists(os.path.join(folder, "Bad.xml")))
            with open(saved) as f:
                text = f.read()
            self.assertIn('<Video Bitrate="2048" />', text)
            with open(saved, "w") as f:
                f.write(text.replace("2048", "4096"))
            self.type_into(app, CONFIG, saved)
            self.click(app, UPLOAD)
            self.wait_status(app, "127.0.0.1", S(834))
            os.remove(saved)
            self.click(app, DOWNLOAD)
            app.wait_for(lambda: os.path.exists(saved) and self.status(app, "127.0.0.1") == S(838), timeout=30,
                         what="the second download")
            with open(saved) as f:
                self.assertIn('<Video Bitrate="4096" />', f.read())

            # Factory reset, asked first: the camera restarts and comes back.
            def rebooted():
                return len([f for f in self.journal_lines() if "DeviceSim::Rebooted" in f])
            before = rebooted()
            self.click(app, RESET)
            self.answer_box(app, IDYES, 1651)
            # The reset answer restarts each device ("Rebootting..." until it
            # drops its login, which takes its row); each comes back idle.
            app.wait_for(lambda: len(self.call_lines("CAuxPtzCtrl::WriteAUXStringEx", 1007)) == 3, timeout=20,
                         what="the restarts")
            app.wait_for(lambda: rebooted() == before + 3, timeout=30, what="every device back")
            self.wait_status(app, "127.0.0.1", "")
            self.assertTrue(any("DeviceSim::FactoryRestore" in f for f in self.journal_lines()))

            # Storage: format sd1 of the camera, then of the failing one.
            for name, ip, result in (("Cam", "127.0.0.1", 929), ("Bad", "127.0.0.2", 931)):
                self.select_device(app, name)
                app.wait_for(lambda: (self.page_control(app, SD1_FORMAT) or {}).get("enabled"), timeout=20,
                             what=f"the storage of {name}")
                self.click(app, SD1_FORMAT)
                self.answer_box(app, IDYES, 928)
                self.assertEqual(self.message(app), S(result))
            self.select_device(app, "Cam")
            app.wait_for(lambda: (self.page_control(app, SD1_USED) or {}).get("text", "").endswith(": 0(MB)"),
                         timeout=20, what="sd1 of the camera empty")
            self.exit(app)

    def test_pictures_at_1024x768(self):
        sim = ('<Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" Type="1" Version="V2.3.1">'
               '<Storage DevName="sd1" Mounted="1" Total="30436" Used="1024" Free="29412" Percent="3"/></Device>')
        self.write_devices([dev_xml("Cam", "IPC1", "127.0.0.1")], sim)
        with self.start((1024, 768)) as app:
            self.login(app)
            self.open_maint(app)
            app.wait_for(lambda: self.row(app, "127.0.0.1"), timeout=30, what="the row")
            self.select_device(app, "Cam")
            app.wait_for(lambda: (self.page_control(app, SD1_FORMAT) or {}).get("enabled"), timeout=20,
                         what="the storage")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "maint-1024x768.png"))
            # Both restart-and-restore captions show in full.
            for cid in (RESET, SET_TIME):
                c = self.page_control(app, cid)
                self.assertEqual((c["w"], c["h"]), (80, 28))
            # The path rows' buttons stay inside their group boxes on the narrow page.
            for group, buttons in ((1293, (1189, UPGRADE)), (1298, (1190, UPLOAD, 1191, DOWNLOAD))):
                g = self.page_control(app, group)
                for cid in buttons:
                    c = self.page_control(app, cid)
                    self.assertLessEqual(c["x"] + c["w"], g["x"] + g["w"], cid)
            self.exit(app)

    def test_a_real_camera_refuses_a_restart_and_a_clock_setting(self):
        port = self.rtsp_camera(*SMALL_CAMERA).port
        self.write_devices([dev_xml("Door", "IPC9", "127.0.0.1", video_port=port)])
        with self.start() as app:
            self.login(app)
            self.open_maint(app)
            # A camera reached over RTSP has no maintenance channel: its
            # version request is refused, so its row shows no version.
            app.wait_for(lambda: self.row(app, "127.0.0.1"), timeout=30, what="the camera's row")
            self.assertEqual(self.row(app, "127.0.0.1")[3], "")
            self.click(app, ALL)
            self.click(app, RESTART)
            self.wait_status(app, "127.0.0.1", S(1700))
            self.click(app, SET_TIME)
            self.answer_box(app, IDOK, 968)
            self.message(app)
            self.wait_status(app, "127.0.0.1", S(1701))
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "maint-real-camera-1920x1080.png"))
            self.exit(app)

    def test_an_onvif_camera_restarts_and_takes_the_clock_over_onvif(self):
        camera = self.onvif_camera()
        self.write_devices([dev_xml("Dome", "ONVIF1", "127.0.0.1", password="admin", onvif_port=camera.port)])
        with self.start() as app:
            self.login(app)
            self.open_maint(app)
            # Its version comes from its device information.
            app.wait_for(lambda: (self.row(app, "127.0.0.1") or ["", "", "", ""])[3], timeout=60,
                         what="the camera's version")
            self.check_all(app)
            self.click(app, SET_TIME)
            self.answer_box(app, IDOK, 968)
            self.assertEqual(self.message(app), S(967))
            app.wait_for(lambda: "SetSystemDateAndTime" in camera.asked(), timeout=30, what="the clock set")
            self.click(app, RESTART)
            app.wait_for(lambda: "SystemReboot" in camera.asked(), timeout=30, what="the restart")
            self.assertNotEqual(self.status(app, "127.0.0.1"), S(1700))
            # The camera is back without having dropped its log-in: asked for
            # its version again, its answer ends "Rebootting...".
            asked = camera.asked().count("GetDeviceInformation")
            self.wait_status(app, "127.0.0.1", "", timeout=90)
            self.assertGreater(camera.asked().count("GetDeviceInformation"), asked)
            self.assertIn(S(923), self.statuses("127.0.0.1"))

            # Its configuration is its own web page's business.
            app.do("click", window=TOOL, id=REMOTE_BTN)
            self.select_device(app, "Dome", chosen=lambda: self.box_text(app))
            self.assertEqual(self.message(app), S(1506))
            self.exit(app)

    def box_text(self, app):
        for w in app.windows():
            if w["class"] == "CResMsgDlg" and w["visible"]:
                return next(c["text"] for c in w["controls"] if c["id"] == 1284)
        return None

    def test_the_remote_configuration_page_opens_and_closes_the_camera_ui(self):
        sim = '<Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" Type="1"/>'
        self.write_devices([dev_xml("Cam", "IPC1", "127.0.0.1")], sim)
        with self.start() as app:
            self.login(app)
            self.open_maint(app)
            app.wait_for(lambda: self.row(app, "127.0.0.1"), timeout=30, what="the camera online")
            app.do("click", window=TOOL, id=REMOTE_BTN)
            self.select_device(app, "Cam", chosen=lambda: self.call_lines("CFG_QELM_ShowModelessDlg"))
            init = self.call_lines("CFG_QELM_Init")[-1]
            self.assertEqual(init[2:5], ["127.0.0.1", "5000", "admin"])
            handle = init[-1].lstrip("=")
            self.assertGreater(int(handle), 0)
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "remote-config-page-1920x1080.png"))
            # Leaving the page closes the camera's UI in two steps.
            app.do("click", window=TOOL, id=MAINT_BTN)
            app.wait_for(lambda: self.call_lines("CFG_QELM_UnInit"), what="the UI released")
            show = self.call_lines("CFG_QELM_ShowModelessDlg")[-1]
            self.assertEqual(show[2:7], [handle, "0", "0", "0", "0"])
            self.assertEqual(self.call_lines("CFG_QELM_UnInit")[-1][2], handle)
            self.exit(app)

    def test_the_pane_opens_the_remote_configuration_window(self):
        port = self.rtsp_camera(*SMALL_CAMERA).port
        self.write_devices([dev_xml("Gate", "IPC100", "127.0.0.1", video_port=port)])
        for size in ((1920, 1080), (1024, 768)):
            # Each run starts with no pane to bring back: a double click plays
            # the camera in the selected pane only while that pane is free (else
            # in the next free one), and a start-up that brought the camera back
            # into the first pane before the click (as a loaded machine's order
            # of events has it) would move it away from the pane that is looked at.
            if os.path.exists(self.copy.path("Config", "Recover.xml")):
                os.remove(self.copy.path("Config", "Recover.xml"))
            with self.start(size) as app:
                self.login(app)
                self.play_gate(app, "remote")
                render = self.control(app.window(MAIN), RENDER)
                app.do("rclick", window=MAIN, id=RENDER, x=render["w"] // 4, y=render["h"] // 4)
                app.menu_choose(32900)
                win = app.wait_for(lambda: next((w for w in app.windows()
                                                 if w["class"] == "CRemoteConfigModel" and w["visible"]), None),
                                   what="the remote configuration window")
                self.assertTrue(self.call_lines("CFG_QELM_Init"), "the camera's configuration UI was not opened")
                init = self.call_lines("CFG_QELM_Init")[-1]
                self.assertEqual(init[2:5], ["127.0.0.1", "5000", "admin"])
                app.do("save", window="CRemoteConfigModel",
                       path=os.path.join(self.pictures, "remote-config-%dx%d.png" % size))
                self.assertGreater(win["w"], 0)
                self.exit(app)


if __name__ == "__main__":
    unittest.main()
