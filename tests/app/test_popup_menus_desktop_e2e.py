"""End to end on a real X desktop (Xvfb with openbox), with the real pointer
and keyboard: every menu the program opens at the pointer closes on Escape,
and is gone from the screen and from the program's windows. A menu keeps a
frame around its items: a click on the row where a right click opened it, at
every distance to the right of the opening spot, and a click a pixel or two
below the gear, run nothing on every menu (the live tree's group row, the
pane, the device page tree's group and camera rows, the map, the gear), in
both languages on both screen sizes; a click on the first item's top row
still runs it. The settings
menu belongs to the gear and opens beside it, never over it: after a click
on the gear, a second click anywhere on it (its middle, edges and corners),
or a double click, closes the menu and runs nothing; automatic log-in and
the last user's saved-password flag stay as they were, no window of a menu
command opens, and no menu is left open, in both languages on both screen
sizes. The tab bar's move menu, which needs a second monitor, is driven on
offscreen screens. Pictures of the screen (QELM2_PICTURES=<folder> keeps
them)."""
import contextlib
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import CONFIG_TAB, MAIN, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from desktop import Desktop, DesktopError, missing_tools, pictures_folder, wait_until  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

SETTING_BUTTON, AUTO_LOGIN = e2e.SETTING_BUTTON, 32776
COMMAND_WINDOWS = (e2e.SETTINGS, e2e.MESSAGE)  # system settings; About and help show a message
# Where the second click lands on the gear: (column, row), -1 its left or top
# edge, 0 its middle, 1 its right or bottom edge, INSET pixels inside.
GEAR_SPOTS = [(column, row) for row in (-1, 0, 1) for column in (-1, 0, 1)]
INSET = 2
DEVICE_PANEL, MAP_TAB, MAP_VIEW, RECORD_TAB, LIVE_TAB = e2e.DEVICE_PANEL, 1017, "CMapDlg", 1013, 1012
AUTO_PLAY_GROUP, ADD_MAP, SORT_ASCENDING, MOVE_UP = 32784, 32835, 32887, 32895  # the first item of a menu
# Where a second click lands on the row a right click opened a menu on: pixels
# to the right of the opening spot (Qt's own drag distance is 10), then the
# menu's middle and its last column ("middle", "last").
ROW_SPOTS = (0, 3, 9, 11, 16, 24, 30, "middle", "last")
BELOW_BUTTON = (1, 2)  # pixels below the gear's bottom edge
MENU_FRAME = 4  # pixels between a menu's edge and its first item
# Journaled calls that open or close a pane's stream: what the group's auto play does.
STREAM_CALLS = re.compile(r"(AddStream|DeleteStream|OpenStream|CloseStream|StartPlay|StopPlay)")


def login_state(copy):
    """(AutoLogin, the last user's SaveFlg) as UserInfo.xml holds them."""
    with open(copy.path("Config", "UserInfo.xml"), "rb") as f:
        text = f.read().decode("gb18030")
    auto = re.search(r"<AutoLogin>(\d+)</AutoLogin>", text)
    last = [m for m in re.findall(r"<Login>(.*?)</Login>", text, re.S) if "<LastUsingFlg>1</LastUsingFlg>" in m]
    save = re.search(r"<SaveFlg>(\d+)</SaveFlg>", last[0]) if last else None
    return (int(auto.group(1)) if auto else None, int(save.group(1)) if save else None)


def shown_menus(app):
    return [w for w in app.windows("QMenu") if w["visible"]]


def spot(rect, column, row):
    """The point of a screen rectangle (x, y, w, h) at a GEAR_SPOTS place."""
    def along(start, size, where):
        return start + (size // 2 if where == 0 else INSET if where < 0 else size - 1 - INSET)
    x, y, w, h = rect
    return along(x, w, column), along(y, h, row)


def overlap(a, b):
    """True when two screen rectangles (x, y, w, h) share a pixel."""
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


@unittest.skipIf(missing_tools(), f"needs {', '.join(missing_tools())}")
class PopupMenusDesktopE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA  # the group's auto play plays its cameras

    def setUp(self):
        self.private_copy()
        users = self.copy.path("Config", "UserInfo.xml")
        self.users = None
        if os.path.exists(users):
            with open(users, "rb") as f:
                self.users = f.read()
        self.fresh_state()
        self.pictures = pictures_folder(self)

    def fresh_state(self):
        """Gate, then Yard, in one group, no pane to show again at the start,
        and the log-in settings the copy came with."""
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port), device_xml("Yard", "IPC101", self.port))
        for name, text in (("Recover.xml", None), ("UserInfo.xml", self.users)):
            path = self.copy.path("Config", name)
            if text is None:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(text)

    def main_window(self, desk, app):
        """The main window's X window and its place on the screen."""
        main = app.window(MAIN)
        wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                       if desk.geometry(w)[2:] == (main["w"], main["h"])), None),
                         what="the main window on the screen")
        return desk.geometry(wid)[:2]

    def menu_on_screen(self, desk, app):
        """The one shown menu, once the endpoint lists it and its X window is mapped."""
        menu = app.wait_for(lambda: (lambda m: m[0] if len(m) == 1 else None)(shown_menus(app)), what="the menu")
        wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                       if desk.geometry(w) == (menu["x"], menu["y"], menu["w"], menu["h"])), None),
                         what="the menu on the screen")
        return menu, wid

    def escape_closes(self, desk, app, wid, what):
        desk.key("Escape")
        app.wait_for(lambda: not shown_menus(app), what=f"{what} to close on Escape")
        wait_until(lambda: wid not in desk.windows(app.proc.pid), what=f"{what} gone from the screen")

    def open_gear_menu(self, desk, app, gear):
        """A click at the gear's middle; the menu it opens, which lies beside the gear."""
        desk.click(*spot(gear, 0, 0))
        menu, wid = self.menu_on_screen(desk, app)
        self.assertFalse(overlap((menu["x"], menu["y"], menu["w"], menu["h"]), gear),
                         f"the menu {menu['x'], menu['y'], menu['w'], menu['h']} lies over the gear {gear}")
        return menu, wid

    def assert_nothing_ran(self, desk, app, wid, before, what):
        """After a click on the gear over its open menu: the menu closed and did
        not open again, no command ran."""
        app.wait_for(lambda: not app.request("menu")["ok"], what=f"the menu to close on {what}")
        wait_until(lambda: wid not in desk.windows(app.proc.pid), what=f"the menu gone from the screen on {what}")
        app.do("sync")  # the click's last event is handled: a menu it opened again would show now
        left = [w["class"] for w in app.windows() if w["visible"] and w["class"] in ("QMenu",) + COMMAND_WINDOWS]
        self.assertEqual(left, [], f"{what}: a menu, or a menu command's window, is open")
        self.assertEqual(login_state(self.copy), before, f"{what}: (AutoLogin, SaveFlg) changed")

    def sessions(self):
        """(tag, language, width, height) of each language on each screen
        size, the program's language set as each comes."""
        for language in ("Chinese", "English"):
            if language == "English":
                self.set_language("English")
            for width, height in ((1920, 1080), (1024, 768)):
                yield f"{language}-{width}x{height}", language, width, height

    def test_clicks_on_the_gear_leave_automatic_login_off(self):
        for tag, language, width, height in self.sessions():
            with self.subTest(tag), contextlib.ExitStack() as stack:
                desk = stack.enter_context(Desktop(width, height))
                app = stack.enter_context(self.start_on(desk))
                self.login(app)
                before = login_state(self.copy)
                self.assertEqual(before[0], 0, "automatic log-in on before the test")
                x, y = self.main_window(desk, app)
                button = app.wait_for(lambda: self.control(app.window(MAIN), SETTING_BUTTON, MAIN),
                                      what="the gear")
                gear = (x + button["x"], y + button["y"], button["w"], button["h"])
                for round_ in range(3):
                    menu, wid = self.open_gear_menu(desk, app, gear)
                    item = next(i for i in app.menu() if i["id"] == AUTO_LOGIN)
                    self.assertFalse(item["checked"], f"round {round_}: automatic log-in ticked")
                    if round_ == 0:
                        desk.grab(os.path.join(self.pictures, f"gear-menu-open-{tag}.png"))
                    self.escape_closes(desk, app, wid, "the settings menu")
                    if round_ == 0:
                        desk.grab(os.path.join(self.pictures, f"gear-menu-after-escape-{tag}.png"))
                for column, row in GEAR_SPOTS:
                    what = f"{tag}: a second click at {spot(gear, column, row)}, gear {gear}"
                    menu, wid = self.open_gear_menu(desk, app, gear)
                    desk.click(*spot(gear, column, row))
                    self.assert_nothing_ran(desk, app, wid, before, what)
                # A double click: the first half opens the menu, the second closes it.
                desk.move(*spot(gear, 0, 0))
                desk.xdotool("click", "--repeat", 2, "--delay", 80, 1)
                self.assert_nothing_ran(desk, app, None, before, f"{tag}: a double click")

    # --- the menus opened at the pointer -------------------------------------

    def right_click_pane(self, desk, app, origin):
        pane = next(c for c in app.window(MAIN)["controls"] if c["class"] == "CVideoWnd" and c["visible"])
        return self.right_click(desk, origin[0] + pane["x"] + pane["w"] // 2, origin[1] + pane["y"] + pane["h"] // 2)

    def right_click_row(self, desk, app, origin, name="Gate", above=0):
        """A right click on a device's row, or on the row that many above it (its group's)."""
        tree = self.control(app.window(MAIN), TREE, DEVICE_PANEL)
        index = next(i for i, t in enumerate(tree["items"]) if name in t) - above
        rx, ry = app.row_centre(MAIN, TREE, index=index, owner=DEVICE_PANEL)
        return self.right_click(desk, origin[0] + tree["x"] + rx, origin[1] + tree["y"] + ry)

    def show_device_page(self, app):
        app.do("click", window=MAIN, id=CONFIG_TAB)
        app.wait_for(lambda: "CSettingDevInfoDlg" in {c["class"] for c in app.window(MAIN)["controls"]
                                                      if c["visible"]}, what="the device page")

    def show_live_page(self, app):
        app.do("click", window=MAIN, id=LIVE_TAB)
        app.wait_for(lambda: "CSettingDevInfoDlg" not in {c["class"] for c in app.window(MAIN)["controls"]
                                                          if c["visible"]}, what="the live page")

    def right_click_map(self, desk, app, origin):
        app.do("click", window=MAIN, id=MAP_TAB, owner="CPageDlg")  # the map tab is hidden in the bar
        view = app.wait_for(lambda: next((c for c in app.window(MAIN)["controls"]
                                          if c["class"] == MAP_VIEW and c["visible"]), None), what="the map view")
        return self.right_click(desk, origin[0] + view["x"] + view["w"] // 2, origin[1] + view["y"] + view["h"] // 2)

    @staticmethod
    def right_click(desk, x, y):
        desk.click(x, y, button=3)
        return x, y

    def menus_at_the_pointer(self):
        """(what, page, opener, its first item): opener(desk, app, origin)
        right-clicks and gives the spot; page is "live", "device" or None (the
        opener shows its page)."""
        return (("the pane menu", "live", self.right_click_pane, None),
                ("the device tree's group menu", "live",
                 lambda d, a, o: self.right_click_row(d, a, o, above=1), AUTO_PLAY_GROUP),
                ("the device page tree's group menu", "device",
                 lambda d, a, o: self.right_click_row(d, a, o, above=1), SORT_ASCENDING),
                ("the device page tree's camera menu", "device",
                 lambda d, a, o: self.right_click_row(d, a, o, name="Yard"), MOVE_UP),
                ("the map menu", None, self.right_click_map, ADD_MAP))

    def show_page(self, app, page):
        if page:
            (self.show_device_page if page == "device" else self.show_live_page)(app)

    def test_escape_closes_every_menu_opened_at_the_pointer(self):
        with contextlib.ExitStack() as stack:
            desk = stack.enter_context(Desktop(1920, 1080))
            app = stack.enter_context(self.start_on(desk))
            self.login(app)
            origin = self.main_window(desk, app)
            app.wait_for(lambda: any("Gate" in t for t in e2e.tree_rows(app)), timeout=30,
                         what="Gate in the device tree")
            for what, page, open_menu, item in self.menus_at_the_pointer():
                with self.subTest(what):
                    self.show_page(app, page)
                    open_menu(desk, app, origin)
                    menu, wid = self.menu_on_screen(desk, app)
                    if item:
                        self.assertEqual(app.menu()[0]["id"], item)
                    desk.grab(os.path.join(self.pictures, f"menu-open-{what.replace(' ', '-')}.png"))
                    self.escape_closes(desk, app, wid, what)
            self.assertEqual(login_state(self.copy)[0], 0)

    # --- a click on the opening row, or just below the gear ------------------

    def state(self, app):
        """What a menu command changes: the saved device list, log-in and pane
        files (time and size), the stream calls in the journal, the cameras
        the panes play (a window a command opens is seen on the screen)."""
        files = {}
        for name in ("DevInfo.xml", "UserInfo.xml", "Recover.xml"):
            with contextlib.suppress(FileNotFoundError):
                st = os.stat(self.copy.path("Config", name))
                files[name] = (st.st_mtime_ns, st.st_size)
        streams = sum(1 for f in self.journal_lines() if len(f) > 1 and f[0] == "call" and STREAM_CALLS.search(f[1]))
        playing = sorted(d["device"] for d in app.do("pane-pictures").get("devices", []))
        return files, streams, playing

    @staticmethod
    def menu_shown(app):
        """The open menu, once there is one: the endpoint's cheap answer (items and place)."""
        return app.wait_for(lambda: (lambda m: m if m["ok"] else None)(app.request("menu")), what="the menu")

    def open_menu_at(self, desk, app, at):
        """A right click at a screen point; the menu it opened."""
        desk.click(*at, button=3)
        return self.menu_shown(app)

    def click_runs_nothing(self, desk, app, screen, menu, at, what):
        """A left click at `at` on the screen over the open menu: no command
        ran, no sub-menu opened, the menu closed; the program's windows on the
        screen are `screen` again (no menu, no command's window)."""
        pid = app.proc.pid
        before = self.state(app)
        own = set(desk.windows(pid)) - screen  # the menu's window
        desk.click(*at)
        app.do("sync")  # the click's last event is handled: what it ran has run
        # The fake click goes through the X server, which on a busy machine may
        # still hold it when the program's sync comes back: wait for the menu
        # to close or change, and judge what stands then.
        try:
            after = wait_until(lambda: (lambda m: m if not m["ok"] or m["items"] != menu["items"] else None)(
                app.request("menu")), timeout=10, what=f"{what}: the menu closed")
        except DesktopError:
            after = app.request("menu")
        if not after["ok"]:
            wait_until(lambda: not own & set(desk.windows(pid)), what=f"{what}: the menu gone from the screen")
            app.do("sync")
        windows, state = set(desk.windows(pid)), self.state(app)
        self.dismiss(desk, app, screen)  # a failed case leaves the next one a clean screen
        self.assertFalse(after["ok"] and after["items"] != menu["items"],
                         f"{what}: a sub-menu, or another menu, opened")
        self.assertFalse(after["ok"], f"{what}: the menu stayed open")
        self.assertEqual(windows, screen, f"{what}: a menu command's window opened")
        self.assertEqual(state, before, f"{what}: a menu command ran")

    def dismiss(self, desk, app, screen):
        """Escape until no menu, and no window a menu command opened, is shown."""
        def clear():
            if not app.request("menu")["ok"] and set(desk.windows(app.proc.pid)) <= screen:
                return True
            desk.key("Escape")
            return False
        wait_until(clear, what="no menu or command window left open")

    def row_spots(self, menu, opened):
        """The ROW_SPOTS points on the opening row, as screen points."""
        x, y = opened
        out = []
        for dx in ROW_SPOTS:
            if dx == "middle":
                dx = menu["x"] + menu["w"] // 2 - x
            elif dx == "last":
                dx = menu["x"] + menu["w"] - 1 - x
            out.append((x + dx, y))
        return out

    def test_a_click_on_the_opening_row_or_below_the_gear_runs_nothing(self):
        for tag, language, width, height in self.sessions():
            with self.subTest(tag), contextlib.ExitStack() as stack:
                self.fresh_state()  # whatever a failed case before ran
                desk = stack.enter_context(Desktop(width, height))
                app = stack.enter_context(self.start_on(desk, QELM2_JOURNAL=self.journal))
                self.login(app)
                origin = self.main_window(desk, app)
                app.wait_for(lambda: any("Yard" in t for t in e2e.tree_rows(app)), timeout=30,
                             what="Yard in the device tree")
                screen = set(desk.windows(app.proc.pid))  # the main window's, no menu
                for what, page, open_menu, item in self.menus_at_the_pointer():
                    with self.subTest(f"{tag}: {what}"):
                        self.show_page(app, page)
                        opened = open_menu(desk, app, origin)
                        menu = self.menu_shown(app)
                        if item:
                            self.assertEqual(menu["items"][0]["id"], item, f"{tag}: {what}'s first item")
                        desk.grab(os.path.join(self.pictures, f"row-{what.replace(' ', '-')}-{tag}.png"))
                        desk.key("Escape")
                        app.wait_for(lambda: not app.request("menu")["ok"], what=f"{what} to close on Escape")
                        for at in self.row_spots(menu, opened):
                            again = self.open_menu_at(desk, app, opened)
                            self.assertEqual(again, menu, f"{tag}: {what} opened otherwise")
                            self.click_runs_nothing(desk, app, screen, menu, at,
                                                    f"{tag}: {what} opened at {opened}, a click at {at}")
                    self.dismiss(desk, app, screen)
                with self.subTest(f"{tag}: the gear's menu"):
                    self.show_live_page(app)
                    x, y = origin
                    button = self.control(app.window(MAIN), SETTING_BUTTON, MAIN)
                    gear = (x + button["x"], y + button["y"], button["w"], button["h"])
                    for below in BELOW_BUTTON:
                        for column in (-1, 0, 1):
                            at = (spot(gear, column, 0)[0], gear[1] + gear[3] - 1 + below)
                            desk.click(*spot(gear, 0, 0))
                            menu = self.menu_shown(app)
                            self.assertFalse(overlap((menu["x"], menu["y"], menu["w"], menu["h"]), gear),
                                             f"{tag}: the gear's menu lies over the gear")
                            self.click_runs_nothing(desk, app, screen, menu, at,
                                                    f"{tag}: the gear {gear}'s menu, a click at {at}")
                    self.assertEqual(login_state(self.copy)[0], 0, f"{tag}: automatic log-in switched on")
                    self.dismiss(desk, app, screen)
                if (language, width) == ("English", 1024):
                    self.first_items_top_row_runs_it(desk, app, origin)

    def first_items_top_row_runs_it(self, desk, app, origin):
        """The frame takes no more than its width: a click on the first item's
        top row, once the pointer has moved there, runs it (Move Up on Yard)."""
        self.show_device_page(app)
        opened = self.right_click_row(desk, app, origin, name="Yard")
        menu = self.menu_shown(app)
        first = (opened[0] + 30, menu["y"] + MENU_FRAME)
        desk.move(*first)
        desk.click(*first)
        app.wait_for(lambda: not app.request("menu")["ok"], what="the menu to close on its item")
        with open(self.copy.path("Config", "DevInfo.xml"), "rb") as f:
            text = f.read().decode("gb18030")
        self.assertLess(text.index("<DevName>Yard</DevName>"), text.index("<DevName>Gate</DevName>"),
                        "Move Up on Yard's first row did not run")

    def test_escape_closes_the_tab_bars_move_menu(self):
        # The move menu needs a second monitor: offscreen screens side by side,
        # the key sent to the menu as the window system gives it.
        with self.start((1920, 1080), (1280, 720)) as app:
            self.login(app)
            app.do("rclick", window=MAIN, id=RECORD_TAB)
            app.wait_for(lambda: shown_menus(app), what="the move menu")
            app.do("key", window="QMenu", key="Escape")
            app.wait_for(lambda: not shown_menus(app), what="the move menu to close on Escape")
            self.assertIsNone(self.top_level(app, "CSearchRecDlg"), "the page moved")
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
