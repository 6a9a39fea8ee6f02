"""End to end: the main window of the real program, driven through the
automation endpoint as an operator would, with a camera of the RTSP camera
fixture on 127.0.0.1: live video by a double click in the device tree, the
pane reopened after a restart, the layout of both window states, a second
screen's own grid, the start-up timer chain and a local record search."""
import hashlib
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e_app as e2e  # noqa: E402
from e2e_app import colours, read_png  # noqa: E402
from e2e_case import MAIN, SMALL_CAMERA, E2ECase  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGIN = e2e.LOGIN
RECOVERY = "CIPCClientDlg::OnTimerRecovery(): recover surveillance and start record threads."
CLOSE, MAXIMIZE, MINIMIZE, SETTING, PTZ, ALARM = 1064, 1484, 1253, 1254, 1061, 1062


class MainWindowE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port))
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')

    def test_double_click_plays_and_the_pane_comes_back_after_a_restart(self):
        with self.start() as app:
            self.login(app)
            app.wait_for(lambda: self.online("Gate"), timeout=30, what="Gate online")
            self.assertTrue(e2e.click_tree_row(app, "Gate",
                                               lambda: colours(self.pane_picture(app, "pane-probe.png")) > 8, "video",
                                               click="dblclick"))
            self.wait_video(app, "live")
            self.exit(app)
        with open(self.copy.path("Config", "Recover.xml"), "rb") as f:
            recover = f.read().decode("gb18030", "replace")
        self.assertIn('DevId="IPC100"', recover)
        with self.start() as app:
            self.login(app)
            self.wait_video(app, "recovered")
            self.exit(app)
        lines = self.copy.log_lines()
        chain = ["CIPCClientDlg::CreateActiveDlg():End create active dialog...",
                 "CIPCClientDlg::OnTimerDevTree(): init device tree.",
                 "CIPCClientDlg::OnTimerRecovery(): recover surveillance and start record threads."]
        pos = [next((i for i, l in enumerate(lines) if l.startswith(c)), -1) for c in chain]
        self.assertTrue(all(p >= 0 for p in pos) and pos == sorted(pos), pos)

    def test_layout_maximised_and_restored(self):
        with self.start() as app:
            main = self.login(app)
            for maximised, (W, H) in ((True, (1920, 1080)), (False, (1024, 768))):
                with self.subTest(maximised=maximised):
                    if not maximised:
                        app.do("click", window=MAIN, id=MAXIMIZE)
                        main = app.wait_for(lambda: (lambda w: w if w["w"] == 1024 else None)(app.window(MAIN)),
                                            what="the restored window")
                    T = H * 52 // 768
                    self.assertEqual((main["x"], main["y"], main["w"], main["h"]), (0, 0, W, H))
                    right = (lambda x: W - x) if maximised else (lambda x: 1024 - x)
                    for cid, off in ((CLOSE, 32), (MAXIMIZE, 58), (MINIMIZE, 84), (SETTING, 110)):
                        c = self.control(main, cid, MAIN)
                        self.assertEqual((c["x"], c["y"], c["w"], c["h"]), (right(off), 2, 26, 17), cid)
                    panel = next(c for c in main["controls"] if c["class"] == "CDeviceListDlg")
                    self.assertEqual((panel["x"], panel["y"], panel["w"], panel["h"]), (10, T + 39, 219, H - T - 95))
                    for cid, y in ((PTZ, H - 56), (ALARM, H - 33)):
                        c = self.control(main, cid, MAIN)
                        self.assertEqual((c["x"], c["y"], c["w"], c["h"]), (10, y, 219, 23), cid)
                    bar = next(c for c in main["controls"] if c["class"] == "CPageDlg")
                    self.assertEqual((bar["x"], bar["y"]), (0, T - 35))
                    bar_tb = next(c for c in main["controls"] if c["class"] == "CVideoToolbarDlg")
                    self.assertEqual((bar_tb["x"], bar_tb["y"], bar_tb["w"], bar_tb["h"]), (10, T - 1, W - 18, 40))
                    if maximised:
                        grid = next(c for c in main["controls"] if c["class"] == "CVideoManagerDlg")
                        self.assertEqual((grid["x"], grid["y"], grid["w"], grid["h"]),
                                         (235, T + 39, W - 8 - 235, H - 10 - T - 39))
                    app.do("save", window=MAIN, path=os.path.join(self.pictures, f"main-{W}x{H}.png"))
            # Five seconds in: the remembered parent-server file is made when missing, the watchdog started.
            remote = self.copy.path("Config", "RemoteDevInfo.xml")
            app.wait_for(lambda: os.path.exists(remote) and os.path.getsize(remote) > 0, timeout=30,
                         what="RemoteDevInfo.xml")
            with open(remote, "rb") as f:
                self.assertEqual(f.read(), b'<?xml version="1.0" encoding="gb2312" ?>\n<DevList>\n</DevList>')
            app.wait_for(lambda: "begin new thread to start watch." in self.copy.log_lines(), timeout=30,
                         what="the watchdog start")
            app.wait_for(lambda: any(line.startswith(RECOVERY) for line in self.copy.log_lines()), timeout=30,
                         what="the recovery")
            self.exit(app)
        lines = self.copy.log_lines()

        def after(first, *then):
            """Each line of then comes after the first of first."""
            pos = [next((i for i, line in enumerate(lines) if line.startswith(c)), -1) for c in (first,) + then]
            self.assertTrue(all(p >= 0 for p in pos) and all(p > pos[0] for p in pos[1:]), (first, then, pos))
        # The tree, then the recovery two seconds after it; the watchdog's start
        # five seconds after the window comes on its own timer (a loaded machine
        # can give it before the recovery).
        created = "CIPCClientDlg::CreateActiveDlg():End create active dialog..."
        tree = "CIPCClientDlg::OnTimerDevTree(): init device tree."
        after(created, tree, "begin new thread to start watch.")
        after(tree, RECOVERY)

    def test_a_second_screen_gets_its_own_grid(self):
        # Remembered parent-server devices are looked at five seconds in: one whose parent has sent
        # no list yet waits for it; one without a port is skipped.
        with open(self.copy.path("Config", "RemoteDevInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevList>\n'
                    '<Dev ParentIp="127.0.0.9" MyIp="127.0.0.1" Mac="AA" DevName="skipped"/>\n'
                    '<Dev ParentIp="127.0.0.9" ParentPort="9000" MyIp="127.0.0.1" DevName="Door"/>\n'
                    '</DevList>')
        with self.start((1920, 1080), (1280, 720)) as app:
            self.login(app)
            grids = app.windows("CVideoManagerDlg")
            self.assertEqual(len(grids), 1, grids)
            g = grids[0]
            self.assertTrue(g["visible"])
            self.assertEqual((g["x"], g["y"], g["w"], g["h"]), (1920, 0, 1280, 720))

            def remembered():
                return [l for l in self.copy.log_lines()
                        if l.startswith("CIPCClientDlg::OnTimerRemoteVideo(): ") and "waits for the list of" in l]
            app.wait_for(remembered, timeout=30, what="the remembered device's turn")
            found = remembered()
            self.assertEqual(len(found), 1, found)
            self.assertIn("0 Door waits for the list of 127.0.0.9:9000", found[0])
            self.exit(app)

    def test_alarm_only_operator_starts_on_alarm_search_and_further_grids_stay_hidden(self):
        digest = hashlib.md5(b"watch1").hexdigest().upper()
        with open(self.copy.path("Config", "UserInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<UserInfo>'
                    "<DispInfoSetting><Title>Corvane</Title><ExitConfirm>1</ExitConfirm>"
                    "<MonitorMode>0</MonitorMode></DispInfoSetting>"
                    "<LoginSetting><AutoLogin>0</AutoLogin></LoginSetting><LoginList></LoginList><UserList>"
                    f"<User><UserName>guard</UserName><Password>{digest}</Password><GroupName>default</GroupName>"
                    "<RoleName>alarms</RoleName><Desc></Desc></User></UserList><GroupList/><RoleList>"
                    "<Role><RoleName>alarms</RoleName><SurPTZ>0</SurPTZ><Alarm>1</Alarm><Record>0</Record><PTZ>0</PTZ>"
                    "<UserManager>0</UserManager><HighLeve>0</HighLeve><Desc></Desc></Role></RoleList></UserInfo>")
        with self.start((1920, 1080), (1280, 720)) as app:
            main = self.login(app, "guard", "watch1")
            shown = {c["class"] for c in main["controls"] if c["visible"] and c.get("owner") == MAIN}
            self.assertIn("CSearchAlarmDlg", shown)
            self.assertNotIn("CVideoManagerDlg", shown)
            self.assertNotIn("CSearchRecDlg", shown)
            grids = app.windows("CVideoManagerDlg")
            self.assertEqual(len(grids), 1, grids)  # the further monitor's grid exists, hidden
            self.assertFalse(grids[0]["visible"])
            self.exit(app)

    def test_record_search_lists_a_local_recording_of_the_clicked_camera(self):
        storage = self.copy.path("storage")
        folder = e2e.day_folder(storage, "Gate")
        os.makedirs(folder)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=30:size=320x240:rate=25", "-c:v", "mpeg4",
                        os.path.join(folder, "000100-vv-1.mp4")], check=True)
        e2e.write_plan(self.copy, storage, [("IPC100", "Gate")], name="Day", on=False, always=False)
        page = "CSearchRecDlg"
        with self.start() as app:
            self.login(app)
            app.do("click", window=MAIN, id=1013)  # the record search tab
            app.wait_for(lambda: self.inside(app, page, 1218), what="the search page")
            # A click on the camera in the device panel makes it the search target.
            self.assertTrue(e2e.click_tree_row(app, "Gate",
                                               lambda: (self.inside(app, page, 1233) or {}).get("text") == "Gate",
                                               "Gate as the search target"))
            app.do("click", window=page, id=1218)
            found = app.wait_for(lambda: (lambda c: c["items"] if c and c.get("items") else None)(
                self.inside(app, page, 1239)), timeout=20, what="the search result")
            self.assertEqual(len(found), 1, found)
            self.assertIn("000100-vv-1.mp4", found[0])
            # A double click on the row plays it in the first player; its
            # status column names the player while it plays.
            def playing():
                rows = (self.inside(app, page, 1239) or {}).get("items") or [""]
                cells = rows[0].split("\t")
                return cells if len(cells) > 3 and "1:" in cells[3] else None
            app.click_row(page, 1239, "dblclick", index=0)
            app.wait_for(playing, what="the row playing")
            player = os.path.join(self.pictures, "record-search-player.png")
            app.wait_for(lambda: (app.do("save", window=page, id=10000, path=player), colours(read_png(player)[2]) > 8)[1],
                         timeout=20, what="the recording's picture in the player")
            # The player's sound button (the seventh of its bar) turns its
            # sound on: the speaker gets its waves.
            height = self.inside(app, page, 10000)["h"]
            def sound_button(name):
                path = os.path.join(self.pictures, name)
                app.do("save", window=page, id=10000, path=path)
                rows = read_png(path)[2]
                return [rows[y][x] for y in range(height - 24, height - 4) for x in range(184, 210)]
            off = sound_button("record-search-player-sound-off.png")
            app.do("click", window=page, id=10000, x=197, y=height - 14)
            app.wait_for(lambda: sound_button("record-search-player-sound-on.png") != off, timeout=30,
                         what="the player's sound button on")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "record-search-1920x1080.png"))
            self.exit(app)
    def test_configuration_page_and_its_default_recording_plan(self):
        drive = self.copy.path("drive-d")
        os.makedirs(drive)
        with self.start(env={"QELM2_DRIVES": drive}) as app:
            self.login(app)
            app.do("click", window=MAIN, id=1015)  # the configuration tab
            app.wait_for(lambda: self.inside(app, "CCfgManagerDlg", 1065), what="the configuration page")
            app.wait_for(lambda: "CSettingDevInfoDlg" in {c["class"] for c in app.window(MAIN)["controls"]
                                                          if c["visible"]}, what="the device form")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "config-devices-1920x1080.png"))
            app.do("click", window="CConfigToolDlg", id=1013)  # its recording-plan button
            # The plan tree and the default plan's start button; the form opens with "details".
            app.wait_for(lambda: self.inside(app, "CCfgManagerDlg", 1297), what="the default plan's button")
            app.do("click", window="CCfgManagerDlg", id=1298)
            app.wait_for(lambda: "CSettingRecordDlg" in {c["class"] for c in app.window(MAIN)["controls"]
                                                         if c["visible"]}, what="the recording-plan form")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "config-record-1920x1080.png"))
            self.exit(app)
        with open(self.copy.path("Config", "RecInfo.xml"), "rb") as f:
            plans = f.read().decode("gb18030")
        self.assertIn("<SchemeName>Default Strategy</SchemeName>", plans)
        self.assertIn("<OnOff>0</OnOff>", plans)
        self.assertIn("Gate</DevName>", plans)
        self.assertIn(drive, plans)

    def test_a_device_added_on_the_configuration_page_is_saved_and_shown_on_the_live_page(self):
        form = "CSettingDevInfoDlg"
        with self.start() as app:
            self.login(app)
            app.do("click", window=MAIN, id=1015)  # the configuration tab
            app.wait_for(lambda: "CSettingDevInfoDlg" in {c["class"] for c in app.window(MAIN)["controls"]
                                                          if c["visible"]}, what="the device form")
            for cid, text in ((1054, "Door"), (1049, "127.0.0.1"), (1051, str(self.port)), (1053, "5001"),
                              (1050, "admin"), (1052, "123456")):
                app.do("key", window=form, id=cid, key="ctrl+a")
                app.do("key", window=form, id=cid, key="Delete")
                app.do("type", window=form, id=cid, text=text)
            app.do("click", window=form, id=1121)
            self.assertIn(self.message(app), ("添加设备成功！", "Add device success!"))
            # Saved before the message: the file holds the device already.
            with open(self.copy.path("Config", "DevInfo.xml"), "rb") as f:
                self.assertIn("<DevName>Door</DevName>", f.read().decode("gb18030"))
            app.do("click", window=MAIN, id=1012)  # back to the live page
            app.wait_for(lambda: any("Door" in r for r in self.tree_rows(app)[1]), timeout=20,
                         what="the new device in the live page's tree")
            self.exit(app)
        with self.start() as app:  # and it is there after a restart
            self.login(app)
            app.wait_for(lambda: any("Door" in r for r in self.tree_rows(app)[1]), timeout=20,
                         what="the device after a restart")
            self.exit(app)

    def test_device_form_refuses_a_bad_address_or_port_naming_the_field(self):
        form = "CSettingDevInfoDlg"
        devices = self.copy.path("Config", "DevInfo.xml")
        with open(devices, "rb") as f:
            before = f.read()
        with self.start() as app:
            self.login(app)
            app.do("click", window=MAIN, id=1015)  # the configuration tab
            app.wait_for(lambda: form in {c["class"] for c in app.window(MAIN)["controls"] if c["visible"]},
                         what="the device form")
            labels = {c["id"]: c["text"].rstrip(":：") for c in app.window(MAIN)["controls"]
                      if c.get("owner", form) == form}
            for address, port, label in (("999.1.1.1", "554", 1130), ("127.0.0.1", "70000", 1131),
                                         ("127.0.0.1", "0", 1131)):
                for cid, text in ((1054, "Door"), (1049, address), (1051, port), (1053, "5001"),
                                  (1050, "admin"), (1052, "123456")):
                    app.do("key", window=form, id=cid, key="ctrl+a")
                    app.do("key", window=form, id=cid, key="Delete")
                    app.do("type", window=form, id=cid, text=text)
                app.do("click", window=form, id=1121)
                text = self.message(app)
                self.assertTrue(labels[label], "the field's label has a text")
                self.assertIn(labels[label], text, f"{address}:{port}")
                self.assertNotIn(text, ("添加设备成功！", "Add device success!"))
                with open(devices, "rb") as f:
                    self.assertEqual(f.read(), before, "nothing written")
            self.exit(app)

    def test_three_screens_move_the_record_search_page_and_back(self):
        with self.start((1920, 1080), (1280, 720), (1024, 768)) as app:
            main = self.login(app)
            grids = sorted(app.windows("CVideoManagerDlg"), key=lambda w: w["x"])
            self.assertEqual([(g["x"], g["visible"]) for g in grids], [(1920, True), (3200, True)])
            # No menu on the live tab, which is the current page's and cannot move anyway.
            app.do("rclick", window=MAIN, id=1012)
            time.sleep(0.5)
            self.assertIsNone(self.tab_menu(app))
            # Record search to monitor 1: a window of its own there, monitor 1's grid hidden.
            app.do("rclick", window=MAIN, id=1013)
            self.pick_menu_item(app, 0)
            page = app.wait_for(lambda: (lambda w: w if w and w["visible"] and w["x"] == 1920 else None)(
                self.top_level(app, "CSearchRecDlg")), what="the record search page on monitor 1")
            self.assertEqual((page["w"], page["h"]), (1280, 720))
            self.assertTrue(self.control(page, 1031, "CDeviceListDlg"), "its own device list")
            grid1 = next(w for w in app.windows("CVideoManagerDlg") if w["x"] == 1920)
            self.assertFalse(grid1["visible"])
            self.assertIn("CPageDlg: init record button menu, nMonitor=0", self.copy.log_lines())
            app.do("save", window="CSearchRecDlg", path=os.path.join(self.pictures, "record-search-monitor1.png"))

            # Maximise is ignored meanwhile.
            before = app.window(MAIN)
            app.do("click", window=MAIN, id=MAXIMIZE)
            time.sleep(0.5)
            after = app.window(MAIN)
            self.assertEqual((after["w"], after["h"]), (before["w"], before["h"]))

            # A click on the camera in the main window's device panel reaches the page on monitor 1.
            def targeted():
                target = self.control(self.top_level(app, "CSearchRecDlg"), 1233)
                return target and target["text"] == "Gate"
            self.assertTrue(e2e.click_tree_row(app, "Gate", targeted, "Gate as the search target"))

            # 1 to 2: monitor 1's grid comes back, monitor 2's goes.
            app.do("rclick", window=MAIN, id=1013)
            self.pick_menu_item(app, 1)
            app.wait_for(lambda: (lambda w: w and w["x"] == 3200)(self.top_level(app, "CSearchRecDlg")),
                         what="the record search page on monitor 2")
            shown = {w["x"]: w["visible"] for w in app.windows("CVideoManagerDlg")}
            self.assertEqual(shown, {1920: True, 3200: False})

            # The same command again brings it home, hidden until its tab is clicked.
            app.do("rclick", window=MAIN, id=1013)
            self.pick_menu_item(app, 1)
            self.assertIn("CPageDlg: init record button menu, nMonitor=2", self.copy.log_lines())
            app.wait_for(lambda: self.top_level(app, "CSearchRecDlg") is None, what="the page back home")
            shown = {w["x"]: w["visible"] for w in app.windows("CVideoManagerDlg")}
            self.assertEqual(shown, {1920: True, 3200: True})
            app.do("click", window=MAIN, id=1013)
            app.wait_for(lambda: self.inside(app, "CSearchRecDlg", 1218), what="the page in the main window")
            # The configuration page fills monitor 2 and keeps its own device list there.
            app.do("rclick", window=MAIN, id=1015)
            self.pick_menu_item(app, 1)
            cfg = app.wait_for(lambda: (lambda w: w if w and w["visible"] else None)(
                self.top_level(app, "CCfgManagerDlg")), what="the configuration page on monitor 2")
            time.sleep(0.5)
            cfg = self.top_level(app, "CCfgManagerDlg")
            self.assertEqual((cfg["x"], cfg["y"], cfg["w"], cfg["h"]), (3200, 0, 1024, 768))
            self.assertTrue(self.control(cfg, 1031, "CDeviceListDlg"), "its device list")
            app.do("save", window="CCfgManagerDlg", path=os.path.join(self.pictures, "config-monitor2.png"))
            app.do("rclick", window=MAIN, id=1015)
            self.pick_menu_item(app, 1)
            app.wait_for(lambda: self.top_level(app, "CCfgManagerDlg") is None, what="the configuration page home")
            # Maximise works again.
            app.do("click", window=MAIN, id=MAXIMIZE)
            app.wait_for(lambda: app.window(MAIN)["w"] == 1024, what="the restored window")
            self.exit(app)

    def test_the_tab_bar_at_both_window_sizes(self):
        with self.start() as app:
            self.login(app)
            for size, maximise in (("1920x1080", False), ("1024x768", True)):
                if maximise:
                    app.do("click", window=MAIN, id=MAXIMIZE)
                    app.wait_for(lambda: app.window(MAIN)["w"] == 1024, what="the restored window")
                main = app.window(MAIN)
                H = main["h"]
                bar = next(c for c in main["controls"] if c["class"] == "CPageDlg")
                # 1030 wide, or as wide as the window where that is narrower.
                self.assertEqual((bar["x"], bar["y"], bar["w"], bar["h"]),
                                 (0, H * 52 // 768 - 35, min(1030, main["w"]), 34))
                tabs = {c["id"]: c for c in main["controls"] if c.get("owner") == "CPageDlg"}
                self.assertEqual((tabs[1012]["x"], tabs[1286]["x"]), (36, 667))
                self.assertEqual([tabs[i]["text"] for i in (1012, 1013, 1014, 1015)],
                                 [e2e.string(i) for i in (280, 281, 282, 283)])
                self.assertFalse(tabs[1016]["visible"] or tabs[1017]["visible"])
                app.do("save", window=MAIN, path=os.path.join(self.pictures, f"main-window-{size}.png"))
                app.do("save", window=MAIN, id=1012, path=os.path.join(self.pictures, f"tab-live-{size}.png"))
            self.exit(app)

    def test_record_and_alarm_operator_starts_on_record_search_and_is_refused_elsewhere(self):
        digest = hashlib.md5(b"pw-1").hexdigest().upper()
        with open(self.copy.path("Config", "UserInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<UserInfo>'
                    "<DispInfoSetting><Title>Corvane</Title><ExitConfirm>0</ExitConfirm>"
                    "<MonitorMode>1</MonitorMode></DispInfoSetting>"
                    "<LoginSetting><AutoLogin>0</AutoLogin></LoginSetting><LoginList></LoginList><UserList>"
                    f"<User><UserName>op1</UserName><Password>{digest}</Password><GroupName>night</GroupName>"
                    "<RoleName>ops</RoleName><Desc></Desc></User></UserList>"
                    "<GroupList><Group><GroupName>night</GroupName><RoleName>ops</RoleName><Desc></Desc></Group>"
                    "</GroupList><RoleList>"
                    "<Role><RoleName>ops</RoleName><SurPTZ>0</SurPTZ><Alarm>1</Alarm><Record>1</Record><PTZ>0</PTZ>"
                    "<UserManager>0</UserManager><HighLeve>0</HighLeve><Desc></Desc></Role></RoleList></UserInfo>")
        with self.start() as app:
            self.login(app, "op1", "pw-1")
            app.wait_for(lambda: self.inside(app, "CSearchRecDlg", 1218), what="the record search page first")
            for tab, denial in ((1012, 284), (1015, 287)):
                app.do("click", window=MAIN, id=tab)
                self.assertEqual(self.message(app), e2e.string(denial))
                # The page stays.
                self.assertTrue(self.inside(app, "CSearchRecDlg", 1218))
            # The alarm search tab is his.
            app.do("click", window=MAIN, id=1014)
            app.wait_for(lambda: any(c["class"] == "CSearchAlarmDlg" and c["visible"]
                                     for c in app.window(MAIN)["controls"]), what="the alarm search page")
            self.exit(app)

    def test_a_click_in_the_user_list_shows_the_user_on_the_users_page(self):
        with self.start() as app:
            self.login(app)
            app.do("click", window=MAIN, id=1015)
            app.wait_for(lambda: self.control(app.window(MAIN), 1068, "CConfigToolDlg"), what="the configuration page")
            app.do("click", window="CConfigToolDlg", id=1068)
            tree = app.wait_for(lambda: self.control(app.window(MAIN), 1074, "CUserListDlg"), what="the user list")
            rows = tree["items"]
            self.assertTrue(any(r.strip() == "admin" for r in rows), rows)
            roles = self.control(app.window(MAIN), 1075, "CUserListDlg")
            self.assertGreaterEqual(roles["y"], tree["y"] + tree["h"])
            row = next(i for i, r in enumerate(rows) if r.strip() == "admin")
            app.click_row("CUserListDlg", 1074, index=row)
            app.wait_for(lambda: (self.control(app.window(MAIN), 1083, "CSettingUserInfoDlg") or {}).get("text")
                         == "admin", what="admin's row on the users page")
            app.do("save", window="CUserListDlg", path=os.path.join(self.pictures, "user-list.png"))
            self.exit(app)

    def users_page_row(self, app, pick, check):
        """Opens the users page (once), clicks the user list's row that pick
        chooses from the rows' texts, and waits for check(form) to hold."""
        if not self.control(app.window(MAIN), 1074, "CUserListDlg"):
            app.do("click", window=MAIN, id=1015)
            app.wait_for(lambda: self.control(app.window(MAIN), 1068, "CConfigToolDlg"),
                         what="the configuration page")
            app.do("click", window="CConfigToolDlg", id=1068)
        tree = app.wait_for(lambda: self.control(app.window(MAIN), 1074, "CUserListDlg"), what="the user list")
        row = pick([r.strip() for r in tree["items"]])
        app.click_row("CUserListDlg", 1074, index=row)
        app.wait_for(lambda: check(lambda cid: self.control(app.window(MAIN), cid, "CSettingUserInfoDlg")),
                     what=f"row {row} of {tree['items']} on the users page")

    def test_users_page_saves_only_passwords_the_login_takes(self):
        form = "CSettingUserInfoDlg"
        users = self.copy.path("Config", "UserInfo.xml")
        good = "Aa1-" * 8  # 32 characters, the most the login takes

        def fill(fields):
            for cid, text in fields:
                app.do("key", window=form, id=cid, key="ctrl+a")
                app.do("key", window=form, id=cid, key="Delete")
                app.do("type", window=form, id=cid, text=text)

        def saved():
            with open(users, "rb") as f:
                return f.read()

        def admin(app):
            self.users_page_row(app, lambda rows: rows.index("admin"),
                                lambda c: c(1083) and c(1083)["text"] == "admin")

        with self.start() as app:
            self.login(app)
            admin(app)
            before = saved()
            # A password the login would refuse, on Modify.
            fill(((1084, good + "x"), (1086, good + "x")))
            app.do("click", window=form, id=1087)
            self.assertEqual(self.message(app), e2e.string(1601))
            self.assertEqual(saved(), before, "nothing saved")
            # A user name the login would refuse, on Add (admin's group row
            # above him gives an empty form).
            self.users_page_row(app, lambda rows: rows.index("admin") - 1,
                                lambda c: c(1083) and c(1083)["enabled"] and c(1083)["text"] == "")
            fill(((1083, "n" * 33), (1084, good), (1086, good)))
            app.do("click", window=form, id=1089)
            self.assertEqual(self.message(app), e2e.string(1600))
            self.assertEqual(saved(), before, "nothing saved")
            # 32 characters: saved, and the login takes it.
            admin(app)
            fill(((1084, good), (1086, good)))
            app.do("click", window=form, id=1087)
            self.assertEqual(self.message(app), e2e.string(702))
            app.wait_for(lambda: saved() != before, what="the users file saved")
            self.password = good  # the exit confirmation asks for the new one
            self.exit(app)
        with self.start() as app:
            self.login(app, "admin", good)
            self.exit(app)

    def write_admin(self, exit_confirm):
        digest = hashlib.md5(b"admin").hexdigest().upper()
        with open(self.copy.path("Config", "UserInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<UserInfo>'
                    f"<DispInfoSetting><Title>Corvane</Title><ExitConfirm>{exit_confirm}</ExitConfirm>"
                    "</DispInfoSetting><mlog>1</mlog><LoginSetting><AutoLogin>0</AutoLogin></LoginSetting>"
                    f"<LoginList></LoginList><UserList><User><UserName>admin</UserName><Password>{digest}</Password>"
                    "<GroupName>default</GroupName><RoleName>all</RoleName><Desc></Desc></User></UserList>"
                    "<GroupList/><RoleList><Role><RoleName>all</RoleName><SurPTZ>1</SurPTZ><Alarm>1</Alarm>"
                    "<Record>1</Record><PTZ>1</PTZ><UserManager>1</UserManager><HighLeve>1</HighLeve><Desc></Desc>"
                    "</Role></RoleList></UserInfo>")

    def test_close_without_confirmation_ends_in_order(self):
        self.write_admin(0)
        # A pane of a further monitor's grid, saved in an earlier run.
        e2e.write_recover(self.copy, ("IPC-M1", "Yard", 2, 1))
        journal = self.copy.path("journal.txt")
        env = self.screens((1920, 1080))
        env["QELM2_JOURNAL"] = journal
        with self.start(env=env) as app:
            self.login(app)
            self.play_gate(app, "close")
            app.wait_for(lambda: self.copy.pids("Watch"), timeout=40, what="the watchdog")
            started = time.monotonic()
            app.do("click", window=MAIN, id=CLOSE)
            self.assertEqual(app.wait_exit(60), 0, app.output())
            took = time.monotonic() - started
        # Half a second of timer and the close itself; a loaded machine stretches it.
        sys.stderr.write(f"\nclose button to process end: {took:.2f} s\n")
        self.assertEqual(self.copy.pids("Watch"), [], "the watchdog outlived the client")

        lines = self.copy.log_lines()
        expected = ["TerminProcessByName Watch.exe start...",
                    "TerminProcessByName Watch.exe start...",
                    "CIPCClientDlg::OnClose():save the surveillance status",
                    "CIPCClientDlg::OnClose():Release all com control.",
                    "CIPCClientDlg::OnClose(): RTSP pull control stop all.",
                    "CIPCClientDlg::OnClose(): Delete pRtspEvent1 && pRtspEvent2",
                    "CIPCClientDlg::DestroyActiveDlg(): Begin destroy active dialog.",
                    "CIPCClientDlg::DestroyActiveDlg(): End destroy active dialog."]
        pos = 0
        for want in expected:
            while pos < len(lines) and want not in lines[pos]:
                pos += 1
            self.assertLess(pos, len(lines), f"missing or out of order: {want!r}")
            pos += 1

        with open(journal, "rb") as f:
            calls = [l.split(b"\t")[1].decode() for l in f.read().splitlines() if l.startswith(b"call\t")]
        order = ["CAuxPtzCtrl::CloseAll", "StreamPullControl::StopAll", "TS_StopTS"]
        at = [calls.index(c) if c in calls else -1 for c in order]
        self.assertTrue(all(a >= 0 for a in at) and at == sorted(at), list(zip(order, at)))

        with open(self.copy.path("Config", "Recover.xml"), "rb") as f:
            recover = f.read().decode("gb18030", "replace")
        self.assertIn('DevId="IPC100"', recover)
        self.assertIn('DevId="IPC-M1"', recover, "the further monitor's pane was dropped")

    def test_cancelled_confirmation_and_ignored_closes(self):
        with self.start() as app:
            self.login(app)
            self.play_gate(app, "cancel")
            # The window system's close is ignored.
            app.do("wm-close", window=MAIN)
            time.sleep(1)
            self.assertTrue(app.window(MAIN)["visible"])

            def web_box_shown():
                return any(w.get("title") == "Message from webpage" and w["visible"] for w in app.windows())
            app.do("open-window", title="Message from webpage")
            app.wait_for(web_box_shown, what="the web page's box")
            app.do("click", window=MAIN, id=CLOSE)
            verify = app.wait_for(lambda: next((w for w in app.windows()
                                                if w["class"] == LOGIN and w["visible"]), None),
                                  what="the exit confirmation")
            self.assertTrue(verify["visible"])
            self.assertFalse(web_box_shown(), "the web page's box was still open at the confirmation")
            app.do("click", window=LOGIN, id=1001)  # Cancel
            app.wait_for(lambda: not any(w["visible"] for w in app.windows(LOGIN)),
                         what="the confirmation to close")
            self.assertTrue(app.window(MAIN)["visible"])
            self.wait_video(app, "after-cancel")
            self.assertFalse([l for l in self.copy.log_lines() if "Stop record thread." in l])
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
