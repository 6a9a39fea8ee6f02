"""End to end: the real program serves its camera to a remote client over the
relay transport. The program starts its forwarding service from
ForwardInfo.xml; relay_peer logs in (a wrong digest is refused), reads the
device list and watches the camera live: one answer with the stream's
parameters, frames counted from 1, and one device stream in the program
however many remote clients watch. It also searches and downloads the
camera's recordings (only ".avi" files of a plan's folders, byte for byte,
nothing outside them) and steers it (the device control gets the texts).
A second program that names the first as its parent relay server shows the
camera in its device tree and plays it in a pane on a double click."""
import datetime
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from automation import Program  # noqa: E402
from camera_peers import RtspCameraClass  # noqa: E402
from e2e_app import free_port, journal_calls, log_in  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402
from relay_peer import relay_peer_path, run_relay_peer  # noqa: E402
from test_main_window_e2e import RENDER, TREE, colours, read_png  # noqa: E402

EXE = os.environ.get("QELM2_EXE", "")
MAIN = "CIPCClientDlg"
MAC = "02-00-00-00-00-0A"
DIGEST = hashlib.md5(b"admin").hexdigest().upper()


class RelayServerE2E(RtspCameraClass):
    CAMERA_WARM = ("/mpeg4",)

    def setUp(self):
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port))
        self.relay_port = free_port()
        with open(self.copy.path("Config", "ForwardInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<Forwarded>\n'
                    f'<Forward IPAddr="127.0.0.1" Port="{self.relay_port}" ChannelCount="100" UserCount="10" '
                    'Running="1" />\n</Forwarded>\n')
        self.journal = self.copy.path("journal.txt")

    def calls(self, name):
        return journal_calls(self.journal, name)

    def peer(self, *commands, digest=DIGEST):
        return run_relay_peer(self.relay_port, "admin", digest, list(commands))

    def start(self, copy=None, journal=None, mac=MAC, service=True):
        copy = copy or self.copy
        app = Program(copy.exe, data_dir=copy.dir, env={"QELM2_JOURNAL": journal or self.journal, "QELM2_MAC": mac})
        log_in(app)
        if service:
            # The page starts the saved service 10 s after it is made.
            app.wait_for(lambda: self.calls("TS_StartTS"), timeout=40, what="the relay service")
        return app

    def test_remote_client_logs_in_lists_and_watches_the_camera(self):
        with self.start() as app:

            lines = self.peer(digest=hashlib.md5(b"wrong").hexdigest().upper())
            self.assertEqual(lines[0][0], "login", lines)
            self.assertNotIn("id", lines[0][1], lines)

            lines = self.peer("devlist", "until", "devlist", "20")
            self.assertIn("id", lines[0][1], lines)
            items = [f for w, f in lines if w == "item"]
            self.assertEqual([(i["type"], i["ip"], i["mac"], i["name"], i["index"], i["parent"]) for i in items],
                             [("1", "127.0.0.1", MAC, "Gate", "1", "0")], lines)

            name = f"{MAC}:127.0.0.1"
            lines = self.peer("video", name, "1", "0", "until", "av", "30", "wait", "2")
            answers = [f for w, f in lines if w == "video"]
            self.assertEqual(len(answers), 1, lines)
            self.assertEqual(answers[0]["result"], "0", lines)
            self.assertTrue(answers[0]["vcodec"], lines)
            video = [int(f["seq"]) for w, f in lines if w == "av" and f["kind"] == "0"]
            self.assertGreater(len(video), 1, lines)
            self.assertEqual(video, list(range(1, len(video) + 1)), lines)

            # Two clients at once on one device stream; the first client's
            # close ended the earlier stream (no pane shows it).
            opened = len(self.calls("StreamPullControl::AddStream"))
            first = subprocess.Popen([relay_peer_path(), "127.0.0.1", str(self.relay_port), "admin", DIGEST,
                                      "video", name, "1", "0", "until", "av", "30", "wait", "20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, QELM2_LOOPBACK_ONLY="1"))
            self.addCleanup(first.kill)
            app.wait_for(lambda: len(self.calls("StreamPullControl::AddStream")) == opened + 1, timeout=30,
                         what="the first client's stream")
            lines = self.peer("video", name, "1", "0", "until", "av", "30")
            self.assertTrue(any(w == "av" for w, _ in lines), lines)
            self.assertEqual(len(self.calls("StreamPullControl::AddStream")), opened + 1)
            first.kill()
            first.communicate()

            # A name of another client's MAC is refused with one answer.
            lines = self.peer("video", "02-00-00-00-00-0B:127.0.0.1", "1", "0", "until", "video", "20")
            self.assertEqual([f["result"] for w, f in lines if w == "video"], ["1"], lines)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_remote_client_searches_downloads_and_steers(self):
        storage = self.copy.path("storage")
        day = datetime.date.today()
        folder = os.path.join(storage, "Record", "Gate", "Local", "Schedule", str(day.year), str(day.month),
                              str(day.day))
        os.makedirs(folder)
        contents = {"100000-vv-1.avi": os.urandom(15361), "103000-vv-1.avi": b"",
                    "100500-vv-1.mp4": b"decoy", "101000-vv-1.tmp": b"decoy"}
        for file_name, data in contents.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)
        with open(self.copy.path("Config", "RecInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme><SchemeName>Day</SchemeName>'
                    f"<StoragePath1>{storage}</StoragePath1><OnOff>0</OnOff>"
                    '<Dev><DevName DevId="IPC100">Gate</DevName></Dev><RecTimeList></RecTimeList>'
                    "</RecScheme></RecInfo>")
        name = f"{MAC}:127.0.0.1"
        with self.start() as app:
            # By file: only the plan's ".avi" files of the day, "path?size|" each.
            lines = self.peer("search", name, "0", "2", "2", "1", "1", "0", "-1", "-2",
                              f"{day:%Y-%m-%d} 00:00:00", f"{day:%Y-%m-%d} 23:59:59", "until", "search", "20")
            found = [f for w, f in lines if w == "search"]
            self.assertEqual(len(found), 1, lines)
            self.assertEqual(found[0]["result"], "0", lines)
            rows = [r.split("?") for r in found[0]["text"].split("|") if r]
            self.assertEqual(sorted((os.path.basename(p), int(s)) for p, s in rows),
                             [("100000-vv-1.avi", 15361), ("103000-vv-1.avi", 0)], lines)

            # Downloads arrive byte for byte, the empty one too.
            for file_name in ("100000-vv-1.avi", "103000-vv-1.avi"):
                out = self.copy.path("got-" + file_name)
                lines = self.peer("download", name, os.path.join(folder, file_name), out, "until", "dloadend", "30")
                self.assertEqual([f["result"] for w, f in lines if w == "dloadack"], ["0"], lines)
                self.assertTrue(any(w == "dloadend" for w, _ in lines), lines)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), contents[file_name], file_name)

            # Nothing outside a plan's recordings is served.
            for path in (self.copy.path("Config", "UserInfo.xml"), "../x", os.path.join(folder, "..", "..", "x")):
                lines = self.peer("download", name, path, self.copy.path("refused"), "until", "dloadack", "20")
                self.assertEqual([f["result"] for w, f in lines if w == "dloadack"], ["1"], (path, lines))

            # Steering: the device control gets the direction and stop texts.
            self.peer("ptz", name, "0", "1", "5", "6", "ptz", name, "0", "9", "0", "0", "wait", "1")
            w8 = "\\t" * 8
            up = (f"<xml>{w8}   <cmd>up</cmd>{w8}   <panspeed>5</panspeed>{w8}   <tiltspeed>6</tiltspeed>"
                  f"{w8}   </xml>")
            stop = f"<xml>{w8}  <cmd>stop</cmd>{w8}  </xml>"
            app.wait_for(lambda: [c[1] for c in self.calls("CAuxPtzCtrl::PtzControl") if c[1] in (up, stop)]
                         == [up, stop], timeout=20, what="the two PTZ texts")
            self.assertEqual(app.close_main("admin", 30), 0, app.output())

    def test_a_second_program_plays_the_camera_through_its_parent(self):
        child = ProgramCopy(EXE)
        self.addCleanup(child.cleanup)
        write_devices(child)  # no camera of its own at that address
        with open(child.path("Config", "VssInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<VssList><Qelm2Node DevName="ParentA" '
                    f'IPAddr="127.0.0.1" LoginName="admin" Password="{DIGEST}" nPort="{self.relay_port}" />'
                    "</VssList>")
        with self.start() as parent, \
                self.start(child, child.path("journal.txt"), "02-00-00-00-00-0B", service=False) as app:
            def rows():
                tree = next((c for c in app.window(MAIN)["controls"]
                             if c["id"] == TREE and c.get("owner") == "CDeviceListDlg"), None)
                return (tree or {}).get("items", [])
            app.wait_for(lambda: any("Gate" in r for r in rows()), timeout=60, what="the parent's camera in the tree")
            self.assertTrue(any("ParentA" in r for r in rows()), rows())

            def pane(tag):
                path = child.path(f"pane-{tag}.png")
                app.do("save", window=MAIN, id=RENDER, path=path)
                return read_png(path)[2]
            row = next(i for i, r in enumerate(rows()) if "Gate" in r)
            for height in (20, 18, 22, 24, 16, 26):
                app.do("dblclick", window=MAIN, id=TREE, owner="CDeviceListDlg", x=60, y=row * height + height // 2)
                try:
                    app.wait_for(lambda: colours(pane("probe")) > 8, timeout=10, what="relayed video")
                    break
                except Exception:
                    continue
            app.wait_for(lambda: colours(pane("a")) > 8, timeout=30, what="relayed video in the pane")
            first = pane("a")
            app.wait_for(lambda: pane("b") != first, timeout=20, what="the relayed picture to change")
            self.assertEqual(len(self.calls("StreamPullControl::AddStream")), 1)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())
            with open(child.path("Config", "RemoteDevInfo.xml"), "rb") as f:
                saved = f.read().decode("gb18030")
            self.assertIn(f'<RemodeDev ParentIp="127.0.0.1" ParentPort="{self.relay_port}" MyIp="127.0.0.1" '
                          f'Mac="{MAC}" DevName="Gate"', saved)
            self.assertEqual(parent.close_main("admin", 30), 0, parent.output())


if __name__ == "__main__":
    unittest.main()
