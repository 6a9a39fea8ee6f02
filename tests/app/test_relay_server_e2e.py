"""End to end: the real program serves its camera to a remote client over the
relay transport. The program starts its forwarding service from
ForwardInfo.xml; relay_peer logs in (a wrong digest is refused), reads the
device list and watches the camera live: one answer with the stream's
parameters, frames counted from 1, and one device stream in the program
however many remote clients watch."""
import hashlib
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from automation import Program  # noqa: E402
from camera_peers import RtspCameraClass  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402
from relay_peer import relay_peer_path, run_relay_peer  # noqa: E402

EXE = os.environ.get("QELM2_EXE", "")
MAIN, LOGIN = "CIPCClientDlg", "CLoginDlg"
MAC = "02-00-00-00-00-0A"
DIGEST = hashlib.md5(b"admin").hexdigest().upper()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        if not os.path.exists(self.journal):
            return []
        with open(self.journal, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split("\t")[2:] for line in f if line.startswith("call\t" + name + "\t")]

    def peer(self, *commands, digest=DIGEST):
        return run_relay_peer(self.relay_port, "admin", digest, list(commands))

    def test_remote_client_logs_in_lists_and_watches_the_camera(self):
        with Program(self.copy.exe, data_dir=self.copy.dir,
                     env={"QELM2_JOURNAL": self.journal, "QELM2_MAC": MAC}) as app:
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), what="the login window")
            for cid in (1002, 1003):
                app.do("key", window=LOGIN, id=cid, key="ctrl+a")
                app.do("key", window=LOGIN, id=cid, key="Delete")
                app.do("type", window=LOGIN, id=cid, text="admin")
            app.do("click", window=LOGIN, id=1000)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(MAIN)), timeout=30, what="the main window")
            # The page starts the saved service 10 s after it is made.
            app.wait_for(lambda: self.calls("TS_StartTS"), timeout=40, what="the relay service")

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


if __name__ == "__main__":
    unittest.main()
