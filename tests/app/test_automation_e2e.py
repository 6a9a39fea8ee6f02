"""End to end: start the program headless, find its window, click through the
automation endpoint, save a picture, log in and close; a test killed on a
time-out leaves neither the program, its watchdog nor its cameras running."""
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import EXE, E2ECase  # noqa: E402
from automation import Program  # noqa: E402
from program_copy import ProgramCopy  # noqa: E402



def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


class AutomationEndToEnd(E2ECase):
    # The endpoint itself: the program started plainly, in a folder of the client's own.
    def setUp(self):
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)

    def test_list_click_save_login_close(self):
        with Program(self.copy.exe) as app:
            login = app.wait_for(lambda: app.window("CLoginDlg"), what="the login window")
            self.assertTrue(login["visible"])
            by_id = {c["id"]: c for c in login["controls"] if c.get("owner") == "CLoginDlg"}
            self.assertEqual(by_id[1000]["class"], "CGdipButton")
            self.assertIn(by_id[1000]["text"], ("Login", "登录"))
            self.assertTrue(by_id[1000]["enabled"])
            self.assertEqual(by_id[1002]["text"], "")

            picture = os.path.join(app.tmp.name, "login.png")
            app.do("save", window="CLoginDlg", path=picture)
            self.assertEqual(png_size(picture), (login["w"], login["h"]))

            self.assertFalse(app.request("click", window="CLoginDlg", id=4242)["ok"])
            self.assertFalse(app.request("click", window="NoSuchDlg", id=1)["ok"])
            self.assertFalse(app.request("bogus", window="CLoginDlg")["ok"])

            app.do("type", window="CLoginDlg", id=1002, text="admin")
            app.do("type", window="CLoginDlg", id=1003, text="admin")
            app.do("click", window="CLoginDlg", id=1000)  # Login
            main = app.wait_for(lambda: app.window("CIPCClientDlg"), what="the main window")
            self.assertTrue(main["visible"])
            self.assertEqual(app.close_main("admin"), 0, app.output())  # close


# A test that starts the program and the camera programs, logs in, waits for
# the watchdog and is then killed as ctest kills a test on its time-out.
KILLED_TEST = r"""
import os, sys, time
sys.path[:0] = sys.argv[1:4]
from automation import Program
from camera_peers import FakeOnvifCamera, RtspCamera
from e2e_app import log_in
from program_copy import ProgramCopy
cameras = [RtspCamera()] + ([FakeOnvifCamera()] if FakeOnvifCamera.available() else [])
copy = ProgramCopy(sys.argv[4])
app = Program(copy.exe, data_dir=copy.dir)
log_in(app)
app.wait_for(lambda: copy.pids("Watch"), timeout=90, what="the watchdog")
print(copy.dir, *(c.proc.pid for c in cameras if c.port), flush=True)
time.sleep(3600)
"""


def start_time(pid):
    """When the process started; None once it is gone (or a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] == "Z" else fields[19]
    except (OSError, IndexError):
        return None


class KilledTestEndToEnd(E2ECase):
    def test_a_killed_test_leaves_no_program_running(self):
        here = os.path.dirname(os.path.abspath(__file__))
        test = subprocess.Popen([sys.executable, "-c", KILLED_TEST, os.path.join(here, "..", "support"), here,
                                 os.path.join(here, "..", "peers"), EXE], stdout=subprocess.PIPE, text=True)
        folder, *cameras = test.stdout.readline().split() or [""]
        self.assertTrue(folder, "the killed test did not get its program and watchdog going")
        self.assertTrue(cameras, "the killed test's camera fixture did not start")
        cameras = {int(pid): start_time(int(pid)) for pid in cameras}

        def running(pid):
            return start_time(pid) == cameras[pid]

        self.addCleanup(shutil.rmtree, folder, True)
        copy = ProgramCopy.__new__(ProgramCopy)
        copy.dir = folder
        copy.exe = os.path.join(folder, os.path.basename(EXE))
        os.kill(test.pid, signal.SIGKILL)
        test.wait()
        names = ("Watch", os.path.basename(EXE))
        deadline = time.monotonic() + 60
        while (any(copy.pids(n) for n in names) or any(map(running, cameras))) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = {n: copy.pids(n) for n in names if copy.pids(n)}
        stray = [pid for pid in cameras if running(pid)]
        if stray:
            left["cameras"] = stray
        for pids in left.values():
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, {})


if __name__ == "__main__":
    unittest.main()
