"""End to end: the serial PTZ keyboard steering an ONVIF camera (the fake ONVIF
camera program) in the real program. A pseudo-terminal stands behind "COM3";
the camera plays in pane 1 as a last run left it. A camera that offers a
serial port through its DeviceIO service gets the keyboard's bytes through
SendReceiveSerialCommand, in order, every byte value whole unless the line
was set to XON/XOFF; one that offers none is named once in a
message, however many pieces come."""
import os
import pty
import sys
import tempfile
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402
from program_copy import device_xml, write_devices  # noqa: E402

LOGGED_IN = 4
REFUSED_TEXT = 1760
LINE = "Switch=1,COMPort=3,BandRate=9600,DataBits=8,StopBits=10,Verify=NONE,FlowControl=NONE"


class PtzKeyboardOnvifE2E(E2ECase):
    def setUp(self):
        self.require_onvif()
        self.private_copy()
        with open(self.copy.path("KeyboardParams.txt"), "w") as f:
            f.write(LINE)
        with open(self.copy.path("Config", "Recover.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="gb2312" ?>\n<RecoverInfo>'
                    '<DispStatus UserName="admin" DispMode="4" />'
                    '<SurStauts UserName="admin" DevId="ONVIF1" DevName="Dome" WndNo="0" MonitorNum="0" '
                    'DispMode="4" /></RecoverInfo>')
        self.com_dir = tempfile.TemporaryDirectory(prefix="qelm2-com-")
        self.addCleanup(self.com_dir.cleanup)
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.slave_name = os.ttyname(slave)
        os.symlink(self.slave_name, os.path.join(self.com_dir.name, "COM3"))
        os.close(slave)
        self.addCleanup(os.close, self.master)

    def run_with(self, camera, check):
        write_devices(self.copy, device_xml("Dome", "ONVIF1", online=0, password="admin",
                                            onvif_address=f"http://127.0.0.1:{camera.port}/onvif/device_service"))
        with self.start(env={"QELM2_COM_DIR": self.com_dir.name}) as app:
            e2e.log_in(app)
            app.wait_for(lambda: self.log_has("OpenCom(): COM3 open"), timeout=30, what="COM3 open")
            app.wait_for(lambda: any(f[:2] == ["call", "StreamPullControl::AddStream"] and "/Profile_" in f[2]
                                     for f in self.journal_lines()), timeout=60, what="the camera in its pane")
            app.wait_for(lambda: any(f[:2] == ["event", "CAuxPTZEvents::StatusEvent"] and f[3] == str(LOGGED_IN)
                                     for f in self.journal_lines() if len(f) > 3),
                         timeout=60, what="the device control's log-in over ONVIF")
            check(app)
            self.exit(app)

    def test_keyboard_bytes_reach_the_camera_through_its_serial_port(self):
        camera = self.onvif_camera("--serial")

        def check(app):
            os.write(self.master, bytes([0xA0, 0x01, 0x1D]))
            app.wait_for(lambda: camera.serial_data() == bytes([0xA0, 0x01, 0x1D]), timeout=30,
                         what="the bytes at the camera's serial port")
            # 17 bytes more: two pieces, in order.
            os.write(self.master, bytes(range(0x20, 0x31)))
            app.wait_for(lambda: len(camera.serial_data()) == 20, timeout=30, what="seventeen more bytes")
            self.assertEqual(camera.serial_data(), bytes([0xA0, 0x01, 0x1D]) + bytes(range(0x20, 0x31)))
            self.assertEqual(camera.asked().count("GetSerialPorts"), 1)
            self.assertIsNone(e2e.shown_message(app))

        self.run_with(camera, check)

    def sweep(self, flow, xonxoff):
        """A frame for camera 17 with command 0x13, then every byte value, on a
        line set to the flow control given: 0x11 and 0x13 are keyboard bytes
        (addresses, commands, checksums) unless the line was set to XON/XOFF."""
        with open(self.copy.path("KeyboardParams.txt"), "w") as f:
            f.write(LINE.replace("FlowControl=NONE", "FlowControl=" + flow))
        camera = self.onvif_camera("--serial")
        frame = bytes([0x11, 0x13, 0x5A]) + bytes(range(256))
        want = bytes(b for b in frame if not xonxoff or b not in (0x11, 0x13))

        def check(app):
            os.write(self.master, frame)
            # 0xff comes last: once it is there, everything that came is there.
            app.wait_for(lambda: camera.serial_data().endswith(b"\xff"), timeout=30,
                         what="the last byte at the camera's serial port")
            self.assertEqual(camera.serial_data().hex(), want.hex())
            fd = os.open(self.slave_name, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                iflag, _, cflag = termios.tcgetattr(fd)[:3]
            finally:
                os.close(fd)
            self.assertEqual(bool(iflag & termios.IXON), xonxoff)
            self.assertEqual(bool(iflag & termios.IXOFF), xonxoff)
            self.assertEqual(bool(cflag & termios.CRTSCTS), flow == "HARDWARE")

        self.run_with(camera, check)

    def test_every_byte_value_reaches_the_camera_without_flow_control(self):
        self.sweep("NONE", False)

    def test_every_byte_value_reaches_the_camera_with_hardware_flow_control(self):
        self.sweep("HARDWARE", False)

    def test_software_flow_control_takes_xon_and_xoff_as_chosen(self):
        self.sweep("SOFTWARE", True)

    def test_a_camera_without_a_serial_port_is_named_once(self):
        camera = self.onvif_camera()

        def check(app):
            def handed_on():
                return sum(1 for f in self.journal_lines() if f[:2] == ["call", "CAuxPtzCtrl::PtzControl"])

            def piece(b):
                # One byte at a time, each its own piece.
                before = handed_on()
                os.write(self.master, bytes([b]))
                app.wait_for(lambda: handed_on() > before, timeout=30, what="the piece handed on")

            piece(0xA0)
            app.wait_for(lambda: any(f[:2] == ["call", "OVF_GetSerialPort"] for f in self.journal_lines()), timeout=30,
                         what="the serial port lookup")
            # The next pieces are refused: one message names the camera.
            for b in range(0x40, 0x44):
                piece(b)
            try:
                text = e2e.take_message(app, timeout=30)
            except Exception:
                print([f for f in self.journal_lines() if "PtzControl" in f[1] or "Keyboard" in f[1]
                       or "Serial" in f[1]])
                raise
            self.assertEqual(text, "Dome: " + e2e.string(REFUSED_TEXT))
            for b in range(0x50, 0x54):
                piece(b)
            time.sleep(0.5)  # a second message would show by now
            self.assertIsNone(e2e.shown_message(app))
            self.assertNotIn("SendReceiveSerialCommand", camera.asked())

        self.run_with(camera, check)


if __name__ == "__main__":
    unittest.main()
