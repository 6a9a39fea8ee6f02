"""Client of the program's automation endpoint (QELM2_AUTOMATION).

Starts the program headless with its own socket, sends one JSON request per
line and reads one JSON answer per line, so end-to-end tests can use the
program as a person would.
"""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import reaper

class AutomationError(RuntimeError):
    pass


class Program:
    """The program under test, started with the automation endpoint."""

    def __init__(self, exe, args=(), env=None, data_dir=None, timeout=30.0):
        self.tmp = tempfile.TemporaryDirectory(prefix="qelm2-e2e-")
        self.socket_path = os.path.join(self.tmp.name, "automation.sock")
        full_env = dict(os.environ)
        full_env.setdefault("QT_QPA_PLATFORM", "offscreen")
        full_env["QELM2_LOOPBACK_ONLY"] = "1"
        full_env["QELM2_AUTOMATION"] = self.socket_path
        full_env["QELM2_DATA"] = data_dir or self.tmp.name
        if env:
            full_env.update(env)
        # A value of None leaves the variable out, whatever the caller's environment holds.
        full_env = {k: v for k, v in full_env.items() if v is not None}
        self.log_path = os.path.join(self.tmp.name, "program.log")
        self._log = open(self.log_path, "wb")
        self.exe = exe
        self.proc = subprocess.Popen([exe, *args], env=full_env, stdout=self._log, stderr=subprocess.STDOUT)
        reaper.watch_pid(self.proc.pid)
        self.sock = None
        self._buf = b""
        self._connect(timeout)

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AutomationError("program ended before listening:\n" + self.output())
            if os.path.exists(self.socket_path):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(self.socket_path)
                    s.settimeout(timeout)
                    self.sock = s
                    return
                except OSError:
                    s.close()
            time.sleep(0.05)
        raise AutomationError("the automation endpoint did not appear")

    def output(self):
        if not self._log.closed:
            self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, cmd, **fields):
        fields["cmd"] = cmd
        self.sock.sendall(json.dumps(fields).encode() + b"\n")
        while b"\n" not in self._buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AutomationError("the program closed the connection:\n" + self.output())
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return json.loads(line)

    def do(self, cmd, **fields):
        """A request that must succeed; returns its answer."""
        answer = self.request(cmd, **fields)
        if not answer.get("ok"):
            raise AutomationError(f"{cmd} {fields}: {answer.get('error')}")
        return answer

    def tree_item(self, window, id, path, check=None, select=False):
        """Ticks or clears (check) and/or selects the tree item at path (texts from the top)."""
        fields = dict(window=window, id=id, path=list(path), select=select)
        if check is not None:
            fields["check"] = bool(check)
        return self.do("tree-item", **fields)

    def row_centre(self, window, id, path=None, index=None, owner=None):
        """(x, y) in the control of the centre of a tree's or list's row, scrolled
        into view: by path (first-column texts from the top) or index (its place
        in the control's items). Rows are as high as the machine's fonts make them."""
        fields = dict(window=window, id=id)
        if path is not None:
            fields["path"] = list(path)
        else:
            fields["index"] = int(index)
        if owner is not None:
            fields["owner"] = owner
        r = self.do("item-rect", **fields)
        return r["x"] + r["w"] // 2, r["y"] + r["h"] // 2

    def click_row(self, window, id, how="click", path=None, index=None, owner=None):
        """Clicks (how: click, dblclick, rclick) a tree's or list's row once, at its centre."""
        x, y = self.row_centre(window, id, path=path, index=index, owner=owner)
        fields = dict(window=window, id=id, x=x, y=y)
        if owner is not None:
            fields["owner"] = owner
        return self.do(how, **fields)

    def menu(self):
        """The items of the open popup menu: dicts of id, text, checked, enabled."""
        return self.do("menu")["items"]

    def menu_choose(self, item_id):
        """Chooses the item of the open popup menu whose command id is item_id."""
        return self.do("menu-choose", item=int(item_id))

    def windows(self, cls=None):
        """Every top-level window, or those of class cls."""
        return self.do("windows", **({"class": cls} if cls else {}))["windows"]

    def window(self, cls):
        return next(iter(self.windows(cls)), None)

    def wait_for(self, predicate, timeout=30.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise AutomationError(f"timed out waiting for {what}")

    def close_main(self, password="admin", timeout=30.0):
        """Clicks the main window's close button and, when the exit confirmation
        asks, gives the password; returns the exit code."""
        self.do("click", window="CIPCClientDlg", id=1064)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                verify = next((w for w in self.windows("CLoginDlg") if w["visible"]), None)
            except (AutomationError, OSError):
                break  # the program is going
            if verify:
                self.do("type", window="CLoginDlg", id=1003, text=password)
                self.do("click", window="CLoginDlg", id=1000)
                break
            time.sleep(0.1)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout)
        finally:
            self.close()

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        if self.proc.poll() is None:
            # The watchdog beside the program goes first: it would start a
            # killed client again, which then holds the folder's single-instance
            # lock when the test starts the program there next.
            self.end_watchdog()
            self.proc.kill()
            self.proc.wait()

    def end_watchdog(self):
        """Kills the watchdog of the program's folder (the Watch beside it), if it runs."""
        watch = os.path.join(os.path.dirname(os.path.realpath(self.exe)), "Watch")
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/exe") == watch:
                        os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self._log.close()
        self.tmp.cleanup()
