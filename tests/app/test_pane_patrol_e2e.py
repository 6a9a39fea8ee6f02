"""End to end: a pane on a patrol tour and the other panes of its grid, with
two RTSP fixture cameras that show different pictures and no device
simulator file: the patrolling pane shows each point of its tour, a camera
another pane shows is taken over and goes back to that pane when the patrol
moves on, and the panes are as before when the patrol stops; a camera
dropped by hand on the patrolling pane ends the patrol and the camera it
took goes back. Offscreen and on a real desktop."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import MAIN, TREE  # noqa: E402
import e2e_app as e2e  # noqa: E402
from desktop import Desktop, missing_tools  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402
import test_operator_day_e2e as od  # noqa: E402


class PatrolScene(od.OperatorDay):
    """Gate in pane 1, Yard in pane 2, and a tour "Gate, Yard" for pane 1.
    Gate is a ball on blue, Yard colour bars."""
    BAR, PATROL = "CVideoToolbarDlg", 1284
    # Each step is checked while it stands: its picture, a saved grid and
    # pictures decoding, each through the program's UI thread, which a busy
    # machine slows to seconds.
    STAY = 15
    # Each point's own stay, Gate's then Yard's.
    STAYS = (STAY, STAY)
    # The stands of one point a busy machine may outrun before the test
    # calls the point never shown.
    STANDS = 4
    STEP = "CB_Patrol:Add a patrol point watch, DevName = "

    def setUp(self):
        super().setUp()
        gate = self.rtsp_camera("--background", "0xff0000ff")
        yard = self.rtsp_camera("--pattern", "smpte")
        for cam in (gate, yard):
            cam.warm("/mpeg4")
        write_devices(self.copy, device_xml("Gate", "IPC1", gate.port), device_xml("Yard", "IPC2", yard.port))
        e2e.write_recover(self.copy, ("IPC1", "Gate", 0), ("IPC2", "Yard", 1), status=False)
        tour = "".join(f"<Point><DispMode></DispMode><StayTime>{stay}</StayTime>"
                       f'<DevName1 StreamType="1">{name}</DevName1></Point>'
                       for name, stay in zip(("Gate", "Yard"), self.STAYS))
        with open(self.copy.path("Config", "PatrolInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<PatrolList><Patrol><DecodeName>Player-1'
                    f"</DecodeName>{tour}</Patrol></PatrolList>")

    def panes(self, app):
        """The shown panes, in reading order."""
        return sorted((c for c in app.window(MAIN)["controls"] if c["class"] == "CVideoWnd" and c["visible"]),
                      key=lambda c: (c["y"], c["x"]))

    def seen(self, app, tag="", count=2):
        """What the first count panes show, from a strip across the middle of
        each: "Gate", "Yard", "Porch", "black" or "?". With a tag, the whole
        grid's picture too."""
        panes = self.panes(app)[:count]
        if tag:
            app.do("save", window=MAIN, path=os.path.join(self.pictures, f"patrol-give-back-{tag}.png"))
        out = []
        for k, c in enumerate(panes):
            path = os.path.join(self.pictures, f"patrol-strip-{k}.png")
            app.do("save", window=MAIN, path=path, x=c["x"] + 8, y=c["y"] + c["h"] // 3, w=c["w"] - 16, h=6)
            pixels = [p for row in e2e.read_png(path)[2] for p in row]
            blue = sum(b > 150 and r < 80 and g < 80 for r, g, b in pixels)
            green = sum(g > 150 and r < 80 and b < 80 for r, g, b in pixels)
            yellow = sum(r > 150 and g > 150 and b < 80 for r, g, b in pixels)
            dark = sum(max(p) < 40 for p in pixels)
            out.append("Gate" if blue > len(pixels) // 2 else "Porch" if green > len(pixels) // 2
                       else "Yard" if yellow > len(pixels) // 20
                       else "black" if dark > len(pixels) * 9 // 10 else "?")
        return tuple(out)

    def decoding(self, app, devices, until=lambda: False):
        """Each of the devices' live renders decodes new pictures (a render
        made anew counts from 0 again). False when until() came first."""
        last, moved = {}, set()

        def advanced():
            if until():
                return True
            now = {d["device"]: d["pictures"] for d in app.do("pane-pictures").get("devices", [])}
            moved.update(d for d in devices if d in last and now.get(d, 0) > last[d])
            last.update(now)
            return moved >= set(devices)
        app.wait_for(advanced, timeout=20, what=f"pictures of {devices}")
        return moved >= set(devices)

    def showing(self, app, step, want, count=2):
        """Waits for the panes to show want while the tour stands on step;
        the tour moving on first fails the test (a picture after its step
        is not the step's)."""
        def shown():
            now = self.seen(app, count=count)
            if now == want:
                return True
            if self.log_count(self.STEP) > step:
                self.fail(f"step {step}: panes showed {now}, not {want}, for the whole "
                          f"{self.STAYS[(step - 1) % 2]} s stay")
            return False
        app.wait_for(shown, timeout=30, what=f"{want} at step {step}")

    def stand(self, app, step, want, devices, desk=None):
        """One stand of the tour on step: the panes come to show want and
        their pictures advance, and from then on they show want until the
        tour moves on. Only a look the tour stood on step for from its start
        to its end counts. False when the tour moved on before the panes
        were seen to show want and advance: a busy machine's round trips
        can outlast a stay, and the point is checked at its next stand."""
        def on_step(look):
            """What look saw, or None when the tour did not stand on step
            for the whole of it."""
            if self.log_count(self.STEP) != step:
                return None
            seen = look()
            return seen if self.log_count(self.STEP) == step else None

        while (now := on_step(lambda: self.seen(app))) != want:
            if now is None:
                return False
        if on_step(lambda: self.seen(app, f"step{step}")) is None:
            return False
        if desk and on_step(lambda: desk.grab(os.path.join(self.pictures, f"patrol-give-back-screen-step{step}.png"))
                            or True) is None:
            return False
        if not on_step(lambda: self.decoding(app, devices, until=lambda: self.log_count(self.STEP) != step)):
            return False
        while (now := on_step(lambda: self.seen(app))) is not None:
            self.assertEqual(now, want, f"step {step}: the panes changed while the tour stood on it")
        return True

    def tour(self, app, points, desk=None):
        """Each point in turn, on a stand of the tour on it (the tour goes
        Gate, Yard, Gate, ...): while the tour stands there, the panes come to
        show the point and stay so until the patrol moves on."""
        app.wait_for(lambda: self.seen(app) == ("Gate", "Yard"), timeout=60, what="Gate and Yard in panes 1 and 2")
        self.decoding(app, ["IPC1", "IPC2"])
        self.seen(app, "before")
        if desk:
            desk.grab(os.path.join(self.pictures, "patrol-give-back-screen-before.png"))
        app.do("click", window=self.BAR, id=self.PATROL)
        step = 0
        for point in points:
            want = (point, "Yard" if point == "Gate" else "black")
            devices = ["IPC1", "IPC2"] if point == "Gate" else ["IPC2"]
            stands = 0
            while True:
                step += 1
                if ("Gate", "Yard")[(step - 1) % 2] != point:
                    continue
                self.wait_log(app, self.STEP, count=step, timeout=30)
                if self.stand(app, step, want, devices, desk):
                    break
                stands += 1
                print(f"step {step}: the tour moved on before {point} was checked; its next stand", file=sys.stderr)
                self.assertLess(stands, self.STANDS, f"{point}: the panes were not seen to show {want} and "
                                f"decode in {stands} stands of {self.STAYS[(step - 1) % 2]} s")
        app.do("click", window=self.BAR, id=self.PATROL)
        app.wait_for(lambda: self.seen(app) == ("Gate", "Yard"), timeout=30, what="the panes as before")
        self.seen(app, "after")
        if desk:
            desk.grab(os.path.join(self.pictures, "patrol-give-back-screen-after.png"))


class PatrolTakesOverAndGivesBack(PatrolScene):
    """Pane 1 shows each point while the tour stands on it, and Yard is pane
    2's whenever pane 1 is not on it."""

    def test_a_pane_on_tour_takes_a_shown_camera_over_and_gives_it_back(self):
        with self.start() as app:
            self.login(app)
            self.tour(app, ["Gate", "Yard"] * 2)
            self.exit(app)

    def test_the_same_on_a_real_desktop(self):
        if missing_tools():
            self.skipTest(f"missing {missing_tools()}")
        with Desktop() as desk, self.start_on(desk) as app:
            self.login(app)
            self.tour(app, ["Gate", "Yard", "Gate"], desk=desk)
            self.exit(app)


class HandPlacementOnThePatrollingPane(PatrolScene):
    """With Porch (a ball on green) in pane 3 too: while pane 1 shows
    Yard, taken over from pane 2, the operator drags Porch from the device
    tree onto pane 1. The patrol ends there, pane 1 keeps Porch and Yard goes
    back to pane 2."""
    # The drop ends the tour on Yard: its stay only has to outlast the checks
    # and the drag before it, which a busy desktop stretched past 15 s.
    STAYS = (PatrolScene.STAY, 600)

    def setUp(self):
        super().setUp()
        porch = self.rtsp_camera("--background", "0xff00ff00")
        porch.warm("/mpeg4")
        with open(self.copy.path("Config", "DevInfo.xml")) as f:
            text = f.read()
        with open(self.copy.path("Config", "DevInfo.xml"), "w") as f:
            f.write(text.replace("</DevList>", device_xml("Porch", "IPC3", porch.port) + "</DevList>"))
        e2e.write_recover(self.copy, ("IPC1", "Gate", 0), ("IPC2", "Yard", 1), ("IPC3", "Porch", 2), status=False)

    def drop_on_first_pane(self, app, name, desk=None):
        """Drags the camera's row of the device tree onto pane 1: with the
        real pointer on a desktop, else through the endpoint."""
        tree = app.wait_for(lambda: (lambda t: t if t and any(name in r for r in t.get("items", [])) else None)(
            e2e.shown_control(app.window(MAIN), TREE, "CDeviceListDlg")), timeout=20, what=f"{name} in the tree")
        row = next(i for i, r in enumerate(tree["items"]) if name in r)
        start = app.row_centre(MAIN, TREE, index=row, owner="CDeviceListDlg")
        pane = self.panes(app)[0]
        to = (pane["x"] + pane["w"] // 2 - tree["x"], pane["y"] + pane["h"] // 2 - tree["y"])
        if desk:
            main = app.window(MAIN)
            x0, y0 = main["x"] + tree["x"], main["y"] + tree["y"]
            desk.drag((x0 + start[0], y0 + start[1]), (x0 + to[0], y0 + to[1]))
        else:
            app.do("drag", window=MAIN, id=TREE, owner="CDeviceListDlg", **{"from": list(start), "to": list(to)})

    def test_a_camera_dropped_on_the_patrolling_pane_ends_the_patrol_and_yard_goes_back(self):
        with self.start() as app:
            self.hand_placement(app)

    def test_the_same_with_a_real_pointer(self):
        if missing_tools():
            self.skipTest(f"missing {missing_tools()}")
        with Desktop() as desk, self.start_on(desk) as app:
            self.hand_placement(app, desk)

    def hand_placement(self, app, desk=None):
        """The scene of the class, the drop with the real pointer on a desktop."""
        self.login(app)
        app.wait_for(lambda: self.seen(app, count=3) == ("Gate", "Yard", "Porch"), timeout=60,
                     what="Gate, Yard and Porch in panes 1 to 3")
        app.do("click", window=self.BAR, id=self.PATROL)
        self.wait_log(app, self.STEP + "Yard", timeout=30)
        self.showing(app, 2, ("Yard", "black", "Porch"), count=3)
        self.seen(app, "hand-before", count=3)
        self.drop_on_first_pane(app, "Porch", desk)
        self.wait_log(app, "Stop Patrol 0")
        self.assertEqual(self.log_count(self.STEP), 2, "the patrol had moved on from Yard before the drop")
        try:
            app.wait_for(lambda: self.seen(app, count=3)[:2] == ("Porch", "Yard"), timeout=20,
                         what="Porch in pane 1, Yard back in pane 2")
        except Exception:
            self.fail(f"panes show {self.seen(app, 'hand-after', count=3)} after the drop")
        self.seen(app, "hand-after", count=3)
        self.decoding(app, ["IPC2", "IPC3"])
        if desk:
            desk.grab(os.path.join(self.pictures, "patrol-hand-screen-after.png"))
        self.exit(app)


if __name__ == "__main__":
    unittest.main()
