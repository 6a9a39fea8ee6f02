"""The fake ONVIF camera program as the end-to-end tests read it: a request
it has answered is in asked() at once, in order, from a lone camera and from
cameras named by address (and a serial command's data with it); the list
stays readable after the camera stopped."""
import os
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_peers import FakeOnvifCamera  # noqa: E402

ROUNDS = 200  # answers read back one by one, each checked at once


def soap(op, inner=""):
    return (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
            f'<{op} xmlns="http://www.onvif.org/ver10/device/wsdl">{inner}</{op}></s:Body></s:Envelope>').encode()


def ask(port, op, inner="", address="127.0.0.1"):
    """One request, its whole answer read (the clock needs no log-in)."""
    req = urllib.request.Request(f"http://{address}:{port}/onvif/device_service", data=soap(op, inner),
                                 headers={"Content-Type": "application/soap+xml"})
    try:
        with urllib.request.urlopen(req, timeout=30) as answer:
            answer.read()
    except urllib.error.HTTPError as refused:  # an answer too: the request was served
        refused.read()


@unittest.skipUnless(FakeOnvifCamera.available(), "needs QELM2_FAKE_ONVIF")
class FakeOnvifCameraReports(unittest.TestCase):
    def camera(self, *args):
        cam = FakeOnvifCamera(*args)
        self.assertTrue(cam.port, "the fake ONVIF camera did not start")
        self.addCleanup(cam.stop)
        return cam

    def test_an_answered_request_is_listed_at_once(self):
        # A lone camera, and the first of two named ones (its port is the one printed).
        cases = (((), "127.0.0.1", "GetSystemDateAndTime"),
                 (("--address", "127.1.0.2", "--address", "127.1.0.3"), "127.1.0.2",
                  ("127.1.0.2", "GetSystemDateAndTime")))
        for args, address, entry in cases:
            with self.subTest(address=address, named=bool(args)):
                cam = self.camera(*args)
                for i in range(ROUNDS):
                    ask(cam.port, "GetSystemDateAndTime", address=address)
                    self.assertEqual(cam.asked().count(entry), i + 1, f"answer {i + 1} not listed")

    def test_a_serial_commands_data_comes_with_its_request(self):
        cam = self.camera("--serial")
        data = "<Token>Serial_1</Token><SerialData><Binary>AQL/</Binary></SerialData>"
        ask(cam.port, "SendReceiveSerialCommand", data)
        self.assertIn("SendReceiveSerialCommand", cam.asked())
        self.assertEqual(cam.serial_data(), b"\x01\x02\xff")

    def test_the_list_stays_after_the_camera_stopped(self):
        cam = self.camera()
        ask(cam.port, "GetSystemDateAndTime")
        cam.stop()
        self.assertEqual(cam.asked(), ["GetSystemDateAndTime"])
        self.assertEqual(cam.serial_data(), b"")


if __name__ == "__main__":
    unittest.main()
