"""End to end: the device page's camera search in the real program. The
search stand-in answers for the cameras its DeviceSim.xml lists, the fake
ONVIF camera program for two cameras on loopback addresses: one row per
address, the batch add of every found camera (a recorder with its own
log-in asks for it), a second add that finds them all present, and an ONVIF
address change that reaches the camera with the entered credentials."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import SMALL_CAMERA, E2ECase  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

MAIN, FORM = "CIPCClientDlg", "CSettingDevInfoDlg"
LIST, SEARCH, BATCH_ADD, ALL, ONVIF_BOX, MODIFY = 1124, 1122, 1123, 1299, 1508, 1118
IP, MASK, GATEWAY = 1141, 1142, 1143


class CameraSearchE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.cameras = self.onvif_camera("--discovery", "--address", "127.0.0.1", "--address", "127.0.0.5",
                                         password="right")
        if not self.cameras.discovery:
            self.skipTest("the fake ONVIF cameras did not start")
        self.private_copy()
        # A device elsewhere, so that the first-run discovery stays away.
        write_devices(self.copy, device_xml("Far", "FAR", online=0, ip="127.0.0.40"))
        found = [("IPC-200", "127.0.0.1", "snipc", "admin", "580317", self.port),
                 ("ENC4-RX700", "127.0.0.2", "snenc", "admin", "580317", 554),
                 ("DCD-RX700", "127.0.0.3", "sndcd", "admin", "580317", 554),
                 ("NVR-8", "127.0.0.4", "snnvr", "boss", "nvrpw", 555)]
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="580317" Type="1"/>'
                    + "".join(f'<Found Model="{m}" Address="{a}" Serial="{s}" User="{u}" Password="{p}" '
                              f'VideoPort="{v}" PtzPort="5000" Mask="255.0.0.0" Gateway="127.0.0.1" '
                              f'Dns1="127.0.0.1" Dns2="127.0.0.1" Mac="00:11:22:33:44:{a[-1]}"/>'
                              for m, a, s, u, p, v in found) + "</DeviceSim>")

    def rows(self, app):
        c = self.control(app.window(MAIN), LIST, FORM)
        return c.get("items", []) if c else []

    def type(self, app, window, cid, text):
        app.do("key", window=window, id=cid, key="ctrl+a")
        app.do("key", window=window, id=cid, key="Delete")
        app.do("type", window=window, id=cid, text=text)

    def click_row(self, app, ip):
        """Makes the row of ip the selected one, as a click on it does."""
        app.tree_item(FORM, LIST, [ip], select=True)
        app.wait_for(lambda: (self.control(app.window(MAIN), IP, FORM) or {}).get("text") == ip, timeout=30,
                     what="the row's address in the field")

    def dialog(self, app, cls):
        return app.wait_for(lambda: next((w for w in app.windows(cls) if w["visible"]), None),
                            timeout=20, what=cls)

    def start(self, size):
        return super().start(size, env={"QELM2_ONVIF_PROBE_TARGET": self.cameras.discovery})

    def search(self, app):
        """Logs in and starts an ONVIF search on the device page."""
        self.login(app)
        app.do("click", window=MAIN, id=1015)  # the configuration tab
        app.wait_for(lambda: any(c["class"] == FORM and c["visible"] for c in app.window(MAIN)["controls"]),
                     what="the device page")
        app.do("click", window=FORM, id=ONVIF_BOX)
        app.do("click", window=FORM, id=SEARCH)

    def test_search_batch_add_and_onvif_address_change(self):
        with self.start((1920, 1080)) as app:
            self.search(app)
            rows = app.wait_for(lambda: (lambda r: r if len(r) >= 5 else None)(self.rows(app)), timeout=30,
                                what="five found cameras")
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "camera-search-1920x1080.png"))
            by_ip = {r.split("\t")[0]: r.split("\t") for r in rows}
            self.assertEqual(sorted(by_ip), ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"])
            self.assertEqual([ip for ip, cells in by_ip.items() if cells[5] == "ONVIF_DEV"], ["127.0.0.5"])
            self.assertEqual(by_ip["127.0.0.1"][6], "SNIPC")

            app.do("click", window=FORM, id=ALL)
            app.do("click", window=FORM, id=BATCH_ADD)
            prompt = self.dialog(app, "CInputPasswordDlg")
            app.do("save", window="CInputPasswordDlg", path=os.path.join(self.pictures, "password-prompt.png"))
            self.assertIn("127.0.0.4", [c["text"] for c in prompt["controls"]])
            self.type(app, "CInputPasswordDlg", 1049, "boss")
            self.type(app, "CInputPasswordDlg", 1048, "nvrpw")
            app.do("click", window="CInputPasswordDlg", id=1)
            self.assertIn(self.message(app), ("添加设备成功！", "Add device success!"))
            with open(self.copy.path("Config", "DevInfo.xml"), "rb") as f:
                saved = f.read()
            text = saved.decode("gb18030")
            for name in ("127.0.0.1", "127.0.0.2-Stream1", "127.0.0.2-Stream5", "127.0.0.3", "127.0.0.4",
                         "127.0.0.5"):
                self.assertIn(f"<DevName>{name}</DevName>", text)
            self.assertIn("<GroupName>Decoder</GroupName>", text)

            # Again: every camera is present already; nothing is written.
            app.do("click", window=FORM, id=BATCH_ADD)
            self.assertIn(self.message(app), ("该设备已添加！", "The device has already been added!"))
            with open(self.copy.path("Config", "DevInfo.xml"), "rb") as f:
                self.assertEqual(f.read(), saved)

            # The ONVIF camera at .5 gets a new address: a wrong password first.
            self.click_row(app, "127.0.0.5")
            self.type(app, FORM, IP, "127.0.0.6")
            self.type(app, FORM, MASK, "255.0.0.0")
            self.type(app, FORM, GATEWAY, "127.0.0.1")
            for password, ok in (("wrong", False), ("right", True)):
                app.do("click", window=FORM, id=MODIFY)
                self.dialog(app, "AuthenticationDlg")
                if ok:
                    app.do("save", window="AuthenticationDlg",
                           path=os.path.join(self.pictures, "authentication.png"))
                self.type(app, "AuthenticationDlg", 1049, password)
                app.do("click", window="AuthenticationDlg", id=1)
                shown = self.message(app)
                if ok:
                    self.assertIn(shown, ("修改摄像机网络配置成功！", "Modify IPC network config success!"))
                else:
                    self.assertNotIn(shown, ("修改摄像机网络配置成功！", "Modify IPC network config success!"))
            app.wait_for(lambda: ("127.0.0.5", "SetNetworkInterfaces") in self.cameras.asked(), timeout=30,
                         what="the address change at the camera")
            self.exit(app)

    def test_search_half_on_a_small_screen(self):
        with self.start((1024, 768)) as app:
            self.search(app)
            app.wait_for(lambda: len(self.rows(app)) >= 5, timeout=30, what="five found cameras")
            main = app.window(MAIN)
            for cid in (SEARCH, BATCH_ADD, MODIFY, LIST):
                c = self.control(main, cid, FORM)
                self.assertTrue(c and c["x"] + c["w"] <= 1024, cid)
            app.do("save", window=MAIN, path=os.path.join(self.pictures, "camera-search-1024x768.png"))
            self.exit(app)


if __name__ == "__main__":
    unittest.main()
