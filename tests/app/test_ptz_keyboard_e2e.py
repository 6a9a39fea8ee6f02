"""End to end: the serial PTZ keyboard in the real program. A pseudo-terminal
stands behind "COM3" (a link in the folder QELM2_COM_DIR names), the test
plays the keyboard on its master side, and two simulated cameras play the
RTSP camera fixture's video in two panes. Keyboard bytes reach the selected
camera, or every watched camera once the joystick page says so; the line
settings are read back from the device; Disable lets the port go and Enable
takes it again; a client started with the switch off has no reader until a
save with Enable. Pictures of the joystick page at 1920x1080 and 1024x768."""
import os
import pty
import select
import sys
import tempfile
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import SMALL_CAMERA, E2ECase  # noqa: E402
from automation import AutomationError  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGIN, SETTINGS, PAGE, TABS = e2e.LOGIN, e2e.SETTINGS, "CKbConfig", e2e.TABS
SWITCH, PORT, BAUD, DATABITS, STOPBITS, PARITY, FLOW = 1114, 1048, 1115, 1050, 1052, 1054, 1116
FOCUS, ALL, SAVE = 1380, 1381, 1312
LINE = "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=20,Verify=EVEN,FlowControl=NONE"


def pty_takes_parity():
    m, s = pty.openpty()
    try:
        a = termios.tcgetattr(s)
        a[2] |= termios.PARENB
        termios.tcsetattr(s, termios.TCSANOW, a)
        return bool(termios.tcgetattr(s)[2] & termios.PARENB)
    except termios.error:
        return False
    finally:
        os.close(s)
        os.close(m)


class PtzKeyboardE2E(E2ECase):
    CAMERA_ARGS = SMALL_CAMERA

    def setUp(self):
        self.private_copy()
        write_devices(self.copy, device_xml("Gate", "IPC100", self.port), device_xml("Yard", "IPC200", self.port))
        with open(self.copy.path("DeviceSim.xml"), "w") as f:
            f.write('<DeviceSim><Device Address="127.0.0.1" Port="5000" User="admin" Password="123456" '
                    'Type="1"/></DeviceSim>')
        # Both cameras in panes 1 and 2 of the main grid, as a last run left them.
        with open(self.copy.path("Config", "Recover.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>'
                    '<DispStatus UserName="admin" DispMode="4" />'
                    '<SurStauts UserName="admin" DevId="IPC100" DevName="Gate" WndNo="0" MonitorNum="0" DispMode="4" />'
                    '<SurStauts UserName="admin" DevId="IPC200" DevName="Yard" WndNo="1" MonitorNum="0" DispMode="4" />'
                    '</RecoverInfo>')
        # The keyboard's line: a pseudo-terminal linked as COM3.
        self.com_dir = tempfile.TemporaryDirectory(prefix="qelm2-com-")
        self.addCleanup(self.com_dir.cleanup)
        self.master, slave = pty.openpty()
        self.slave_name = os.ttyname(slave)
        tty.setraw(slave)
        os.close(slave)
        self.addCleanup(self.close_master)
        os.symlink(self.slave_name, os.path.join(self.com_dir.name, "COM3"))

    def close_master(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def params(self):
        with open(self.copy.path("KeyboardParams.txt")) as f:
            return f.read()

    def write_params(self, text):
        with open(self.copy.path("KeyboardParams.txt"), "w") as f:
            f.write(text)

    # --- the program ---------------------------------------------------------------

    def start(self, *sizes):
        return super().start(*sizes, env={"QELM2_COM_DIR": self.com_dir.name})

    def sent(self):
        """(device control handle, data) of every trans text the device control took."""
        out = []
        for f in self.journal_lines():
            if len(f) > 3 and f[0] == "call" and f[1] == "CAuxPtzCtrl::PtzControl" and "<cmd>trans</cmd>" in f[3]:
                text = f[3]
                out.append((f[2], text[text.find("<data>") + 6:text.find("</data>")]))
        return out

    def hung_up(self):
        """The master sees no open slave: the program let go of the port."""
        p = select.poll()
        p.register(self.master, select.POLLIN)
        return any(ev & select.POLLHUP for _, ev in p.poll(0))

    def opens(self):
        """How often the program said the port is open and set: from then on it reads."""
        return sum(1 for line in self.copy.log_lines() if "COM3 open on" in line)

    def send(self, data):
        os.write(self.master, bytes(data))

    def wait_streams(self, app):
        app.wait_for(lambda: sum(1 for f in self.journal_lines() if len(f) > 1 and f[0] == "call"
                                 and f[1].endswith("::AddStream")) >= 2, timeout=60, what="both panes watching")
        # The panes count as watching once their streams report.
        time.sleep(1)

    def open_page(self, app):
        e2e.open_system_settings(app)
        app.do("select", window=SETTINGS, id=TABS, text=e2e.string(1055))
        return app.wait_for(lambda: self.shown(app, SETTINGS, SAVE, PAGE), what="the joystick page")


    def picture(self, app, tag):
        path = os.path.join(self.pictures, f"joystick-page-{tag}.png")
        app.do("save", window=SETTINGS, path=path)
        self.assertGreater(os.path.getsize(path), 0)

    def check_line(self):
        fd = os.open(self.slave_name, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            iflag, _, cflag, _, ispeed, _, _ = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual(ispeed, termios.B9600)
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertTrue(cflag & termios.CSTOPB)
        # The file's flow control, NONE: the keyboard's 0x11 and 0x13 stay bytes.
        self.assertFalse(iflag & (termios.IXON | termios.IXOFF))
        self.assertFalse(cflag & termios.CRTSCTS)
        if pty_takes_parity():
            self.assertTrue(cflag & termios.PARENB)
            self.assertFalse(cflag & termios.PARODD)
        else:
            # This kernel's pseudo-terminals take no parity: read without it, logged.
            self.assertTrue(self.log_has("takes no parity"))

    # --- the tests -----------------------------------------------------------------

    def test_keyboard_bytes_reach_the_cameras(self):
        self.write_params(LINE)
        with self.start() as app:
            e2e.log_in(app)
            app.wait_for(lambda: self.log_has("CIPCClientDlg::OnInitDialog(): End init PTZ keyboard"), timeout=30,
                         what="the keyboard's start")
            app.wait_for(lambda: self.log_has("OpenCom(): COM3 open"), timeout=30, what="COM3 open")
            self.check_line()
            self.wait_streams(app)

            # The selected pane's camera only; XON and XOFF are keyboard bytes.
            self.send([0x11, 0x13, 0x5A])
            app.wait_for(lambda: len(self.sent()) >= 1, timeout=20, what="the frame at the camera")
            self.send([0x0A, 0xFF])
            app.wait_for(lambda: any(d == "0aff" for _, d in self.sent()), timeout=20, what="0aff at the camera")
            time.sleep(0.5)
            self.assertEqual([d for _, d in self.sent()], ["11135a", "0aff"])
            # 17 bytes: one text of the first byte, then one of sixteen.
            self.send(range(0x20, 0x31))
            app.wait_for(lambda: len(self.sent()) >= 4, timeout=20, what="two more texts")
            self.assertEqual([d for _, d in self.sent()][2:], ["20", "2122232425262728292a2b2c2d2e2f30"])

            # Every watching pane's camera.
            page = self.open_page(app)
            self.assertTrue(page["enabled"])
            self.picture(app, "1920")
            app.do("click", window=SETTINGS, id=ALL, owner=PAGE, x=8, y=11)  # on its circle
            self.assertTrue(self.shown(app, SETTINGS, ALL, PAGE)["checked"])
            self.assertFalse(self.shown(app, SETTINGS, FOCUS, PAGE)["checked"])
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            opens = self.opens()
            self.assertEqual(e2e.take_message(app), e2e.string(261))
            with open(self.copy.path("KeyboardParams.txt")) as f:
                self.assertEqual(f.read(), LINE)
            app.wait_for(lambda: self.log_has("SetKeyboardControlParams OK!"), what="the restart")
            app.wait_for(lambda: self.opens() > opens, timeout=30, what="COM3 open again")
            before = len(self.sent())
            self.send([0x5A])
            try:
                app.wait_for(lambda: len(self.sent()) >= before + 2, timeout=20, what="the text at both cameras")
            except AutomationError:
                self.fail(repr(self.sent()) + "\n" + "\n".join(line for line in self.copy.log_lines()
                                                             if "ptz" in line.lower() or "Recover" in line))
            time.sleep(0.5)
            after = self.sent()[before:]
            self.assertEqual([d for _, d in after], ["5a", "5a"])
            self.assertEqual(len({h for h, _ in after}), 2, after)

            # Disable while no byte comes: the reader is joined and the port let go.
            lines_before = len(self.copy.log_lines())
            app.do("select", window=SETTINGS, id=SWITCH, owner=PAGE, text=e2e.string(244))
            self.assertFalse(self.shown(app, SETTINGS, PARITY, PAGE)["enabled"])
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            self.assertEqual(e2e.take_message(app), e2e.string(261))
            app.wait_for(self.hung_up, timeout=30, what="COM3 let go")
            new = self.copy.log_lines()[lines_before:]
            order = ["CPTZKeyboardCtrl::StopHandleKBMsg begin!", "CPTZKeyboardCtrl::CloseCom close COM!",
                     "CPTZKeyboardCtrl::KCHandleProc CloseThread for m_nRunning=-1.",
                     "CPTZKeyboardCtrl StopHandleKBMsg End!"]
            at = 0
            for want in order:
                found = next((i for i in range(at, len(new)) if want in new[i]), None)
                self.assertIsNotNone(found, f"{want!r} missing from {new!r}")
                at = found
            self.assertFalse(any("TerminateThread" in line for line in new))
            self.assertTrue(self.params().startswith("Switch=0,"))
            before = len(self.sent())
            self.send([0x01])
            time.sleep(1)
            self.assertEqual(len(self.sent()), before)

            # Enable again: the bytes flow.
            opens = self.opens()
            app.do("select", window=SETTINGS, id=SWITCH, owner=PAGE, text=e2e.string(243))
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            self.assertEqual(e2e.take_message(app), e2e.string(261))
            # What was typed while the port was closed (the 0x01, still in the
            # line's queue) is not read; what comes once it is open is.
            app.wait_for(lambda: self.opens() > opens, timeout=30, what="COM3 open again")
            self.send([0x7E])
            app.wait_for(lambda: len(self.sent()) >= before + 2, timeout=20, what="7e again")
            self.assertEqual([d for _, d in self.sent()[before:]], ["7e", "7e"])
            self.exit(app)
        # The close stopped the reader before the pages went.
        lines = self.copy.log_lines()
        stop = max(i for i, line in enumerate(lines) if "StopHandleKBMsg End!" in line)
        destroy = next(i for i, line in enumerate(lines) if "End destroy active dialog" in line) \
            if any("End destroy active dialog" in line for line in lines) else len(lines)
        self.assertLess(stop, destroy)

    def test_switch_off_at_start_has_no_reader_until_enable_is_saved(self):
        self.write_params(LINE.replace("Switch=1", "Switch=0"))
        with self.start((1024, 768)) as app:
            e2e.log_in(app)
            self.open_page(app)
            self.picture(app, "1024")
            self.assertFalse(self.shown(app, SETTINGS, PORT, PAGE)["enabled"])
            self.assertFalse(self.log_has("Begin init PTZ keyboard"))
            self.assertFalse(self.log_has("KCHandleProc BeginThread"))
            self.assertTrue(self.hung_up())
            # A port outside 1..255: the message, the edit back to 1, nothing written.
            app.do("select", window=SETTINGS, id=SWITCH, owner=PAGE, text=e2e.string(243))
            # Enter on the page neither saves nor closes anything; Esc saves
            # nothing and closes the window as its close box does.
            app.do("key", window=SETTINGS, id=PORT, owner=PAGE, key="Return")
            time.sleep(0.3)
            self.assertTrue(app.window(SETTINGS)["visible"])
            app.do("key", window=SETTINGS, id=PORT, owner=PAGE, key="Escape")
            app.wait_for(lambda: not (app.window(SETTINGS) or {}).get("visible"), what="Esc to close the settings")
            self.assertFalse(any(w["visible"] for w in app.windows("CResMsgDlg")))
            self.open_page(app)
            app.do("key", window=SETTINGS, id=PORT, owner=PAGE, key="ctrl+a")
            app.do("type", window=SETTINGS, id=PORT, owner=PAGE, text="300")
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            self.assertEqual(e2e.take_message(app), e2e.string(277))
            self.assertEqual(self.shown(app, SETTINGS, PORT, PAGE)["text"], "1")
            self.assertTrue(self.params().startswith("Switch=0,"))
            # Enable on port 3: the reader is made and takes the port.
            app.do("key", window=SETTINGS, id=PORT, owner=PAGE, key="ctrl+a")
            app.do("type", window=SETTINGS, id=PORT, owner=PAGE, text="3")
            app.do("click", window=SETTINGS, id=SAVE, owner=PAGE)
            self.assertEqual(e2e.take_message(app), e2e.string(261))
            app.wait_for(lambda: self.log_has("OpenCom(): COM3 open"), timeout=30, what="COM3 open")
            self.assertFalse(self.hung_up())
            self.exit(app)
        self.assertTrue(self.hung_up())


if __name__ == "__main__":
    unittest.main()
