"""End to end on a real X desktop (Xvfb with the openbox window manager),
driven with the real pointer through xdotool: the windows of the program
fit the screen's work area without a frame, and a camera dragged from the
device tree onto a pane plays there."""
import contextlib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import EXE, MAIN, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from desktop import Desktop, missing_tools, pictures_folder, wait_until  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402

LOGIN = e2e.LOGIN
MAXIMIZE, ALARM, CLOSE = 1484, 1062, 1064
BAR, LINKAGE, ACT, EVENTS = "CVideoToolbarDlg", 1282, "CAlmActDlg", 1304
PTZ, PANEL, PTZ_UP = 1061, "CPTZDlg", 1034
# Bits of the Motif window-manager hints a window asks its frame with.
MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE, MWM_FUNC_CLOSE = 0x08, 0x10, 0x20
MWM_DECOR_MINIMIZE, MWM_DECOR_MAXIMIZE = 0x20, 0x40


def screen_box(path, box):
    """The (r, g, b) pixels of box (x, y, w, h) of a screen picture, every third one."""
    rows = e2e.read_png(path)[2]
    x, y, w, h = box
    return [rows[j][i] for j in range(y + 4, y + h - 4, 3) for i in range(x + 4, x + w - 4, 3)]


@unittest.skipIf(missing_tools(), f"needs {', '.join(missing_tools())}")
class DesktopE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.copy = None
        self.fresh_copy()
        self.pictures = pictures_folder(self)

    def fresh_copy(self):
        """A program folder of its own, with the camera in its device list.
        The last copy goes first, with the watchdog that would restart its
        client and so make the next start find the program running."""
        if self.copy:
            self.copy.cleanup()
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)
        os.makedirs(self.copy.path("Config"))
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port))

    def desktop(self, stack, width, height, margins=(0, 0, 0, 0)):
        return stack.enter_context(Desktop(width, height, margins))

    def start(self, stack, desk):
        # One program at a time on the copy: a second one would find the first running.
        return stack.enter_context(self.start_on(desk))

    def assert_on_work_area_without_frame(self, desk, app, what):
        """Every shown window of the program lies in the work area, undecorated."""
        wx, wy, ww, wh = desk.work_area()
        shown = wait_until(lambda: desk.windows(app.proc.pid), what=f"the windows of {what}")
        for wid in shown:
            x, y, w, h = desk.geometry(wid)
            if w <= 1 or h <= 1:
                continue  # Qt's own helper windows
            with self.subTest(what=what, window=wid):
                self.assertEqual(desk.frame_extents(wid), (0, 0, 0, 0), "a window-manager frame")
                self.assertTrue(wx <= x and wy <= y and x + w <= wx + ww and y + h <= wy + wh,
                                f"{(x, y, w, h)} leaves the work area {(wx, wy, ww, wh)}")

    def test_maximised_and_restored_windows_fit_the_work_area(self):
        # A desktop panel across the top of a full HD screen, a small laptop screen,
        # and a 1024 x 768 screen whose panel leaves less than 768 rows.
        for (width, height), margins in (((1920, 1080), (30, 0, 0, 0)), ((1366, 768), (0, 0, 0, 0)),
                                         ((1024, 768), (30, 0, 0, 0))):
            with self.subTest(screen=(width, height)), contextlib.ExitStack() as stack:
                self.fresh_copy()  # the last run's watchdog may still hold the first copy
                desk = self.desktop(stack, width, height, margins)
                wx, wy, ww, wh = desk.work_area()
                self.assertEqual((wx, wy, ww, wh), (0, margins[0], width, height - margins[0]))
                app = self.start(stack, desk)
                app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), timeout=30,
                             what="the login window")
                # The splash behind the login dialog covers the work area, no more.
                splash = wait_until(lambda: (lambda w: w if w and w["visible"] else None)(app.window("CSplashDlg")),
                                    what="the splash")
                self.assertEqual((splash["x"], splash["y"], splash["w"], splash["h"]), (wx, wy, ww, wh))
                self.assert_on_work_area_without_frame(desk, app, "the login")
                main = self.login(app)
                wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                               if desk.geometry(w)[2:] == (ww, wh)), None),
                                 what="the main window on the screen")
                self.assertEqual(desk.geometry(wid), (wx, wy, ww, wh))
                self.assertEqual((main["x"], main["y"], main["w"], main["h"]), (wx, wy, ww, wh))
                self.assert_on_work_area_without_frame(desk, app, "the maximised main window")
                # The bottom row of the left column is on the screen.
                alarm = self.control(main, ALARM, MAIN)
                self.assertLessEqual(wy + alarm["y"] + alarm["h"], wy + wh)
                desk.grab(os.path.join(self.pictures, f"desktop-maximised-{width}x{height}.png"))

                # A real click on the restore button: 1024 x 768 where it still fits,
                # else as much of it as the work area holds.
                size = (min(1024, ww), min(768, wh))
                button = self.control(main, MAXIMIZE, MAIN)
                desk.click(wx + button["x"] + button["w"] // 2, wy + button["y"] + button["h"] // 2)
                restored = app.wait_for(
                    lambda: (lambda w: w if (w["w"], w["h"]) == size and self.control(w, MAXIMIZE, MAIN)["x"]
                             == size[0] - 58 else None)(app.window(MAIN)), what="the restored window")
                wait_until(lambda: any(desk.geometry(w)[2:] == size for w in desk.windows(app.proc.pid)),
                           what="the restored window on the screen")
                self.assert_on_work_area_without_frame(desk, app, "the restored main window")
                # The caption buttons, the left column, the toolbar and the live panes lie on the window.
                close = self.control(restored, CLOSE, MAIN)
                self.assertEqual(close["x"], size[0] - 32)
                on_window = [c for c in restored["controls"] if c["visible"] and c["w"] > 0 and (
                    c.get("owner") in (MAIN, "CDeviceListDlg", BAR) or c["class"] == "CVideoWnd")]
                self.assertGreater(len(on_window), 10)
                for c in on_window:
                    with self.subTest(what="restored", control=(c["class"], c["id"])):
                        self.assertTrue(0 <= c["x"] and c["x"] + c["w"] <= size[0]
                                        and 0 <= c["y"] and c["y"] + c["h"] <= size[1], c)
                desk.grab(os.path.join(self.pictures, f"desktop-restored-{width}x{height}.png"))

    def test_a_camera_dragged_onto_a_pane_plays_there(self):
        with contextlib.ExitStack() as stack:
            desk = self.desktop(stack, 1920, 1080)
            app = self.start(stack, desk)
            main = self.login(app)
            wx, wy = main["x"], main["y"]
            tree = app.wait_for(lambda: (lambda t: t if t and any("Gate" in r for r in t.get("items", [])) else None)(
                self.control(app.window(MAIN), TREE, "CDeviceListDlg")), timeout=30, what="the camera in the tree")
            # Gate must be online (the tree asks the camera) before a drop takes it.
            app.wait_for(lambda: self.online("Gate"), timeout=30,
                         what="the camera online")
            panes = sorted(((c["y"], c["x"], c) for c in app.window(MAIN)["controls"]
                            if c["class"] == "CVideoWnd" and c["visible"]), key=lambda t: t[:2])
            first, target = panes[0][2], panes[4][2]  # the middle pane, not the selected first one
            row = next(i for i, r in enumerate(tree["items"]) if "Gate" in r)
            end = (wx + target["x"] + target["w"] // 2, wy + target["y"] + target["h"] // 2)

            def opened():
                return any("Add a surveillance stream" in l and "Gate" in l for l in self.copy.log_lines())

            x, y = app.row_centre(MAIN, TREE, index=row, owner="CDeviceListDlg")
            desk.drag((wx + tree["x"] + x, wy + tree["y"] + y), end)
            app.wait_for(opened, what="the drop to open the camera")
            self.assertFalse(desk.pointer_grabbed(), "the drag kept the pointer")
            box = lambda c: (wx + c["x"], wy + c["y"], c["w"], c["h"])  # noqa: E731
            picture = os.path.join(self.pictures, "desktop-drop-1920x1080.png")

            def video():
                desk.grab(picture, pointer=False)
                return len(set(screen_box(picture, box(target)))) > 8
            wait_until(video, timeout=40, what="video in the pane the camera was dropped on")
            shown = screen_box(picture, box(target))
            wait_until(lambda: (desk.grab(picture, pointer=False), screen_box(picture, box(target)) != shown)[1],
                       timeout=20, what="the picture in the pane to move")
            self.assertLessEqual(len(set(screen_box(picture, box(first)))), 2, "the first pane shows video too")

    def drawn_offset(self, app, desk, window, control, screen, name):
        """(dx, dy) at which the control's own picture matches the screen best,
        from the place the endpoint reports (0, 0 when they agree)."""
        path = os.path.join(self.pictures, name)
        owner = {"owner": control["owner"]} if "owner" in control else {}
        app.do("save", window=MAIN, id=control["id"], path=path, **owner)
        w, h, own = e2e.read_png(path)
        x0, y0 = window["x"] + control["x"], window["y"] + control["y"]
        best = None
        for dy in range(-30, 31):
            for dx in range(-4, 5):
                diff = 0
                for j in range(0, h, 2):
                    row = screen[y0 + dy + j] if 0 <= y0 + dy + j < len(screen) else None
                    for i in range(0, w, 2):
                        a = own[j][i]
                        b = row[x0 + dx + i] if row and 0 <= x0 + dx + i < len(row) else (0, 0, 0)
                        diff += abs(a[0] - b[0]) + abs(a[1] - b[1]) + abs(a[2] - b[2])
                if best is None or diff < best[0]:
                    best = (diff, dx, dy)
        return best[1], best[2]

    def test_record_search_controls_are_drawn_where_reported(self):
        # Buttons, a date box, a check box and a combo box of both search modes.
        controls = {"by-file": (1380, 1381, 1489, 1218, 1114), "by-date": (1370, 1399, 1425)}
        # The video toolbar's layout buttons share the two mode buttons' ids.
        owners = {1380: "CSearchRecDlg", 1381: "CSearchRecDlg"}
        for (width, height), margins in (((1920, 1080), (30, 0, 0, 0)), ((1366, 768), (0, 0, 0, 0))):
            with self.subTest(screen=(width, height)), contextlib.ExitStack() as stack:
                self.fresh_copy()  # the last run's watchdog may still hold the first copy
                desk = self.desktop(stack, width, height, margins)
                app = self.start(stack, desk)
                self.login(app)
                app.do("click", window=MAIN, id=1013)  # the record search tab
                for mode, ids in controls.items():
                    if mode == "by-date":
                        app.do("click", window=MAIN, id=1381, owner=owners[1381])
                    main = app.wait_for(lambda: (lambda w: w if all(self.control(w, c, owners.get(c)) for c in ids) else None)(
                        app.window(MAIN)), timeout=20, what=f"the {mode} controls")
                    picture = os.path.join(self.pictures, f"desktop-record-search-{mode}-{width}x{height}.png")
                    wait_until(lambda: desk.windows(app.proc.pid), what="the window on the screen")
                    desk.grab(picture, pointer=False)
                    screen = e2e.read_png(picture)[2]
                    for cid in ids:
                        with self.subTest(mode=mode, control=cid):
                            offset = self.drawn_offset(app, desk, main, self.control(main, cid, owners.get(cid)), screen,
                                                       f"control-{cid}-{width}x{height}.png")
                            self.assertEqual(offset, (0, 0), "drawn away from the reported place")

    def test_the_alarm_linkage_window_stands_above_the_main_window_and_takes_clicks(self):
        # The camera's device control is simulated: it takes the injected alarm.
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')
        with contextlib.ExitStack() as stack:
            desk = self.desktop(stack, 1920, 1080)
            app = self.start(stack, desk)
            main = self.login(app)
            app.wait_for(lambda: self.online("Gate"), timeout=30,
                         what="the camera online")
            # Linkage on with a real click on the toolbar.
            linkage = app.wait_for(lambda: self.control(app.window(MAIN), LINKAGE, BAR), what="the linkage button")
            desk.click(main["x"] + linkage["x"] + linkage["w"] // 2, main["y"] + linkage["y"] + linkage["h"] // 2)
            app.wait_for(lambda: (self.control(app.window(MAIN), LINKAGE, BAR) or {}).get("image") == 229,
                         what="linkage on")
            answer = app.request("sim-inject", address="127.0.0.1", port=5000, kind=4, alarm={"type": 14})
            self.assertTrue(answer.get("ok"), answer)
            act = app.wait_for(lambda: (lambda w: w if w and w["visible"] else None)(app.window(ACT)), timeout=20,
                               what="the linkage window")
            wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                           if desk.geometry(w)[2:] == (act["w"], act["h"])), None),
                             what="the linkage window on the screen")
            full = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                            if desk.geometry(w)[2:] == (main["w"], main["h"])), None),
                              what="the main window on the screen")
            # Above the main window in the window manager's stack, so a person sees it.
            stack_order = wait_until(lambda: (lambda s: s if wid in s and full in s else None)(desk.stacking()),
                                     what="both windows in the stack")
            self.assertGreater(stack_order.index(wid), stack_order.index(full), "the linkage window is hidden")
            desk.grab(os.path.join(self.pictures, "desktop-linkage-1920x1080.png"))
            # A real click on the alarm's row reaches the window: the row becomes selected.
            # (Keyboard focus given by the window manager may make it current first.)
            events = self.control(act, EVENTS)
            self.assertEqual(events.get("selected"), [], "no row chosen before the click")
            x, y = desk.geometry(wid)[:2]
            rx, ry = app.row_centre(ACT, EVENTS, index=0)
            desk.click(x + events["x"] + rx, y + events["y"] + ry)
            app.wait_for(lambda: (self.control(app.window(ACT), EVENTS) or {}).get("selected") == [0],
                         what="the clicked row chosen")

    def test_the_ptz_panel_pops_up_and_steers_with_real_presses(self):
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')
        journal = self.copy.path("journal.txt")

        def ptz_calls():
            return [f for f in e2e.journal_lines(journal) if f[1:2] == ["CAuxPtzCtrl::PtzControl"]]
        with contextlib.ExitStack() as stack:
            desk = self.desktop(stack, 1920, 1080)
            app = stack.enter_context(self.start_on(desk, QELM2_JOURNAL=journal))
            main = self.login(app)
            app.wait_for(lambda: self.online("Gate"), timeout=30,
                         what="the camera online")
            # The camera into the selected pane by a real double click on the tree.
            tree = self.control(app.window(MAIN), TREE, "CDeviceListDlg")
            row = next(i for i, r in enumerate(tree["items"]) if "Gate" in r)
            x, y = app.row_centre(MAIN, TREE, index=row, owner="CDeviceListDlg")
            desk.move(main["x"] + tree["x"] + x, main["y"] + tree["y"] + y)
            desk.xdotool("click", "--repeat", 2, "--delay", 80, 1)
            app.wait_for(lambda: any("Add a surveillance stream" in l and "Gate" in l for l in self.copy.log_lines()),
                         what="the pane opening")
            button = self.control(app.window(MAIN), PTZ, MAIN)
            desk.click(main["x"] + button["x"] + button["w"] // 2, main["y"] + button["y"] + button["h"] // 2)
            panel = app.wait_for(lambda: (lambda w: w if w and w["visible"] else None)(app.window(PANEL)),
                                 what="the PTZ panel")
            wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                           if desk.geometry(w)[2:] == (panel["w"], panel["h"])), None),
                             what="the panel on the screen")
            # A popup with a caption of its own and a close box; it asks for
            # nothing to minimise or maximise (the Motif hints), and the window
            # manager offers no maximise. (Openbox keeps its minimise button on
            # every window it manages, whatever the hints say.)
            self.assertGreater(desk.frame_extents(wid)[2], 0, "no caption")
            desk.grab(os.path.join(self.pictures, "desktop-ptz-panel-1920x1080.png"))
            self.assertIn("_NET_WM_WINDOW_TYPE_UTILITY", desk.window_types(wid))
            functions, decorations = desk.motif_hints(wid)
            self.assertFalse(functions & (MWM_FUNC_MINIMIZE | MWM_FUNC_MAXIMIZE), hex(functions))
            self.assertFalse(decorations & (MWM_DECOR_MINIMIZE | MWM_DECOR_MAXIMIZE), hex(decorations))
            self.assertTrue(functions & MWM_FUNC_CLOSE, hex(functions))
            actions = desk.allowed_actions(wid)
            self.assertIn("_NET_WM_ACTION_CLOSE", actions)
            self.assertFalse({"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"} & actions, actions)
            # A real press and release on "up": one move and one stop reach the device control.
            x, y = desk.geometry(wid)[:2]
            up = self.control(panel, PTZ_UP)
            before = len(ptz_calls())
            desk.move(x + up["x"] + up["w"] // 2, y + up["y"] + up["h"] // 2)
            desk.xdotool("mousedown", 1)
            wait_until(lambda: len(ptz_calls()) > before, what="the move")
            desk.xdotool("mouseup", 1)
            wait_until(lambda: len(ptz_calls()) >= before + 2, what="the stop")
            time.sleep(1.0)  # a second stop would come now
            calls = ptz_calls()[before:]
            self.assertEqual(len(calls), 2, calls)
            self.assertIn("<cmd>up</cmd>", calls[0][3])
            self.assertIn("<cmd>stop</cmd>", calls[1][3])


if __name__ == "__main__":
    unittest.main()
