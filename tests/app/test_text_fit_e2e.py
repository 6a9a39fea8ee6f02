"""End to end: no text of the program's windows is cut. In Chinese and in
English, on a 1920x1080 and a 1024x768 screen, every page of the main window
(live view with its alarm panel and PTZ panel, record search by file and by
time with its clip cutting dialog, alarm search, each configuration page with
the recording plan's details, TV wall, map) and every tab of the system
settings with the add-patrol dialog (for a pane and for a decoder) is shown,
and every label, button, check box, radio button, combo box (its shown text
and its widest item; on the configuration pages and the system settings each
of its items, in its field once chosen), tab and column heading shown must
fit its control (the
automation endpoint measures each in its font); a one-line label may not
wrap. No caption (label, check box, radio button) may crowd its neighbour:
its text keeps a gap of a few pixels from the control beside it, and does not
wrap onto more lines than the row of the control it names holds; a list too
narrow for its headings cuts none; every slider shown (the players' own
included) keeps a usable length; no control runs past the edge of the page
that owns it, nor across the border of a frame it overlaps. In English no window, list heading, tab or menu (the pane's context
menu with its sub-menus included) shows a Chinese character."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import E2ECase  # noqa: E402
from e2e_app import MAIN, SETTINGS, TABS, log_in, open_system_settings, string, try_menu, visible  # noqa: E402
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
# The live page's panels and the pane's context menu.
ALARM_BUTTON, ALARM_PANEL, PTZ_BUTTON, PTZ_PANEL = 1062, "CAlarmListDlg", 1061, "CPTZDlg"
TREE, DEVICE_PANEL, RENDER = 1031, "CDeviceListDlg", 1063
# The clip cutting dialog opens from the record search page with nothing played.
CUT_BUTTON, CUT_DIALOG = 1489, "CCropDlg"
# The plan page's details.
PLAN_PAGE, PLAN_DETAILS = "CCfgManagerDlg", 1298
# The patrol tab: its target kinds (panes, decoders), targets, and the add-patrol dialog.
PATROL_TAB, PATROL_KINDS, PATROL_TARGETS, PATROL_ADD = 1053, 1351, 1313, 1144
ADD_PATROL, ADD_PATROL_CANCEL, SIXTEEN = "CAddPatrolDlg", 1001, 1417
HAN = re.compile("[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]")


class TextFitEndToEnd(E2ECase):
    def setUp(self):
        self.cut, self.crowded, self.han = set(), set(), set()

    def look(self, app, where, choices=False):
        """Adds every shown control text that does not fit, as (page, control
        class, id, text) (with choices, every combo box item its field would
        cut once chosen too), every caption that crowds its neighbour, every
        slider too short to use and every control past its page's or a
        frame's edge, and in English every shown text with a Chinese
        character, as (where, class, id, text)."""
        for w in app.windows():
            if not w["visible"]:
                continue
            for c in [w] + [c for c in w["controls"] if c["visible"]]:
                owner = c.get("owner", w["class"])
                for text in c.get("cut", []) + (c.get("cut_choices", []) if choices else []):
                    self.cut.add((owner, c["class"], c["id"], text))
                if "crowded" in c:
                    self.crowded.add((owner, c["class"], c["id"], "crowded: " + c["crowded"]))
                if "short_slider" in c:
                    self.crowded.add((owner, c["class"], c["id"], f"slider of {c['short_slider']} px"))
                if "past_edge" in c:
                    self.crowded.add((owner, c["class"], c["id"], "past the edge of " + c["past_edge"]))
                if self.language == "English":
                    shown = [c.get("text", ""), c.get("title", "")] + c.get("headers", []) + c.get("tabs", [])
                    if c["class"] == "QComboBox":
                        shown += c.get("items", [])
                    for text in shown:
                        if HAN.search(text):
                            self.han.add((where, c["class"], c["id"], text))

    def look_at_menu(self, app, items, where):
        for item in items:
            if self.language == "English" and HAN.search(item["text"]):
                self.han.add((where, "QMenu", item["id"], item["text"]))
            self.look_at_menu(app, item.get("items", []), where)

    def picture(self, app, window, name):
        app.do("save", window=window, path=os.path.join(self.pictures, f"{name}-{self.tag}.png"))

    @staticmethod
    def show(app, window, button, page):
        """Clicks a button and waits for the page it shows."""
        app.do("click", window=window, id=button)

        def shown(c):
            if isinstance(page, tuple):
                return c.get("owner") == page[0] and c["id"] == page[1] and c["visible"]
            return c["class"] == page and c["visible"]
        app.wait_for(lambda: any(shown(c) for c in app.window(MAIN)["controls"]), what=str(page))

    @staticmethod
    def window_shown(app, cls):
        return next((w for w in app.windows(cls) if w["visible"]), None)

    def close_dialog(self, app, cls, button):
        app.do("click", window=cls, id=button)
        app.wait_for(lambda: not self.window_shown(app, cls), what=f"{cls} to close")

    def live_view(self, app):
        """The alarm panel, the PTZ panel of a pane that shows Gate, and the pane's context menu."""
        app.do("click", window=MAIN, id=ALARM_BUTTON)
        app.wait_for(lambda: any(c["class"] == ALARM_PANEL and c["visible"] for c in app.window(MAIN)["controls"]),
                     what="the alarm panel")
        self.look(app, "alarm panel")
        self.picture(app, MAIN, "live-alarm-panel")
        tree = app.wait_for(lambda: (lambda t: t if t and any("Gate" in r for r in t.get("items", [])) else None)(
            self.control(app.window(MAIN), TREE, DEVICE_PANEL)), what="Gate in the device tree")
        row = next(i for i, r in enumerate(tree["items"]) if "Gate" in r)
        app.wait_for(lambda: self.online("Gate"), timeout=30, what="Gate online")
        app.click_row(MAIN, TREE, "dblclick", index=row, owner=DEVICE_PANEL)
        app.wait_for(lambda: any(len(f) > 1 and f[0] == "call" and f[1].endswith("::AddStream")
                                 for f in self.journal_lines()), what="the pane opening")
        app.do("click", window=MAIN, id=PTZ_BUTTON)
        app.wait_for(lambda: self.window_shown(app, PTZ_PANEL), what="the PTZ panel")
        self.look(app, "PTZ panel")
        self.picture(app, PTZ_PANEL, "ptz-panel")
        app.do("wm-close", window=PTZ_PANEL)
        render = self.control(app.window(MAIN), RENDER)
        app.do("rclick", window=MAIN, id=RENDER, x=render["w"] // 4, y=render["h"] // 4)
        items = app.wait_for(lambda: try_menu(app), what="the pane's context menu")
        self.look_at_menu(app, items, "pane menu")
        self.picture(app, "QMenu", "pane-menu")
        app.do("wm-close", window="QMenu")
        app.wait_for(lambda: try_menu(app) is None, what="the menu to close")

    def clip_cutting(self, app):
        app.do("click", window="CSearchRecDlg", id=CUT_BUTTON)
        app.wait_for(lambda: self.window_shown(app, CUT_DIALOG), what="the clip cutting dialog")
        self.look(app, "clip cutting dialog")
        self.picture(app, CUT_DIALOG, "clip-cut")
        app.do("wm-close", window=CUT_DIALOG)
        app.wait_for(lambda: not self.window_shown(app, CUT_DIALOG), what="the clip cutting dialog to close")

    def add_patrol(self, app):
        """The add-patrol dialog for the first pane, then for the sixteen-pane decoder."""
        app.do("select", window=SETTINGS, id=TABS, text=string(PATROL_TAB, self.language))
        app.wait_for(lambda: self.control(app.window(SETTINGS), PATROL_TARGETS), what="the patrol page")
        for kind, tag in ((0, "pane"), (1, "decoder")):
            app.do("select", window=SETTINGS, id=PATROL_KINDS, index=kind)
            app.wait_for(lambda: (self.control(app.window(SETTINGS), PATROL_TARGETS) or {}).get("items"),
                         what="the patrol targets")
            app.do("select", window=SETTINGS, id=PATROL_TARGETS, index=0)
            app.do("click", window=SETTINGS, id=PATROL_ADD)
            app.wait_for(lambda: self.window_shown(app, ADD_PATROL), what="the add-patrol dialog")
            if kind:
                app.do("click", window=ADD_PATROL, id=SIXTEEN)
                app.wait_for(lambda: self.control(self.window_shown(app, ADD_PATROL), SIXTEEN)["checked"],
                             what="sixteen panes")
            self.look(app, f"add-patrol dialog ({tag})", choices=True)
            self.picture(app, ADD_PATROL, f"add-patrol-{tag}")
            self.close_dialog(app, ADD_PATROL, ADD_PATROL_CANCEL)

    def visit(self, language, size):
        self.private_copy()
        # Gate answers through the device simulator, so that its pane has a PTZ panel.
        write_devices(self.copy, device_xml("Gate", "IPC100", 554), device_xml("BigDec", "DEC5", 9, kind=5))
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')
        self.set_language(language)
        self.language, self.tag = language, f"{language.lower()}-{size[0]}x{size[1]}"
        with self.start(size) as app:
            self.look(app, "login")
            log_in(app)
            for tab, page in PAGES.items():
                self.show(app, MAIN, tab, page)
                self.look(app, page)
                self.picture(app, MAIN, page)
                if page == "CVideoManagerDlg":
                    self.live_view(app)
                if page == RECORD_BY_TIME[0]:
                    self.clip_cutting(app)
                    self.show(app, page, RECORD_BY_TIME[1], page)
                    self.look(app, "record search by time")
                    self.picture(app, MAIN, "record-search-by-time")
            self.show(app, MAIN, CONFIG_TAB, "CCfgManagerDlg")
            for button, page in CONFIG_PAGES.items():
                self.show(app, "CConfigToolDlg", button, page)
                self.look(app, str(page), choices=True)
                self.picture(app, MAIN, page if isinstance(page, str) else "plan-page")
                if isinstance(page, tuple) and page[0] == PLAN_PAGE:
                    app.do("click", window=MAIN, id=PLAN_DETAILS, owner=PLAN_PAGE)
                    app.wait_for(lambda: any(c["class"] == "CSettingRecordDlg" and c["visible"]
                                             for c in app.window(MAIN)["controls"]), what="the plan's details")
                    self.look(app, "plan details", choices=True)
                    self.picture(app, MAIN, "plan-details")
            open_system_settings(app)
            for index in range(SETTINGS_TAB_COUNT):
                app.do("select", window=SETTINGS, id=TABS, index=index)
                app.wait_for(lambda: visible(app.window(SETTINGS)), what="the settings window")
                self.look(app, f"system settings tab {index}", choices=True)
                self.picture(app, SETTINGS, f"settings-tab{index}")
            self.add_patrol(app)

    def test_every_text_fits_in_both_languages_on_both_screens(self):
        cut, han = set(), set()
        for language in ("Chinese", "English"):
            for size in ((1920, 1080), (1024, 768)):
                with self.subTest(language=language, size=size):
                    self.cut, self.crowded, self.han = set(), set(), set()
                    self.visit(language, size)
                    cut |= {(language, size) + f for f in self.cut | self.crowded}
                    han |= {(language, size) + f for f in self.han}
        self.assertFalse(cut | han, "\n" + "\n".join(sorted(map(str, cut | han))))

if __name__ == "__main__":
    unittest.main()
