"""End to end: the PTZ panel steering a camera that takes no PTZ command (the
RTSP camera fixture, reached over RTSP alone, no device simulator file). The
refusal is named once in the main window's message box, not once per press."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
sys.path.insert(0, os.path.dirname(__file__))
from camera_peers import RtspCameraClass  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402
import test_main_window_e2e as mw  # noqa: E402
import test_ptz_e2e as ptz  # noqa: E402

EXE = os.environ.get("QELM2_EXE", "")
MAIN, PANEL, PTZ_BUTTON, UP = ptz.MAIN, ptz.PANEL, ptz.PTZ_BUTTON, ptz.UP
REFUSED = 1762


class PtzRefusalE2E(RtspCameraClass):
    login = mw.MainWindowE2E.login
    exit = mw.MainWindowE2E.exit
    tree_rows = mw.MainWindowE2E.tree_rows
    control = staticmethod(mw.MainWindowE2E.control)
    start = ptz.PtzDeviceControlE2E.start
    journal = ptz.PtzDeviceControlE2E.journal
    ptz_calls = ptz.PtzDeviceControlE2E.ptz_calls
    open_in_pane = ptz.PtzDeviceControlE2E.open_in_pane

    def setUp(self):
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)
        write_devices(self.copy, device_xml("Gate", "127.0.0.1", self.port, password="admin"))

    def press_up(self, app):
        before = len(self.ptz_calls())
        app.do("drag", window=PANEL, id=UP, **{"from": [7, 7], "to": [7, 7]}, to_id=UP)
        return app.wait_for(lambda: (lambda c: c[before:] if len(c) >= before + 2 else None)(self.ptz_calls()),
                            timeout=20, what="the move and the stop")

    def test_a_camera_without_ptz_is_named_once(self):
        with self.start(1920, 1080) as app:
            self.login(app)
            app.wait_for(lambda: any("DevName=Gate login ok!" in line for line in self.copy.log_lines()),
                         timeout=30, what="the camera online")
            self.open_in_pane(app, "Gate")
            app.do("click", window=MAIN, id=PTZ_BUTTON)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(PANEL)), what="the PTZ panel")
            calls = self.press_up(app)
            self.assertEqual({c[-1] for c in calls[:2]}, {"=-1"})  # refused by the device control
            self.assertEqual(e2e.take_message(app), "Gate: " + e2e.string(REFUSED) + " (up)")
            self.press_up(app)
            time.sleep(0.5)  # a second message would show by now
            self.assertIsNone(e2e.shown_message(app))
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
