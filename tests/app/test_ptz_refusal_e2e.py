"""End to end: the PTZ panel steering a camera that takes no PTZ command (the
RTSP camera fixture, reached over RTSP alone, no device simulator file). The
refusal is named once in the main window's message box, not once per press."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e_app as e2e  # noqa: E402
from e2e_case import MAIN  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402
import test_ptz_e2e as ptz  # noqa: E402

PANEL, PTZ_BUTTON = ptz.PANEL, ptz.PTZ_BUTTON
REFUSED = 1762


class PtzRefusalE2E(ptz.PtzSteering):
    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "127.0.0.1", self.port, password="admin"))

    def test_a_camera_without_ptz_is_named_once(self):
        with self.start((1920, 1080)) as app:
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
