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
  The next hand the program's own RTSP reader on to libavformat, then answer
  libavformat's first request with header lines without end:
  setup-461      SETUP answered 461 (no RTP over the RTSP connection)
  login-unknown  DESCRIBE answered 401 with a log-in scheme the reader lacks
  codec-unread   a description of a codec the reader does not take (JPEG)
  in-stream      3 s of honest H.264 video, then an answer inside the stream
                 whose header never ends (the own reader; every attempt)
  none           no hostile camera, no pane and no plan: the honest camera's
                 first picture alone, the baseline of the others
  rtsp_hostile_bench.py BUILD_BIN_DIR [--seconds 60] [--runs 3] [--modes m,...] [--gop N]
  [--no-hold]
  (--gop: the honest camera's key-frame interval in pictures at 25 fps, 25 by
  default: a stream joined between key frames shows from the next one, a wait
  that is the camera's, up to one interval. A client holds each of the honest
  camera's streams for the whole bench, so that they run as a camera's do:
  the test camera otherwise stops a stream's pipeline when its last client
  goes and, started again, at times sends its video seconds after its sound
  and its answer to PLAY; --no-hold leaves that in)
  (QELM2_LOOPBACK_ONLY=1; the program and both cameras stay on 127.0.0.0/8)"""
import argparse
import os
import socket
import socketserver
import statistics
import struct
import subprocess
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

MODES = ("header-lines", "no-line-end", "short-body", "huge-body", "setup-461", "login-unknown", "codec-unread",
         "in-stream")
BASELINE = "none"  # not among the default modes
FALLBACKS = ("setup-461", "login-unknown", "codec-unread")
H264_SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
            b"a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track0\r\n")
JPEG_SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\n"
            b"a=rtpmap:26 JPEG/90000\r\na=control:track0\r\n")
HONEST_SECONDS = 3  # of video before the in-stream mode's endless message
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


def h264_pictures():
    """Access units (lists of NAL units) of 3 s of 25 fps H.264, one slice a picture."""
    with tempfile.TemporaryDirectory(prefix="qelm2-hostile-h264-") as d:
        path = os.path.join(d, "v.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                        "-frames:v", "75", "-c:v", "libx264", "-g", "25", "-bf", "0", "-x264-params",
                        "slices=1", "-pix_fmt", "yuv420p", "-f", "h264", path], check=True)
        with open(path, "rb") as f:
            data = f.read()
    nals = [n.lstrip(b"\x00") for n in data.split(b"\x00\x00\x01") if n.strip(b"\x00")]
    pictures, unit = [], []
    for nal in nals:
        unit.append(nal.rstrip(b"\x00"))
        if (nal[0] & 0x1F) in (1, 5):  # a slice ends the picture
            pictures.append(unit)
            unit = []
    return pictures


PICTURES = []  # made once, before the in-stream mode runs


def rtp_packets(unit, seq, ts):
    """Interleaved RTP packets on channel 0 of one access unit (single NAL or FU-A)."""
    out = []
    for i, nal in enumerate(unit):
        last = i + 1 == len(unit)
        pieces = [nal] if len(nal) <= 1400 else None
        if pieces is None:
            pieces, body = [], nal[1:]
            for pos in range(0, len(body), 1400):
                end = pos + 1400 >= len(body)
                fu = bytes([(nal[0] & 0xE0) | 28, (0x80 if pos == 0 else 0) | (0x40 if end else 0) | (nal[0] & 0x1F)])
                pieces.append(fu + body[pos:pos + 1400])
        for k, payload in enumerate(pieces):
            marker = last and k + 1 == len(pieces)
            rtp = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF, ts & 0xFFFFFFFF, 0x51454C4E)
            out.append(b"$\x00" + struct.pack("!H", len(rtp) + len(payload)) + rtp + payload)
            seq += 1
    return b"".join(out), seq


def requests(sock):
    """Each request's head read off an RTSP connection, with the start of a
    200 answer to it (its CSeq given back); ends when the client goes."""
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return
            buf += chunk
        head, _, buf = buf.partition(b"\r\n\r\n")
        cseq = next((ln.split(b":", 1)[1].strip() for ln in head.split(b"\r\n")
                     if ln.lower().startswith(b"cseq:")), b"0")
        yield head, b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\n"


class Answer(socketserver.BaseRequestHandler):
    FILLER = {"header-lines": b"X-Filler: " + b"a" * 100 + b"\r\n", "no-line-end": b"A" * 65536,
              "huge-body": b"v" * 65536}
    ENDLESS = b"X-Filler: " + b"a" * 100 + b"\r\n"

    def handle(self):
        try:
            for head, status in requests(self.request):
                self.server.requests += 1
                mode = self.server.mode
                if mode in FALLBACKS or mode == "in-stream":
                    done = not self.answer_as_camera(head, status)
                else:
                    done = not self.answer(status)
                if done:
                    return
        except OSError:
            return  # the client went

    def answer_as_camera(self, head, status):
        """A camera's answers to the program's own reader, hostile where the
        mode says; libavformat's requests get header lines without end."""
        mode = self.server.mode
        method = head.split(b" ", 1)[0]
        if b"User-Agent: qelm2\r\n" not in head + b"\r\n":
            self.request.sendall(status)
            while True:
                self.request.sendall(self.ENDLESS * 256)
        if method == b"DESCRIBE" and mode == "login-unknown":
            self.request.sendall(b"RTSP/1.0 401 Unauthorized" + status[15:] + b"WWW-Authenticate: Negotiate\r\n\r\n")
        elif method == b"DESCRIBE":
            sdp = JPEG_SDP if mode == "codec-unread" else H264_SDP
            self.request.sendall(status + b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(sdp)
                                 + sdp)
        elif method == b"SETUP" and mode == "setup-461":
            self.request.sendall(b"RTSP/1.0 461 Unsupported Transport" + status[15:] + b"\r\n")
        elif method == b"SETUP":
            self.request.sendall(status + b"Session: 4711\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
        elif method == b"PLAY":
            self.request.sendall(status + b"Session: 4711\r\n\r\n")
            self.honest_then_endless()
        else:
            self.request.sendall(status + b"Public: DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n")
        return True

    def honest_then_endless(self):
        seq, start = 0, time.monotonic()
        for i in range(HONEST_SECONDS * 25):
            data, seq = rtp_packets(PICTURES[i % len(PICTURES)], seq, i * 3600)
            self.request.sendall(data)
            time.sleep(max(0.0, start + (i + 1) / 25 - time.monotonic()))
        self.request.sendall(b"RTSP/1.0 200 OK\r\nCSeq: 99\r\n")
        while True:
            self.request.sendall(self.ENDLESS * 256)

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
        if mode == BASELINE:
            write_devices(copy)
        else:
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


def hold(port, path):
    """A client that keeps one of the honest camera's streams running (copies it to nowhere)."""
    return subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                             f"rtsp://127.0.0.1:{port}{path}", "-map", "0", "-c", "copy", "-f", "null", "-"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--gop", type=int, default=25)
    ap.add_argument("--no-hold", action="store_true")
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    exe = executable(a.bin)
    honest = RtspCamera("--gop", str(a.gop))
    if not honest.port:
        sys.exit("the RTSP camera fixture did not start")
    holders = []
    try:
        honest.warm("/mpeg4", "/mpeg4cif")  # the page adds a camera on its second stream
        if not a.no_hold:
            holders = [hold(honest.port, path) for path in ("/mpeg4", "/mpeg4cif")]
        if "in-stream" in a.modes.split(","):
            PICTURES.extend(h264_pictures())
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
        for h in holders:
            h.kill()
            h.wait()
        honest.stop()


if __name__ == "__main__":
    main()
