"""End to end: a camera playing in a pane (the RTSP camera fixture, no device
simulator file) changed on the device page of the real program. A new name
alone is taken by the pane at once; a change the connection depends on (the
PTZ port) stops the pane and plays the camera there again, under its new
name, a few seconds later. The pane's name is read back from the recovery
file the exit writes."""
import os
import re
import sys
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
MAIN = mw.MAIN
FORM = "CSettingDevInfoDlg"
NAME, PTZ_PORT, MODIFY, CONFIG_TAB, LIVE_TAB = 1054, 1053, 1120, 1015, 1012


class DeviceModifyE2E(RtspCameraClass):
    login = mw.MainWindowE2E.login
    exit = mw.MainWindowE2E.exit
    pane_picture = mw.MainWindowE2E.pane_picture
    wait_video = mw.MainWindowE2E.wait_video

    def setUp(self):
        e2e.private_folder(self, ProgramCopy(EXE))
        write_devices(self.copy, device_xml("Gate", "127.0.0.1", self.port, password="admin"))
        e2e.write_recover(self.copy, ("127.0.0.1", "Gate", 0))

    def start(self):
        env = e2e.screens_env(self.copy.dir, (1920, 1080))
        env["QELM2_JOURNAL"] = self.journal
        return Program(self.copy.exe, data_dir=self.copy.dir, env=env)

    def streams_added(self):
        return len(e2e.journal_calls(self.journal, "StreamPullControl::AddStream"))

    def recovered_names(self):
        with open(self.copy.path("Config", "Recover.xml"), "rb") as f:
            text = f.read().decode("gb18030", "replace")
        return re.findall(r'<SurStauts [^>]*DevName="([^"]*)"[^>]*WndNo="0"', text)

    def select_on_device_page(self, app, name):
        """The configuration tab, then a click on the camera's row until the form shows it."""
        app.do("click", window=MAIN, id=CONFIG_TAB)
        app.wait_for(lambda: FORM in {c["class"] for c in app.window(MAIN)["controls"] if c["visible"]},
                     what="the device form")
        def shown():
            field = e2e.control(app, MAIN, NAME, FORM)
            return field and field["text"] == name
        if not e2e.click_tree_row(app, name, shown, f"the form showing {name}", each=2):
            self.fail(f"the form never showed {name}")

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
