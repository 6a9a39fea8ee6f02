"""End to end: alarms in the real program. Two cameras of the RTSP camera
fixture, whose device controls are simulated devices, send alarms injected
through the automation endpoint. The alarm panel lists them, the day's log
file holds them byte for byte, the alarm sound goes to a file-backed sink;
with linkage on (toolbar 1282) the linkage window plays the first camera in
pane 37 and keeps the second camera's row red; the search page finds the
logged alarms. Pictures at 1920x1080 and 1024x768."""
import datetime
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGIN, BAR, PANEL, ACT, SEARCH = e2e.LOGIN, "CVideoToolbarDlg", "CAlarmListDlg", "CAlmActDlg", "CSearchAlarmDlg"
MOVE_TO_SCREEN1 = 32866
DECL = b'<?xml version="1.0" encoding="gb2312" />\n'


def camera(name, ptz, port):
    return device_xml(name, name, port, ptz_port=ptz, res="cif")


def read(path):
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def local_seconds(t):
    return int(time.mktime(t.timetuple()))


class AlarmsE2E(E2ECase):
    CAMERA_ARGS = ("--width", "640", "--height", "360")
    # One client first: the camera's pipelines run before the program's clients come.
    CAMERA_WARM = ("/mpeg4", "/mpeg4cif")

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, camera("cam:1", 5000, self.port), camera("Yard", 5001, self.port),
                      tail='<AlarmAudio AudioInfo="1"/>')
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" Type="1"/>'
                    '<Device Address="127.0.0.1" Port="5001" User="admin" Password="123456" Type="1"/>'
                    "</DeviceSim>")
        self.sound = self.copy.path("alarm-sound.pcm")

    def start(self, *sizes):
        return super().start(*sizes, env={"QELM2_ALARM_SOUND_FILE": self.sound})

    def wait_logged_in(self, app, ports):
        def done():
            got = {int(f[3]) for f in (f for f in self.journal_lines() if f[1:2] == ["CAuxPtzCtrl::AddDevice"]) if f[-1] not in ("=0", "=-1")}
            return set(ports) <= got
        app.wait_for(done, timeout=60, what="the device controls' log-ins")

    def inject(self, app, port, alarm):
        answer = app.request("sim-inject", address="127.0.0.1", port=port, kind=4, alarm=alarm)
        self.assertTrue(answer.get("ok"), answer)

    def rows(self, app, window, cid):
        w = app.window(window)
        if not w:
            return []
        lst = next((c for c in w["controls"] if c["id"] == cid), None)
        return (lst or {}).get("items", [])

    def panel_rows(self, app):
        main = app.window(MAIN)
        lst = next((c for c in main["controls"] if c["id"] == 1060 and c.get("owner") == PANEL), None)
        return (lst or {}).get("items", [])

    def test_alarms_are_listed_logged_sounded_and_found(self):
        now = datetime.datetime.now().replace(microsecond=0)
        today = f"{now.year}-{now.month}-{now.day}"
        with self.start((1920, 1080)) as app:
            e2e.log_in(app)
            self.wait_logged_in(app, (5000, 5001))
            # Each camera's log-in gives its own "Device Connected" row first.
            app.wait_for(lambda: len(self.panel_rows(app)) >= 2, timeout=30, what="the connection alarms")
            time.sleep(1.0)
            before = len(self.panel_rows(app))
            base = now.replace(second=0)
            alarms = [(14, 1), (1, 2), (0, 3), (26, 4), (14, 5)]
            for type_, sec in alarms:
                self.inject(app, 5000, {"type": type_, "hour": base.hour, "minute": base.minute, "second": sec,
                                        "year": base.year, "month": base.month, "day": base.day,
                                        "text": 'say "hi"'})
            app.wait_for(lambda: len(self.panel_rows(app)) >= before + 3, timeout=20, what="three alarm rows")
            time.sleep(1.0)
            rows = self.panel_rows(app)
            self.assertEqual(len(rows), before + 3, rows)  # 0 and 26 give nothing
            self.assertIn(e2e.string(416), json.dumps(rows[0], ensure_ascii=False))
            self.assertIn(e2e.string(403), json.dumps(rows[1], ensure_ascii=False))

            # The first save comes ten seconds after the start.
            path = self.copy.path("Alarm", today, "cam_1.xml")
            app.wait_for(lambda: read(path).count(b"\n") >= 4,
                         timeout=40, what="the day's alarm log")
            expected = b""
            for type_, sec in ((14, 1), (1, 2), (14, 5)):
                info = e2e.string({14: 416, 1: 403}[type_])
                expected += (f'<AlarmLog DevName="cam:1" DateTime="{local_seconds(base.replace(second=sec))}" '
                             f'Type="{type_}" AlarmInfo="{info}" />\n').encode("gb18030")
            app.wait_for(lambda: read(path).endswith(expected), timeout=40, what="the three lines")
            with open(path, "rb") as f:
                data = f.read()
            # The declaration once, the log-in's connection alarm, then ours.
            self.assertTrue(data.startswith(DECL), data[:80])
            self.assertEqual(data.count(b"<?xml"), 1)
            connected = data[len(DECL):-len(expected)]
            self.assertEqual(connected.count(b"\n"), 1, connected)
            self.assertIn(b'Type="2"', connected)
            self.assertFalse(os.path.exists(self.copy.path("Alarm", today, "cam_1.xml.tmp")))

            # The sound sink got the motion sound's samples (the log-ins'
            # connection sound, Alarm4.wav, came before it).
            motion = read(self.copy.path("Alarm1.wav"))[44:44 + 4096]
            self.assertEqual(len(motion), 4096)
            app.wait_for(lambda: motion in read(self.sound), timeout=20, what="the motion sound's samples")

            app.do("click", window=MAIN, id=1062)  # the alarm button shows the panel
            app.wait_for(lambda: any(c["class"] == PANEL and c["visible"] for c in app.window(MAIN)["controls"]),
                         what="the alarm panel")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "alarm-panel-1920x1080.png"))

            # Linkage on: the first camera plays in pane 37, the second one's row stays red.
            app.do("click", window=BAR, id=1282)
            app.wait_for(lambda: any(c["id"] == 1282 and c.get("image") == 229
                                     for c in app.window(MAIN)["controls"] if c.get("owner") == BAR),
                         what="linkage on")
            self.inject(app, 5000, {"type": 14, "second": 20})
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(ACT)), timeout=20,
                         what="the linkage window")
            self.inject(app, 5001, {"type": 14, "second": 21})
            app.wait_for(lambda: len(self.rows(app, ACT, 1304)) >= 2, timeout=20, what="two linkage rows")
            act = app.window(ACT)
            self.assertEqual(act["title"] if "title" in act else e2e.string(238), e2e.string(238))
            time.sleep(3.0)  # the pane's first pictures
            app.do("save", window=ACT, path=os.path.join(self.pictures, "alarm-linkage-1920x1080.png"))

            # The search page finds today's alarms of cam:1.
            app.do("click", window=MAIN, id=1014, owner="CPageDlg")  # the alarm search tab
            app.wait_for(lambda: any(c["class"] == SEARCH and c["visible"] for c in app.window(MAIN)["controls"]),
                         what="the search page")
            # The linkage alarm is in the file once the next save has run.
            app.wait_for(lambda: read(path).count(b"\n") >= 6, timeout=40, what="the linkage alarm's line")
            self.click_tree_device(app, "cam:1")
            app.do("click", window=MAIN, id=1225, owner=SEARCH, x=8, y=11)  # "All", on its box
            app.wait_for(lambda: all(c.get("checked") for c in app.window(MAIN)["controls"]
                                     if c["id"] in (1225, 1217, 1229) and c.get("owner") == SEARCH),
                         what='"All" and the type boxes checked')
            app.do("click", window=MAIN, id=1218, owner=SEARCH)  # Query
            box = app.wait_for(lambda: next((w for w in app.windows("CResMsgDlg") if w["visible"]),
                                            None), what="the query's message")
            text = next(c["text"] for c in box["controls"] if c["id"] == 1284)
            # Today's motion, disconnect and connect alarms of cam:1 (the linkage one too).
            self.assertEqual(text, f"{e2e.string(532)} 5 {e2e.string(533)}")
            rows = next(c for c in app.window(MAIN)["controls"] if c["id"] == 1060 and c.get("owner") == SEARCH)
            self.assertEqual(len(rows["items"]), 5)
            self.assertTrue(all(r.startswith("cam:1\t") for r in rows["items"]), rows["items"])
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "alarm-search-1920x1080.png"))

    def click_tree_device(self, app, name, window=MAIN):
        """Clicks the device's row of the device panel's tree once, where it
        shows; waits for the page to show the device as its target."""
        def target():
            return next((c["text"] for c in app.window(window)["controls"] if c["id"] == 1233), None)

        def row():
            tree = next((c for c in app.window(window)["controls"]
                         if c["id"] == 1031 and c.get("owner") == "CDeviceListDlg" and c["visible"]), None)
            rows = [r.strip().split("\t")[0] for r in (tree or {}).get("items", [])]
            return rows.index(name) + 1 if name in rows else None  # + 1: 0 is "no row yet"
        index = app.wait_for(row, what=f"{name} in the device tree") - 1
        app.click_row(window, 1031, index=index, owner="CDeviceListDlg")
        app.wait_for(lambda: target() == name, what=f"{name} as the page's target")

    def test_pictures_at_1024x768(self):
        with self.start((1024, 768)) as app:
            e2e.log_in(app)
            self.wait_logged_in(app, (5000,))
            app.do("click", window=MAIN, id=1062)
            app.do("click", window=BAR, id=1282)
            self.inject(app, 5000, {"type": 14, "second": 30})
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(ACT)), timeout=20,
                         what="the linkage window")
            time.sleep(2.0)
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "alarm-panel-1024x768.png"))
            app.do("save", window=ACT, path=os.path.join(self.pictures, "alarm-linkage-1024x768.png"))
            app.do("click", window=MAIN, id=1014, owner="CPageDlg")
            app.wait_for(lambda: any(c["class"] == SEARCH and c["visible"] for c in app.window(MAIN)["controls"]),
                         what="the search page")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "alarm-search-1024x768.png"))

    def test_the_search_page_on_a_further_monitor(self):
        path = self.copy.path("Alarm", f"{datetime.date.today().year}-{datetime.date.today().month}-"
                              f"{datetime.date.today().day}", "cam_1.xml")
        with self.start((1920, 1080), (1280, 720)) as app:
            e2e.log_in(app)
            self.wait_logged_in(app, (5000,))
            self.inject(app, 5000, {"type": 14})
            # The tab's move menu sends the page to monitor 1: a window of its own there.
            app.do("rclick", window=MAIN, id=1014, owner="CPageDlg")
            app.wait_for(lambda: self.open_menu(app), what="the move menu")
            app.menu_choose(MOVE_TO_SCREEN1)
            page = app.wait_for(lambda: (lambda w: w if w and w["visible"] and w["x"] == 1920 else None)(
                app.window(SEARCH)), timeout=20, what="the search page on monitor 1")
            self.assertEqual((page["w"], page["h"]), (1280, 720))
            own = next((c for c in page["controls"] if c["id"] == 1031 and c.get("owner") == "CDeviceListDlg"
                        and c["visible"]), None)
            self.assertTrue(own, "its own device list")
            # Its own list chooses the device; the motion alarm is found there.
            app.wait_for(lambda: read(path).count(b"\n") >= 1, timeout=40, what="the alarm's line")
            self.click_tree_device(app, "cam:1", window=SEARCH)
            app.do("click", window=SEARCH, id=1225, x=8, y=11)  # "All", on its box
            app.wait_for(lambda: all(c.get("checked") for c in app.window(SEARCH)["controls"]
                                     if c["id"] in (1225, 1217)), what='"All" checked')
            app.do("click", window=SEARCH, id=1218)  # Query
            app.wait_for(lambda: any(r.startswith("cam:1\t") for r in
                                     next(c for c in app.window(SEARCH)["controls"] if c["id"] == 1060)["items"]),
                         timeout=20, what="the found alarm")
            start, to, end = (next(c for c in app.window(SEARCH)["controls"] if c["id"] == cid)
                              for cid in (1221, 1243, 1222))
            self.assertLess(start["x"] + start["w"], to["x"])
            self.assertLess(to["x"] + to["w"], end["x"])
            app.do("save", window=SEARCH, path=os.path.join(self.pictures, "alarm-search-monitor1.png"))
            # The same command again brings it home.
            app.do("rclick", window=MAIN, id=1014, owner="CPageDlg")
            app.wait_for(lambda: self.open_menu(app), what="the move menu again")
            app.menu_choose(MOVE_TO_SCREEN1)
            app.wait_for(lambda: app.window(SEARCH) is None, what="the page back home")

    @staticmethod
    def open_menu(app):
        try:
            return app.menu()
        except Exception:
            return None


if __name__ == "__main__":
    unittest.main()
