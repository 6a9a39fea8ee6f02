"""One X connection of the test's own for what the desktop tests ask many
times a second: the windows of a process, a window's name and place, the
pointer, and real pointer input through the XTEST extension. A program per
question (xdotool, xwininfo) cost a busy machine more CPU than the program
under test. Answers are those of `xdotool search --all --onlyvisible --pid`,
`getwindowname`, `getactivewindow`, `getmouselocation`, `mousemove --sync`,
`click`, `mousedown`, `mouseup` and of xwininfo's absolute corner and size."""
import ctypes
import time

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
IS_VIEWABLE = 2
ANY_PROPERTY_TYPE = 0


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def _load():
    x = ctypes.CDLL("libX11.so.6")
    t = ctypes.CDLL("libXtst.so.6")
    p, i, u, ul = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong
    pi, pu, pw, pul = ctypes.POINTER(i), ctypes.POINTER(u), ctypes.POINTER(Window), ctypes.POINTER(ul)
    sig = {
        "XInitThreads": (i, []),
        "XOpenDisplay": (p, [ctypes.c_char_p]),
        "XCloseDisplay": (i, [p]),
        "XDefaultRootWindow": (Window, [p]),
        "XInternAtom": (Atom, [p, ctypes.c_char_p, i]),
        "XQueryTree": (i, [p, Window, pw, pw, ctypes.POINTER(ctypes.POINTER(Window)), pu]),
        "XGetWindowAttributes": (i, [p, Window, ctypes.POINTER(XWindowAttributes)]),
        "XGetWindowProperty": (i, [p, Window, Atom, ctypes.c_long, ctypes.c_long, i, Atom, ctypes.POINTER(Atom),
                                   pi, pul, pul, ctypes.POINTER(ctypes.c_void_p)]),
        "XTranslateCoordinates": (i, [p, Window, Window, i, i, pi, pi, pw]),
        "XQueryPointer": (i, [p, Window, pw, pw, pi, pi, pi, pi, pu]),
        "XFree": (i, [p]),
        "XSync": (i, [p, i]),
        "XSetErrorHandler": (p, [p]),
    }
    for name, (res, args) in sig.items():
        f = getattr(x, name)
        f.restype, f.argtypes = res, args
    t.XTestFakeMotionEvent.restype, t.XTestFakeMotionEvent.argtypes = i, [p, i, i, i, ul]
    t.XTestFakeButtonEvent.restype, t.XTestFakeButtonEvent.argtypes = i, [p, u, i, ul]
    return x, t


_X11, _XTST = _load()
_X11.XInitThreads()
# A window may go between listing it and asking about it: Xlib's own handler
# would end the test's process on that BadWindow; the call fails instead.
_IGNORE_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
_X11.XSetErrorHandler(ctypes.cast(_IGNORE_ERRORS, ctypes.c_void_p))


class XConnection:
    def __init__(self, display):
        self.dpy = _X11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise OSError(f"cannot open X display {display}")
        self.root = _X11.XDefaultRootWindow(self.dpy)
        self._atoms = {}

    def close(self):
        if self.dpy:
            _X11.XCloseDisplay(self.dpy)
            self.dpy = None

    def atom(self, name):
        if name not in self._atoms:
            self._atoms[name] = _X11.XInternAtom(self.dpy, name.encode(), 0)
        return self._atoms[name]

    def _property(self, wid, name):
        """(format, bytes of the value) of a window's property, or None."""
        actual, fmt, n, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if _X11.XGetWindowProperty(self.dpy, wid, self.atom(name), 0, 1 << 24, 0, ANY_PROPERTY_TYPE,
                                   ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                   ctypes.byref(data)) != 0:
            return None
        try:
            if not actual.value or not data.value:
                return None
            # Xlib hands 32-bit items as C longs.
            size = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}[fmt.value]
            return fmt.value, ctypes.string_at(data.value, n.value * size)
        finally:
            if data.value:
                _X11.XFree(data)

    def _cardinal(self, wid, name):
        got = self._property(wid, name)
        if not got or got[0] != 32 or not got[1]:
            return None
        return ctypes.c_ulong.from_buffer_copy(got[1][:ctypes.sizeof(ctypes.c_ulong)]).value

    def _attributes(self, wid):
        a = XWindowAttributes()
        return a if _X11.XGetWindowAttributes(self.dpy, wid, ctypes.byref(a)) else None

    def _children(self, wid):
        root, parent = Window(), Window()
        children, n = ctypes.POINTER(Window)(), ctypes.c_uint()
        if not _X11.XQueryTree(self.dpy, wid, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                               ctypes.byref(n)):
            return []
        try:
            return [children[i] for i in range(n.value)]
        finally:
            if children:
                _X11.XFree(children)

    def windows_of(self, pid):
        """Viewable windows whose _NET_WM_PID is pid: each window's children
        checked before their own children, bottom of the stack first."""
        found = []

        def visit(wid):
            children = self._children(wid)
            for c in children:
                a = self._attributes(c)
                if a and a.map_state == IS_VIEWABLE and self._cardinal(c, "_NET_WM_PID") == pid:
                    found.append(c)
            for c in children:
                visit(c)
        visit(self.root)
        return found

    def name(self, wid):
        for prop in ("_NET_WM_NAME", "WM_NAME"):
            got = self._property(wid, prop)
            if got and got[1]:
                return got[1].decode("utf-8", "replace")
        return ""

    def active_window(self):
        return self._cardinal(self.root, "_NET_ACTIVE_WINDOW")

    def geometry(self, wid):
        """(x, y, w, h): the window's corner on the screen, inside its border, and its size."""
        a = self._attributes(wid)
        if not a:
            return None
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        _X11.XTranslateCoordinates(self.dpy, wid, a.root, -a.border_width, -a.border_width, ctypes.byref(x),
                                   ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value, a.width, a.height

    def pointer(self):
        root, child = Window(), Window()
        rx, ry, wx, wy, mask = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint()
        _X11.XQueryPointer(self.dpy, self.root, ctypes.byref(root), ctypes.byref(child), ctypes.byref(rx),
                           ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value

    def move(self, x, y, timeout=15.0):
        """Moves the pointer and waits until it has left where it was (the
        server may keep it elsewhere than asked: at a screen's edge, say)."""
        start = self.pointer()
        _XTST.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        _X11.XSync(self.dpy, 0)
        deadline = time.monotonic() + timeout
        while self.pointer() == start and time.monotonic() < deadline:
            time.sleep(0.01)

    def button(self, button, down):
        _XTST.XTestFakeButtonEvent(self.dpy, int(button), 1 if down else 0, 0)
        _X11.XSync(self.dpy, 0)

    def click(self, button):
        self.button(button, True)
        time.sleep(0.012)  # as a hand and xdotool do: the release a moment after the press
        self.button(button, False)
