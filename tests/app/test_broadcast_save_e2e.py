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
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
sys.path.insert(0, os.path.dirname(__file__))
from automation import Program  # noqa: E402
from camera_peers import RtspCameraClass  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402
import test_main_window_e2e as mw  # noqa: E402

EXE = os.environ.get("QELM2_EXE", "")
MAIN, BAR, PAGE, SETTINGS = "CIPCClientDlg", "CVideoToolbarDlg", "CDlgBroadcast", "CSysSettingDlg"
BROADCAST, SAVE, TABS = 1374, 1000, 1366
IDLE, RUNNING = 967, 968
NO_MEMBERS, SAVED, BROADCAST_TAB = 1081, 1080, 1069


class BroadcastSaveE2E(RtspCameraClass):
    login = mw.MainWindowE2E.login
    exit = mw.MainWindowE2E.exit

    def setUp(self):
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)
        os.makedirs(self.copy.path("Config"))
        write_devices(self.copy, device_xml("Gate", "127.0.0.1", self.port, password="admin"))
        with open(self.copy.path("Config", "BroadcastInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<BroadcastList audio="1">'
                    '<DevInfo DevId="127.0.0.1" DevName="Gate" /></BroadcastList>')
        self.journal = self.copy.path("journal.txt")

    def start(self):
        env = e2e.screens_env(self.copy.dir, (1920, 1080))
        env["QELM2_JOURNAL"] = self.journal
        return Program(self.copy.exe, data_dir=self.copy.dir, env=env)

    def calls(self, name):
        try:
            with open(self.journal, encoding="utf-8", errors="replace") as f:
                return sum(1 for line in f if line.startswith(f"call\t{name}\t"))
        except FileNotFoundError:
            return 0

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
            self.assertEqual(self.calls("CAuxPtzCtrl::StopBroadcast"), 0)

            e2e.open_system_settings(app)
            app.do("select", window=SETTINGS, id=TABS, text=e2e.string(BROADCAST_TAB))
            app.wait_for(lambda: e2e.shown_control(app.window(SETTINGS), SAVE, PAGE), what="the broadcast page")
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            self.assertEqual(e2e.take_message(app), e2e.string(SAVED))
            self.assertEqual(self.calls("CAuxPtzCtrl::StopBroadcast"), 1)
            self.assertEqual(self.button(app)["image"], IDLE)

            # Stopped: the next press starts a new broadcast.
            app.do("click", window=BAR, id=BROADCAST)
            self.assertEqual(self.button(app)["image"], RUNNING)
            self.assertEqual(self.calls("CAuxPtzCtrl::StopBroadcast"), 1)
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
