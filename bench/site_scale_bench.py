#!/usr/bin/env python3
"""Benchmark: the real program (Release, offscreen) with a site of N cameras
served by rtsp_site_responder on loopback addresses 127.1.x.y, in 100 groups,
with a recording plan over all of them (disabled, enabled or none). Prints,
per run: start-up from the login click to a filled tree with every camera
online; the longest time the UI thread leaves the automation endpoint's ping
(every 50 ms) unanswered over a steady window and while 1,000 cameras go
offline and back at once; CPU (all threads, and the busiest ones), threads
and RSS of the idle logged-in program; and, with --cloud, a cloud login
whose account lists N cameras (fake_cloud_server.py) to a usable main window.
With --close, each run ends with the operator's close (button 1064, the exit
confirmation and its password), timed from the confirmation's OK to the end
of the process.
  site_scale_bench.py BUILD_DIR --cameras N [--plan disabled|enabled|none]
                      [--steady 60] [--flap 1000] [--cloud | --cloud-only] [--stacks DIR]
                      [--perf FILE] [--close]
--cloud-only runs the cloud login alone (no site run); with --perf it prints
where the UI thread's time goes over the login's first --perf-seconds (15),
and for a site run where every thread's time goes over its start-up's.
(QELM2_LOOPBACK_ONLY=1; nothing leaves 127.0.0.0/8)"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
from automation import Program  # noqa: E402
from fake_cloud_server import FakeCloudServer  # noqa: E402
from program_copy import ProgramCopy  # noqa: E402

MAIN, LOGIN = "CIPCClientDlg", "CLoginDlg"
GROUPS = 100
PING_MS = 50
TICK = os.sysconf("SC_CLK_TCK")


def address(i):
    """The responder's camera i."""
    return f"127.1.{i // 250}.{i % 250 + 1}"


def device(i, port):
    return ("<Dev><DevType>1</DevType><Online>1</Online><PtzPort>5000</PtzPort><LoginName>admin</LoginName>"
            "<LoginPsw>123456</LoginPsw><VisitMod>0</VisitMod><CurNVRChannel>0</CurNVRChannel>"
            "<NVRChannels>0</NVRChannels><UseP2P>0</UseP2P><nPltDev>0</nPltDev>"
            f"<OnvifDev>0</OnvifDev><RtpOverRtsp>1</RtpOverRtsp><VideoPort>{port}</VideoPort>"
            f"<DevName>Cam{i:05d}</DevName><DevId>IPC{i:05d}</DevId><GroupName>G{i % GROUPS:02d}</GroupName>"
            f"<IPAddr>{address(i)}</IPAddr><DefRes></DefRes><Resolution></Resolution></Dev>")


def dev_info(n, port):
    groups = "".join(f"<Group><GroupName>G{g:02d}</GroupName><nType>1</nType></Group>" for g in range(GROUPS))
    return ('<?xml version="1.0" encoding="gb2312" ?>\n<DevInfo><DevList>' +
            "".join(device(i, port) for i in range(n)) + "</DevList><GroupList>" + groups + "</GroupList></DevInfo>")


def rec_info(n, on, storage):
    """One plan over every camera, all day every day, as the program stores plans."""
    members = "".join(f'<DevName DevId="IPC{i:05d}">Cam{i:05d}</DevName>' for i in range(n))
    return ('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme><SchemeName>Site</SchemeName>'
            f"<StoragePath1>{storage}</StoragePath1><StoragePath2></StoragePath2><StoragePath3></StoragePath3>"
            f"<SaveDate>7</SaveDate><StorageScheme>0</StorageScheme><StartType>0</StartType><OnOff>{int(on)}</OnOff>"
            "<PreRecTime>0</PreRecTime><RecFileTime>10</RecFileTime><DetRecTime>0</DetRecTime><RecAudio>0</RecAudio>"
            "<RecStreamType>0</RecStreamType><ReccordType>1</ReccordType><Dev>" + members + "</Dev><RecTimeList>"
            "<RecTime><TimeDuration>1</TimeDuration><DayOfWeek>8</DayOfWeek><StartTime>00:00:00</StartTime>"
            "<EndTime>23:59:59</EndTime></RecTime></RecTimeList></RecScheme></RecInfo>")


def cloud_reply(n):
    return ("<xml><err>0</err><ip>127.0.0.1</ip><p2pserver>127.0.0.1</p2pserver>" +
            "".join(f"<ls><DevID>cloud{i:05d}</DevID><devtype>100</devtype><devip>{address(i)}</devip></ls>"
                    for i in range(n)) + "</xml>")


class LogTail:
    """Counts the cameras whose latest state line in the program log is online.
    The program moves a full log aside (10 MB) and starts a new one: the file
    stays open, so the rest of the old one is read before the new one."""
    ONLINE = re.compile(r"DevName=(Cam\d+) login ok")
    OFFLINE = re.compile(r"offline\. DevName=(Cam\d+)|DevName=(Cam\d+) offline")

    def __init__(self, copy):
        self.copy, self.file, self.rest, self.online = copy, None, b"", set()

    def read(self):
        files = [os.path.join(self.copy.dir, d, "clientlog.txt") for d in os.listdir(self.copy.dir)
                 if d.endswith("-Log")]
        if not files or not os.path.exists(files[0]):
            return b""
        if self.file is None:
            self.file = open(files[0], "rb")
        data = self.file.read()
        try:
            moved = os.stat(files[0]).st_ino != os.fstat(self.file.fileno()).st_ino
        except OSError:
            moved = False
        if moved:  # rotated: the old file is whole now
            data += self.file.read()
            self.file.close()
            self.file = open(files[0], "rb")
            data += self.file.read()
        return data

    def poll(self):
        data = self.rest + self.read()
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        for line in data[:cut].decode("gb18030", "replace").splitlines():
            m = self.ONLINE.search(line)
            if m:
                self.online.add(m.group(1))
                continue
            m = self.OFFLINE.search(line)
            if m:
                self.online.discard(m.group(1) or m.group(2))
        return len(self.online)


class Pinger:
    """Pings the UI thread every 50 ms over its own automation connection; the
    longest time a ping waited for its answer is the longest unanswered time."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.worst, self.count, self.over = 0.0, 0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.sent_at, self.stuck = None, False

    def run(self):
        buf = b""
        while not self.stop.is_set():
            t = self.sent_at = time.monotonic()
            self.sock.sendall(b'{"cmd":"ping"}\n')
            while b"\n" not in buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
            buf = buf.split(b"\n", 1)[1]
            self.sent_at = None
            took = time.monotonic() - t
            self.worst = max(self.worst, took)
            self.count += 1
            self.over += took > 0.25
            time.sleep(max(0.0, PING_MS / 1000 - took))

    def window(self, seconds, during=None):
        if self.stuck:  # a ping of an earlier window is still unanswered
            return float(time.monotonic() - self.sent_at) * 1000, 0, 1, during() if during else None
        self.worst, self.count, self.over = 0.0, 0, 0
        self.stop.clear()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        extra = during() if during else None
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.2)
        self.stop.set()
        self.thread.join(30)
        if self.thread.is_alive() and self.sent_at is not None:
            self.stuck = True
            self.worst = max(self.worst, time.monotonic() - self.sent_at)
        return self.worst * 1000, self.count, self.over, extra


def cpu_threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        fields = s[s.rfind(")") + 2:].split()
        out[tid] = (name, int(fields[11]) + int(fields[12]))
    return out


def idle_figures(pid, seconds):
    a = cpu_threads(pid)
    t = time.monotonic()
    time.sleep(seconds)
    b = cpu_threads(pid)
    wall = time.monotonic() - t
    per = sorted(((b[k][1] - a.get(k, (0, 0))[1]) / TICK / wall * 100, b[k][0]) for k in b)
    total = sum(p for p, _ in per)
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) // 1024
    busiest = ", ".join(f"{name} {p:.1f}%" for p, name in reversed(per[-4:]) if p > 0.05)
    return total, len(b), rss, busiest


def stacks(pid, path, label):
    """Backtraces of every thread (gdb attaches for a moment), for where the time goes."""
    with open(path, "a") as f:
        f.write(f"==== {label}\n")
        f.flush()
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"], stdout=f,
                       stderr=subprocess.DEVNULL, timeout=120)


def ui_profile_start(pid, path, seconds=10, every_thread=False):
    """perf samples of the UI thread (its id is the process's), or of every thread."""
    target = ["-p" if every_thread else "-t", str(pid)]
    return subprocess.Popen(["perf", "record", "-q", "-g", *target, "-o", path, "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ui_profile_report(path):
    out = subprocess.run(["perf", "report", "-q", "-i", path, "--no-children", "--stdio", "-g", "none",
                          "--sort", "pid,sym", "--percent-limit", "3"], capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()][:8]


def timed_close(app, password, timeout, perf=""):
    """The operator's close: the close button, then the exit confirmation with
    the password. Returns the seconds from the confirmation's OK to the end of
    the process (None when it did not end within timeout), the exit code and,
    with perf, where the UI thread's time went over the close."""
    app.do("click", window=MAIN, id=1064)
    app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), timeout=60,
                 what="the exit confirmation")
    app.do("type", window=LOGIN, id=1003, text=password)
    prof = ui_profile_start(app.proc.pid, perf, seconds=int(timeout)) if perf else None
    t0 = time.monotonic()
    try:
        app.do("click", window=LOGIN, id=1000)
    except (OSError, ValueError, RuntimeError):
        pass  # the program may be gone before it answers
    try:
        code = app.proc.wait(timeout)
        took = time.monotonic() - t0
    except subprocess.TimeoutExpired:
        code, took = None, None
    report = []
    if prof:
        prof.terminate()  # perf writes what it has when the sleep it runs ends
        prof.wait()
        report = ui_profile_report(perf)
    return took, code, report


def close_report(label, close):
    took, code, perf = close
    print(f"  close after {label}: {fmt(took)} from the confirmation to the end of the process (exit code {code})")
    for line in perf:
        print("  UI thread, close:", line)


def uptime():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def login(app, user="admin", password="admin"):
    app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), timeout=60, what="the login")
    for cid, text in ((1002, user), (1003, password)):
        app.do("key", window=LOGIN, id=cid, key="ctrl+a")
        app.do("key", window=LOGIN, id=cid, key="Delete")
        app.do("type", window=LOGIN, id=cid, text=text)


def site_run(a, exe, port, responder):
    copy = ProgramCopy(exe)
    storage = tempfile.mkdtemp(prefix="qelm2-site-rec-")
    try:
        os.makedirs(copy.path("Config"))
        with open(copy.path("Config", "DevInfo.xml"), "w") as f:
            f.write(dev_info(a.cameras, port))
        if a.plan != "none":
            with open(copy.path("Config", "RecInfo.xml"), "w") as f:
                f.write(rec_info(a.cameras, a.plan == "enabled", storage))
        with Program(copy.exe, data_dir=copy.dir, timeout=120) as app:
            login(app)
            log = LogTail(copy)
            prof = ui_profile_start(app.proc.pid, a.perf + ".start", a.perf_seconds, every_thread=True) \
                if a.perf else None
            t0 = time.monotonic()
            app.do("click", window=LOGIN, id=1000)
            res = {"load": uptime()}
            deadline = t0 + a.timeout
            main_at = None
            while time.monotonic() < deadline:
                if main_at is None and (lambda w: w and w["visible"])(app.window(MAIN)):
                    main_at = time.monotonic() - t0
                if main_at is not None and log.poll() >= a.cameras:
                    break
                time.sleep(0.1)
            res["main"] = main_at
            res["online"] = log.poll()
            res["startup"] = time.monotonic() - t0 if res["online"] >= a.cameras else None
            if prof:
                prof.wait()
                res["perf_start"] = ui_profile_report(a.perf + ".start")
            pinger = Pinger(app.socket_path)
            res["steady"] = pinger.window(a.steady)
            flap = min(a.flap, a.cameras)

            def go_and_come():
                def script():
                    responder.stdin.write(f"offline 0 {flap}\n")
                    responder.stdin.flush()
                    t = time.monotonic()
                    gone = None
                    while time.monotonic() - t < a.timeout and log.poll() > a.cameras - flap:
                        time.sleep(0.1)
                    gone = time.monotonic() - t
                    responder.stdin.write(f"online 0 {flap}\n")
                    responder.stdin.flush()
                    t = time.monotonic()
                    while time.monotonic() - t < a.timeout and log.poll() < a.cameras:
                        time.sleep(0.1)
                    script.out = (gone, time.monotonic() - t)
                script.out = (None, None)
                if a.perf:
                    script.perf = ui_profile_start(app.proc.pid, a.perf + ".flap", 15)
                th = threading.Thread(target=script, daemon=True)
                th.start()
                return (th, script)
            res["flap"] = pinger.window(20, go_and_come)
            th, script = res["flap"][3]
            th.join(a.timeout)
            res["flap_times"] = script.out
            if a.perf:
                script.perf.wait()
                res["perf_flap"] = ui_profile_report(a.perf + ".flap")
            time.sleep(2)
            res["idle"] = idle_figures(app.proc.pid, a.idle)
            if a.perf:
                ui_profile_start(app.proc.pid, a.perf, every_thread=True).wait()
                res["perf"] = ui_profile_report(a.perf)
            if a.stacks:
                for k in range(3):
                    stacks(app.proc.pid, a.stacks, f"{a.cameras} cameras, steady, sample {k}")
            if a.close:
                res["close_load"] = uptime()
                res["close"] = timed_close(app, "admin", a.timeout, a.perf + ".close" if a.perf else "")
            else:
                app.proc.kill()
    finally:
        copy.cleanup()
    return res


def cloud_run(a, exe):
    server = FakeCloudServer(cloud_reply(a.cameras))
    copy = ProgramCopy(exe)
    try:
        env = {"QELM2_CLOUD_REPORT": f"127.0.0.1:{server.port}"}
        with Program(copy.exe, data_dir=copy.dir, env=env, timeout=120) as app:
            app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(LOGIN)), timeout=60, what="the login")
            app.do("click", window=LOGIN, id=1013)
            app.wait_for(lambda: next(c for c in app.window(LOGIN)["controls"] if c["id"] == 1014)["enabled"],
                         what="the cloud host field")
            app.do("type", window=LOGIN, id=1014, text=f"127.0.0.1:{server.port}")
            login(app, "acct", "secret")
            load = uptime()
            prof = ui_profile_start(app.proc.pid, a.perf, seconds=a.perf_seconds) if a.perf else None
            t0 = time.monotonic()
            app.do("click", window=LOGIN, id=1000)
            shown = app.wait_for(lambda: (lambda w: w and w["visible"])(app.window(MAIN)) and time.monotonic(),
                                 timeout=a.timeout, what="the main window")
            # Usable: the main window up and the UI thread answering within 250 ms.
            pinger = Pinger(app.socket_path)
            usable = None
            while time.monotonic() - t0 < a.timeout:
                t = time.monotonic()
                worst = pinger.window(0.5)[0]
                if worst <= 250:
                    usable = t - t0
                    break
            after = pinger.window(a.steady / 2)
            idle = idle_figures(app.proc.pid, 5)
            perf = []
            if prof:
                prof.wait()
                perf = ui_profile_report(a.perf)
            close, close_load = None, None
            if a.close:
                close_load = uptime()
                close = timed_close(app, "secret", a.timeout, a.perf + ".close" if a.perf else "")
            else:
                app.proc.kill()
            return {"load": load, "shown": shown - t0, "usable": usable, "after": after, "idle": idle,
                    "perf": perf, "close": close, "close_load": close_load}
    finally:
        copy.cleanup()
        server.close()


def cloud_report(a, exe):
    try:
        c = cloud_run(a, exe)
    except Exception as e:  # noqa: BLE001  a hung program is a figure too
        print(f"  cloud login of {a.cameras} cameras: not usable ({str(e).splitlines()[0]})")
        return
    cpu, threads, rss, _ = c["idle"]
    print(f"  cloud login of {a.cameras} cameras (load {c['load']}): main window {fmt(c['shown'])}, "
          f"usable {fmt(c['usable'])}; then UI unanswered, longest {c['after'][0]:.0f} ms "
          f"({c['after'][2]} pings over 250 ms); CPU {cpu:.1f}%, threads {threads}, RSS {rss} MB")
    for line in c["perf"]:
        print("  UI thread, login:", line)
    if c["close"]:
        close_report(f"the cloud login of {a.cameras} cameras (load {c['close_load']})", c["close"])


def fmt(v, unit="s", digits=2):
    return "-" if v is None else f"{v:.{digits}f}{unit}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cameras", type=int, default=1000)
    ap.add_argument("--plan", choices=("disabled", "enabled", "none"), default="disabled")
    ap.add_argument("--steady", type=int, default=60)
    ap.add_argument("--idle", type=int, default=20)
    ap.add_argument("--flap", type=int, default=1000)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--cloud", action="store_true")
    ap.add_argument("--cloud-only", action="store_true", help="the cloud login alone, without the site run")
    ap.add_argument("--stacks", default="")
    ap.add_argument("--perf", default="", help="perf data file: profile the UI thread for 10 s")
    ap.add_argument("--close", action="store_true",
                    help="end each run with the operator's close, timed, in place of a kill")
    ap.add_argument("--perf-seconds", type=int, default=15, help="how long the start-up or the cloud login is profiled")
    a = ap.parse_args()
    os.environ["QELM2_LOOPBACK_ONLY"] = "1"
    bin_dir = os.path.join(a.build, "bin")
    exe = os.path.join(bin_dir, "Corvane")
    responder = subprocess.Popen([os.path.join(bin_dir, "rtsp_site_responder")], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
    try:
        line = responder.stdout.readline()
        if not line.startswith("PORT"):
            sys.exit("the responder did not start")
        port = int(line.split()[1])
        # Commands are answered on stdout; a thread keeps the pipe drained.
        threading.Thread(target=lambda: [None for _ in responder.stdout], daemon=True).start()
        if a.cloud_only:
            cloud_report(a, exe)
            return
        r = site_run(a, exe, port, responder)
        s, f = r["steady"], r["flap"]
        print(f"cameras {a.cameras} plan {a.plan} load {r['load']}: main window {fmt(r['main'])}, "
              f"all {a.cameras} online {fmt(r['startup'])} ({r['online']} online at the end)")
        print(f"  UI unanswered, longest: steady {a.steady}s {s[0]:.0f} ms ({s[1]} pings, {s[2]} over 250 ms); "
              f"{min(a.flap, a.cameras)} offline and back {f[0]:.0f} ms ({f[1]} pings, {f[2]} over 250 ms); "
              f"offline seen in {fmt(r['flap_times'][0])}, back in {fmt(r['flap_times'][1])}")
        cpu, threads, rss, busiest = r["idle"]
        print(f"  idle {a.idle}s: CPU {cpu:.1f}% of one core ({busiest}), threads {threads}, RSS {rss} MB")
        for line in r.get("perf_start", []):
            print("  start-up, every thread:", line)
        for line in r.get("perf", []):
            print("  idle, every thread:", line)
        for line in r.get("perf_flap", []):
            print("  UI thread, offline and back:", line)
        if "close" in r:
            close_report(f"{a.cameras} RTSP cameras (load {r['close_load']})", r["close"])
        if a.cloud:
            cloud_report(a, exe)
    finally:
        responder.stdin.close()
        responder.wait(10)


if __name__ == "__main__":
    main()
