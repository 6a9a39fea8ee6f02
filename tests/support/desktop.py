"""A real X desktop for end-to-end tests: Xvfb on a free display with the
openbox window manager, real pointer and keys through the XTEST extension
(xconn.py) and xdotool, and pictures of the screen through ffmpeg's x11grab.

What the offscreen platform cannot show shows here: the window manager's
frame and placement, pointer grabs, and what a click of the desktop reaches.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

import reaper
from xconn import XConnection

TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "ffmpeg")


def missing_tools():
    return [t for t in TOOLS if not shutil.which(t)]


def pictures_folder(test):
    """Where a test keeps its pictures: QELM2_PICTURES, else a folder of its own
    that goes with the test."""
    folder = os.environ.get("QELM2_PICTURES")
    if not folder:
        own = tempfile.TemporaryDirectory(prefix="qelm2-pictures-")
        test.addCleanup(own.cleanup)
        folder = own.name
    os.makedirs(folder, exist_ok=True)
    return folder


class DesktopError(RuntimeError):
    pass


def wait_until(predicate, timeout=20.0, what="condition", step=0.05):
    """Polls predicate until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise DesktopError(f"timed out waiting for {what}")
        time.sleep(step)


class Desktop:
    """Xvfb of width x height with openbox; margins (top, bottom, left, right)
    are kept free of windows as a desktop panel would, so the work area is
    smaller than the screen."""

    def __init__(self, width=1920, height=1080, margins=(0, 0, 0, 0), timeout=30.0):
        self.width, self.height = width, height
        self.tmp = tempfile.TemporaryDirectory(prefix="qelm2-desktop-")
        self.xvfb = self.wm = self.x = None
        try:
            self._start_x(timeout)
            self.x = XConnection(self.display)
            self._start_wm(margins, timeout)
        except BaseException:
            self.close()
            raise

    # --- the X server and the window manager ---

    def _start_x(self, timeout):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.width}x{self.height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reaper.watch_pid(self.xvfb.pid)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + timeout
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)  # Xvfb writes the number once it accepts connections
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise DesktopError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def _start_wm(self, margins, timeout):
        with open("/etc/xdg/openbox/rc.xml", encoding="utf-8") as f:
            rc = f.read()
        top, bottom, left, right = margins
        rc = re.sub(r"<margins>.*?</margins>",
                    f"<margins><top>{top}</top><bottom>{bottom}</bottom><left>{left}</left>"
                    f"<right>{right}</right></margins>", rc, count=1, flags=re.S)
        config = os.path.join(self.tmp.name, "rc.xml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(rc)
        env = self.env()
        env["HOME"] = self.tmp.name  # openbox keeps its session files there
        self.wm = subprocess.Popen(["openbox", "--config-file", config], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reaper.watch_pid(self.wm.pid)
        wait_until(lambda: self.wm.poll() is None and "_NET_WORKAREA(CARDINAL)" in self._run(
            ["xprop", "-root", "_NET_WORKAREA"], check=False), timeout, "the window manager")

    def env(self, **extra):
        """The environment of a program on this desktop (Qt on X11)."""
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env["QT_QPA_PLATFORM"] = "xcb"
        env.pop("WAYLAND_DISPLAY", None)
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_desktop.supp")
        lsan = env.get("LSAN_OPTIONS", "")
        if "suppressions=" not in lsan:
            env["LSAN_OPTIONS"] = (lsan + ":" if lsan else "") + "suppressions=" + supp
        env.update(extra)
        return env

    def _run(self, args, check=True):
        done = subprocess.run(args, env=self.env(), capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            raise DesktopError(f"{' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def close(self):
        if self.x:
            self.x.close()
        for proc in (self.wm, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- what is on the screen ---

    def work_area(self):
        """(x, y, w, h) the window manager leaves to windows."""
        out = self._run(["xprop", "-root", "_NET_WORKAREA"])
        x, y, w, h = (int(v) for v in out.split("=", 1)[1].split(",")[:4])
        return x, y, w, h

    def windows(self, pid):
        """Shown top-level windows of a process: X window ids."""
        return self.x.windows_of(pid)

    def window_named(self, pid, name):
        for wid in self.windows(pid):
            if self.x.name(wid).strip() == name:
                return wid
        return None

    def geometry(self, wid):
        """(x, y, w, h) of a window's own area (no frame), in screen coordinates."""
        place = self.x.geometry(wid)
        if place is None:
            raise DesktopError(f"no window {wid}")
        return place

    def frame_extents(self, wid):
        """(left, right, top, bottom) of the frame the window manager drew around it."""
        out = self._run(["xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"], check=False)
        if "=" not in out:
            return 0, 0, 0, 0
        return tuple(int(v) for v in out.split("=", 1)[1].split(","))

    def allowed_actions(self, wid):
        """The set of actions the window manager offers on a window
        (_NET_WM_ALLOWED_ACTIONS: close, minimise, maximise, ...)."""
        out = self._run(["xprop", "-id", str(wid), "_NET_WM_ALLOWED_ACTIONS"], check=False)
        return set(re.findall(r"_[A-Z_]+_ACTION_[A-Z_]+", out.split("=", 1)[1])) if "=" in out else set()

    def window_types(self, wid):
        """The _NET_WM_WINDOW_TYPE atoms a window asks for, in order."""
        out = self._run(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"], check=False)
        return re.findall(r"_NET_WM_WINDOW_TYPE_[A-Z_]+", out.split("=", 1)[1]) if "=" in out else []

    def motif_hints(self, wid):
        """(functions, decorations) a window asks of its frame through
        _MOTIF_WM_HINTS, with every bit set where it leaves them to the window
        manager (no hint, or the "all" bit)."""
        out = self._run(["xprop", "-id", str(wid), "_MOTIF_WM_HINTS"], check=False)
        values = [int(v, 16) for v in out.split("=", 1)[1].split(",")[:3]] if "=" in out else [0, 0, 0]
        flags, functions, decorations = values
        functions = functions if flags & 0x1 and not functions & 0x1 else 0x3F
        decorations = decorations if flags & 0x2 and not decorations & 0x1 else 0x7F
        return functions, decorations

    def stacking(self):
        """The managed windows from the bottom of the stack to the top."""
        out = self._run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], check=False)
        return [int(v, 16) for v in re.findall(r"0x[0-9a-fA-F]+", out.split("#", 1)[-1])] if "#" in out else []

    def active_window(self):
        return self.x.active_window()

    def pointer_grabbed(self):
        """True while some client holds the pointer grab: a test grab by
        another client then fails with AlreadyGrabbed."""
        # xdotool has no grab query; a second grab attempt tells.
        probe = ("import ctypes,sys;x=ctypes.CDLL('libX11.so.6');x.XOpenDisplay.restype=ctypes.c_void_p;"
                 "d=x.XOpenDisplay(None);x.XDefaultRootWindow.restype=ctypes.c_ulong;"
                 "x.XDefaultRootWindow.argtypes=[ctypes.c_void_p];r=x.XDefaultRootWindow(d);"
                 "x.XGrabPointer.argtypes=[ctypes.c_void_p,ctypes.c_ulong,ctypes.c_int,ctypes.c_uint,ctypes.c_int,"
                 "ctypes.c_int,ctypes.c_ulong,ctypes.c_ulong,ctypes.c_ulong];"
                 "s=x.XGrabPointer(d,r,0,0,1,1,0,0,0);x.XUngrabPointer.argtypes=[ctypes.c_void_p,ctypes.c_ulong];"
                 "x.XUngrabPointer(d,0);x.XCloseDisplay.argtypes=[ctypes.c_void_p];x.XCloseDisplay(d);"
                 "sys.stdout.write(str(s))")
        out = subprocess.run(["python3", "-c", probe], env=self.env(), capture_output=True, text=True,
                             timeout=30).stdout.strip()
        return out != "0"  # GrabSuccess is 0, AlreadyGrabbed 1

    def grab(self, path, pointer=True):
        """A PNG of the whole screen; pointer=False leaves the pointer out of it."""
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "1" if pointer else "0",
                        "-video_size",
                        f"{self.width}x{self.height}", "-i", self.display + "+0,0", "-frames:v", "1", path],
                       env=self.env(), check=True, capture_output=True, timeout=60)
        return path

    # --- real input ---

    def xdotool(self, *args):
        return self._run(["xdotool", *[str(a) for a in args]])

    def pointer(self):
        """(x, y) of the pointer on the screen."""
        return self.x.pointer()

    def move(self, x, y):
        # The move waits for the pointer to leave where it is: asked for the
        # spot it is on, it would wait out its time-out (15 s) first.
        if self.pointer() != (x, y):
            self.x.move(x, y)

    def click(self, x, y, button=1):
        self.move(x, y)
        self.x.click(button)

    def drag(self, start, end, steps=12):
        """Presses at start, moves in steps as a hand would, releases at end."""
        self.move(*start)
        self.x.button(1, True)
        (x0, y0), (x1, y1) = start, end
        for i in range(1, steps + 1):
            self.move(x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
        self.x.button(1, False)

    def key(self, *keys, window=None):
        if window:
            self.xdotool("key", "--window", window, *keys)
        else:
            self.xdotool("key", *keys)
