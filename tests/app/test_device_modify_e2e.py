"""End to end: a camera playing in a pane (the RTSP camera fixture, no device
simulator file) changed on the device page of the real program. A new name
alone is taken by the pane at once; a change the connection depends on (the
PTZ port) stops the pane and plays the camera there again, under its new
name, a few seconds later. A watched camera given the video port of another
camera plays that camera in its pane, not its old stream. The pane's name is
read back from the recovery file the exit writes."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e_app as e2e  # noqa: E402
from e2e_case import MAIN, SMALL_CAMERA, E2ECase  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

FORM = "CSettingDevInfoDlg"
NAME, VIDEO_PORT, PTZ_PORT, MODIFY, LIVE_TAB = 1054, 1051, 1053, 1120, 1012
OTHER_SIZE = (176, 144)  # the second camera's picture, so its stream tells itself apart


class DeviceModifyE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "127.0.0.1", self.port, password="admin"))
        e2e.write_recover(self.copy, ("127.0.0.1", "Gate", 0))

    def streams_added(self):
        return len(self.calls("StreamPullControl::AddStream"))

    def recovered_names(self):
        with open(self.copy.path("Config", "Recover.xml"), "rb") as f:
            text = f.read().decode("gb18030", "replace")
        return re.findall(r'<SurStauts [^>]*DevName="([^"]*)"[^>]*WndNo="0"', text)

    def fill(self, app, cid, text):
        e2e.set_text(app, FORM, cid, text)

    def test_a_watched_camera_changed_on_the_device_page_keeps_its_pane_under_its_new_name(self):
        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: self.streams_added() >= 1, timeout=60, what="the camera in pane 1")
            self.wait_video(app, "before")

            # The name alone: changed in place, the pane keeps playing.
            self.select_on_device_page(app, "Gate")
            self.fill(app, NAME, "Porch")
            app.do("click", window=FORM, id=MODIFY)
            self.assertEqual(e2e.take_message(app), e2e.string(614))

            # The PTZ port too: the camera is registered again and its pane
            # plays it again a few seconds later.
            self.select_on_device_page(app, "Porch")
            before = self.streams_added()
            self.fill(app, NAME, "Garden")
            self.fill(app, PTZ_PORT, "5002")
            app.do("click", window=FORM, id=MODIFY)
            self.assertEqual(e2e.take_message(app), e2e.string(614))
            app.wait_for(lambda: self.streams_added() > before, timeout=30, what="the pane opened again")
            app.do("click", window=MAIN, id=LIVE_TAB)
            self.wait_video(app, "after")
            self.exit(app)
        self.assertEqual(self.recovered_names(), ["Garden"])

    def streams_at(self, port):
        """The ids of the streams opened at this port, in order."""
        return [f[-1].lstrip("=") for f in self.calls("StreamPullControl::AddStream") if f":{port}/" in f[0]]

    def picture_size(self, stream):
        """(width, height) of the stream's video once it has been received."""
        for f in self.journal_lines():
            if f[:3] == ["event", "StreamPullControl::MediaRecv", stream] and len(f) > 6 and f[4]:
                return int(f[5]), int(f[6])
        return None

    def test_a_watched_camera_given_another_cameras_port_plays_that_camera(self):
        other = self.rtsp_camera("--width", str(OTHER_SIZE[0]), "--height", str(OTHER_SIZE[1]))
        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: self.streams_at(self.port), timeout=60, what="the camera in pane 1")
            self.select_on_device_page(app, "Gate")
            self.fill(app, NAME, "Gate-B")
            self.fill(app, VIDEO_PORT, str(other.port))
            old = len(self.streams_at(self.port))
            app.do("click", window=FORM, id=MODIFY)
            self.assertEqual(e2e.take_message(app), e2e.string(614))
            # The pane opens the camera at the new port, and that camera's picture arrives.
            app.wait_for(lambda: self.streams_at(other.port), timeout=30, what="a stream at the new port")
            stream = self.streams_at(other.port)[0]
            app.wait_for(lambda: self.picture_size(stream), timeout=30, what="the new camera's picture")
            self.assertEqual(self.picture_size(stream), OTHER_SIZE)
            app.do("click", window=MAIN, id=LIVE_TAB)
            self.wait_video(app, "moved")
            self.assertEqual(len(self.streams_at(self.port)), old, "the old port was opened again")
            self.exit(app)
        self.assertEqual(self.recovered_names(), ["Gate-B"])

    def test_a_new_name_alone_is_the_panes_name(self):
        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: self.streams_added() >= 1, timeout=60, what="the camera in pane 1")
            self.select_on_device_page(app, "Gate")
            self.fill(app, NAME, "Porch")
            app.do("click", window=FORM, id=MODIFY)
            self.assertEqual(e2e.take_message(app), e2e.string(614))
            app.do("click", window=MAIN, id=LIVE_TAB)
            self.wait_video(app, "renamed")
            self.exit(app)
        self.assertEqual(self.recovered_names(), ["Porch"])


if __name__ == "__main__":
    unittest.main()
