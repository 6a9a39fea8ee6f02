#!/usr/bin/env python3
"""Benchmark: the real program, its panes reopened from Recover.xml as after a
user's restart, each on its own stream of the test camera; its CPU over a
steady window against as many single-thread ffmpeg decoders over the same
window (liveview_grid_bench program does both measures). With 0 panes: the
CPU of an idle logged-in program.
  liveview_program_bench.py BUILD_BIN_DIR [panes] [seconds] [--1080p] [--pictures DIR]
  (QELM2_LOOPBACK_ONLY=1; the camera and the program stay on 127.0.0.1)"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
from automation import Program  # noqa: E402
from program_copy import ProgramCopy  # noqa: E402

CAMERA = os.path.join(HERE, "..", "tests", "fixtures", "rtsp_camera.py")
MAIN, LOGIN = "CIPCClientDlg", "CLoginDlg"


def device(i, port):
    # Main stream (no resolution given), so the panes pull /mpeg4.
    return ("<Dev><DevType>1</DevType><Online>1</Online><PtzPort>5000</PtzPort><LoginName>admin</LoginName>"
            "<LoginPsw>123456</LoginPsw><VisitMod>0</VisitMod><CurNVRChannel>0</CurNVRChannel>"
            "<NVRChannels>0</NVRChannels><UseP2P>0</UseP2P><nPltDev>0</nPltDev>"
            f"<OnvifDev>0</OnvifDev><RtpOverRtsp>1</RtpOverRtsp><VideoPort>{port}</VideoPort>"
            f"<DevName>Cam{i}</DevName><DevId>IPC{100 + i}</DevId><GroupName>Default</GroupName>"
            "<IPAddr>127.0.0.1</IPAddr><DefRes></DefRes><Resolution></Resolution></Dev>")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("panes", type=int, nargs="?", default=16)
    ap.add_argument("seconds", type=int, nargs="?", default=10)
    ap.add_argument("--1080p", dest="full", action="store_true")
    ap.add_argument("--pictures", default="")
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    exe = next(os.path.join(a.bin, n) for n in sorted(os.listdir(a.bin))
               if os.path.isfile(os.path.join(a.bin, n)) and os.access(os.path.join(a.bin, n), os.X_OK)
               and n != "Watch" and not n.endswith(("_bench", ".so", ".lang")))
    size = ("1920", "1080") if a.full else ("640", "360")
    camera = subprocess.Popen(["/usr/bin/python3", CAMERA, "--width", size[0], "--height", size[1], "--fps", "25"],
                              stdout=subprocess.PIPE, text=True)
    copy = None
    try:
        line = camera.stdout.readline()
        if not line.startswith("PORT"):
            sys.exit("the RTSP camera fixture did not start")
        port = int(line.split()[1])
        url = f"rtsp://127.0.0.1:{port}/mpeg4"
        # One client first: the camera's pipeline runs before the panes connect.
        subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=width", url],
                       capture_output=True, timeout=60)
        copy = ProgramCopy(exe)
        os.makedirs(copy.path("Config"))
        with open(copy.path("Config", "DevInfo.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevInfo><DevList>'
                    + "".join(device(i, port) for i in range(max(a.panes, 1))) + "</DevList>"
                    "<GroupList><Group><GroupName>Default</GroupName><nType>1</nType></Group></GroupList>"
                    "</DevInfo>")
        with open(copy.path("Config", "Recover.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>\n'
                    + "".join(f'<SurStauts UserName="admin" DevId="IPC{100 + i}" DevName="Cam{i}" WndNo="{i}" '
                              f'MonitorNum="0" DispMode="{max(a.panes, 1)}" />\n' for i in range(a.panes))
                    + "</RecoverInfo>")
        screens = copy.path("screens.json")
        with open(screens, "w") as f:
            json.dump({"screens": [{"name": "s0", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                    "logicalDpi": 96}], "windowFrameMargins": False}, f)
        with Program(copy.exe, data_dir=copy.dir, env={"QT_QPA_PLATFORM": f"offscreen:configfile={screens}"}) as app:
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), timeout=30, what="the login")
            for cid in (1002, 1003):
                app.do("key", window=LOGIN, id=cid, key="ctrl+a")
                app.do("key", window=LOGIN, id=cid, key="Delete")
                app.do("type", window=LOGIN, id=cid, text="admin")
            app.do("click", window=LOGIN, id=1000)
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(MAIN)), timeout=30, what="the main window")
            time.sleep(8 if a.panes else 3)  # panes reopened and decoding
            if a.pictures:
                os.makedirs(a.pictures, exist_ok=True)
                app.do("save", window=MAIN, path=os.path.join(a.pictures, f"program-{a.panes}.png"))
            out = subprocess.run([os.path.join(a.bin, "liveview_grid_bench"), "program", str(app.proc.pid), url,
                                  str(a.panes), str(a.seconds)], capture_output=True, text=True)
            print(out.stdout, end="")
            if out.returncode:
                sys.exit(out.stderr)
    finally:
        camera.terminate()
        camera.wait()
        camera.stdout.close()
        if copy:
            copy.cleanup()


if __name__ == "__main__":
    main()
