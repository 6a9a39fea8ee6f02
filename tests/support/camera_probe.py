"""A probe client of a camera's stream for end-to-end tests and benches: one
RTSP client (RTP interleaved on TCP) that notes the arrival time of each
picture it gets (RTP packets of the video with the marker bit), so that what
the camera sent over a time can be told from what the program kept."""
import re
import socket
import struct
import threading
import time


class CameraProbe:
    """One RTSP client of the camera (RTP interleaved on TCP): the arrival time
    of each of its pictures (RTP packets with the marker bit)."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.url, self.cseq, self.buf, self.arrivals = f"rtsp://127.0.0.1:{port}{path}", 0, b"", []
        self.request("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        track = re.findall(r"a=control:(\S+)", self.body.split("m=video", 1)[1])[0]
        self.request("SETUP", track if track.startswith("rtsp") else f"{self.url}/{track}",
                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = re.search(r"Session: ([^;\r\n]+)", self.head).group(1)
        self.request("PLAY", self.url, f"Session: {session}\r\n")
        self.sock.settimeout(None)
        threading.Thread(target=self.read, daemon=True).start()

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data
        return True

    def take(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def request(self, method, url, extra):
        self.cseq += 1
        self.sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{extra}\r\n".encode())
        # The camera may send the stream's first interleaved packets before PLAY's answer.
        while (self.buf or self.more()) and self.buf[:1] == b"$":
            self.take(struct.unpack(">H", self.take(4)[2:4])[0])
        while b"\r\n\r\n" not in self.buf:
            self.more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.head = head.decode()
        length = re.search(r"Content-Length: (\d+)", self.head)
        self.body = self.take(int(length.group(1))).decode() if length else ""

    def read(self):
        try:
            while True:
                mark = self.take(4)
                if mark[:1] != b"$":  # an RTSP message from the camera: skip its head
                    while b"\r\n\r\n" not in self.buf:
                        self.buf += self.sock.recv(65536)
                    self.buf = self.buf.split(b"\r\n\r\n", 1)[1]
                    continue
                packet = self.take(struct.unpack(">H", mark[2:4])[0])
                if mark[1] == 0 and len(packet) >= 12 and packet[1] & 0x80:
                    self.arrivals.append(time.monotonic())
        except (EOFError, OSError):
            pass

    def pictures(self, begun, ended):
        """The pictures that came between two monotonic times."""
        return sum(1 for t in list(self.arrivals) if begun <= t <= ended)

    def longest_gap(self, begun, ended):
        times = [begun] + [t for t in list(self.arrivals) if begun <= t <= ended] + [ended]
        return max(b - a for a, b in zip(times, times[1:]))

    def close(self):
        self.sock.close()
