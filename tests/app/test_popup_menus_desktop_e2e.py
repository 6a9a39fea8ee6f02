"""End to end on a real X desktop (Xvfb with openbox), with the real pointer
and keyboard: every menu the program opens at the pointer closes on Escape,
and is gone from the screen and from the program's windows. The settings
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
from e2e_case import CONFIG_TAB, MAIN, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from desktop import Desktop, missing_tools, pictures_folder, wait_until  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

SETTING_BUTTON, AUTO_LOGIN = e2e.SETTING_BUTTON, 32776
COMMAND_WINDOWS = (e2e.SETTINGS, e2e.MESSAGE)  # system settings; About and help show a message
# Where the second click lands on the gear: (column, row), -1 its left or top
# edge, 0 its middle, 1 its right or bottom edge, INSET pixels inside.
GEAR_SPOTS = [(column, row) for row in (-1, 0, 1) for column in (-1, 0, 1)]
INSET = 2
DEVICE_PANEL, MAP_TAB, MAP_VIEW, RECORD_TAB = e2e.DEVICE_PANEL, 1017, "CMapDlg", 1013
AUTO_PLAY_GROUP, ADD_MAP, MOVE_DOWN = 32784, 32835, 32896  # an item each menu must show


def login_state(copy):
    """(AutoLogin, the last user's SaveFlg) as UserInfo.xml holds them."""
    with open(copy.path("Config", "UserInfo.xml"), "rb") as f:
        text = f.read().decode("gb18030")
    auto = re.search(r"<AutoLogin>(\d+)</AutoLogin>", text)
    last = [m for m in re.findall(r"<Login>(.*?)</Login>", text, re.S) if "<LastUsingFlg>1</LastUsingFlg>" in m]
    save = re.search(r"<SaveFlg>(\d+)</SaveFlg>", last[0]) if last else None
    return (int(auto.group(1)) if auto else None, int(save.group(1)) if save else None)


def shown_menus(app):
    return [w for w in app.windows() if w["class"] == "QMenu" and w["visible"]]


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
    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", 554))
        self.pictures = pictures_folder(self)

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

    def test_clicks_on_the_gear_leave_automatic_login_off(self):
        for language in ("Chinese", "English"):
            if language == "English":
                self.set_language("English")
            for width, height in ((1920, 1080), (1024, 768)):
                tag = f"{language}-{width}x{height}"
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

    def test_escape_closes_every_menu_opened_at_the_pointer(self):
        with contextlib.ExitStack() as stack:
            desk = stack.enter_context(Desktop(1920, 1080))
            app = stack.enter_context(self.start_on(desk))
            self.login(app)
            x, y = self.main_window(desk, app)
            app.wait_for(lambda: any("Gate" in t for t in e2e.tree_rows(app)), timeout=30,
                         what="Gate in the device tree")

            def right_click_pane():
                pane = next(c for c in app.window(MAIN)["controls"] if c["class"] == "CVideoWnd" and c["visible"])
                desk.click(x + pane["x"] + pane["w"] // 2, y + pane["y"] + pane["h"] // 2, button=3)

            def right_click_row(above=0):
                """A right click on Gate's row, or on the row that many above it (its group's)."""
                def click():
                    tree = self.control(app.window(MAIN), TREE, DEVICE_PANEL)
                    index = next(i for i, t in enumerate(tree["items"]) if "Gate" in t) - above
                    rx, ry = app.row_centre(MAIN, TREE, index=index, owner=DEVICE_PANEL)
                    desk.click(x + tree["x"] + rx, y + tree["y"] + ry, button=3)
                return click

            def right_click_map():
                app.do("click", window=MAIN, id=MAP_TAB, owner="CPageDlg")  # the map tab is hidden in the bar
                view = app.wait_for(lambda: next((c for c in app.window(MAIN)["controls"]
                                                  if c["class"] == MAP_VIEW and c["visible"]), None),
                                    what="the map view")
                desk.click(x + view["x"] + view["w"] // 2, y + view["y"] + view["h"] // 2, button=3)

            def right_click_device_page_row():
                app.do("click", window=MAIN, id=CONFIG_TAB)
                app.wait_for(lambda: "CSettingDevInfoDlg" in {c["class"] for c in app.window(MAIN)["controls"]
                                                              if c["visible"]}, what="the device page")
                right_click_row()()

            menus = (("the pane menu", right_click_pane, None),
                     ("the device tree's group menu", right_click_row(above=1), AUTO_PLAY_GROUP),
                     ("the device page tree's menu", right_click_device_page_row, MOVE_DOWN),
                     ("the map menu", right_click_map, ADD_MAP))
            for what, open_menu, item in menus:
                with self.subTest(what):
                    open_menu()
                    menu, wid = self.menu_on_screen(desk, app)
                    if item:
                        self.assertIn(item, [i["id"] for i in app.menu()])
                    desk.grab(os.path.join(self.pictures, f"menu-open-{what.replace(' ', '-')}.png"))
                    self.escape_closes(desk, app, wid, what)
            self.assertEqual(login_state(self.copy)[0], 0)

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
