"""End to end: the PTZ panel of the real program steering an ONVIF camera
(the fake ONVIF camera program). The camera plays in a pane, the PTZ button
opens the panel with the camera's presets on its preset page, the speed
lists and a press and release on "up" reach the camera as a move and a stop,
a zoom press and a release over "up" stop the zoom too, and the page's Add
and Remove change what the camera keeps, without a word of wrong input, and a
timed tour the camera does not offer is refused with a message. Pictures of the panel on each page
at 1920x1080 and 1024x768 (QELM2_PICTURES=<folder> keeps them)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e_app as e2e  # noqa: E402
from e2e_case import MAIN, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
from automation import AutomationError  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

PTZ_BUTTON = 1061
PANEL, PRESET_PAGE = "CPTZDlg", "CPTZPresetDlg"
UP, LEFT, ZOOM_TELE, PAN, TILT, TAB = 1034, 1035, 1041, 1044, 1045, 1366
PRESET_LIST, PAGE_ADD, PAGE_REMOVE, PATROL_RUN = 1437, 1049, 1053, 1460

class PtzE2E(E2ECase):
    def setUp(self):
        self.camera = self.onvif_camera()
        self.private_copy()
        self.assertGreater(self.camera.port, 0)
        dev = ("<Dev><DevType>1</DevType><Online>0</Online><PtzPort>5000</PtzPort><LoginName>admin</LoginName>"
               "<LoginPsw>admin</LoginPsw><VisitMod>0</VisitMod><CurNVRChannel>0</CurNVRChannel>"
               "<NVRChannels>0</NVRChannels><UseP2P>0</UseP2P><nPltDev>0</nPltDev><OnvifDev>1</OnvifDev>"
               f"<OnvifSerAddr>http://127.0.0.1:{self.camera.port}/onvif/device_service</OnvifSerAddr>"
               "<RtpOverRtsp>1</RtpOverRtsp><VideoPort>554</VideoPort>"
               "<DevName>Dome</DevName><DevId>ONVIF1</DevId><GroupName>Default</GroupName>"
               "<IPAddr>127.0.0.1</IPAddr><DefRes></DefRes><Resolution></Resolution></Dev>")
        with open(self.copy.path("Config", "DevInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevInfo><DevList>' + dev + "</DevList>"
                    "<GroupList><Group><GroupName>Default</GroupName><nType>1</nType></Group></GroupList>"
                    "</DevInfo>")

    def play_camera(self, app):
        tree, rows = app.wait_for(lambda: (lambda t: t if any("Dome" in r for r in t[1]) else None)(
            self.tree_rows(app)), timeout=30, what="the camera in the device tree")
        row = next(i for i, r in enumerate(rows) if "Dome" in r)
        app.wait_for(lambda: self.online("Dome"), timeout=30, what="Dome online")
        app.click_row(MAIN, TREE, "dblclick", index=row, owner="CDeviceListDlg")
        try:
            app.wait_for(lambda: any(len(f) > 2 and f[0] == "call" and f[1].endswith("::AddStream") and "/Profile_" in f[2]
                                     for f in self.journal_lines()), what="the pane opening")
        except AutomationError:
            self.fail("the camera did not open in a pane: " + repr(rows) + "\n" +
                      "\n".join("|".join(f) for f in self.journal_lines() if "Stream" in "".join(f[:2]))[-3000:])

    def open_panel(self, app):
        # The camera's ONVIF block must be read before the panel can steer it.
        app.wait_for(lambda: "GetProfiles" in self.camera.asked(), timeout=60, what="the camera's profiles")
        self.play_camera(app)
        app.do("click", window=MAIN, id=PTZ_BUTTON)
        app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(PANEL)), what="the PTZ panel")

    def preset_rows(self, app):
        c = self.shown(app, PANEL, PRESET_LIST, PRESET_PAGE)
        return c.get("items", []) if c else []

    def pictures_of_pages(self, app, tag):
        for page in range(4):
            app.do("select", window=PANEL, id=TAB, index=page)
            path = os.path.join(self.pictures, f"ptz-panel-page{page}-{tag}.png")
            app.do("save", window=PANEL, path=path)
            self.assertTrue(os.path.getsize(path) > 0)
        app.do("select", window=PANEL, id=TAB, index=0)

    def test_the_panel_steers_an_onvif_camera(self):
        with self.start((1920, 1080)) as app:
            self.login(app)
            self.open_panel(app)
            # The camera's presets on the preset page (the long token is left out).
            rows = app.wait_for(lambda: self.preset_rows(app) or None, timeout=20, what="the preset rows")
            self.assertEqual([r.strip() for r in rows], ["1", "2"])
            self.pictures_of_pages(app, "1920")

            # Speeds 10 and 1, a press and release on up: a move, then a stop.
            app.do("select", window=PANEL, id=PAN, index=9)
            app.do("select", window=PANEL, id=TILT, index=0)
            moves, stops = self.camera.asked().count("ContinuousMove"), self.camera.asked().count("Stop")
            app.do("drag", window=PANEL, id=UP, **{"from": [7, 7], "to": [7, 7]}, to_id=UP)
            app.wait_for(lambda: self.camera.asked().count("Stop") > stops, timeout=20, what="the stop at the camera")
            self.assertEqual(self.camera.asked().count("ContinuousMove"), moves + 1)
            calls = [f for f in self.journal_lines() if f[:2] == ["call", "OVF_PTZ_ContinuousMove"]]
            self.assertTrue(calls, "no ContinuousMove call journaled")
            self.assertIn("0", calls[-1][2:4])

            # A zoom pressed and released over up: its zoom stops as well.
            stops = self.camera.asked().count("Stop")
            app.do("drag", window=PANEL, id=ZOOM_TELE, **{"from": [10, 10], "to": [7, 7]}, to_id=UP)
            app.wait_for(lambda: any(f[:2] == ["call", "OVF_PTZ_StopZoom"] for f in self.journal_lines()), timeout=20,
                         what="the zoom stop")

            # The page's Add: the camera keeps one more preset, listed again.
            app.do("click", window=PANEL, id=PAGE_ADD, owner=PRESET_PAGE)
            app.wait_for(lambda: len(self.preset_rows(app)) == 3, timeout=20, what="the added preset")
            # The camera's own report of its requests comes on its own time.
            app.wait_for(lambda: "SetPreset" in self.camera.asked(), timeout=20, what="SetPreset at the camera")
            self.assertEqual(self.preset_rows(app)[2], "PresetA")
            # A preset the camera made is no wrong input: no message at all.
            self.assertIsNone(e2e.shown_message(app))
            # Remove of the new row: the camera drops it.
            app.do("click", window=PANEL, id=PRESET_LIST, owner=PRESET_PAGE, x=40, y=3 * 20 + 10)
            app.do("click", window=PANEL, id=PAGE_REMOVE, owner=PRESET_PAGE)
            app.wait_for(lambda: "RemovePreset" in self.camera.asked(), timeout=20, what="the removal")
            self.assertIsNone(e2e.shown_message(app))

            # A timed patrol tour, which ONVIF does not offer: the page says so.
            app.do("select", window=PANEL, id=TAB, index=2)
            app.do("click", window=PANEL, id=PATROL_RUN)
            box = app.wait_for(lambda: (lambda b: b if b["open"] else None)(app.do("msgbox")), what="the refusal")
            self.assertEqual(box["text"], e2e.string(1771))
            # The page's box alone: the main window does not say it again.
            self.assertIsNone(e2e.shown_message(app))
            app.do("msgbox-answer", button=1)
            app.wait_for(lambda: not app.do("msgbox")["open"], what="the box to close")
            self.exit(app)

    def test_pictures_at_1024(self):
        with self.start((1024, 768)) as app:
            self.login(app)
            self.open_panel(app)
            app.wait_for(lambda: self.preset_rows(app) or None, timeout=20, what="the preset rows")
            self.pictures_of_pages(app, "1024")
            self.exit(app)


class PtzSteering(E2ECase):
    """Steps of the panel steering devices through the device control, with
    one RTSP camera fixture for the class's video."""
    CAMERA_ARGS = SMALL_CAMERA

    def ptz_calls(self):
        return [f for f in self.journal_lines() if f[:2] == ["call", "CAuxPtzCtrl::PtzControl"]]

    def open_in_pane(self, app, name):
        """Double-clicks a device's row in the tree once; waits for a stream to open for it."""
        tree, rows = app.wait_for(lambda: (lambda t: t if any(r.strip() == name for r in t[1]) else None)(
            self.tree_rows(app)), timeout=30, what=f"{name} in the device tree")
        row = next(i for i, r in enumerate(rows) if r.strip() == name)
        before = sum(1 for f in self.journal_lines() if f[:2] == ["call", "StreamPullControl::AddStream"])
        app.click_row(MAIN, TREE, "dblclick", index=row, owner="CDeviceListDlg")
        app.wait_for(lambda: sum(1 for f in self.journal_lines() if f[:2] == ["call", "StreamPullControl::AddStream"])
                     > before, what=f"{name} in a pane: {rows!r}")

    def press_up(self, app):
        """A press and release on up: the move and its stop, as two new calls."""
        before = len(self.ptz_calls())
        app.do("drag", window=PANEL, id=UP, **{"from": [7, 7], "to": [7, 7]}, to_id=UP)
        return app.wait_for(lambda: (lambda c: c[before:] if len(c) >= before + 2 else None)(self.ptz_calls()),
                            timeout=20, what="the move and the stop")


class PtzDeviceControlE2E(PtzSteering):
    """The same panel steering a camera and a recorder's channel through the
    device control (simulated devices, video from the RTSP camera fixture):
    each press and release reaches CAuxPtzCtrl::PtzControl of its own
    device, the channel's texts with its channel number."""
    def setUp(self):
        self.private_copy()
        recorder = [device_xml(name, "NVR1", self.port, ip="127.0.0.3", kind=4).replace(
            "<CurNVRChannel>0</CurNVRChannel><NVRChannels>0</NVRChannels>",
            f"<CurNVRChannel>{channel}</CurNVRChannel><NVRChannels>2</NVRChannels>")
            for channel, name in ((0, "Yard"), (1, "Yard-1"), (2, "Yard-2"))]
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port), *recorder)
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" Type="1"/>'
                    '<Device Address="127.0.0.3" Port="5000" User="admin" Password="123456" Type="4" '
                    'Channels="2"/></DeviceSim>')

    def steer(self, app, name):
        """The device in a pane, the panel opened over it, a press and release on up."""
        self.open_in_pane(app, name)
        app.do("click", window=MAIN, id=PTZ_BUTTON)
        app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(PANEL)), what=f"the PTZ panel for {name}")
        return self.press_up(app)

    def test_the_panel_steers_a_camera_and_a_recorder_channel(self):
        with self.start((1920, 1080)) as app:
            self.login(app)
            camera = self.steer(app, "Gate")
            self.assertIn("<cmd>up</cmd>", camera[0][3])
            self.assertNotIn("channelid", camera[0][3])
            self.assertNotIn("<cmd>up</cmd>", camera[1][3])  # the stop
            self.assertEqual({c[-1] for c in camera[:2]}, {"=0"})

            # The recorder's first channel in the next pane: its texts carry channel 0, its own device id.
            app.do("wm-close", window=PANEL)
            channel = self.steer(app, "Yard-1")
            self.assertIn("<channelid>0</channelid>", channel[0][3])
            self.assertIn("<cmd>up</cmd>", channel[0][3])
            self.assertIn("<channelid>0</channelid>", channel[1][3])
            self.assertNotEqual(channel[0][2], camera[0][2], "the recorder has a device id of its own")
            self.assertEqual({c[-1] for c in channel[:2]}, {"=0"})
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
