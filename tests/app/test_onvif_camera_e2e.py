"""End to end: an ONVIF camera (the fake ONVIF camera program) listed in the
device file of the real program, with no device simulator file beside it:
the program reaches it over ONVIF with the stored log-in (capabilities, then
the device information with its profiles), and a camera that refuses the
log-in gets no further requests than the log-in attempts. The device control
reaches the camera too: it logs in over ONVIF, the version request that
follows a log-in becomes GetDeviceInformation, the PTZ button reads the
camera's presets, and time synchronisation sets a clock that runs off."""
import re
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, PLAIN_SCREEN, TREE, E2ECase  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

PTZ_BUTTON = 1061
LOGGED_IN = 4


class OnvifCameraE2E(E2ECase):
    def setUp(self):
        self.require_onvif()
        self.private_copy()

    def write_devices(self, port, password):
        write_devices(self.copy, device_xml("Dome", "ONVIF1", online=0, password=password,
                                            onvif_address=f"http://127.0.0.1:{port}/onvif/device_service"))

    def run_program(self, camera, password, until):
        self.write_devices(camera.port, password)
        self.assertFalse(os.path.exists(self.copy.path("DeviceSim.xml")))
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            app.wait_for(lambda: until(camera.asked()), timeout=60, what="the camera's requests")
            self.exit(app)

    def test_the_program_reaches_an_onvif_camera_over_onvif(self):
        camera = self.onvif_camera()
        self.assertGreater(camera.port, 0)
        self.run_program(camera, "admin", lambda ops: "GetCapabilities" in ops and "GetProfiles" in ops)

    def test_a_refusing_camera_is_asked_only_to_log_in(self):
        camera = self.onvif_camera("--refusing")
        self.run_program(camera, "admin", lambda ops: len(ops) > 0)
        self.assertNotIn("GetProfiles", camera.asked())

    def aux_id(self):
        for f in self.journal_lines():
            if len(f) >= 7 and f[0] == "call" and f[1] == "CAuxPtzCtrl::AddDevice":
                return int(f[-1].lstrip("="))
        return None

    def logged_in(self, aux):
        return any(len(f) >= 4 and f[0] == "event" and f[1] == "CAuxPTZEvents::StatusEvent" and f[2] == str(aux)
                   and f[3] == str(LOGGED_IN) for f in self.journal_lines())

    def test_the_device_control_reads_version_and_presets_and_sets_the_clock(self):
        camera = self.onvif_camera("--skew", "3600")  # an hour ahead
        self.write_devices(camera.port, "admin")
        self.assertFalse(os.path.exists(self.copy.path("DeviceSim.xml")))
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            aux = app.wait_for(self.aux_id, what="the camera's registration with the device control")
            app.wait_for(lambda: self.logged_in(aux), timeout=30, what="the log-in over ONVIF")
            # The main window asks every logged-in device its version.
            app.wait_for(lambda: "GetDeviceInformation" in camera.asked(), timeout=30, what="the version request")
            app.wait_for(lambda: any(f[:2] == ["event", "CAuxPTZEvents::AUXResponse"] and f[2] == str(aux)
                                     for f in self.journal_lines()), what="the version answer")

            # The camera in a pane, then the PTZ button: the camera's presets fill the panel's list.
            tree, rows = app.wait_for(lambda: (lambda t: t if any("Dome" in r for r in t[1]) else None)(
                self.tree_rows(app)), timeout=20, what="the camera in the device tree")
            row = next(i for i, r in enumerate(rows) if "Dome" in r)
            app.click_row(MAIN, TREE, "dblclick", index=row, owner="CDeviceListDlg")
            app.wait_for(lambda: any(f[:2] == ["call", "StreamPullControl::AddStream"] and "/Profile_" in f[2]
                                     for f in self.journal_lines()), what="the camera's profile stream in a pane")
            app.do("click", window=MAIN, id=PTZ_BUTTON)
            presets = app.wait_for(lambda: next((f for f in self.journal_lines()
                                                 if f[:2] == ["call", "OVF_PTZ_GetPresets"]), None),
                                   timeout=30, what="the preset list")
            self.assertEqual(presets[-1], "=2")  # Gate and Yard; the third token is too long to send back
            app.wait_for(lambda: "GetPresets" in camera.asked(), what="GetPresets at the camera")
            self.exit(app)

        # Time synchronisation on: the clock an hour off is set right.
        path = self.copy.path("Config", "UserInfo.xml")
        with open(path, encoding="gb18030") as f:
            text = f.read()
        text, n = re.subn(r"<SyncTime[^>]*/>", '<SyncTime enable="1" interval="60" diff="10" />', text)
        self.assertEqual(n, 1, text)
        with open(path, "w", encoding="gb18030") as f:
            f.write(text)
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            app.wait_for(lambda: "SetSystemDateAndTime" in camera.asked(), timeout=30, what="the time set")
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
