"""End to end: electronic maps in the real program with a camera of the RTSP
camera fixture (no device simulator), driven through the automation endpoint.
Maps are real JPG files made here. Adding a map and a sub-map through the
view's menu and the add dialog (Qt's own file dialog for the picture), a
camera dragged from the device panel onto the map, the two files checked
byte by byte, the hot spot's 10-pixel rule, the camera's marker opening the
popup with decoded video, Delete Map and Delete Device surviving a restart,
and pictures of the page, popup and dialog at 1920x1080 and 1024x768."""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, SMALL_CAMERA, TREE, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from e2e_app import colours, read_png  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGIN, VIEW, ADD, POPUP, PAGE = e2e.LOGIN, "CMapDlg", "CAddMapDlg", "CMapVideodlg", "CMapManagerDlg"
TAB_MAP = 1017
GROUP_VIEW = 1032
ADD_MAP, ADD_SUB, DEL_MAP, DEL_DEV, BACK = 32835, 32836, 32860, 32862, 32837
NAME, FILE, BROWSE, ADD_BTN = 1048, 1049, 1189, 1359
BROWSE_NAME, BROWSE_OK = 1690, 1691
MAP_REC, DEV_REC = 3084, 1292


def maps_file(copy):
    path = copy.path("MapData", "MapInfo.dll")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for i in range(len(data) // MAP_REC):
        r = data[i * MAP_REC:(i + 1) * MAP_REC]
        text = lambda off: r[off:off + 1024].split(b"\0")[0].decode("gb18030")  # noqa: E731
        out.append({"kind": struct.unpack_from("<i", r, 0)[0], "name": text(4), "image": text(1028),
                    "parent": text(2052), "x": struct.unpack_from("<i", r, 3076)[0],
                    "y": struct.unpack_from("<i", r, 3080)[0], "size": len(data)})
    return out


def devs_file(copy):
    path = copy.path("MapData", "MapDevInfo.dll")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for i in range(len(data) // DEV_REC):
        r = data[i * DEV_REC:(i + 1) * DEV_REC]
        out.append({"map": r[:1024].split(b"\0")[0].decode("gb18030"),
                    "name": r[1024:1280].split(b"\0")[0].decode("gb18030"),
                    "x": struct.unpack_from("<i", r, 1284)[0], "y": struct.unpack_from("<i", r, 1288)[0],
                    "size": len(data)})
    return out


class MapE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port))
        self.pics = self.copy.path("pics")
        os.makedirs(self.pics)
        for name, colour in (("f1", "blue"), ("sub", "green"), ("sub2", "red")):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"color=c={colour}:s=1280x960",
                            "-frames:v", "1", os.path.join(self.pics, name + ".jpg")], check=True, timeout=60)

    def login(self, app):
        e2e.log_in(app)
        # The device panel fills its tree (in group view) a moment after the
        # window shows: the map page is opened after that.
        app.wait_for(lambda: (lambda t: t and any("Gate" in r for r in t.get("items", [])))(self.tree_rows(app)[0]),
                     timeout=30, what="the device tree")

    def open_map_page(self, app):
        # The map tab stays hidden in the tab bar; the endpoint clicks it anyway.
        app.do("click", window=MAIN, id=TAB_MAP, owner="CPageDlg")
        app.wait_for(lambda: self.view(app), what="the map view")

    @staticmethod
    def view(app):
        """The map view as a control of the main window (x, y in the main window)."""
        return next((c for c in app.window(MAIN)["controls"] if c["class"] == VIEW and c["visible"]), None)

    def menu(self, app, x, y, command):
        app.do("rclick", window=VIEW, x=x, y=y)
        items = app.wait_for(lambda: e2e.try_menu(app), what="the map menu")
        app.menu_choose(command)
        return items

    def add_map(self, app, x, y, command, name, picture):
        self.menu(app, x, y, command)
        app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(ADD)), what="the add dialog")
        app.do("type", window=ADD, id=NAME, text=name)
        # The picture through the file dialog, as an operator picks it.
        app.do("click", window=ADD, id=BROWSE)
        app.wait_for(lambda: (lambda w: w and w["visible"])(app.window("QFileDialog")), what="the file dialog")
        app.do("type", window="QFileDialog", id=BROWSE_NAME, text=os.path.join(self.pics, picture))
        app.do("click", window="QFileDialog", id=BROWSE_OK)
        app.wait_for(lambda: self.text(app, ADD, FILE).endswith(picture), what="the chosen file")
        app.do("click", window=ADD, id=ADD_BTN)
        app.wait_for(lambda: any(m["name"] == name for m in maps_file(self.copy)), what=f"map {name} saved")

    @staticmethod
    def messages(app):
        """Texts of the skinned message boxes shown now."""
        out = []
        for w in app.windows():
            boxes = [w] if w.get("class") == "CResMsgDlg" else []
            boxes += [c for c in w.get("controls", []) if c.get("class") == "CResMsgDlg"]
            for b in boxes:
                if b.get("visible"):
                    out += [c["text"] for c in w.get("controls", []) if c["id"] == 1284 and c["visible"]]
        return out

    def wait_message(self, app, text):
        app.wait_for(lambda: any(text in m for m in self.messages(app)), what=repr(text))

    @staticmethod
    def text(app, window, cid):
        w = app.window(window)
        for c in (w or {}).get("controls", []):
            if c["id"] == cid:
                return c["text"]
        return ""

    def drag_camera(self, app, to):
        """Drags the camera from the device panel to a point of the main window."""
        app.do("click", window=MAIN, id=GROUP_VIEW, owner="CDeviceListDlg")
        tree = app.wait_for(lambda: (lambda t: t if t and any("Gate" in r for r in t.get("items", [])) else None)(
            self.tree_rows(app)[0]), timeout=30, what="the camera in the device tree")
        row = next(i for i, r in enumerate(tree["items"]) if "Gate" in r)
        to = (to[0] - tree["x"], to[1] - tree["y"])
        start = app.row_centre(MAIN, TREE, index=row, owner="CDeviceListDlg")
        app.do("drag", window=MAIN, id=TREE, owner="CDeviceListDlg", **{"from": list(start), "to": list(to)})
        app.wait_for(lambda: devs_file(self.copy), what="the camera's placement on the map")

    def save(self, app, window, name):
        path = os.path.join(self.pictures, name)
        app.do("save", window=window, path=path)
        return read_png(path)

    def test_maps_placements_popup_and_restart(self):
        with self.start() as app:
            self.login(app)
            self.open_map_page(app)
            items = self.menu(app, 50, 50, ADD_MAP)
            enabled = {i["id"]: i["enabled"] for i in items}
            self.assertFalse(enabled[ADD_SUB], items)   # no map shown yet
            self.assertFalse(enabled[DEL_DEV], items)
            texts = {i["id"]: i["text"] for i in items}
            self.assertEqual(texts[ADD_MAP], e2e.string(942))
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(ADD)), what="the add dialog")
            self.save(app, ADD, "map-add-1920.png")
            # Empty fields: 1008, then 1009.
            app.do("click", window=ADD, id=ADD_BTN)
            self.wait_message(app, e2e.string(1008))
            app.do("type", window=ADD, id=NAME, text="F1")
            app.do("click", window=ADD, id=ADD_BTN)
            self.wait_message(app, e2e.string(1009))
            # The 31st character is refused.
            app.do("type", window=ADD, id=NAME, text="x" * 29)
            app.wait_for(lambda: len(self.text(app, ADD, NAME)) == 30, what="30 characters")
            app.do("type", window=ADD, id=NAME, text="y")
            self.assertEqual(self.text(app, ADD, NAME), "F1" + "x" * 28)
            app.do("click", window=ADD, id=1360)

            self.add_map(app, 50, 50, ADD_MAP, "F1", "f1.jpg")
            maps = maps_file(self.copy)
            self.assertEqual(maps[0]["size"], MAP_REC)
            self.assertEqual((maps[0]["kind"], maps[0]["parent"], maps[0]["x"]), (0, "", 0))
            self.assertEqual(maps[0]["image"], os.path.join(self.pics, "f1.jpg"))

            self.add_map(app, 200, 150, ADD_SUB, "F1-A", "sub.jpg")
            maps = maps_file(self.copy)
            self.assertEqual(maps[1]["size"], 2 * MAP_REC)
            self.assertEqual((maps[1]["kind"], maps[1]["parent"], maps[1]["x"], maps[1]["y"]), (1, "F1", 200, 150))

            # A duplicate name: 1005.
            self.menu(app, 60, 60, BACK)
            self.menu(app, 60, 60, ADD_MAP)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(ADD)), what="the add dialog")
            app.do("type", window=ADD, id=NAME, text="F1")
            app.do("click", window=ADD, id=BROWSE)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window("QFileDialog")), what="the file dialog")
            app.do("type", window="QFileDialog", id=BROWSE_NAME, text=os.path.join(self.pics, "sub2.jpg"))
            app.do("click", window="QFileDialog", id=BROWSE_OK)
            app.wait_for(lambda: self.text(app, ADD, FILE).endswith("sub2.jpg"), what="the chosen file")
            app.do("click", window=ADD, id=ADD_BTN)
            self.wait_message(app, e2e.string(1005))
            self.assertEqual(len(maps_file(self.copy)), 2)

            # The camera dragged from the device panel onto F1.
            view = self.view(app)
            self.drag_camera(app, (view["x"] + 400, view["y"] + 300))
            devs = devs_file(self.copy)
            self.assertEqual(devs[0]["size"], DEV_REC)
            self.assertEqual((devs[0]["map"], devs[0]["name"]), ("F1", "Gate"))
            mx, my = devs[0]["x"], devs[0]["y"]

            # The hot spot: 10 pixels away nothing opens, 9 pixels away the sub-map does
            # (Property names the map shown).
            name_of = lambda m: e2e.string(1001) + ":" + m  # noqa: E731
            app.do("click", window=VIEW, x=210, y=150)
            self.menu(app, 500, 500, 32854)
            self.wait_message(app, name_of("F1"))
            self.assertFalse(any(name_of("F1-A") in m for m in self.messages(app)))
            app.do("click", window=VIEW, x=209, y=150)
            self.menu(app, 500, 500, 32854)
            self.wait_message(app, name_of("F1-A"))
            self.menu(app, 500, 500, BACK)

            # The camera's marker opens the popup with its video.
            app.do("click", window=VIEW, x=mx + 3, y=my - 3)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(POPUP)), what="the video popup")
            popup = app.window(POPUP)
            self.assertEqual((popup["w"], popup["h"]), (352, 288))
            # Its bottom-right corner at the centre of the map view.
            main, view = app.window(MAIN), self.view(app)
            self.assertEqual((popup["x"] + 352, popup["y"] + 288),
                             (main["x"] + view["x"] + view["w"] // 2, main["y"] + view["y"] + view["h"] // 2))
            app.wait_for(lambda: colours(self.save(app, POPUP, "map-popup-1920.png")[2]) > 8, timeout=40,
                         what="video in the popup")
            self.save(app, PAGE, "map-page-1920.png")
            # Closed as a user does: a killed program's watchdog would start it
            # again beside the next one.
            self.exit(app)

        with self.start((1024, 768)) as app:
            self.login(app)
            self.open_map_page(app)
            tree = app.wait_for(lambda: (lambda t: t if t and any("F1" in r for r in t.get("items", [])) else None)(
                self.tree_rows(app)[0]), timeout=20, what="the maps in the scene tree")
            self.assertTrue(any("F1-A" in r for r in tree["items"]), tree["items"])
            self.save(app, PAGE, "map-page-1024.png")
            self.menu(app, 60, 60, ADD_MAP)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(ADD)), what="the add dialog")
            self.save(app, ADD, "map-add-1024.png")
            app.do("click", window=ADD, id=1360)
            # Delete Device on the marker is saved at once.
            self.menu(app, mx, my, DEL_DEV)
            app.wait_for(lambda: not devs_file(self.copy), what="the placement gone from the file")
        with self.start((1024, 768)) as app:
            self.login(app)
            self.open_map_page(app)
            app.wait_for(lambda: self.tree_rows(app)[0], what="the scene tree")
            self.assertFalse(devs_file(self.copy))
            # Delete Map with two sub-maps leaves no orphan.
            self.add_map(app, 300, 200, ADD_SUB, "F1-B", "sub2.jpg")
            self.menu(app, 60, 60, BACK)
            self.menu(app, 60, 60, DEL_MAP)
            app.wait_for(lambda: not maps_file(self.copy), what="every map deleted")

    def marker(self, app, mx, my, name):
        """The pixels of the camera's marker (drawn at x - 14, y - 14): a picture of that part of the
        view alone, so that a look is quick enough to catch each second of a blink on a loaded machine
        (a picture of the whole view took seconds to read)."""
        path = os.path.join(self.pictures, name)
        app.do("save", window=VIEW, x=mx - 14, y=my - 14, w=28, h=28, path=path)
        return tuple(tuple(row) for row in read_png(path)[2])

    def test_an_alarm_with_linkage_on_blinks_the_cameras_marker(self):
        # The camera's device control is a simulated device, which takes the injected alarm.
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')

        def logged_in():
            return any(f[1:2] == ["CAuxPtzCtrl::AddDevice"] and f[-1] not in ("=0", "=-1")
                       for f in self.journal_lines())
        with self.start() as app:
            self.login(app)
            app.wait_for(logged_in, timeout=60, what="the device control's log-in")
            app.do("click", window="CVideoToolbarDlg", id=1282)
            app.wait_for(lambda: any(c["id"] == 1282 and c.get("image") == 229 for c in app.window(MAIN)["controls"]
                                     if c.get("owner") == "CVideoToolbarDlg"), what="linkage on")
            self.open_map_page(app)
            self.add_map(app, 50, 50, ADD_MAP, "F1", "f1.jpg")
            view = self.view(app)
            self.drag_camera(app, (view["x"] + 400, view["y"] + 300))
            mx, my = devs_file(self.copy)[0]["x"], devs_file(self.copy)[0]["y"]
            quiet = self.marker(app, mx, my, "map-marker-quiet.png")

            answer = app.request("sim-inject", address="127.0.0.1", port=5000, kind=4, alarm={"type": 14})
            self.assertTrue(answer.get("ok"), answer)
            # The marker turns to the alarm picture, then back: it blinks, and the blink ends by itself.
            alarm = app.wait_for(lambda: (lambda m: m if m != quiet else None)(
                self.marker(app, mx, my, "map-marker-alarm.png")), timeout=30, what="the marker's alarm picture")
            self.save(app, PAGE, "map-page-alarm-1920.png")
            app.wait_for(lambda: self.marker(app, mx, my, "map-marker-after.png") == quiet, timeout=60,
                         what="the marker's quiet picture again")
            self.assertNotEqual(alarm, quiet)


if __name__ == "__main__":
    unittest.main()
