"""End to end: an ordinary RTSP camera (the camera fixture, asking for a
log-in) added on the device page of the real program, with no device
simulator file beside it: the device control logs in over RTSP, the camera
turns online, a double click shows its moving video, a wrong password is
refused, and a camera that stops and starts again goes offline and comes back
with its video."""
import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, PLAIN_SCREEN, E2ECase  # noqa: E402
from camera_peers import RtspCamera  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

FORM = "CSettingDevInfoDlg"
LOGGED_IN, REFUSED, LOST = 4, 5, 2


def start_camera(port=0):
    """The camera fixture asking for admin/admin; (camera, port) or (None, 0)."""
    cam = RtspCamera("--port", str(port), "--user", "admin", "--password", "admin")
    return (cam, cam.port) if cam.port else (None, 0)


def stop_camera(cam):
    cam.stop()


class RealCameraE2E(E2ECase):
    def setUp(self):
        self.camera, self.port = start_camera()
        if not self.camera:
            self.skipTest("the RTSP camera fixture did not start")
        self.addCleanup(lambda: self.camera and stop_camera(self.camera))
        self.private_copy()
        write_devices(self.copy)
        self.assertFalse(os.path.exists(self.copy.path("DeviceSim.xml")))

    def aux_id(self, password):
        """The AuxPtzId the device control gave the device registered with this password."""
        for f in self.journal_lines():
            if len(f) >= 7 and f[0] == "call" and f[1] == "CAuxPtzCtrl::AddDevice" and f[5] == password:
                return int(f[-1].lstrip("="))
        return None

    def statuses(self, aux):
        return [int(f[3]) for f in self.journal_lines()
                if len(f) >= 4 and f[0] == "event" and f[1] == "CAuxPTZEvents::StatusEvent" and f[2] == str(aux)]

    def wait_status(self, app, aux, status, after=0, timeout=30):
        """Waits for the device's status events past the first `after` to hold `status`."""
        app.wait_for(lambda: status in self.statuses(aux)[after:], timeout=timeout,
                     what=f"status {status} of device {aux}")

    def add_device(self, app, name, password, address="127.0.0.1"):
        app.do("click", window=MAIN, id=1015)  # the configuration tab
        app.wait_for(lambda: FORM in {c["class"] for c in app.window(MAIN)["controls"] if c["visible"]},
                     what="the device form")
        for cid, text in ((1054, name), (1049, address), (1051, str(self.port)), (1053, "5001"),
                          (1050, "admin"), (1052, password)):
            app.do("key", window=FORM, id=cid, key="ctrl+a")
            app.do("key", window=FORM, id=cid, key="Delete")
            app.do("type", window=FORM, id=cid, text=text)
        app.do("click", window=FORM, id=1121)
        self.assertIn(self.message(app), ("添加设备成功！", "Add device success!"))
        app.do("click", window=MAIN, id=1012)  # back to the live page
        app.wait_for(lambda: any(name in r for r in self.tree_rows(app)[1]), timeout=20,
                     what=f"{name} in the live page's tree")

    def test_an_rtsp_camera_added_on_the_device_page_goes_online_plays_and_follows_the_camera(self):
        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            self.add_device(app, "Door", "admin")
            door = app.wait_for(lambda: self.aux_id("admin"), what="the registration")
            self.wait_status(app, door, LOGGED_IN)
            app.wait_for(lambda: any("DevName=Door login ok!" in l for l in self.copy.log_lines()),
                         what="the camera online in the main window")
            self.play(app, "Door", "live")

            # A wrong password: refused. The same camera by another loopback
            # name, since the page keeps one device per address.
            self.add_device(app, "Wrong", "not-the-password", "localhost")
            wrong = app.wait_for(lambda: self.aux_id("not-the-password"), what="the second registration")
            self.wait_status(app, wrong, REFUSED)
            self.assertNotIn(LOGGED_IN, self.statuses(wrong))

            # The camera stops: offline; it starts again on its port: online,
            # and the pane's video comes back.
            seen = len(self.statuses(door))
            stop_camera(self.camera)
            self.camera = None
            self.wait_status(app, door, LOST, after=seen)
            app.wait_for(lambda: any("The device offline. DevName=Door" in l for l in self.copy.log_lines()),
                         what="the camera offline in the main window")
            seen = len(self.statuses(door))
            self.camera, port = start_camera(self.port)
            if not self.camera:
                self.skipTest(f"port {self.port} was taken meanwhile")
            self.wait_status(app, door, LOGGED_IN, after=seen)
            self.wait_video(app, "back")
            self.exit(app)

    def test_a_plan_records_a_real_camera(self):
        storage = self.copy.path("storage")
        os.makedirs(storage)
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port, online=0, password="admin"))
        # Every day, all day.
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")])

        def recorded():
            files = [p for p in glob.glob(os.path.join(storage, "**", "*"), recursive=True)
                     if os.path.isfile(p) and os.path.getsize(p) > 50000]
            return files or None

        with self.start(env=PLAIN_SCREEN) as app:
            self.login(app)
            door = app.wait_for(lambda: self.aux_id("admin"), what="the registration")
            self.wait_status(app, door, LOGGED_IN)
            app.wait_for(recorded, timeout=90, what="a recording of the camera")
            self.exit(app)
        files = [p for p in glob.glob(os.path.join(storage, "**", "*.*"), recursive=True)
                 if p.endswith((".avi", ".mp4")) and os.path.getsize(p) > 0]
        self.assertTrue(files, glob.glob(os.path.join(storage, "**", "*"), recursive=True))
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", files[0]],
                               capture_output=True, text=True)
        self.assertGreater(int(probe.stdout.strip() or 0), 10, probe.stderr)


if __name__ == "__main__":
    unittest.main()
