"""End to end: the forwarding service tab of the system settings in the real
program, driven through the automation endpoint: the settings menu and the
tab open it with its defaults, OK starts the service once on a loopback
address and writes ForwardInfo.xml, clearing the box stops it, bad input is
refused with a message, and after a restart the saved service starts again
on its own. Pictures at two screen sizes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

SETTINGS, TABS = e2e.SETTINGS, e2e.TABS
RUN, IP, PORT, CHANNELS, USERS, OK, MODIFY = 1369, 1371, 1010, 1050, 1012, 1373, 1390
LEAF_CLASSES = {"QPushButton", "QCheckBox", "QLineEdit", "QComboBox", "QLabel"}
FORWARD_IDS = {1368, RUN, 1370, IP, 1009, PORT, 1372, CHANNELS, 1011, USERS, OK, MODIFY}


class ForwardE2E(E2ECase):
    def setUp(self):
        self.private_copy()
        # A device elsewhere, so that the first-run discovery stays away: its
        # countdown box, opening, would close the settings menu.
        write_devices(self.copy, device_xml("Far", "FAR", online=0, ip="127.0.0.40"))

    def open_forward_tab(self, app):
        e2e.open_system_settings(app)
        app.do("select", window=SETTINGS, id=TABS, text=e2e.string(1059))
        app.wait_for(lambda: self.setting(app, OK), what="the forwarding page")

    def setting(self, app, cid):
        """The shown control cid of the settings window."""
        return self.shown(app, SETTINGS, cid)

    def set_text(self, app, cid, text):
        e2e.set_text(app, SETTINGS, cid, text)

    def file(self):
        path = self.copy.path("Config", "ForwardInfo.xml")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("gb18030")

    def picture(self, app, name):
        path = os.path.join(self.pictures, name)
        app.do("save", window=SETTINGS, path=path)
        self.assertGreater(os.path.getsize(path), 1000)
        w = app.window(SETTINGS)
        shown = [c for c in w["controls"] if c["visible"] and c["id"] in FORWARD_IDS and c["class"] in LEAF_CLASSES]
        self.assertEqual(len(shown), len(FORWARD_IDS), name)
        for c in shown:
            self.assertTrue(0 <= c["x"] and c["x"] + c["w"] <= w["w"], (name, c))
            self.assertTrue(0 <= c["y"] and c["y"] + c["h"] <= w["h"], (name, c))
            if c["class"] in ("QLabel", "QPushButton"):
                self.assertTrue(c["text"], (name, c))
        for i, a in enumerate(shown):
            for b in shown[i + 1:]:
                apart = (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"]
                         or a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])
                self.assertTrue(apart, (name, a["id"], b["id"]))

    def test_service_starts_once_stops_and_comes_back_after_a_restart(self):
        port = str(e2e.free_port())
        with self.start() as app:
            e2e.log_in(app)
            self.open_forward_tab(app)
            self.assertEqual(self.setting(app, PORT)["text"], "8899")
            self.assertEqual(self.setting(app, CHANNELS)["text"], "100")
            self.assertEqual(self.setting(app, USERS)["text"], "10")
            self.assertFalse(self.setting(app, RUN)["checked"])
            self.assertFalse(self.setting(app, MODIFY)["enabled"])
            ip = self.setting(app, IP)
            self.assertTrue(ip["items"])
            self.assertTrue(all(a.startswith("127.") for a in ip["items"]), ip["items"])
            self.picture(app, "forward-1920.png")
            # The page's start-up read: it makes the missing file 10 s after the page.
            app.wait_for(lambda: "<Forwarded>" in self.file(), timeout=40, what="ForwardInfo.xml")
            self.assertEqual(self.calls("TS_StartTS"), [])

            # Bad input: a message, nothing started.
            self.set_text(app, PORT, "70000")
            app.do("click", window=SETTINGS, id=RUN)
            app.do("click", window=SETTINGS, id=OK)
            self.assertEqual(e2e.take_message(app), e2e.string(1750))
            self.assertEqual(self.calls("TS_StartTS"), [])

            # OK twice starts once; the file holds what runs.
            self.set_text(app, PORT, port)
            app.do("click", window=SETTINGS, id=OK)
            self.assertEqual(e2e.take_message(app), e2e.string(1057))
            app.do("click", window=SETTINGS, id=OK)
            self.assertEqual(len(self.calls("TS_StartTS")), 1)
            self.assertEqual(self.calls("TS_StartTS")[0][:4], [ip["items"][0], port, "100", "10"])
            self.assertIn(f'<Forward IPAddr="{ip["items"][0]}" Port="{port}" ChannelCount="100" UserCount="10" '
                          'Running="1" />', self.file())

            # Enter on the tab leaves the window open; Escape closes it as its
            # close box does, the page's state kept.
            app.do("key", window=SETTINGS, id=PORT, key="Return")
            self.assertTrue(app.window(SETTINGS)["visible"])
            app.do("key", window=SETTINGS, id=PORT, key="Escape")
            app.wait_for(lambda: not (app.window(SETTINGS) or {}).get("visible"), what="Escape to close the settings")
            self.open_forward_tab(app)
            self.assertEqual(self.setting(app, PORT)["text"], port)

            # A new limit: Modify.
            self.set_text(app, USERS, "20")
            app.wait_for(lambda: self.setting(app, MODIFY)["enabled"], what="Modify enabled")
            app.do("click", window=SETTINGS, id=MODIFY)
            self.assertEqual(e2e.take_message(app), e2e.string(1084))
            self.assertIn('UserCount="20" Running="1"', self.file())
            self.exit(app)

        # The saved service starts again 10 s after the page is made.
        with self.start() as app:
            e2e.log_in(app)
            app.wait_for(lambda: len(self.calls("TS_StartTS")) == 2, timeout=40, what="the service to start again")
            self.assertEqual(self.calls("TS_StartTS")[1][:4], [ip["items"][0], port, "100", "20"])
            self.open_forward_tab(app)
            self.assertTrue(self.setting(app, RUN)["checked"])
            app.do("click", window=SETTINGS, id=RUN)
            app.do("click", window=SETTINGS, id=OK)
            self.assertEqual(e2e.take_message(app), e2e.string(1058))
            self.assertIn('Running="0"', self.file())
            self.exit(app)

    def test_pictures_on_a_small_screen(self):
        with self.start((1024, 768)) as app:
            e2e.log_in(app)
            self.open_forward_tab(app)
            w = app.window(SETTINGS)
            self.assertLessEqual((w["w"], w["h"]), (1024, 768))
            self.picture(app, "forward-1024.png")
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
