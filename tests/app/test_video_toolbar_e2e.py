"""End to end: the video toolbar in the real program with sixteen cameras of
the RTSP camera fixture, driven through the automation endpoint. The panes
come back on the sub-stream; the toolbar's layout buttons switch panes 0-3 to
the main stream for four panes (not a P2P-platform device) and back to the
sub-stream for sixteen, twenty-five panes change nothing; stop-all asks and
stops every stream. The buttons carry their pictures and tooltips at the
places of the live arrangement, the record search page shows the playback
set, and pictures are saved at 1920x1080 and 1024x768."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, RENDER, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGIN, BAR, BOX = e2e.LOGIN, "CVideoToolbarDlg", e2e.MESSAGE
TAB_LIVE, TAB_RECORD = 1012, 1013
P2P = 2  # the camera of pane 2 belongs to the P2P platform
STREAM_STATUS, CONNECTED = "StreamPullControl::OnStreamStatus", "5"
TOUR = (("Cam3", 2), ("Cam4", 4), ("Cam5", 2))

# id: (picture, tooltip string, x) of the live arrangement.
LIVE = {1352: (294, 314, 50), 1353: (293, 315, 77), 1354: (292, 316, 104), 1355: (295, 317, 131),
        1017: (188, 300, 200), 1018: (187, 301, 233), 1020: (175, 303, 266), 1021: (177, 304, 299),
        1022: (176, 305, 332), 1374: (967, 1083, 365), 1286: (276, 311, 398), 1284: (240, 309, 431),
        1282: (230, 307, 464), 1283: (232, 308, 497), 1288: (280, 313, 530), 1019: (178, 302, 563),
        1281: (208, 306, 596), 1289: (331, 318, 629), 1023: (179, None, 683), 1024: (180, None, 708),
        1025: (181, None, 733), 1027: (182, None, 758), 1026: (183, None, 783), 1031: (328, None, 808),
        1032: (325, None, 833), 1028: (184, None, 858), 1029: (185, None, 883), 1030: (186, None, 908),
        1033: (326, None, 933), 1034: (327, None, 958)}


def camera(i, port):
    return device_xml(f"Cam{i}", f"IPC{100 + i}", port, platform=1 if i == P2P else 0, res="cif")


class VideoToolbarE2E(E2ECase):
    OWN_CAMERA_ARGS = ("--width", "640", "--height", "360")
    # One client on each stream first: the camera's pipelines then run
    # before sixteen clients arrive at once.
    OWN_CAMERA_WARM = ("/mpeg4", "/mpeg4cif")

    def setUp(self):
        # A camera of its own for each test: after sixteen clients left at
        # once (a close with every stream open), the test camera's server has
        # asserted on the next burst of sixteen.
        self.camera = self.rtsp_camera(*self.OWN_CAMERA_ARGS)
        self.port = self.camera.port
        self.camera.warm(*self.OWN_CAMERA_WARM)
        self.private_copy()
        write_devices(self.copy, *(camera(i, self.port) for i in range(16)))
        with open(self.copy.path("Config", "Recover.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>\n'
                    + "".join(f'<SurStauts UserName="admin" DevId="IPC{100 + i}" DevName="Cam{i}" WndNo="{i}" '
                              'MonitorNum="0" DispMode="16" />\n' for i in range(16))
                    + "</RecoverInfo>")

    def start(self, width, height):
        return super().start((width, height))

    def streams(self, name="StreamPullControl::AddStream"):
        """The URLs of the journal's calls of that name, in order."""
        return [f[2] for f in self.journal_lines() if len(f) > 2 and f[1] == name]

    def stream_of(self, name):
        """The id of the stream the camera's pane holds now: its latest."""
        ids = [line.split("StreamId=")[1].strip() for line in self.copy.log_lines()
               if f"DevName={name}, pRtspEvent1 set StreamId=" in line]
        return ids[-1] if ids else None

    def stream_statuses(self, since=0):
        """(stream id, status) of the journal's stream statuses from entry since on."""
        return [(f[2], f[3]) for f in self.journal_lines()[since:] if len(f) > 3 and f[1] == STREAM_STATUS]

    def showing(self, names):
        """Every camera named is online: the device control's latest word on
        it is a log-in, and its stream's latest status says connected."""
        last = dict(self.stream_statuses())
        lines = self.copy.log_lines()
        return all(last.get(self.stream_of(name)) == CONNECTED and self.online(name, lines) for name in names)

    def log(self, app, text):
        time.sleep(0.1)  # lines are written in batches
        return [line for line in self.copy.log_lines() if text in line]

    def bar(self, app):
        main = app.window(MAIN)
        box = next(c for c in main["controls"] if c["class"] == BAR)
        # The main window's own bar comes first; the record search page
        # keeps a bar of its own further down the list.
        buttons = {}
        for c in main["controls"]:
            if c.get("owner") == BAR and c["id"] > 0:
                buttons.setdefault(c["id"], c)
        return box, buttons

    def press(self, app, cid):
        app.do("click", window=BAR, id=cid)

    def message(self, app):
        """The message box's text once it shows; it stays open."""
        return app.wait_for(lambda: e2e.shown_message(app), what="a message")

    def settle(self, count, timeout=30):
        """Waits until the journal holds count AddStream calls and no more come."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.streams()) < count:
            time.sleep(0.2)
        time.sleep(1.0)
        return self.streams()

    def check_live_arrangement(self, app, tag):
        box, buttons = self.bar(app)
        for cid, (picture, tip, x) in LIVE.items():
            b = buttons[cid]
            self.assertTrue(b["visible"], (tag, cid))
            self.assertEqual(b["image"], picture, (tag, cid))
            self.assertEqual((b["x"] - box["x"], b["y"] - box["y"], b["w"], b["h"]), (x, 10, 22, 22), (tag, cid))
            if tip:
                self.assertEqual(b["tooltip_id"], tip, (tag, cid))
                self.assertEqual(b["tooltip"], e2e.string(tip), (tag, cid))
        for cid in (1285, 1380, 1381, 1382, 1383, 1505):
            self.assertFalse(buttons[cid]["visible"], (tag, cid))

    def test_layouts_switch_streams_and_stop_all_stops_them(self):
        main_url = f"rtsp://127.0.0.1:{self.port}/mpeg4"
        sub_url = main_url + "cif"
        with self.start(1920, 1080) as app:
            self.login(app)
            opened = self.settle(16, timeout=60)
            self.assertEqual(opened.count(sub_url), 16, opened)
            self.check_live_arrangement(app, "1920")
            app.do("save", window=BAR, path=os.path.join(self.pictures, "toolbar-live-1920x1080.png"))

            # Four panes: 0, 1 and 3 reopen on the main stream; the P2P one does not.
            # (A camera hiccup may reopen a sub-stream on its own: only the
            # main-stream opens and the switch lines are counted.)
            self.press(app, 1024)
            app.wait_for(lambda: self.streams().count(main_url) >= 3, timeout=30, what="three main streams")
            time.sleep(1.0)
            self.assertEqual(self.streams().count(main_url), 3)
            self.assertEqual(len(self.log(app, "switch sub-stream to main-stream")), 3)
            # Sixteen: back to the sub-stream.
            self.press(app, 1028)
            app.wait_for(lambda: len(self.log(app, "switch main-stream to sub-stream")) >= 3, timeout=30,
                         what="three switches back")
            time.sleep(1.0)
            self.assertEqual(len(self.log(app, "switch main-stream to sub-stream")), 3)
            self.assertEqual(self.streams().count(main_url), 3)
            # Twenty-five from sixteen: nothing.
            self.press(app, 1029)
            time.sleep(2.0)
            self.assertEqual(len(self.log(app, "switch main-stream to sub-stream")), 3)
            self.assertEqual(len(self.log(app, "switch sub-stream to main-stream")), 3)

            # Record search page: the playback set.
            app.do("click", window="CPageDlg", id=TAB_RECORD)
            app.wait_for(lambda: self.bar(app)[1][1380]["visible"], what="the playback buttons")
            box, buttons = self.bar(app)
            self.assertEqual(buttons[1283]["x"] - box["x"], 233)
            for cid in (1023, 1018, 1284, 1281):
                self.assertFalse(buttons[cid]["visible"], cid)
            app.do("save", window=BAR, path=os.path.join(self.pictures, "toolbar-record-search-1920x1080.png"))
            app.do("click", window="CPageDlg", id=TAB_LIVE)
            app.wait_for(lambda: self.bar(app)[1][1023]["visible"], what="the live set again")

            # Stop all asks, and OK stops every stream.
            before = len(self.streams("StreamPullControl::DelStream"))
            self.press(app, 1281)
            self.assertEqual(self.message(app), e2e.string(319))
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "toolbar-stop-all-1920x1080.png"))
            app.do("click", window=BOX, id=1000)
            app.wait_for(lambda: len(self.streams("StreamPullControl::DelStream")) >= before + 16, timeout=30,
                         what="every stream to stop")
            self.exit(app)

    def stop_all_and_close(self, app):
        """Stop-all through the toolbar, then the program ends."""
        if any(c["visible"] for c in app.window(MAIN)["controls"] if c["id"] == RENDER):
            self.press(app, 1281)
            try:
                self.message(app)
                app.do("click", window=BOX, id=1000)
            except Exception:
                pass
            time.sleep(1.0)
        self.exit(app)

    def test_pane_menu_drag_and_patrol(self):
        main_url = f"rtsp://127.0.0.1:{self.port}/mpeg4"
        tour = "".join(f"<Point><DispMode></DispMode><StayTime>{stay}</StayTime>"
                       f'<DevName1 StreamType="1">{cam}</DevName1></Point>' for cam, stay in TOUR)
        with open(self.copy.path("Config", "PatrolInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<PatrolList><Patrol><DecodeName>Player-1'
                    f"</DecodeName>{tour}</Patrol></PatrolList>")
        with self.start(1920, 1080) as app:
            self.login(app)
            self.settle(16, timeout=60)
            self.press(app, 1024)  # four large panes
            app.wait_for(lambda: self.streams().count(main_url) >= 3, timeout=30, what="three main streams")

            # The pane menu of pane 1 (main stream): its stream item offers the sub-stream.
            render = next(c for c in app.window(MAIN)["controls"] if c["id"] == RENDER and c["visible"])
            app.do("rclick", window=MAIN, id=RENDER, x=render["w"] + 40, y=40)
            items = app.wait_for(lambda: e2e.try_menu(app), what="the pane menu")
            texts = {i["id"]: i["text"] for i in items}
            self.assertEqual(texts.get(32813), e2e.string(876), items)
            self.assertEqual(texts.get(32831), e2e.string(871))
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "pane-menu-1920x1080.png"))
            app.menu_choose(32813)
            app.wait_for(lambda: len(self.log(app, "CVideoManagerDlg: End switch stream. ret=0")) >= 1,
                         what="the hand switch")

            # A held button drags pane 0 onto pane 1: they swap without reopening.
            opened = len(self.streams())
            app.do("drag", window=MAIN, id=RENDER, **{"from": [40, 40], "to": [render["w"] + 40, 40]},
                        hold_ms=900)
            app.wait_for(lambda: self.log(app, "ChangeDispWnd: nDestNo=1"), timeout=20, what="the swap")
            self.assertEqual(len(self.streams()), opened)

            # Patrol of pane 0 from the written tour: Cam3 2 s, Cam4 4 s, Cam5 2 s. The
            # patrol passes offline cameras by, and a stream the camera fixture
            # fails (as under load, after the layout's new streams) takes its
            # camera offline until it connects again: the tour's cameras first.
            app.wait_for(lambda: self.showing(name for name, _ in TOUR), timeout=60, what="the tour's cameras online")
            since, log_since = len(self.journal_lines()), len(self.copy.log_lines())
            self.press(app, 1284)
            app.wait_for(lambda: len(self.log(app, "CB_Patrol:Add a patrol point watch")) >= 4, timeout=40,
                         what="four patrol steps")
            self.assertEqual(self.bar(app)[1][1284]["image"], 238)
            steps = [s.split("DevName = ")[1] for s in self.log(app, "CB_Patrol:Add a patrol point watch")[:4]]
            # Offline meanwhile: its stream failed, or the device control lost it.
            offline = self.copy.log_lines()[log_since:]
            down = {name for name, _ in TOUR
                    if any(sid == self.stream_of(name) and st != CONNECTED for sid, st in self.stream_statuses(since))
                    or any(f"The device offline. DevName={name}," in line for line in offline)}
            self.check_tour(steps, down)
            self.press(app, 1284)
            app.wait_for(lambda: self.bar(app)[1][1284]["image"] == 240, what="the patrol picture off")
            self.stop_all_and_close(app)

    def check_tour(self, steps, down):
        """Each step is the tour's next point with its stay; a point passed by
        is one whose camera went offline meanwhile (down)."""
        points = [f"{name}, staytime = {stay}" for name, stay in TOUR]
        at = -1
        for step in steps:
            self.assertIn(step, points, steps)
            nxt = points.index(step)
            passed = [TOUR[k % len(TOUR)][0] for k in range(at + 1, nxt if nxt > at else nxt + len(TOUR))]
            self.assertTrue(set(passed) <= down, (steps, "passed by while online:", passed, "offline:", down))
            at = nxt

    def test_close_with_every_stream_open(self):
        """The close stops the panes itself; the P2P-platform pane's
        connect-status report it flushes then leaves nothing behind (the
        sanitizer's leak check fails the exit otherwise)."""
        with self.start(1920, 1080) as app:
            self.login(app)
            self.settle(16, timeout=60)
            self.exit(app)

    def test_the_toolbar_at_1024x768(self):
        with self.start(1024, 768) as app:
            self.login(app)
            self.check_live_arrangement(app, "1024")
            box, _ = self.bar(app)
            self.assertLessEqual(box["x"] + box["w"], 1024)
            app.do("save", window=BAR, path=os.path.join(self.pictures, "toolbar-live-1024x768.png"))
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "main-1024x768.png"))
            self.stop_all_and_close(app)


if __name__ == "__main__":
    unittest.main()
