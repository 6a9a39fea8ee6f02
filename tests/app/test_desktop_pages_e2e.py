"""End to end on a real X desktop (Xvfb with the openbox window manager): the
system settings window's pages driven with the real pointer and keyboard
through xdotool, on a full HD and a 1024x768 screen. What a person clicks,
types and saves on the display, storage, PTZ protocol, time/alarm, keyboard
and forwarding tabs is what the program stores; the window and every page
lie on the screen, and its frame offers no minimise or maximise; Esc closes
it from its pages as its close box does. The main
window fits a small screen and the toolbar's clock covers no button. The
main window's message boxes (About, the relay's refusal of a parent's
cameras) close on Esc and on Enter pressed on the keyboard, in Chinese and
in English; Space presses a box's button that Tab reached (About, the device
page's type-change question, which changes the device file only on OK). Pictures of every page and box (QELM2_PICTURES=<folder> keeps them)."""
import contextlib
import hashlib
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import EXE, E2ECase  # noqa: E402
from desktop import Desktop, missing_tools, pictures_folder, wait_until  # noqa: E402
from e2e_app import (MAIN, MESSAGE, MESSAGE_OK, MESSAGE_TEXT, SETTING_BUTTON, SETTINGS, SYS_CONFIG, TABS,  # noqa: E402
                     free_port, journal_calls, log_in, string, try_menu)
from automation import Program  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402

STORAGE, PTZ, KEYBOARD, DISPLAY, ALARM, FORWARD = (
    "CSettingSavePath", "CSettingPtzProtocol", "CKbConfig", "CSetSwitchStreamDlg", "CSettingAlarmAudio", "CForwardDlg")
# Tab index of each page (a local login shows all eight tabs).
TAB = {STORAGE: 0, PTZ: 2, KEYBOARD: 3, DISPLAY: 4, ALARM: 5, FORWARD: 7}
TOOLBAR = "CVideoToolbarDlg"
LAYOUT_BUTTONS = (1023, 1024, 1025, 1027, 1026, 1031, 1032, 1028, 1029, 1030, 1033, 1034)
ABOUT = 32772  # the settings menu's About
CONFIG_TAB, TOOLS, MAINTENANCE_BUTTON = 1015, "CConfigToolDlg", 1070
MAINTENANCE, SET_TIME = "CSettingMaintDlg", 1301
SET_TIME_LOG = "CSettingMaintDlg::OnBnClickedBtnSetTime(): Begin..."
DEVICE_FORM, DEVICE_TYPE, DEVICE_MODIFY, NVR_TYPE = "CSettingDevInfoDlg", 1286, 1120, 4
DIGEST = hashlib.md5(b"admin").hexdigest().upper()  # the parent's admin password as the child stores it
SAME_MAC = "02-00-00-00-00-0A"  # given to a parent and its child: the child refuses the parent's cameras
LEAF = {"QPushButton", "QRadioButton", "QCheckBox", "CSettingCheckBox", "CSettingRadioButton", "QLineEdit",
        "QComboBox", "QLabel"}


@unittest.skipIf(missing_tools(), f"needs {', '.join(missing_tools())}")
class DesktopPagesE2E(E2ECase):
    def setUp(self):
        self.copy = None
        self.pictures = pictures_folder(self)

    def fresh_copy(self):
        """A program folder of its own with one camera and a device file that
        has no alarm-sound element (as hand-made files often have not)."""
        if self.copy:
            self.copy.cleanup()
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)
        write_devices(self.copy, device_xml("Gate", "IPC100", 554))
        self.journal = self.copy.path("journal.txt")
        # The serial ports the keyboard page names ("COM7") in a folder of the
        # copy's own, not the machine's /dev/ttyS*: none is there.
        self.com_dir = self.copy.path("com")
        os.makedirs(self.com_dir)

    def start(self, stack, width, height):
        desk = stack.enter_context(Desktop(width, height))
        app = stack.enter_context(self.start_on(desk, QELM2_JOURNAL=self.journal, QELM2_COM_DIR=self.com_dir))
        return desk, app

    # --- finding things on the screen ----------------------------------------------

    @staticmethod
    def shown_window(app, cls):
        """The shown window of a class (several message boxes exist, hidden)."""
        return next((w for w in app.windows(cls) if w["visible"]), None)

    def on_screen(self, desk, app, window):
        """(x, y) of the window's client area on the screen, found by its size."""
        wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                       if desk.geometry(w)[2:] == (window["w"], window["h"])), None),
                         what=f"{window['class']} on the screen")
        return wid, desk.geometry(wid)[:2]

    def click(self, desk, app, cls, cid, owner=None):
        window = app.wait_for(lambda: self.shown_window(app, cls), what=cls)
        c = app.wait_for(lambda: self.control(self.shown_window(app, cls) or {"controls": []}, cid, owner),
                         what=f"control {cid} of {owner or cls}")
        _, (x, y) = self.on_screen(desk, app, window)
        desk.click(x + c["x"] + c["w"] // 2, y + c["y"] + c["h"] // 2)
        return c

    def type_into(self, desk, app, cid, owner, text):
        """A real click into the edit, all of its text selected and replaced by typing."""
        self.click(desk, app, SETTINGS, cid, owner)
        app.wait_for(lambda: self.control(app.window(SETTINGS), cid, owner).get("focus", True), what="the edit's focus")
        desk.key("ctrl+a")
        desk.key("BackSpace")
        desk.xdotool("type", "--delay", 30, text)
        app.wait_for(lambda: self.control(app.window(SETTINGS), cid, owner)["text"] == text, what=f"{text!r} typed")

    def wheel_to(self, desk, app, cid, owner, text):
        """Turns the mouse wheel over a closed combo box, a step at a time, until it shows text."""
        c = self.control(app.window(SETTINGS), cid, owner)
        _, (x, y) = self.on_screen(desk, app, app.window(SETTINGS))
        desk.move(x + c["x"] + c["w"] // 2, y + c["y"] + c["h"] // 2)
        items = c["items"]

        def shown():
            return self.control(app.window(SETTINGS), cid, owner)["text"]
        for _ in range(len(items) + 1):
            now = shown()
            if now == text:
                return
            forward = now not in items or items.index(text) > items.index(now)
            desk.xdotool("click", 5 if forward else 4)
            app.wait_for(lambda: shown() != now, what=f"the wheel's step from {now!r} towards {text!r}")
        self.assertEqual(shown(), text, "the wheel did not choose")

    def message(self, desk, app):
        """The text of the message box, closed with a real click on its OK."""
        box = app.wait_for(lambda: self.shown_window(app, MESSAGE), what="a message")
        text = self.control(box, MESSAGE_TEXT)["text"]
        self.click(desk, app, MESSAGE, MESSAGE_OK)
        app.wait_for(lambda: not self.shown_window(app, MESSAGE), what="the message to close")
        return text

    def open_settings(self, desk, app):
        self.click(desk, app, MAIN, SETTING_BUTTON)
        app.wait_for(lambda: try_menu(app), what="the settings menu")
        app.menu_choose(SYS_CONFIG)
        return app.wait_for(lambda: self.shown_window(app, SETTINGS), what="the settings window")

    def show_tab(self, desk, app, page):
        """The page's tab chosen as a person would: a click on the tab bar's
        current tab, then the arrow keys."""
        def current():
            w = app.window(SETTINGS)
            return next((c["class"] for c in w["controls"] if c["visible"] and c["class"] in TAB), None)
        settings = app.window(SETTINGS)
        tabs = self.control(settings, TABS)
        _, (x, y) = self.on_screen(desk, app, settings)
        desk.click(x + tabs["x"] + 12, y + tabs["y"] + 10)  # tab 0 sits at the bar's left end
        app.wait_for(lambda: current() == STORAGE, what="the first tab")
        for _ in range(TAB[page]):
            desk.key("Right")
        app.wait_for(lambda: current() == page, what=f"the {page} tab")
        return app.window(SETTINGS)

    def assert_page_on_screen(self, desk, app, page, tag):
        """The settings window and the page's controls lie on the work area and
        do not cover each other; a picture of the screen is kept."""
        settings = app.window(SETTINGS)
        wid, (x, y) = self.on_screen(desk, app, settings)
        wx, wy, ww, wh = desk.work_area()
        left, right, top, bottom = desk.frame_extents(wid)
        self.assertGreater(top, 0, "the settings window has a caption")
        self.assertTrue(wx <= x - left and wy <= y - top and x + settings["w"] + right <= wx + ww
                        and y + settings["h"] + bottom <= wy + wh,
                        f"{page}: the window {(x, y, settings['w'], settings['h'])} leaves {(wx, wy, ww, wh)}")
        shown = [c for c in settings["controls"] if c["visible"] and c.get("owner") == page and c["id"] > 0
                 and c["class"] in LEAF]
        self.assertGreater(len(shown), 3, page)
        for c in shown:
            self.assertTrue(0 <= c["x"] and c["x"] + c["w"] <= settings["w"]
                            and 0 <= c["y"] and c["y"] + c["h"] <= settings["h"], (page, c))
        for i, a in enumerate(shown):
            for b in shown[i + 1:]:
                apart = (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"]
                         or a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])
                self.assertTrue(apart, (page, a["id"], b["id"]))
        desk.grab(os.path.join(self.pictures, f"desktop-settings-{page}-{tag}.png"), pointer=False)

    def file(self, *parts):
        with open(self.copy.path(*parts), "rb") as f:
            return f.read().decode("gb18030")

    # --- the tests -------------------------------------------------------------------

    def test_values_typed_and_saved_on_every_page_are_what_the_program_stores(self):
        cases = (
            # screen, snapshot folder, panes, sync interval, keyboard port, forwarding port
            ((1920, 1080), "snaps-full-hd", "16", "120", "7"),
            ((1024, 768), "snaps-small", "25", "45", "12"),
        )
        for (width, height), folder_name, panes, interval, com in cases:
            tag = f"{width}x{height}"
            with self.subTest(screen=tag), contextlib.ExitStack() as stack:
                self.fresh_copy()
                folder = self.copy.path(folder_name)
                os.makedirs(folder)
                forward_port = str(free_port())
                desk, app = self.start(stack, width, height)
                log_in(app)
                settings = self.open_settings(desk, app)
                wid, _ = self.on_screen(desk, app, settings)
                # A dialog's frame: it asks for a caption and a close box, nothing to
                # minimise or maximise.
                functions, decorations = desk.motif_hints(wid)
                self.assertFalse(functions & 0x18, hex(functions))
                self.assertFalse(decorations & 0x60, hex(decorations))
                self.assertIn("_NET_WM_ACTION_CLOSE", desk.allowed_actions(wid))

                # Display: a radio, a box and the pane count chosen with the wheel.
                self.show_tab(desk, app, DISPLAY)
                self.assert_page_on_screen(desk, app, DISPLAY, tag)
                self.click(desk, app, SETTINGS, 1374, DISPLAY)  # .BMP
                app.wait_for(lambda: self.control(app.window(SETTINGS), 1374, DISPLAY)["checked"], what=".BMP")
                self.click(desk, app, SETTINGS, 1372, DISPLAY)  # the last frame on video loss
                app.wait_for(lambda: self.control(app.window(SETTINGS), 1372, DISPLAY)["checked"], what="last frame")
                self.wheel_to(desk, app, 1378, DISPLAY, panes)

                # Time/alarm: sound for every alarm, time sync on with a typed interval, OK.
                self.show_tab(desk, app, ALARM)
                self.assert_page_on_screen(desk, app, ALARM, tag)
                self.click(desk, app, SETTINGS, 1368, ALARM)
                app.wait_for(lambda: self.control(app.window(SETTINGS), 1368, ALARM)["checked"], what="sound for all")
                self.assertFalse(self.control(app.window(SETTINGS), 1369, ALARM)["checked"])
                self.click(desk, app, SETTINGS, 1399, ALARM)
                app.wait_for(lambda: self.control(app.window(SETTINGS), 1049, ALARM)["enabled"], what="the edits on")
                self.type_into(desk, app, 1049, ALARM, interval)
                pushed = len(self.calls("CAuxPtzCtrl::SetTimeSync"))  # the login's push of what was stored
                self.click(desk, app, SETTINGS, 1000, ALARM)
                app.wait_for(lambda: len(self.calls("CAuxPtzCtrl::SetTimeSync")) > pushed, timeout=20,
                             what="the time sync push")
                self.assertEqual(self.calls("CAuxPtzCtrl::SetTimeSync")[-1][1:4], ["1", "10", interval])
                # The camera is reached over RTSP alone, which sets no clock: the
                # main window names it. Closed here, or the next page's message
                # could be read in its place.
                self.assertEqual(self.message(desk, app), string(1761) + " Gate")

                # Keyboard: enabled on a typed port, saved.
                self.show_tab(desk, app, KEYBOARD)
                self.assert_page_on_screen(desk, app, KEYBOARD, tag)
                self.wheel_to(desk, app, 1114, KEYBOARD, string(243))
                self.wheel_to(desk, app, 1115, KEYBOARD, "9600")
                self.type_into(desk, app, 1048, KEYBOARD, com)
                self.click(desk, app, SETTINGS, 1312, KEYBOARD)
                self.assertEqual(self.message(desk, app), string(261))
                with open(self.copy.path("KeyboardParams.txt")) as f:
                    self.assertRegex(f.read(), rf"^Switch=1,COMPort={com},BandRate=9600,")

                # PTZ protocol: the box, the protocol, saved.
                self.show_tab(desk, app, PTZ)
                self.assert_page_on_screen(desk, app, PTZ, tag)
                self.click(desk, app, SETTINGS, 1363, PTZ)
                app.wait_for(lambda: self.control(app.window(SETTINGS), 1365, PTZ)["enabled"], what="the combo on")
                self.wheel_to(desk, app, 1365, PTZ, string(1020))
                self.click(desk, app, SETTINGS, 1312, PTZ)
                self.assertEqual(self.message(desk, app), string(261))
                self.assertIn('SelIndex="0"', self.file("Config", "PtzProtocol.xml"))

                # Forwarding: run on a typed port, OK.
                self.show_tab(desk, app, FORWARD)
                self.assert_page_on_screen(desk, app, FORWARD, tag)
                self.type_into(desk, app, 1010, FORWARD, forward_port)
                self.click(desk, app, SETTINGS, 1369, FORWARD)
                app.wait_for(lambda: self.control(app.window(SETTINGS), 1369, FORWARD)["checked"], what="run ticked")
                self.click(desk, app, SETTINGS, 1373, FORWARD)
                self.assertEqual(self.message(desk, app), string(1057))
                address = self.control(app.window(SETTINGS), 1371, FORWARD)["text"]
                self.assertIn(f'<Forward IPAddr="{address}" Port="{forward_port}" ChannelCount="100" '
                              'UserCount="10" Running="1" />', self.file("Config", "ForwardInfo.xml"))

                # Storage last: the folder typed and saved.
                self.show_tab(desk, app, STORAGE)
                self.assert_page_on_screen(desk, app, STORAGE, tag)
                self.type_into(desk, app, 1048, STORAGE, folder)
                self.click(desk, app, SETTINGS, 1312, STORAGE)
                self.assertEqual(self.message(desk, app), string(723))

                # Enter typed on a page leaves the window open; Esc closes it, as
                # every dialog's Esc does.
                self.click(desk, app, SETTINGS, 1048, STORAGE)
                desk.key("Return")
                time.sleep(0.5)
                self.assertTrue(self.shown_window(app, SETTINGS), "Enter closed the settings window")
                desk.key("Escape")
                app.wait_for(lambda: not self.shown_window(app, SETTINGS), what="Esc to close the settings")
                self.assertEqual(app.close_main("admin", 60), 0, app.output())

                # What reached the files at exit.
                user = self.file("Config", "UserInfo.xml")
                for element, value in (("CapturePicFmt", "2"), ("ShowLastFrame", "1"), ("DefDisplayMode", panes)):
                    self.assertIn(f"<{element}>{value}</{element}>", user, element)
                self.assertRegex(user, re.compile(r"<UserName>admin</UserName>.*?<SavePath>" + re.escape(folder)
                                                  + "</SavePath>", re.S))
                self.assertIn(f'<SyncTime enable="1" interval="{interval}" diff="10"', user)
                # The device file had no alarm-sound element: the choice is kept all the same.
                self.assertIn('<AlarmAudio AudioInfo="1"', self.file("Config", "DevInfo.xml"))

    def test_esc_closes_the_settings_from_its_pages_as_the_close_box_does(self):
        """Esc pressed with the focus in a page's control hides the window (a
        combo box's open list closes first), and the window comes back with
        the page's state kept, as after its close box."""
        with contextlib.ExitStack() as stack:
            self.fresh_copy()
            desk, app = self.start(stack, 1024, 768)
            log_in(app)
            for page in (STORAGE, KEYBOARD, DISPLAY, ALARM):
                with self.subTest(page=page):
                    self.open_settings(desk, app)
                    # Shown again, the window gives the focus back to the page's control
                    # it had, not to the tab bar that show_tab steers with arrow keys.
                    app.do("select", window=SETTINGS, id=TABS, index=TAB[page])
                    settings = app.wait_for(lambda: (lambda w: w if any(
                        c["visible"] and c["class"] == page for c in w["controls"]) else None)(app.window(SETTINGS)),
                        what=f"the {page} tab")
                    shown = [c for c in settings["controls"] if c["visible"] and c.get("owner") == page
                             and c["enabled"]]
                    target = next((c for c in shown if c["class"] == "QLineEdit"), None) or next(
                        c for c in shown if c["class"] in ("QRadioButton", "QCheckBox", "CSettingCheckBox",
                                                           "CSettingRadioButton"))
                    self.click(desk, app, SETTINGS, target["id"], page)
                    if target["class"] == "QLineEdit":
                        desk.xdotool("type", "--delay", 30, "x")
                    typed = self.control(app.window(SETTINGS), target["id"], page)["text"]
                    desk.key("Escape")
                    app.wait_for(lambda: not self.shown_window(app, SETTINGS), what=f"Esc on {page} to close")
                    desk.grab(os.path.join(self.pictures, f"desktop-settings-esc-{page}.png"), pointer=False)
                    settings = self.open_settings(desk, app)
                    self.assertEqual(self.control(app.window(SETTINGS), target["id"], page)["text"], typed)
                    # Shown is not yet focused: a key sent before the window
                    # manager gives it the focus goes to the main window.
                    wid, _ = self.on_screen(desk, app, settings)
                    app.wait_for(lambda: desk.active_window() == wid, what="the settings window to have the focus")
                    desk.key("Escape")
                    app.wait_for(lambda: not self.shown_window(app, SETTINGS), what="Esc to close again")

    def start_parent(self, stack):
        """A second copy serving its camera over its relay service, with the MAC text the child is given too."""
        parent = ProgramCopy(EXE)
        stack.callback(parent.cleanup)
        os.makedirs(parent.path("Config"))
        write_devices(parent, device_xml("Gate", "IPC100", 554))
        port = free_port()
        with open(parent.path("Config", "ForwardInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<Forwarded>\n'
                    f'<Forward IPAddr="127.0.0.1" Port="{port}" ChannelCount="100" UserCount="10" Running="1" />\n'
                    "</Forwarded>\n")
        journal = parent.path("journal.txt")
        app = stack.enter_context(Program(parent.exe, data_dir=parent.dir,
                                          env={"QELM2_JOURNAL": journal, "QELM2_MAC": SAME_MAC}))
        log_in(app)
        # The page starts the saved service 10 s after it is made.
        app.wait_for(lambda: journal_calls(journal, "TS_StartTS"), timeout=60, what="the parent's relay service")
        return port

    def press_on_box(self, desk, app, box, keys, tag):
        """Keys pressed on the keyboard once the box is active on the screen."""
        wid, _ = self.on_screen(desk, app, box)
        # Shown is not yet focused: a key sent before the window manager gives
        # the box the focus goes to the window below it.
        app.wait_for(lambda: desk.active_window() == wid, what=f"the box ({tag}) to have the focus")
        desk.grab(os.path.join(self.pictures, f"desktop-box-{tag}.png"), pointer=False)
        for key in keys:
            desk.key(key)

    def box_keys(self, desk, app, key, shown, tag):
        """The main window's box shows its text; key closes it."""
        box = app.wait_for(lambda: self.shown_window(app, MESSAGE), timeout=60, what=f"the box ({tag})")
        self.assertEqual(self.control(box, MESSAGE_TEXT)["text"], shown, tag)
        self.press_on_box(desk, app, box, [key], tag)
        app.wait_for(lambda: not self.shown_window(app, MESSAGE), what=f"{key} to close the box ({tag})")

    def set_time_answers(self):
        """How often the maintenance page's time question was answered OK: its line in the log."""
        return sum(SET_TIME_LOG in line for line in self.copy.log_lines())

    def system_box_keys(self, desk, app, keys, tag):
        """The maintenance page's question (OK and Cancel, in the system's box
        of ours) asked; keys close it."""
        self.click(desk, app, MAIN, SET_TIME, MAINTENANCE)
        box = app.wait_for(lambda: next((w for w in app.windows() if w["visible"]
                                         and w["class"].endswith("CSysMsgBox")), None), what=f"the question ({tag})")
        self.press_on_box(desk, app, box, keys, tag)
        app.wait_for(lambda: not app.request("msgbox")["open"], what=f"{'+'.join(keys)} to close the question ({tag})")

    def test_message_boxes_close_on_esc_and_enter(self):
        """The About box, opened from the settings menu, and the box that says
        why the parent's cameras are left out (it shows once a log-in), each
        closed by Esc, then shown again and closed by Enter. A page's question
        in the system's box: Esc answers Cancel, Enter the focused button
        (OK as the box opens, Cancel after Tab)."""
        with contextlib.ExitStack() as parent_stack:
            port = self.start_parent(parent_stack)
            for (width, height), language in (((1920, 1080), "Chinese"), ((1024, 768), "Chinese"),
                                              ((1920, 1080), "English"), ((1024, 768), "English")):
                tag = f"{language.lower()}-{width}x{height}"
                with self.subTest(screen=tag), contextlib.ExitStack() as stack:
                    self.fresh_copy()
                    with open(self.copy.path("Config", "VssInfo.xml"), "w") as f:
                        f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="ParentA" '
                                f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{port}" />'
                                "</VssList>")
                    self.set_language(language)
                    desk = stack.enter_context(Desktop(width, height))
                    refusal = string(1780, language).replace("%s", "ParentA")
                    for key in ("Escape", "Return"):
                        with self.start_on(desk, QELM2_JOURNAL=self.journal, QELM2_COM_DIR=self.com_dir,
                                           QELM2_MAC=SAME_MAC) as app:
                            log_in(app)
                            self.box_keys(desk, app, key, refusal, f"relay-{key}-{tag}")
                            self.click(desk, app, MAIN, SETTING_BUTTON)
                            app.wait_for(lambda: try_menu(app), what="the settings menu")
                            app.menu_choose(ABOUT)
                            box = app.wait_for(lambda: self.shown_window(app, MESSAGE), what="the About box")
                            about = self.control(box, MESSAGE_TEXT)["text"]
                            self.assertTrue(about.startswith(string(259, language)), about)  # "Version"
                            self.box_keys(desk, app, key, about, f"about-{key}-{tag}")

                            self.click(desk, app, MAIN, CONFIG_TAB)
                            self.click(desk, app, MAIN, MAINTENANCE_BUTTON, TOOLS)
                            app.wait_for(lambda: self.control(app.window(MAIN), SET_TIME, MAINTENANCE),
                                         what="the maintenance page")
                            if key == "Escape":
                                self.system_box_keys(desk, app, ["Escape"], f"question-Escape-{tag}")
                            else:
                                self.system_box_keys(desk, app, ["Tab", "Return"], f"question-Tab-Return-{tag}")
                                self.system_box_keys(desk, app, ["Return"], f"question-Return-{tag}")
                                app.wait_for(lambda: self.set_time_answers(), what=f"OK's line in the log ({tag})")
                            self.assertEqual(app.close_main("admin", 60), 0, app.output())
                        # Esc and Enter on the focused Cancel answered Cancel, Enter as the box opened OK.
                        self.assertEqual(self.set_time_answers(), 0 if key == "Escape" else 1, tag)

    def open_about(self, desk, app):
        self.click(desk, app, MAIN, SETTING_BUTTON)
        app.wait_for(lambda: try_menu(app), what="the settings menu")
        app.menu_choose(ABOUT)
        return app.wait_for(lambda: self.shown_window(app, MESSAGE), what="the About box")

    def type_question(self, desk, app, tabs, language, tag):
        """The device form's Modify pressed with another type chosen: the
        question (OK and Cancel, in the system's box of ours) answered by
        Space after tabs presses of Tab."""
        self.click(desk, app, MAIN, DEVICE_MODIFY, DEVICE_FORM)
        box = app.wait_for(lambda: next((w for w in app.windows() if w["visible"]
                                         and w["class"].endswith("CSysMsgBox")), None), what=f"the question ({tag})")
        self.assertEqual(app.request("msgbox")["text"], string(629, language), tag)
        self.press_on_box(desk, app, box, ["Tab"] * tabs, tag)
        desk.grab(os.path.join(self.pictures, f"desktop-box-{tag}-tabbed.png"), pointer=False)
        desk.key("space")
        app.wait_for(lambda: not app.request("msgbox")["open"], what=f"{tabs} Tab and Space to answer ({tag})")

    def test_space_presses_the_button_of_a_box_that_tab_reached(self):
        """The main window takes Space for its own sake; on a box it presses
        the button with the focus. The About box: Space as it opens and after
        Tab. The type-change question of the device page: Tab to Cancel and
        Space leaves the device file as it was; Tab on round to OK and Space
        changes the type in the file, and the box that says so closes on
        Space too. Space toggles a check box of the settings window."""
        for (width, height), language in (((1920, 1080), "Chinese"), ((1024, 768), "Chinese"),
                                          ((1920, 1080), "English"), ((1024, 768), "English")):
            tag = f"{language.lower()}-{width}x{height}"
            with self.subTest(screen=tag), contextlib.ExitStack() as stack:
                self.fresh_copy()
                self.set_language(language)
                desk, app = self.start(stack, width, height)
                log_in(app)
                for keys in (["space"], ["Tab", "space"]):
                    box = self.open_about(desk, app)
                    self.press_on_box(desk, app, box, keys, f"about-{'-'.join(keys)}-{tag}")
                    app.wait_for(lambda: not self.shown_window(app, MESSAGE), what=f"{'+'.join(keys)} on About")

                self.select_on_device_page(app, "Gate")
                app.do("select", window=DEVICE_FORM, id=DEVICE_TYPE, index=NVR_TYPE)
                before = self.file("Config", "DevInfo.xml")
                self.type_question(desk, app, 1, language, f"type-cancel-{tag}")
                self.assertFalse(self.shown_window(app, MESSAGE), "Cancel said something")
                self.assertEqual(self.file("Config", "DevInfo.xml"), before, "Cancel changed the device file")
                self.type_question(desk, app, 2, language, f"type-ok-{tag}")
                done = app.wait_for(lambda: self.shown_window(app, MESSAGE), what="the box saying it is done")
                self.assertEqual(self.control(done, MESSAGE_TEXT)["text"], string(614, language))
                self.assertIn(f"<DevType>{NVR_TYPE}</DevType>", self.file("Config", "DevInfo.xml"))
                self.press_on_box(desk, app, done, ["space"], f"type-done-{tag}")
                app.wait_for(lambda: not self.shown_window(app, MESSAGE), what="Space on the done box")
                self.space_toggles_a_settings_check_box(desk, app)
                self.assertEqual(app.close_main("admin", 60), 0, app.output())

    def space_toggles_a_settings_check_box(self, desk, app):
        """A check box on the settings window's display page, clicked, then
        toggled back by Space: the window is the main window's too."""
        self.open_settings(desk, app)
        settings = self.show_tab(desk, app, DISPLAY)
        box = next(c for c in settings["controls"] if c["visible"] and c["enabled"] and c.get("owner") == DISPLAY
                   and c["class"] in ("QCheckBox", "CSettingCheckBox"))

        def checked():
            return self.control(app.window(SETTINGS), box["id"], DISPLAY)["checked"]
        self.click(desk, app, SETTINGS, box["id"], DISPLAY)
        app.wait_for(lambda: checked() != box["checked"], what="the click to toggle the check box")
        desk.key("space")
        app.wait_for(lambda: checked() == box["checked"], what="Space to toggle the check box back")
        desk.key("Escape")
        app.wait_for(lambda: not self.shown_window(app, SETTINGS), what="Esc to close the settings")

    def test_the_main_window_and_its_toolbar_fit_small_screens(self):
        # A bare 1024x768 screen, the same with a desktop panel, and the narrowest
        # screen that shows the toolbar's clock.
        for (width, height), margins in (((1024, 768), (0, 0, 0, 0)), ((1024, 768), (30, 0, 0, 0)),
                                         ((1152, 864), (0, 0, 0, 0))):
            tag = f"{width}x{height}-top{margins[0]}"
            with self.subTest(screen=tag), contextlib.ExitStack() as stack:
                self.fresh_copy()
                desk = stack.enter_context(Desktop(width, height, margins))
                app = stack.enter_context(self.start_on(desk, QELM2_COM_DIR=self.com_dir))
                main = log_in(app)
                wx, wy, ww, wh = desk.work_area()
                wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                               if desk.geometry(w)[2:] == (ww, wh)), None),
                                 what="the main window on the work area")
                self.assertEqual(desk.geometry(wid), (wx, wy, ww, wh))
                self.assertEqual((main["x"], main["y"], main["w"], main["h"]), (wx, wy, ww, wh))
                # Every shown toolbar button lies on the window, the layout buttons in a row
                # that no other button covers.
                main = app.window(MAIN)
                buttons = [c for c in main["controls"] if c.get("owner") == TOOLBAR and c["visible"]
                           and c["y"] < 120 and c["w"] > 0]
                self.assertTrue(all(c["x"] + c["w"] <= ww for c in buttons), buttons)
                layouts = sorted((c for c in buttons if c["id"] in LAYOUT_BUTTONS), key=lambda c: c["x"])
                self.assertEqual(len(layouts), len(LAYOUT_BUTTONS))
                for a, b in zip(layouts, layouts[1:]):
                    self.assertLessEqual(a["x"] + a["w"], b["x"], (a["id"], b["id"]))
                time.sleep(1.5)  # a clock tick
                desk.grab(os.path.join(self.pictures, f"desktop-main-{tag}.png"), pointer=False)

    def test_the_record_search_form_is_whole_on_small_screens(self):
        """The record search page's form (time range, sizes and their unit
        hint) on a full HD screen, then on 1024x768 screens bare and beside a
        desktop panel, maximised and restored: each field and text as wide as
        on the big screen (the same fonts), none over another, all inside
        the query group, and the buttons and the list below them."""
        rec = "CSearchRecDlg"
        form = (1242, 1234, 1243, 1244, 1247, 1051, 1248, 1052, 1249)
        full = {}

        def controls(app):
            shown = {c["id"]: c for c in app.window(MAIN)["controls"] if c.get("owner") == rec and c["visible"]}
            return shown if all(i in shown for i in form + (1076, 1218, 1239)) else None

        for (width, height), margins in (((1920, 1080), (0, 0, 0, 0)), ((1024, 768), (0, 0, 0, 0)),
                                         ((1024, 768), (30, 0, 0, 0))):
            tag = f"{width}x{height}-top{margins[0]}"
            with self.subTest(screen=tag), contextlib.ExitStack() as stack:
                self.fresh_copy()
                desk = stack.enter_context(Desktop(width, height, margins))
                app = stack.enter_context(self.start_on(desk, QELM2_COM_DIR=self.com_dir))
                log_in(app)
                wait_until(lambda: desk.windows(app.proc.pid), what="the main window on the screen")
                self.click(desk, app, MAIN, 1013)  # the record search tab, a real click
                states = ("maximised",) if width > 1024 else ("maximised", "restored")
                for state in states:
                    if state == "restored":
                        self.click(desk, app, MAIN, 1484)
                        wx, wy, ww, wh = desk.work_area()
                        app.wait_for(lambda: (app.window(MAIN)["w"], app.window(MAIN)["h"])
                                     == (min(1024, ww), min(768, wh)), what="the restored window")
                    shown = app.wait_for(lambda: controls(app), timeout=20, what="the search form")
                    group, search, listed = shown[1076], shown[1218], shown[1239]
                    if not full:
                        full.update({i: shown[i]["w"] for i in form})
                    for i in form:
                        c = shown[i]
                        with self.subTest(state=state, control=i):
                            self.assertGreaterEqual(c["w"], full[i], "narrower than on the big screen")
                            self.assertTrue(group["x"] <= c["x"] and c["x"] + c["w"] <= group["x"] + group["w"]
                                            and group["y"] <= c["y"] and c["y"] + c["h"] <= group["y"] + group["h"],
                                            (c, group))
                            self.assertLessEqual(c["y"] + c["h"], search["y"], "over the buttons")
                            for j in form:
                                o = shown[j]
                                if j != i:
                                    self.assertTrue(c["x"] + c["w"] <= o["x"] or o["x"] + o["w"] <= c["x"]
                                                    or c["y"] + c["h"] <= o["y"] or o["y"] + o["h"] <= c["y"], (i, j))
                    self.assertLessEqual(search["y"] + search["h"], listed["y"])
                    main = app.window(MAIN)
                    self.assertLessEqual(listed["y"] + listed["h"], main["h"])
                    desk.grab(os.path.join(self.pictures, f"desktop-record-search-{tag}-{state}.png"), pointer=False)


if __name__ == "__main__":
    unittest.main()
