"""End to end: no text of the program's windows is cut. In Chinese and in
English, on a 1920x1080 and a 1024x768 screen, every page of the main window
(live view, record search by file and by time, alarm search, each
configuration page, TV wall, map) and every tab of the system settings is
shown, and every label, button, check box, tab and column heading shown
must fit its control (the automation endpoint measures each in its font).
Texts still cut (most of them English texts in layouts made for Chinese
widths) are listed: the list may only shrink."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import E2ECase  # noqa: E402
from e2e_app import MAIN, SETTINGS, TABS, log_in, open_system_settings, visible  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

# Main tabs and the page each shows; then the record search by time, and the
# configuration pages by their tool-bar buttons (alarm linkage has no page).
PAGES = {1012: "CVideoManagerDlg", 1013: "CSearchRecDlg", 1014: "CSearchAlarmDlg"}
RECORD_BY_TIME = ("CSearchRecDlg", 1381)
CONFIG_TAB = 1015
# A page is known by its class, or by (owner, id) of a control it shows: the
# plan page shows the plan tree's buttons first.
CONFIG_PAGES = {1065: "CSettingDevInfoDlg", 1068: "CSettingUserInfoDlg", 1013: ("CCfgManagerDlg", 1297),
                1069: "CDlgRemoteConfig", 1070: "CSettingMaintDlg"}
SETTINGS_TAB_COUNT = 8
# Texts still cut, to be widened or given a shorter text: (page, control id).
STILL_CUT = {
    "English": set(),
    "Chinese": set(),
}


class TextFitEndToEnd(E2ECase):
    def cut_texts(self, app, where):
        """(page, control class, id, text) of every shown control text that does not fit."""
        found = set()
        for w in app.windows():
            if not w["visible"]:
                continue
            for c in [w] + [c for c in w["controls"] if c["visible"]]:
                for text in c.get("cut", []):
                    found.add((c.get("owner", w["class"]), c["class"], c["id"], text))
        return found

    @staticmethod
    def show(app, window, button, page):
        """Clicks a button and waits for the page it shows."""
        app.do("click", window=window, id=button)

        def shown(c):
            if isinstance(page, tuple):
                return c.get("owner") == page[0] and c["id"] == page[1] and c["visible"]
            return c["class"] == page and c["visible"]
        app.wait_for(lambda: any(shown(c) for c in app.window(MAIN)["controls"]), what=str(page))

    def visit(self, language, size):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", 554))
        self.set_language(language)
        cut = set()
        with self.start(size) as app:
            cut |= self.cut_texts(app, "login")
            log_in(app)
            for tab, page in PAGES.items():
                self.show(app, MAIN, tab, page)
                cut |= self.cut_texts(app, page)
                if page == RECORD_BY_TIME[0]:
                    self.show(app, page, RECORD_BY_TIME[1], page)
                    cut |= self.cut_texts(app, "record search by time")
            self.show(app, MAIN, CONFIG_TAB, "CCfgManagerDlg")
            for button, page in CONFIG_PAGES.items():
                self.show(app, "CConfigToolDlg", button, page)
                cut |= self.cut_texts(app, str(page))
            open_system_settings(app)
            for index in range(SETTINGS_TAB_COUNT):
                app.do("select", window=SETTINGS, id=TABS, index=index)
                app.wait_for(lambda: visible(app.window(SETTINGS)), what="the settings window")
                cut |= self.cut_texts(app, f"system settings tab {index}")
        return cut

    def test_every_text_fits_in_both_languages_on_both_screens(self):
        cut = set()
        for language in ("Chinese", "English"):
            for size in ((1920, 1080), (1024, 768)):
                with self.subTest(language=language, size=size):
                    found = self.visit(language, size)
                    known = STILL_CUT[language]
                    cut |= {(language, size) + f for f in found if (f[0], f[2]) not in known}
        self.assertFalse(cut, "\n" + "\n".join(sorted(map(str, cut))))


if __name__ == "__main__":
    unittest.main()
