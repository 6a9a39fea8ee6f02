#!/usr/bin/env python3
"""Benchmark: what a hostile RTSP camera costs the real program. One camera
whose every answer misbehaves (a mode below) has a pane open on it and a
recording plan on it; the CPU of the whole program (every thread) is taken
over a window of --seconds while it tries the camera again and again. Then a
honest camera (the RTSP camera fixture) is added on the device page and
opened in a pane beside it: the time from the double click on its new row to
its first decoded picture.
  header-lines   a status line, then header lines without end
  no-line-end    capital letters without a line end
  short-body     Content-Length larger than what is sent (the camera then waits)
  huge-body      a huge Content-Length, and bytes without end
  rtsp_hostile_bench.py BUILD_BIN_DIR [--seconds 60] [--runs 3] [--modes m,...]
  (QELM2_LOOPBACK_ONLY=1; the program and both cameras stay on 127.0.0.0/8)"""
import argparse
import os
import socket
import socketserver
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
for _folder in ("support", "peers", "app"):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", _folder))
import e2e_app as e2e  # noqa: E402
import fair  # noqa: E402
from automation import Program  # noqa: E402
from camera_peers import RtspCamera  # noqa: E402
from liveview_program_bench import executable  # noqa: E402
from program_copy import ProgramCopy, device_xml, write_devices  # noqa: E402

MODES = ("header-lines", "no-line-end", "short-body", "huge-body")
HOSTILE_HOST = "127.0.0.3"  # the honest camera has 127.0.0.1: one device per address
STREAMS = 2  # the pane's and the plan's
WARM_UP = 5  # seconds for the pane and the plan to start trying the camera
PLAY_GOAL = 3.0  # seconds from the honest camera's double click to its first picture
CPU_GOAL = 0.05  # cores per stream


class HostileCamera(socketserver.ThreadingTCPServer):
    """Answers every request on a connection as its mode says."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, mode):
        self.mode = mode
        self.requests = 0
        super().__init__((HOSTILE_HOST, 0), Answer)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


class Answer(socketserver.BaseRequestHandler):
    FILLER = {"header-lines": b"X-Filler: " + b"a" * 100 + b"\r\n", "no-line-end": b"A" * 65536,
              "huge-body": b"v" * 65536}

    def handle(self):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                self.server.requests += 1
                cseq = next((ln.split(b":", 1)[1].strip() for ln in head.split(b"\r\n")
                             if ln.lower().startswith(b"cseq:")), b"0")
                if not self.answer(b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\n"):
                    return
        except OSError:
            return  # the client went

    def answer(self, status):
        """False when the connection is done with."""
        mode = self.server.mode
        if mode == "short-body":
            self.request.sendall(status + b"Content-Length: 1000\r\n\r\nv=0\r\n")
            return True  # and waits
        if mode == "header-lines":
            self.request.sendall(status)
        elif mode == "huge-body":
            self.request.sendall(status + b"Content-Length: 4000000000\r\n\r\n")
        filler = self.FILLER[mode]
        while True:
            self.request.sendall(filler)


def add_on_device_page(app, name, port):
    """Adds an RTSP camera at 127.0.0.1:port as an operator does, back on the live page after."""
    form = "CSettingDevInfoDlg"
    app.do("click", window=e2e.MAIN, id=1015)  # the configuration tab
    app.wait_for(lambda: form in {c["class"] for c in app.window(e2e.MAIN)["controls"] if c["visible"]},
                 what="the device form")
    for cid, text in ((1054, name), (1049, "127.0.0.1"), (1051, str(port)), (1053, "5001"),
                      (1050, "admin"), (1052, "admin")):
        e2e.set_text(app, form, cid, text)
    app.do("click", window=form, id=1121)
    said = e2e.take_message(app)
    if said != e2e.string(609):
        sys.exit(f"the device page did not add {name}: {said}")
    app.do("click", window=e2e.MAIN, id=1012)  # the live page


def first_picture_after_double_click(app, name, dev_id, timeout=30):
    """Seconds from the double click on the device's row to its first picture."""
    rows = app.wait_for(lambda: (lambda r: r if any(name in x for x in r) else None)(e2e.tree_rows(app)),
                        timeout=20, what=f"{name} in the device tree")
    row = next(i for i, r in enumerate(rows) if name in r)
    t0 = time.monotonic()
    app.click_row(e2e.MAIN, e2e.TREE, "dblclick", index=row, owner=e2e.DEVICE_PANEL)
    while time.monotonic() - t0 < timeout:
        pictures = {d["device"]: d["pictures"] for d in app.do("pane-pictures").get("devices", [])}
        if pictures.get(dev_id, 0) > 0:
            return time.monotonic() - t0
        time.sleep(0.02)
    return float("inf")


def run(exe, mode, honest_port, seconds):
    """(CPU window, seconds to the honest camera's first picture, requests the hostile camera got)."""
    hostile = HostileCamera(mode)
    copy = ProgramCopy(exe)
    storage = tempfile.TemporaryDirectory(prefix="qelm2-hostile-rec-")
    try:
        write_devices(copy, device_xml("Hostile", "IPC100", hostile.port, ip=HOSTILE_HOST))
        e2e.write_recover(copy, ("IPC100", "Hostile", 0))
        e2e.write_plan(copy, storage.name, [("IPC100", "Hostile")])
        with Program(copy.exe, data_dir=copy.dir, env={"QT_QPA_PLATFORM": "offscreen"}) as app:
            e2e.log_in(app)
            time.sleep(WARM_UP)
            asked = hostile.requests
            w = fair.Window([app.proc.pid], seconds)
            if app.proc.poll() is not None:
                sys.exit("the program ended in the window")
            asked = hostile.requests - asked
            add_on_device_page(app, "Honest", honest_port)
            play = first_picture_after_double_click(app, "Honest", "Honest")
            return w, play, asked
    finally:
        hostile.shutdown()
        hostile.server_close()
        copy.cleanup()
        storage.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--modes", default=",".join(MODES))
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    exe = executable(a.bin)
    honest = RtspCamera()
    if not honest.port:
        sys.exit("the RTSP camera fixture did not start")
    try:
        honest.warm("/mpeg4", "/mpeg4cif")  # the page adds a camera on its second stream
        for mode in a.modes.split(","):
            cores, plays = [], []
            for r in range(a.runs):
                w, play, asked = run(exe, mode, honest.port, a.seconds)
                cores.append(w.per_second())
                plays.append(play)
                print(f"{mode} run {r + 1}: {w.per_second():.3f} cores over {w.wall:.0f} s "
                      f"(load {w.load_before}-{w.load}), {asked} requests to the camera; honest camera's "
                      f"first picture {play:.2f} s; {w.threads(5)}", flush=True)
            per_stream = [c / STREAMS for c in cores]
            met = max(per_stream) < CPU_GOAL and max(plays) <= PLAY_GOAL
            print(f"{mode}: cores per stream min/median/max {min(per_stream):.4f} / "
                  f"{statistics.median(per_stream):.4f} / {max(per_stream):.4f}; first picture "
                  f"{min(plays):.2f} / {statistics.median(plays):.2f} / {max(plays):.2f} s; goal < {CPU_GOAL} "
                  f"per stream and <= {PLAY_GOAL} s ({'met' if met else 'NOT met'})", flush=True)
    finally:
        honest.stop()


if __name__ == "__main__":
    main()
