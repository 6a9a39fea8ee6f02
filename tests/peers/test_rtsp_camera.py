"""The RTSP camera fixture with several clients at once: a TCP client that
stops reading, until the camera's connection to it is full, and then leaves
(with or without TEARDOWN) costs a UDP client of the same stream no picture,
while it stays or after it left. Raw RTSP clients on 127.0.0.1."""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_peers import RtspCamera  # noqa: E402

# Busy pictures at this size fill a connection that nobody reads in seconds.
BUSY_CAMERA = ("--pattern", "snow", "--width", "640", "--height", "480")
PICTURES = 25  # a second of the camera's pictures
DEADLINE = 60.0  # seconds: only catches a hang, the states come far sooner


def wait_for(what, check, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not check():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Client:
    """One RTSP session of every track (as players set them up): over UDP,
    counting the pictures (RTP packets with the marker bit) that come; or
    over TCP, reading nothing (its receive buffer kept small)."""

    def __init__(self, port, path, udp):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if not udp:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.url, self.cseq, self.buf, self.pictures = f"rtsp://127.0.0.1:{port}{path}", 0, b"", 0
        self.session, self.udp = None, []
        _, sdp = self.request("DESCRIBE", "Accept: application/sdp\r\n")
        for i, media in enumerate(sdp.split("\nm=")[1:]):
            control = re.search(r"a=control:(\S+)", media).group(1)
            if udp:
                rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                rtp.bind(("127.0.0.1", 0))
                self.udp.append(rtp)
                transport = f"RTP/AVP;unicast;client_port={rtp.getsockname()[1]}-{rtp.getsockname()[1] + 1}"
                if media.startswith("video"):
                    threading.Thread(target=self.count, args=(rtp,), daemon=True).start()
            else:
                transport = f"RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}"
            session = f"Session: {self.session}\r\n" if self.session else ""
            head, _ = self.request("SETUP", f"Transport: {transport}\r\n{session}",
                                   control if control.startswith("rtsp") else f"{self.url}/{control}")
            self.session = re.search(r"Session: ([^;\r\n]+)", head).group(1)
        self.request("PLAY", f"Session: {self.session}\r\n")

    def request(self, method, extra, url=None):
        """Sends a request and returns its answer's head and body, past the
        stream's packets that come before it."""
        self.cseq += 1
        self.sock.sendall(f"{method} {url or self.url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{extra}\r\n".encode())
        data, at = bytearray(self.buf), 0

        def more():
            data.extend(self.sock.recv(1 << 20))
        while True:
            if len(data) - at < 4:
                more()
            elif data[at] == ord("$"):
                size = 4 + struct.unpack(">H", data[at + 2:at + 4])[0]
                if len(data) - at < size:
                    more()
                else:
                    at += size
            elif (end := data.find(b"\r\n\r\n", at)) < 0:
                more()
            else:
                head, at = bytes(data[at:end]).decode(), end + 4
                length = re.search(r"Content-Length: (\d+)", head)
                size = int(length.group(1)) if length else 0
                while len(data) - at < size:
                    more()
                self.buf = bytes(data[at + size:])
                return head, bytes(data[at:at + size]).decode()

    def count(self, rtp):
        try:
            while True:
                packet = rtp.recv(65536)
                if len(packet) >= 12 and packet[1] & 0x80:
                    self.pictures += 1
        except OSError:
            pass

    def connection_full(self, camera_port):
        """True when the camera's side of this connection holds as many bytes
        as its send buffer takes (ss: w reached tb)."""
        me = self.sock.getsockname()[1]
        out = subprocess.run(["ss", "-tmnH", "state", "established", "(", "sport", "=", f":{camera_port}", "and",
                              "dport", "=", f":{me}", ")"], capture_output=True, text=True).stdout
        mem = re.search(r"tb(\d+),.*?w(\d+)", out)
        return bool(mem) and int(mem.group(2)) >= int(mem.group(1))

    def plays(self, what):
        seen = self.pictures
        wait_for(what, lambda: self.pictures >= seen + PICTURES)

    def close(self):
        self.sock.close()
        for rtp in self.udp:
            rtp.close()


class SlowTcpClientCostsOthersNothing(unittest.TestCase):
    def test_departures(self):
        for how in ("closes its connection", "says TEARDOWN"):
            with self.subTest(how):
                camera = RtspCamera(*BUSY_CAMERA)
                self.assertTrue(camera.port, "the camera fixture did not start")
                self.addCleanup(camera.stop)
                watcher = Client(camera.port, "/mpeg4", udp=True)
                self.addCleanup(watcher.close)
                watcher.plays("the UDP client's first second")
                stuck = Client(camera.port, "/mpeg4", udp=False)
                wait_for("the camera's connection to the TCP client full", lambda: stuck.connection_full(camera.port))
                watcher.plays("the UDP client's pictures beside a TCP client that does not read")
                if how == "says TEARDOWN":  # and goes without its answer, as libavformat does
                    stuck.sock.sendall(f"TEARDOWN {stuck.url} RTSP/1.0\r\nCSeq: {stuck.cseq + 1}\r\n"
                                       f"Session: {stuck.session}\r\n\r\n".encode())
                stuck.close()
                watcher.plays("the UDP client's pictures after the TCP client left")
                camera.stop()


if __name__ == "__main__":
    unittest.main()
