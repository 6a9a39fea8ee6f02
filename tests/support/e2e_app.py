"""Steps the end-to-end tests of the real program share: the string table,
free ports, offscreen screens of a chosen size, logging in, the settings
menu and its system settings window, shown controls, typed text, the
skinned message box and the journal of library calls."""
import functools
import json
import os
import socket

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def shown_message(app):
    box = next((w for w in app.windows() if w["class"] == MESSAGE and w["visible"]), None)
    return box and next((c["text"] for c in box["controls"] if c["id"] == MESSAGE_TEXT), None)


def take_message(app, timeout=20):
    """The text of the skinned message box once it shows; closes it."""
    text = app.wait_for(lambda: shown_message(app), timeout=timeout, what="a message")
    app.do("click", window=MESSAGE, id=MESSAGE_OK)
    app.wait_for(lambda: not any(w["class"] == MESSAGE and w["visible"] for w in app.windows()),
                 what="the message to close")
    return text


def journal_calls(path, name):
    """The fields after the name of every journaled call of that name."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n").split("\t")[2:] for line in f if line.startswith("call\t" + name + "\t")]
