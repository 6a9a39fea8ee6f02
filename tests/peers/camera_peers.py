"""The camera programs end-to-end tests run beside the real program, on
127.0.0.1: the RTSP camera fixture (rtsp_camera.py here), the fake ONVIF
camera program (QELM2_FAKE_ONVIF) and the two-track camera program
(QELM2_TWO_TRACK_CAMERA). E2ECase (tests/support) starts them for a test or a
class."""
import os
import select
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import reaper  # noqa: E402

RTSP_CAMERA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_camera.py")
FAKE_ONVIF = os.environ.get("QELM2_FAKE_ONVIF", "")
TWO_TRACK = os.environ.get("QELM2_TWO_TRACK_CAMERA", "")


def _start(args):
    """A camera program that dies with the test, even a test killed on its time-out."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    reaper.watch_pid(proc.pid)
    return proc


def _stop(proc, reader=None):
    if proc.poll() is None:
        proc.terminate()
    proc.wait()
    if reader:
        reader.join(5)
    proc.stdout.close()


class RtspCamera:
    """The RTSP camera fixture; port is 0 when it did not start (the
    process is gone then)."""

    def __init__(self, *args):
        self.proc = _start(["/usr/bin/python3", RTSP_CAMERA, *args])
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1]) if line.startswith("PORT") else 0
        if not self.port:
            self.proc.kill()
            _stop(self.proc)

    def warm(self, *paths):
        """One client on each stream, so that the camera's pipelines run
        before many clients arrive at once."""
        for path in paths:
            subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=width",
                            f"rtsp://127.0.0.1:{self.port}{path}"], capture_output=True, timeout=60)

    def stop(self):
        if self.port:
            _stop(self.proc)


class FakeOnvifCamera:
    """The fake ONVIF camera program. port is its first camera's (0 when it
    did not start), discovery the WS-Discovery target with "--discovery".
    asked() lists the operations it got: "Op" from a lone camera, and
    ("address", "Op") from cameras named with --address. The camera writes a
    request's line before it answers it, and asked() takes in every line
    written by then: a request the program has had the answer to is in it."""

    def __init__(self, *args, user="admin", password="admin"):
        self.proc = _start([FAKE_ONVIF, "--user", user, "--password", password, *args])
        self.fd = self.proc.stdout.fileno()  # read raw: no buffer of the file object hides a line
        self.port, self.discovery = 0, ""
        self.ops, self.serial, self.rest, self.ended = [], b"", b"", False
        self.lock = threading.Lock()
        while True:
            line = self._first_line()
            if line.startswith("PORT "):
                self.port = int(line.split()[1])
                if "--discovery" not in args:
                    break
            elif line.startswith("DISCOVERY "):
                self.discovery = line.split()[1]
                break
            elif not line.startswith("CAMERA "):
                break  # ERROR, the end, or what the program never says
        os.set_blocking(self.fd, False)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    @staticmethod
    def available():
        return bool(FAKE_ONVIF) and os.path.exists(FAKE_ONVIF)

    def _first_line(self):
        while b"\n" not in self.rest:
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return ""
            self.rest += chunk
        line, self.rest = self.rest.split(b"\n", 1)
        return line.decode(errors="replace")

    def _take_in(self):
        """Every whole line the pipe holds now (self.lock held); False at its end."""
        while not self.ended:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                self.ended = True
            self.rest += chunk
        *lines, self.rest = self.rest.split(b"\n")
        for line in lines:
            parts = line.decode(errors="replace").split()
            if len(parts) in (2, 3) and parts[0] == "REQUEST":
                self.ops.append(parts[1] if len(parts) == 2 else (parts[1], parts[2]))
            elif len(parts) == 2 and parts[0] == "SERIAL":
                self.serial += bytes.fromhex(parts[1])
        return not self.ended

    def read(self):
        """Keeps the pipe drained while nobody asks, so the camera never waits on it."""
        while True:
            select.select([self.fd], [], [])
            with self.lock:
                if not self._take_in():
                    return

    def asked(self):
        with self.lock:
            self._take_in()
            return list(self.ops)

    def serial_data(self):
        """Every byte its serial port got ("--serial"), in order."""
        with self.lock:
            self._take_in()
            return self.serial

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.reader.join(5)
        with self.lock:
            self._take_in()
            self.ended = True  # the pipe's file closes: nothing reads it again
            self.proc.stdout.close()


class TwoTrackCamera:
    """The two-track camera program: H.264 and mu-law sound whose video starts
    late or comes one picture every few seconds (its arguments say how, in
    picture times of 40 ms). port is 0 when it did not start. plays() lists
    the URLs it played, one per connection, in order (played_at: the
    time.monotonic() of its first, play_times: of each); pictures(n) counts
    the pictures it sent on connection n (from 1), first_pictures[n] the
    time.monotonic() of its first."""

    def __init__(self, *args):
        self.proc = _start([TWO_TRACK, *args])
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1]) if line.startswith("PORT") else 0
        self.played, self.sent, self.lock = [], {}, threading.Lock()
        self.played_at = None
        self.play_times, self.first_pictures = [], {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    @staticmethod
    def available():
        return bool(TWO_TRACK) and os.path.exists(TWO_TRACK)

    def read(self):
        for line in self.proc.stdout:
            parts = line.split()
            with self.lock:
                if len(parts) == 3 and parts[0] == "PLAY":
                    self.played.append(parts[2])
                    self.play_times.append(time.monotonic())
                    self.played_at = self.played_at or self.play_times[-1]
                elif len(parts) == 3 and parts[0] == "PICTURE":
                    self.sent[int(parts[1])] = int(parts[2])
                    self.first_pictures.setdefault(int(parts[1]), time.monotonic())

    def plays(self):
        with self.lock:
            return list(self.played)

    def pictures(self, connection):
        with self.lock:
            return self.sent.get(connection, 0)

    def stop(self):
        _stop(self.proc, self.reader)
