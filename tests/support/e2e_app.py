"""Steps the end-to-end tests of the real program share: the string table,
free ports, offscreen screens of a chosen size, a test's private program
folder with its journal and pictures, the recording plan and the panes a
start finds there, logging in, the settings menu and its system settings
window, shown controls, the device tree's rows, typed text, the skinned
message box, the journal of library calls and saved pictures."""
import datetime
import functools
import json
import os
import random
import socket
import struct
import time
import zlib

from PIL import Image

from automation import AutomationError

HERE = os.path.dirname(os.path.abspath(__file__))
MAIN, LOGIN, SETTINGS, MESSAGE = "CIPCClientDlg", "CLoginDlg", "CSysSettingDlg", "CResMsgDlg"
SETTING_BUTTON, SYS_CONFIG, TABS = 1254, 32882, 1366
MESSAGE_TEXT, MESSAGE_OK = 1284, 1000


@functools.lru_cache(maxsize=None)
def _strings(language="Chinese"):
    table = {}
    name = "strings_en.txt" if language == "English" else "strings_zh.txt"
    with open(os.path.join(HERE, "..", "..", "res", name), encoding="utf-8") as f:
        for line in f:
            number, _, text = line.rstrip("\n").partition("\t")
            table.setdefault(number, text)
    return table


def string(sid, language="Chinese"):
    """A text of the string table the program shows in that language."""
    return _strings(language)[str(sid)]


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A free port for a program to listen on, below the kernel's ephemeral
    range: a port the kernel picked for bind(0) is free now, but the next
    outgoing connection of any test (hundreds of RTSP pulls run side by side)
    may take it before the program listens on it."""
    low = _ephemeral_low()
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 20000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise OSError("no free port below %d" % low)


def screens_env(folder, *sizes):
    """The environment that gives the offscreen program screens of these sizes, side by side."""
    config = os.path.join(folder, "screens.json")
    screens, x = [], 0
    for i, (w, h) in enumerate(sizes or ((1920, 1080),)):
        screens.append({"name": f"s{i}", "x": x, "y": 0, "width": w, "height": h, "logicalDpi": 96})
        x += w
    with open(config, "w") as f:
        json.dump({"screens": screens, "windowFrameMargins": False}, f)
    return {"QT_QPA_PLATFORM": f"offscreen:configfile={config}"}


def clock_far_from_midnight():
    """Moves this process's local time zone, and so that of the programs it
    starts, to about noon: a test that names a day's folder at its start then
    finds it still that day when the program writes there."""
    hour = time.gmtime().tm_hour
    os.environ["TZ"] = f"QLM-{(12 - hour) % 24}"  # POSIX: "QLM-5" is five hours east of UTC
    time.tzset()


# The day's folders of alarm logs and recordings are named when each file is
# saved, and the tests name them when they begin: every run stays on one day.
clock_far_from_midnight()


def private_folder(test, copy):
    """Gives the test its program copy (removed after it) with a Config folder,
    the journal's path and the folder its pictures go to: test.copy,
    test.journal and test.pictures."""
    test.copy = copy
    test.addCleanup(copy.cleanup)
    os.makedirs(copy.path("Config"), exist_ok=True)
    test.journal = copy.path("journal.txt")
    test.pictures = os.environ.get("QELM2_PICTURES") or copy.path("pictures")
    os.makedirs(test.pictures, exist_ok=True)


def write_plan(copy, storage, devices, name="Always", on=True, always=True, extra=""):
    """The copy's recording plan file with one plan: devices are (id, name)
    pairs; always: every day, all day (else no times); extra: more of the
    plan's elements."""
    members = "".join(f'<DevName DevId="{dev_id}">{dev}</DevName>' for dev_id, dev in devices)
    times = ("<RecTime><TimeDuration>1</TimeDuration><DayOfWeek>8</DayOfWeek><StartTime>00:00:00</StartTime>"
             "<EndTime>23:59:59</EndTime></RecTime>") if always else ""
    with open(copy.path("Config", "RecInfo.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecInfo><RecScheme>'
                f"<SchemeName>{name}</SchemeName><StoragePath1>{storage}</StoragePath1><OnOff>{int(on)}</OnOff>"
                f"{'<RecFileTime>600</RecFileTime>' if always else ''}{extra}<Dev>{members}</Dev>"
                f"<RecTimeList>{times}</RecTimeList></RecScheme></RecInfo>")


def day_folder(storage, device, day=None):
    """The folder a plan records a device into on a day (today by default)."""
    day = day or datetime.date.today()
    return os.path.join(storage, "Record", device, "Local", "Schedule", str(day.year), str(day.month), str(day.day))


def write_recover(copy, *panes, mode=4, status=True):
    """The panes a start shows again: (dev_id, name, pane) or (dev_id, name, pane, monitor)."""
    rows = "".join(f'<SurStauts UserName="admin" DevId="{p[0]}" DevName="{p[1]}" WndNo="{p[2]}" '
                   f'MonitorNum="{p[3] if len(p) > 3 else 0}" DispMode="{mode}" />' for p in panes)
    head = f'<DispStatus UserName="admin" DispMode="{mode}" />' if status else ""
    with open(copy.path("Config", "Recover.xml"), "w") as f:
        f.write(f'<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>{head}{rows}</RecoverInfo>')


def visible(window):
    return window if window and window["visible"] else None


def log_in(app, user="admin", password="admin", timeout=30):
    """Logs in through the login window; the shown main window."""
    app.wait_for(lambda: visible(app.window(LOGIN)), timeout=timeout, what="the login window")
    for cid, text in ((1002, user), (1003, password)):  # a second start finds the last user filled in
        app.do("key", window=LOGIN, id=cid, key="ctrl+a")
        app.do("key", window=LOGIN, id=cid, key="Delete")
        app.do("type", window=LOGIN, id=cid, text=text)
    app.do("click", window=LOGIN, id=1000)
    return app.wait_for(lambda: visible(app.window(MAIN)), timeout=timeout, what="the main window")


def try_menu(app):
    """The open popup menu's items, or None."""
    try:
        return app.menu()
    except AutomationError:
        return None


def open_system_settings(app):
    """The system settings window, opened from the main window's settings menu."""
    app.do("click", window=MAIN, id=SETTING_BUTTON)
    items = app.wait_for(lambda: try_menu(app), what="the settings menu")
    app.menu_choose(SYS_CONFIG)
    app.wait_for(lambda: visible(app.window(SETTINGS)), what="the settings window")
    return items


def shown_control(window, cid, owner=None):
    """The visible control cid of a window's description (of the page owner if given)."""
    for c in (window or {}).get("controls", []):
        if c["id"] == cid and (owner is None or c.get("owner") == owner) and c["visible"]:
            return c
    return None


def control(app, window, cid, owner=None):
    return shown_control(app.window(window), cid, owner)


def set_text(app, window, cid, text, owner=None):
    """Replaces an edit's text by typing, as a user does."""
    where = {"window": window, "id": cid}
    if owner is not None:
        where["owner"] = owner
    app.do("key", key="ctrl+a", **where)
    app.do("key", key="Delete", **where)
    if text:
        app.do("type", text=text, **where)


TREE, DEVICE_PANEL = 1031, "CDeviceListDlg"


def tree_rows(app):
    """The rows of the device panel's tree, as shown."""
    tree = shown_control(app.window(MAIN), TREE, DEVICE_PANEL)
    return tree.get("items", []) if tree else []


def click_tree_row(app, name, until, what, click="click"):
    """Clicks (or double-clicks) the device's row in the device panel's tree
    once, at the centre the program reports for it, and waits for until();
    False when it never held."""
    rows = app.wait_for(lambda: (lambda r: r if any(name in x for x in r) else None)(tree_rows(app)),
                        timeout=20, what=f"{name} in the device tree")
    row = next(i for i, r in enumerate(rows) if name in r)
    app.click_row(MAIN, TREE, click, index=row, owner=DEVICE_PANEL)

    def holds():
        try:
            return until()
        except (OSError, ValueError, IndexError, struct.error, zlib.error):
            return False  # a picture half written: not yet
    try:
        app.wait_for(holds, what=what)
        return True
    except AutomationError:
        return False


def shown_message(app):
    box = next((w for w in app.windows(MESSAGE) if w["visible"]), None)
    return box and next((c["text"] for c in box["controls"] if c["id"] == MESSAGE_TEXT), None)


def shown_messages(app):
    """The texts of every shown message box, to say which one stayed."""
    return [c["text"] for w in app.windows(MESSAGE) if w["visible"]
            for c in w["controls"] if c["id"] == MESSAGE_TEXT]


def take_message(app, timeout=20):
    """The text of the skinned message box once it shows; closes it."""
    text = app.wait_for(lambda: shown_message(app), timeout=timeout, what="a message")
    app.do("click", window=MESSAGE, id=MESSAGE_OK)
    try:
        app.wait_for(lambda: not any(w["visible"] for w in app.windows(MESSAGE)),
                     what="the message to close")
    except Exception as e:
        raise AssertionError(f"{e}; took {text!r}, still shown {shown_messages(app)}") from e
    return text


def journal_lines(path):
    """Every line of the journal as its tab-separated fields."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split("\t") for line in f]
    except FileNotFoundError:
        return []


def journal_calls(path, name):
    """The fields after the name of every journaled call of that name."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n").split("\t")[2:] for line in f if line.startswith("call\t" + name + "\t")]


class PictureRow:
    """One row of a picture read by read_png: its (r, g, b) pixels, each made
    when asked for (a row of tuples per picture cost seconds of CPU a call)."""
    __slots__ = ("_rgb",)

    def __init__(self, rgb):
        self._rgb = rgb

    def __len__(self):
        return len(self._rgb) // 3

    def __getitem__(self, i):
        if isinstance(i, slice):
            start, stop, step = i.indices(len(self))
            if step == 1:
                return PictureRow(self._rgb[3 * start:3 * max(start, stop)])
            return [self[k] for k in range(start, stop, step)]
        if i < 0:
            i += len(self)
        if not 0 <= i < len(self):
            raise IndexError(i)
        return tuple(self._rgb[3 * i:3 * i + 3])

    def __iter__(self):
        return zip(self._rgb[0::3], self._rgb[1::3], self._rgb[2::3])

    def __eq__(self, other):
        if isinstance(other, PictureRow):
            return self._rgb == other._rgb
        return list(self) == list(other)

    __hash__ = None


def read_png(path):
    """(width, height, rows of (r, g, b)) of a picture file. A file half
    written raises OSError or ValueError."""
    try:
        with Image.open(path) as picture:
            picture = picture.convert("RGB")
            width, height, data = picture.width, picture.height, picture.tobytes()
    except (SyntaxError, EOFError) as e:  # the decoder's words for a broken file
        raise ValueError(f"{path}: {e}") from e
    stride = width * 3
    return width, height, [PictureRow(data[o:o + stride]) for o in range(0, stride * height, stride)]


def colours(rows):
    """How many colours a sample of the picture's inner points has."""
    seen = set()
    for y in range(4, len(rows) - 4, 3):
        for x in range(4, len(rows[y]) - 4, 3):
            seen.add(rows[y][x])
    return len(seen)
