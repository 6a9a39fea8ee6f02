"""End to end on a real X desktop (Xvfb with openbox), in English: a new user
opens the device page, the users page and the record search by file and by
time with the real pointer, on a 1024x768 and a full HD screen. On each page
every text shown is whole and no two texts lie over each other; the camera
search's button keeps its caption whole while a search runs. Pictures of the
screen (QELM2_PICTURES=<folder> keeps them)."""
import contextlib
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import E2ECase  # noqa: E402
from desktop import Desktop, missing_tools, pictures_folder, wait_until  # noqa: E402
from e2e_app import MAIN, log_in, shown_control, string  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

TOOLS = "CConfigToolDlg"
CONFIG_TAB, RECORD_TAB = 1015, 1013
DEVICE_BUTTON, USER_BUTTON = 1065, 1068
BY_TIME = 1381
SEARCH_CAMERA = 1122
# Controls that hold others or paint over a whole area: not texts side by side.
CONTAINERS = {"QGroupBox", "CTGroupBox", "CReportCtrl", "QTreeWidget", "CPlayBackTollBar"}
COUNTDOWN = "CCountDownDlg"


def english(sid):
    """A text of the English string table."""
    return string(sid, "English")


def texts_shown(window, owner):
    """The page's shown controls that show a text, as (id, text, rect)."""
    found = []
    for c in window["controls"]:
        if c.get("owner") == owner and c["visible"] and c.get("text") and c["class"] not in CONTAINERS \
                and c["w"] > 2 and c["h"] > 2:
            found.append((c["id"], c["text"], (c["x"], c["y"], c["w"], c["h"])))
    return found


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


class EnglishDesktopEndToEnd(E2ECase):
    def setUp(self):
        missing = missing_tools()
        if missing:
            self.skipTest("no " + ", ".join(missing))
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", 554))
        self.set_language("English")
        self.pictures = pictures_folder(self)

    def click(self, desk, app, cid, owner=None):
        """A real click on the middle of a shown control (the main window lists its pages' controls)."""
        c = app.wait_for(lambda: shown_control(app.window(MAIN), cid, owner), what=f"control {cid} of {owner}")
        main = app.window(MAIN)
        wid = wait_until(lambda: next((w for w in desk.windows(app.proc.pid)
                                       if desk.geometry(w)[2:] == (main["w"], main["h"])), None),
                         what="the main window on the screen")
        x, y = desk.geometry(wid)[:2]
        desk.click(x + c["x"] + c["w"] // 2, y + c["y"] + c["h"] // 2)

    def assertWholeAndApart(self, app, owner, where):
        window = app.window(MAIN)
        shown = texts_shown(window, owner)
        self.assertGreater(len(shown), 10, where)
        cut = [(c["id"], c["cut"]) for c in window["controls"] if c.get("owner") == owner and c["visible"]
               and c.get("cut")]
        self.assertEqual(cut, [], where)
        over = [(a[:2], b[:2]) for i, a in enumerate(shown) for b in shown[i + 1:] if overlap(a[2], b[2])]
        self.assertEqual(over, [], where)

    def test_pages_read_whole_on_both_screens(self):
        for width, height in ((1024, 768), (1920, 1080)):
            with self.subTest(screen=f"{width}x{height}"), contextlib.ExitStack() as stack:
                desk = stack.enter_context(Desktop(width, height))
                app = stack.enter_context(self.start_on(desk))
                log_in(app)
                tag = f"{width}x{height}"
                self.click(desk, app, CONFIG_TAB)
                self.click(desk, app, DEVICE_BUTTON, TOOLS)
                app.wait_for(lambda: shown_control(app.window(MAIN), SEARCH_CAMERA, "CSettingDevInfoDlg"),
                             what="the device page")
                self.assertWholeAndApart(app, "CSettingDevInfoDlg", f"device page {tag}")
                # A search changes the button's caption; it stays whole. The
                # search's countdown goes by itself before the search is stopped.
                caption = lambda: shown_control(app.window(MAIN), SEARCH_CAMERA, "CSettingDevInfoDlg")["text"]
                self.click(desk, app, SEARCH_CAMERA, "CSettingDevInfoDlg")
                app.wait_for(lambda: caption() == english(626), what="the search running")
                self.assertWholeAndApart(app, "CSettingDevInfoDlg", f"device page searching {tag}")
                desk.grab(os.path.join(self.pictures, f"device-page-searching-{tag}.png"))
                app.wait_for(lambda: not any(w["visible"] for w in app.windows(COUNTDOWN)),
                             timeout=30, what="the countdown to end")
                self.click(desk, app, SEARCH_CAMERA, "CSettingDevInfoDlg")
                app.wait_for(lambda: caption() == english(616), what="the search stopped")
                self.assertWholeAndApart(app, "CSettingDevInfoDlg", f"device page stopped {tag}")

                self.click(desk, app, USER_BUTTON, TOOLS)
                app.wait_for(lambda: shown_control(app.window(MAIN), 1081, "CSettingUserInfoDlg"),
                             what="the users page")
                self.assertWholeAndApart(app, "CSettingUserInfoDlg", f"users page {tag}")

                self.click(desk, app, RECORD_TAB)
                app.wait_for(lambda: shown_control(app.window(MAIN), BY_TIME, "CSearchRecDlg"),
                             what="the record search")
                self.assertWholeAndApart(app, "CSearchRecDlg", f"record search by file {tag}")
                desk.grab(os.path.join(self.pictures, f"record-search-by-file-{tag}.png"))
                self.click(desk, app, BY_TIME, "CSearchRecDlg")
                app.wait_for(lambda: shown_control(app.window(MAIN), 1399, "CSearchRecDlg"),
                             what="the search by time")
                self.assertWholeAndApart(app, "CSearchRecDlg", f"record search by time {tag}")
                desk.grab(os.path.join(self.pictures, f"record-search-by-time-{tag}.png"))


if __name__ == "__main__":
    unittest.main()
