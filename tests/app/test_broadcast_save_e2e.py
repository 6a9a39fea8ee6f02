"""End to end: saving the audio broadcast page of the real program stops a
running broadcast. The member is the RTSP camera fixture (no device simulator
file); the toolbar's broadcast button starts the broadcast, the page's save
stops it at the device control and gives the button its idle picture, so the
next press starts a new one."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e_app as e2e  # noqa: E402
from e2e_case import SMALL_CAMERA, E2ECase  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

MAIN, BAR, PAGE, SETTINGS = "CIPCClientDlg", "CVideoToolbarDlg", "CDlgBroadcast", "CSysSettingDlg"
BROADCAST, SAVE, TABS = 1374, 1000, 1366
IDLE, RUNNING = 967, 968
NO_MEMBERS, SAVED, BROADCAST_TAB = 1081, 1080, 1069


class BroadcastSaveE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "127.0.0.1", self.port, password="admin"))
        with open(self.copy.path("Config", "BroadcastInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<BroadcastList audio="1">'
                    '<DevInfo DevId="127.0.0.1" DevName="Gate" /></BroadcastList>')

    @staticmethod
    def button(app):
        return next(c for c in app.window(MAIN)["controls"] if c.get("owner") == BAR and c["id"] == BROADCAST)

    def start_broadcast(self, app):
        """Presses the toolbar's button until the page's members are loaded and it runs."""
        deadline = time.monotonic() + 30
        while True:
            app.do("click", window=BAR, id=BROADCAST)
            if self.button(app)["image"] == RUNNING:
                return
            self.assertEqual(e2e.take_message(app), e2e.string(NO_MEMBERS))
            self.assertLess(time.monotonic(), deadline, "the broadcast page never loaded its member")
            time.sleep(1)

    def test_saving_the_broadcast_page_stops_the_running_broadcast(self):
        with self.start() as app:
            self.login(app)
            self.assertEqual(self.button(app)["image"], IDLE)
            self.start_broadcast(app)
            self.assertEqual(len(self.calls("CAuxPtzCtrl::StopBroadcast")), 0)

            e2e.open_system_settings(app)
            app.do("select", window=SETTINGS, id=TABS, text=e2e.string(BROADCAST_TAB))
            app.wait_for(lambda: e2e.shown_control(app.window(SETTINGS), SAVE, PAGE), what="the broadcast page")
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            self.assertEqual(e2e.take_message(app), e2e.string(SAVED))
            self.assertEqual(len(self.calls("CAuxPtzCtrl::StopBroadcast")), 1)
            self.assertEqual(self.button(app)["image"], IDLE)

            # Stopped: the next press starts a new broadcast.
            app.do("click", window=BAR, id=BROADCAST)
            self.assertEqual(self.button(app)["image"], RUNNING)
            self.assertEqual(len(self.calls("CAuxPtzCtrl::StopBroadcast")), 1)
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
