"""E2ECase, the base of every end-to-end script: the test's private program
copy, the program started on offscreen screens with its journal, logging in
and the confirmed exit, shown controls, the journal's calls, the message box,
the main window's device tree and pane pictures, and the peers (an RTSP camera
shared by the class, or cameras of one test). A script keeps only its story."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for _folder in (os.path.join(HERE, "..", "peers"), os.path.join(HERE, "..", "app")):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

from automation import Program  # noqa: E402
import e2e_app as e2e  # noqa: E402
from camera_peers import FakeOnvifCamera, RtspCamera  # noqa: E402
from program_copy import ProgramCopy  # noqa: E402

EXE = os.environ.get("QELM2_EXE", "")
SETLANG = os.environ.get("QELM2_SETLANG", "")
MAIN, TREE, RENDER, DEVICE_PANEL = e2e.MAIN, e2e.TREE, 1063, e2e.DEVICE_PANEL
DEVICE_FORM, DEVICE_NAME, CONFIG_TAB = "CSettingDevInfoDlg", 1054, 1015
SMALL_CAMERA = ("--width", "320", "--height", "240")  # the shared camera most scripts want
PLAIN_SCREEN = {"QT_QPA_PLATFORM": "offscreen"}  # the offscreen platform's own screen, for start(env=)


class E2ECase(unittest.TestCase):
    # One RTSP camera for all the class's tests (cls.camera, cls.port) when
    # set: the camera fixture's arguments, and the stream paths a client
    # opens first so that its pipelines run before many clients arrive.
    CAMERA_ARGS = None
    CAMERA_WARM = ()
    password = "admin"  # what the exit confirmation asks for

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.CAMERA_ARGS is None:
            return
        cls.camera = RtspCamera(*cls.CAMERA_ARGS)
        if not cls.camera.port:
            raise unittest.SkipTest("the RTSP camera fixture did not start")
        cls.addClassCleanup(cls.camera.stop)
        cls.port = cls.camera.port
        cls.camera.warm(*cls.CAMERA_WARM)

    # --- the program ---------------------------------------------------------

    def private_copy(self, exe=EXE):
        """The test's program copy (removed after it): self.copy, self.journal and self.pictures."""
        e2e.private_folder(self, ProgramCopy(exe))
        return self.copy

    def screens(self, *sizes):
        return e2e.screens_env(self.copy.dir, *sizes)

    def set_language(self, *args, check=True):
        """Runs the SetLanguage tool beside the copy's program as an installer
        does: the hive beside the tool, no data folder given."""
        tool = self.copy.path("SetLanguage")
        if not os.path.exists(tool):
            shutil.copy2(SETLANG, tool)
        env = {k: v for k, v in os.environ.items() if k != "QELM2_DATA"}
        return subprocess.run([tool, *args], env=env, check=check, capture_output=True, text=True, timeout=60)

    def start(self, *sizes, env=None, args=()):
        """The program on the copy, on offscreen screens of these sizes (one
        of 1920x1080 when none), journaling to self.journal; env adds to and
        overrides that."""
        full = self.screens(*sizes)
        full["QELM2_JOURNAL"] = self.journal
        full.update(env or {})
        return Program(self.copy.exe, args=args, data_dir=self.copy.dir, env=full)

    def start_on(self, desk, **env):
        """The program on the copy, on a real X desktop (desktop.Desktop)."""
        return Program(self.copy.exe, data_dir=self.copy.dir, env=desk.env(**env))

    def login(self, app, user="admin", password="admin"):
        self.password = password
        return e2e.log_in(app, user, password)

    def exit(self, app):
        """Closes the main window through its confirmation; the program ends with 0."""
        self.assertEqual(app.close_main(self.password, 30), 0, app.output())

    # --- what the program shows ----------------------------------------------

    control = staticmethod(e2e.shown_control)  # (window description, cid, owner)

    @staticmethod
    def shown(app, window, cid, owner=None):
        """The shown control cid of the window of class window."""
        return e2e.control(app, window, cid, owner)

    @staticmethod
    def inside(app, page, cid):
        """The shown control cid that lies on the shown page of class page."""
        controls = app.window(MAIN)["controls"]
        box = next((c for c in controls if c["class"] == page and c["visible"]), None)
        if not box:
            return None
        for c in controls:
            if c["id"] == cid and c["visible"] and box["x"] <= c["x"] < box["x"] + box["w"] \
                    and box["y"] <= c["y"] < box["y"] + box["h"] and c is not box:
                return c
        return None

    @staticmethod
    def top_level(app, cls):
        return app.window(cls)

    def tab_menu(self, app):
        """The tab bar's move menu when it shows."""
        return next((w for w in app.windows("QMenu") if w["visible"]), None)

    def pick_menu_item(self, app, index):
        menu = app.wait_for(lambda: self.tab_menu(app), what="the move menu")
        # Three items of equal height between small margins.
        app.do("click", window="QMenu", x=menu["w"] // 2, y=menu["h"] * (2 * index + 1) // 6)
        app.wait_for(lambda: self.tab_menu(app) is None, what="the menu to close")

    @staticmethod
    def message(app):
        return e2e.take_message(app)

    def tree_rows(self, app):
        """(the device tree, its rows)."""
        tree = self.control(app.window(MAIN), TREE, DEVICE_PANEL)
        return tree, tree.get("items", []) if tree else []

    def pane_picture(self, app, name):
        """The selected pane's picture, saved as name among the pictures."""
        path = os.path.join(self.pictures, name)
        app.do("save", window=MAIN, id=RENDER, path=path)
        return e2e.read_png(path)[2]

    def wait_video(self, app, tag):
        """The selected pane shows pictures that are not uniform and change."""
        app.wait_for(lambda: e2e.colours(self.pane_picture(app, f"pane-{tag}-a.png")) > 8, timeout=40,
                     what="video in the pane")
        first = self.pane_picture(app, f"pane-{tag}-a.png")
        app.wait_for(lambda: self.pane_picture(app, f"pane-{tag}-b.png") != first, timeout=20,
                     what="the picture to change")

    def online(self, name, lines=None):
        """The device control's latest word on the device is a log-in (a
        double click before it is told the device is offline, as it should)."""
        said = [line for line in (self.copy.log_lines() if lines is None else lines)
                if f"DevName={name} login ok!" in line or f"The device offline. DevName={name}," in line]
        return bool(said) and "login ok!" in said[-1]

    def play(self, app, name, tag):
        """Double-clicks the device in the tree once it is online; its video shows."""
        app.wait_for(lambda: self.online(name), timeout=30, what=f"{name} online")
        self.assertTrue(e2e.click_tree_row(app, name,
                                           lambda: e2e.colours(self.pane_picture(app, f"pane-{tag}-probe.png")) > 8,
                                           "video", click="dblclick"))
        self.wait_video(app, tag)

    def play_gate(self, app, tag):
        self.play(app, "Gate", tag)

    def select_on_device_page(self, app, name):
        """The configuration tab, then a click on the camera's row: the form shows it."""
        app.do("click", window=MAIN, id=CONFIG_TAB)
        app.wait_for(lambda: DEVICE_FORM in {c["class"] for c in app.window(MAIN)["controls"] if c["visible"]},
                     what="the device form")
        def shown():
            field = e2e.control(app, MAIN, DEVICE_NAME, DEVICE_FORM)
            return field and field["text"] == name
        if not e2e.click_tree_row(app, name, shown, f"the form showing {name}"):
            self.fail(f"the form never showed {name}")

    def log_has(self, part):
        """A line of the copy's log holds part."""
        return any(part in line for line in self.copy.log_lines())

    # --- the journal ---------------------------------------------------------

    def journal_lines(self):
        """Every line of the journal as its fields."""
        return e2e.journal_lines(self.journal)

    def calls(self, name):
        """The fields after the name of every journaled call of that name."""
        return e2e.journal_calls(self.journal, name)

    # --- peers of one test ---------------------------------------------------

    def rtsp_camera(self, *args):
        """A camera of the RTSP fixture for this test alone (stopped after it)."""
        camera = RtspCamera(*args)
        if not camera.port:
            self.skipTest("the RTSP camera fixture did not start")
        self.addCleanup(camera.stop)
        return camera

    def onvif_camera(self, *args, **logins):
        """The fake ONVIF camera program for this test alone (stopped after it)."""
        self.require_onvif()
        camera = FakeOnvifCamera(*args, **logins)
        self.addCleanup(camera.stop)
        return camera

    def require_onvif(self):
        if not FakeOnvifCamera.available():
            self.skipTest("QELM2_FAKE_ONVIF does not name the fake ONVIF camera program")
