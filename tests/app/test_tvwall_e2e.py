"""End to end: the TV-wall page of the real program, driven through the
automation endpoint. The page's tab is hidden from operators, so the test
clicks it through the endpoint. The layout dialog sets the wall, a drag draws
a monitor, a decoder and a camera dropped from the device panel reach the
simulated decoder as play lists (the journal holds the exact texts), the
decoder patrol starts and stops, a right press deletes without sending, and
the wall comes back after a restart. Pictures of the page and the dialog at
two screen sizes."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGIN, PAGE, LAYOUT = e2e.LOGIN, "CTVWallManager", "CDrawTVwallDlg"
TAB_TVWALL, WALL = 1016, 235
BTN_PATROL, BTN_TVWALL = 1284, 1285
DELETE_ALL = 32889
ROWS, COLS, OK = 1327, 1328, 1000
FLAG = "1831509057"
LOGGED_IN, DEVICES = 4, 3


def tour(decoder, mode, names):
    devs = "".join(f'<DevName{k + 1} StreamType="0">{n}</DevName{k + 1}>' if n else f"<DevName{k + 1}></DevName{k + 1}>"
                   for k, n in enumerate(names + [""] * (16 - len(names))))
    return (f"<Patrol><DecodeName>{decoder}</DecodeName><Point><StayTime>20</StayTime>"
            f"<DispMode>{mode}</DispMode>{devs}</Point></Patrol>")


class TVWallE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy,
                      device_xml("WallDec", "DEC1", 554, password="admin", ip="127.0.0.3", kind=2),
                      device_xml("Gate", "IPC100", self.port, password="admin"),
                      device_xml("DVS-1", "DVS1", self.port, password="admin", kind=0, res="10"))
        with open(self.copy.path("Config", "PatrolInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<PatrolList>'
                    + tour("WallDec", "1", ["Gate", "DVS-1", "Nobody"]) + "</PatrolList>")
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="admin" Type="1"/>'
                    '<Device Address="127.0.0.3" Port="5000" User="admin" Password="admin" Type="2"/></DeviceSim>')

    # --- the program ---------------------------------------------------------------

    def open_page(self, app):
        app.do("click", window="CPageDlg", id=TAB_TVWALL)
        return app.wait_for(lambda: self.shown(app, MAIN, WALL), timeout=20, what="the TV-wall page")

    def logged_in(self, app):
        """Waits for the device control's log-in of every device: until the tree's
        start-up timer registers them a decoder has no id and a camera dropped on it
        is only logged as failed."""
        app.wait_for(lambda: len({f[2] for f in self.journal_lines() if len(f) > 3 and f[3] == str(LOGGED_IN)
                                  and f[:2] == ["event", "CAuxPTZEvents::StatusEvent"]}) == DEVICES,
                     what="the devices logged in")

    def wall_file(self):
        with open(self.copy.path("Config", "TVWall.xml"), encoding="gb18030") as f:
            return f.read()

    def monitors(self):
        return [dict((k, int(v) if v.lstrip("-").isdigit() else v) for k, v in
                     re.findall(r"<(\w+)>([^<]*)</\1>", m))
                for m in re.findall(r"<Monitor>(.*?)</Monitor>", self.wall_file(), re.S)]

    def aux_calls(self):
        return [f for f in self.journal_lines() if len(f) >= 7 and f[1] == "CAuxPtzCtrl::WriteAUXStringEx"
                and f[3] == "SYSTEM_CONTROL_MESSAGE" and f[4] in ("5001", "5002")]

    def cell(self, wall, rows, cols, n):
        """The centre of cell n (cells go down each column) in the wall's coordinates."""
        cw, ch = wall["w"] // cols, wall["h"] // rows
        c, r = divmod(n, rows)
        return [c * cw + cw // 2, r * ch + ch // 2]

    def drop(self, app, name, to, check):
        """Drags the device from the main device panel onto the wall at `to`."""
        tree = app.wait_for(lambda: (lambda c: c if c and any(r.strip() == name for r in c.get("items", []))
                                     else None)(self.shown(app, MAIN, TREE, "CDeviceListDlg")),
                            timeout=20, what=f"{name} in the device panel")
        row = next(i for i, r in enumerate(tree["items"]) if r.strip() == name)
        start = app.row_centre(MAIN, TREE, index=row, owner="CDeviceListDlg")
        app.do("drag", window=MAIN, id=TREE, owner="CDeviceListDlg", deep=True, to_id=WALL,
               **{"from": list(start), "to": to})
        return app.wait_for(check, what=f"{name} dropped")

    def set_layout(self, app, rows, cols):
        app.do("click", window="CVideoToolbarDlg", id=BTN_TVWALL)
        app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LAYOUT)), what="the layout dialog")
        app.do("select", window=LAYOUT, id=ROWS, index=rows - 1)
        app.do("select", window=LAYOUT, id=COLS, index=cols - 1)
        app.wait_for(lambda: (self.shown(app, LAYOUT, ROWS) or {}).get("text") == str(rows)
                     and (self.shown(app, LAYOUT, COLS) or {}).get("text") == str(cols), what="the choices")
        return app.window(LAYOUT)

    def press_ok(self, app, rows, cols):
        app.do("click", window=LAYOUT, id=OK)
        app.wait_for(lambda: f"<TVWallX>{rows}</TVWallX>" in self.wall_file()
                     and f"<TVWallY>{cols}</TVWallY>" in self.wall_file(), what="the new size in the file")

    # --- the tests -------------------------------------------------------------------

    def test_wall_edits_decoders_patrol_and_restart(self):
        with self.start() as app:
            e2e.log_in(app)
            self.logged_in(app)
            wall = self.open_page(app)
            app.do("save", window=PAGE, path=os.path.join(self.pictures, "tvwall-page-1920x1080-empty.png"))
            self.set_layout(app, 3, 2)
            app.do("save", window=LAYOUT, path=os.path.join(self.pictures, "tvwall-layout-1920x1080.png"))
            self.press_ok(app, 3, 2)
            self.assertEqual(self.monitors(), [])
            wall = self.shown(app, MAIN, WALL)

            # Cells 0 to 4 of a 3 x 2 wall: one monitor over 0, 1, 3, 4.
            app.do("drag", window=MAIN, id=WALL, **{"from": self.cell(wall, 3, 2, 0), "to": self.cell(wall, 3, 2, 4)})
            first = app.wait_for(lambda: self.monitors(), what="the monitor in the file")
            self.assertEqual((first[0]["nIndex"], first[0]["nBegin"], first[0]["nEnd"], first[0]["Status"]),
                             (0, 0, 4, 1))
            # A second, one-cell monitor below it.
            below = self.cell(wall, 3, 2, 2)
            app.do("drag", window=MAIN, id=WALL, **{"from": below, "to": [below[0] + 5, below[1] + 5]})
            app.wait_for(lambda: len(self.monitors()) == 2, what="the second monitor")

            centre = self.cell(wall, 3, 2, 0)
            centre = [centre[0] + wall["w"] // 4, centre[1] + wall["h"] // 6]  # middle of the big monitor
            self.drop(app, "WallDec", centre, lambda: self.monitors()[0]["DecName"] == "WallDec")
            self.assertEqual(self.monitors()[0]["Status"], 2)
            self.assertEqual(self.aux_calls(), [], "binding sends nothing")

            self.drop(app, "Gate", centre, lambda: len(self.aux_calls()) == 1)
            call = self.aux_calls()[0]
            self.assertEqual(call[4:7], ["5001", FLAG,
                                         "<PlayListConfig><SchemeEntry SchemeMode=\"0\" PlayTime=\"30\">"
                                         "<PlayEntry  Username=\"admin\" Password=\"admin\" "
                                         f"Url=\"rtsp://127.0.0.1:{self.port}/mpeg4\"  RtspOverTcp=\"1\" "
                                         "PtzPort=\"5000\" /></SchemeEntry></PlayListConfig>"])
            self.assertEqual(call[-1], "=0", "the simulated decoder took the list")
            app.wait_for(lambda: self.monitors()[0]["Status"] == 3, what="status 3")
            self.assertEqual(self.monitors()[0]["DevName"], "Gate")

            # A video server's channel: its stream key after h264-.
            self.drop(app, "DVS-1", centre, lambda: len(self.aux_calls()) == 2)
            self.assertIn(f"Url=\"rtsp://127.0.0.1:{self.port}/h264-10\"", self.aux_calls()[1][6])
            app.do("save", window=PAGE, path=os.path.join(self.pictures, "tvwall-page-1920x1080.png"))

            # Patrol twice on the selected monitor: start, then stop.
            app.do("click", window="CVideoToolbarDlg", id=BTN_PATROL)
            app.wait_for(lambda: len(self.aux_calls()) == 3, what="the patrol start")
            start = self.aux_calls()[2]
            self.assertEqual(start[4:6], ["5001", FLAG])
            self.assertTrue(start[6].startswith("<PlayListConfig><SchemeEntry SchemeMode=\"1\" PlayTime=\"20\">"))
            # The third name is no device and the fourth is empty: two entries.
            self.assertEqual(re.findall(r"PlayIndex=\"(\d)\"", start[6]), ["1", "2"])
            self.assertIn("/h264cif\"", start[6])
            app.wait_for(lambda: self.monitors()[0]["Status"] == 4, what="status 4")
            app.do("click", window="CVideoToolbarDlg", id=BTN_PATROL)
            app.wait_for(lambda: len(self.aux_calls()) == 4, what="the patrol stop")
            self.assertEqual(self.aux_calls()[3][4:7], ["5002", FLAG, ""])
            app.wait_for(lambda: self.monitors()[0]["Status"] == 2, what="status 2")

            # A right press deletes the one-cell monitor and sends nothing.
            app.do("rclick", window=MAIN, id=WALL, x=below[0], y=below[1])
            app.wait_for(lambda: len(self.monitors()) == 1, what="the deletion")
            self.assertEqual(len(self.aux_calls()), 4)
            self.exit(app)

        # The wall comes back: the restarted program holds the same monitor,
        # and a right press on it there empties the file.
        os.remove(self.copy.path("journal.txt"))
        with self.start((1024, 768)) as app:
            e2e.log_in(app)
            wall = self.open_page(app)
            self.assertEqual([(m["nBegin"], m["nEnd"], m["Status"], m["DecName"]) for m in self.monitors()],
                             [(0, 4, 2, "WallDec")])
            app.do("save", window=PAGE, path=os.path.join(self.pictures, "tvwall-page-1024x768.png"))
            centre = self.cell(wall, 3, 2, 0)
            app.do("rclick", window=MAIN, id=WALL, x=centre[0] + wall["w"] // 4, y=centre[1] + wall["h"] // 6)
            app.wait_for(lambda: self.monitors() == [], what="the restored monitor deleted")
            self.set_layout(app, 4, 6)
            app.do("save", window=LAYOUT, path=os.path.join(self.pictures, "tvwall-layout-1024x768.png"))
            self.press_ok(app, 4, 6)
            self.assertEqual(self.monitors(), [])
            self.assertEqual(self.aux_calls(), [], "deletes and resets send nothing")
            self.exit(app)

    def test_deleting_the_group_of_a_bound_decoder_and_camera(self):
        """The configuration page's "delete all" on the group takes the decoder and the
        camera of a monitor away: the wall keeps its monitor, paints and sends nothing
        to the gone decoder, and the program closes cleanly."""
        with self.start() as app:
            e2e.log_in(app)
            self.logged_in(app)
            self.open_page(app)
            self.set_layout(app, 2, 2)
            self.press_ok(app, 2, 2)
            wall = self.shown(app, MAIN, WALL)
            first = self.cell(wall, 2, 2, 0)
            app.do("drag", window=MAIN, id=WALL, **{"from": first, "to": [first[0] + 5, first[1] + 5]})
            app.wait_for(lambda: self.monitors(), what="the monitor in the file")
            self.drop(app, "WallDec", first, lambda: self.monitors()[0]["DecName"] == "WallDec")
            self.drop(app, "Gate", first, lambda: len(self.aux_calls()) == 1)

            # Delete all of the group "Default" from the device panel of the configuration page.
            app.do("click", window="CPageDlg", id=1015)
            tree = app.wait_for(lambda: (lambda c: c if c and any(r.strip() == "Default" for r in c.get("items", []))
                                         else None)(self.shown(app, MAIN, TREE, "CDeviceListDlg")),
                                timeout=20, what="the group in the device panel")
            row = next(i for i, r in enumerate(tree["items"]) if r.strip() == "Default")
            app.click_row(MAIN, TREE, "rclick", index=row, owner="CDeviceListDlg")
            items = app.wait_for(lambda: e2e.try_menu(app), what="the group's menu")
            self.assertTrue(any(i["id"] == DELETE_ALL for i in items), items)
            app.menu_choose(DELETE_ALL)
            app.wait_for(lambda: "<Dev>" not in self.devices_file(), what="the devices gone from the file")

            # The wall still holds its monitor; with its decoder gone the patrol sends nothing.
            self.open_page(app)
            app.do("save", window=PAGE, path=os.path.join(self.pictures, "tvwall-page-after-group-delete.png"))
            self.assertEqual(len(self.monitors()), 1)
            app.do("click", window="CVideoToolbarDlg", id=BTN_PATROL)
            app.do("drag", window=MAIN, id=WALL, **{"from": first, "to": [first[0] + 5, first[1] + 5]})
            self.assertEqual(len(self.aux_calls()), 1, "nothing sent to the gone decoder")
            app.do("rclick", window=MAIN, id=WALL, x=first[0], y=first[1])
            app.wait_for(lambda: self.monitors() == [], what="the monitor deleted")
            self.assertEqual(len(self.aux_calls()), 1)
            self.exit(app)

    def devices_file(self):
        with open(self.copy.path("Config", "DevInfo.xml"), encoding="gb18030") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
