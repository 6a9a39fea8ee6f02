"""End to end: an ONVIF camera (the fake ONVIF camera program) listed in the
device file of the real program, with no device simulator file beside it:
the program reaches it over ONVIF with the stored log-in (capabilities, then
the device information with its profiles), and a camera that refuses the
log-in gets no further requests than the log-in attempts. The device control
reaches the camera too: it logs in over ONVIF, the version request that
follows a log-in becomes GetDeviceInformation, the PTZ button reads the
camera's presets, and time synchronisation sets a clock that runs off. A
camera in a recording plan, with a real stream behind its profiles, keeps
its picture in its pane through every switch of stream while its recording
goes on."""
import glob
import re
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, PLAIN_SCREEN, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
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


class OnvifCameraInAPlan(E2ECase):
    """Dome, the fake ONVIF camera with the RTSP camera fixture behind its
    profiles (the first the fixture's main stream, the second its
    sub-stream), in an always-on plan that records its sub-stream, shown in
    pane 1 of four."""
    BAR, STREAM, FOUR, SIXTEEN = "CVideoToolbarDlg", 1018, 1024, 1028

    def setUp(self):
        self.require_onvif()
        self.private_copy()
        rtsp = self.rtsp_camera()
        rtsp.warm("/mpeg4", "/mpeg4cif")
        self.main_url, self.sub_url = f"rtsp://127.0.0.1:{rtsp.port}/mpeg4", f"rtsp://127.0.0.1:{rtsp.port}/mpeg4cif"
        onvif = self.onvif_camera("--streams", f"rtsp://127.0.0.1:{rtsp.port}")
        write_devices(self.copy, device_xml("Dome", "ONVIF1", 0, online=0, password="admin", res="cif",
                                            onvif_address=f"http://127.0.0.1:{onvif.port}/onvif/device_service"))
        e2e.write_recover(self.copy, ("ONVIF1", "Dome", 0))
        self.storage = self.copy.path("storage")
        os.makedirs(self.storage)
        e2e.write_plan(self.copy, self.storage, [("ONVIF1", "Dome")])

    def recorded(self):
        """Bytes the plan has written so far."""
        return sum(os.path.getsize(p) for p in glob.glob(os.path.join(self.storage, "**", "*.*"), recursive=True)
                   if p.endswith((".mp4", ".mp4.tmp", ".avi", ".avi.tmp")))

    def opened(self):
        return [f[0] for f in self.calls("StreamPullControl::AddStream")]

    def moving(self, app, tag, url):
        """Within 10 s the pane opens url (or shows it already) and its picture moves."""
        first = []

        def moves():
            if url not in self.opened():
                return False
            now = self.pane_picture(app, f"onvif-plan-{tag.replace(' ', '-')}.png")
            if e2e.colours(now) <= 8:
                return False
            first.append(now)
            return len(first) > 1 and now != first[0]
        try:
            app.wait_for(moves, timeout=10, what=f"a moving picture after {tag}")
        except Exception:
            self.fail(f"{tag}: opened {self.opened()[-4:]}, log {self.copy.log_lines()[-12:]}")

    def test_the_pane_keeps_its_picture_through_every_switch_and_the_plan_records_on(self):
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            self.moving(app, "start", self.main_url)
            app.wait_for(lambda: self.sub_url in self.opened() and self.recorded() > 0, timeout=60,
                         what="the plan recording the sub-stream")
            steps = (("4 to 16 panes", self.SIXTEEN, self.sub_url), ("16 to 4 panes", self.FOUR, self.main_url),
                     ("the switch to sub", self.STREAM, self.sub_url), ("the switch to main", self.STREAM, self.main_url),
                     ("the switch to sub again", self.STREAM, self.sub_url))
            for tag, button, url in steps:
                with self.subTest(step=tag):
                    written = self.recorded()
                    app.do("click", window=self.BAR, id=button)
                    self.moving(app, tag, url)
                    app.wait_for(lambda: self.recorded() > written, timeout=10, what=f"the recording after {tag}")
            self.assertEqual([u for u in self.opened() if ":0/" in u], [], "an address with port 0")
            # The pane's stream opened beside the recording's at least once.
            self.assertTrue(any("AddWatch():Add a surveillance stream" in line for line in self.copy.log_lines()))
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
