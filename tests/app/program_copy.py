"""A private copy of the built program folder, so each end-to-end run has its
own Config folder, lock and log (the program keeps them beside itself)."""
import glob
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import reaper  # noqa: E402

LIBRARIES = ["DadAROZar", "ZeraRaroVozero", "AviRecord", "ZizevaVED", "PlayBackCtrl", "StreamPlayer"]


class ProgramCopy:
    def __init__(self, exe):
        src = os.path.dirname(os.path.abspath(exe))
        self.tmp = tempfile.TemporaryDirectory(prefix="qelm2-prog-")
        self.dir = self.tmp.name
        reaper.watch_folder(self.dir)
        for name in os.listdir(src):
            path = os.path.join(src, name)
            # Only the built folders: those a run from the build folder leaves
            # (Config, its log, alarms, records) stay out, each copy keeps its own.
            if name == "MapData" and os.path.isdir(path):
                shutil.copytree(path, os.path.join(self.dir, name))  # the map files are written there
            elif name == "Images" and os.path.isdir(path):
                os.symlink(path, os.path.join(self.dir, name))  # pictures: read only
            elif name == os.path.basename(exe) or name == "Watch" or name.endswith((".so", ".lang", ".wav")):
                shutil.copy2(path, os.path.join(self.dir, name))
        self.exe = os.path.join(self.dir, os.path.basename(exe))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def log_lines(self):
        files = glob.glob(self.path("*-Log", "clientlog.txt"))
        if not files:
            return []
        with open(files[0], "rb") as f:
            text = f.read().decode("gb18030", "replace")
        # "[Qelm2]:<19 chars of time>  <message>"
        return [line[29:] if line.startswith("[Qelm2]:") else line for line in text.splitlines()]

    def pids(self, name):
        """Processes running a program of this copy."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/exe") == self.path(name):
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def cleanup(self):
        for name in ("Watch", os.path.basename(self.exe)):  # the watchdog first, or it restarts the client
            for pid in self.pids(name):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.tmp.cleanup()


def device_xml(name, dev_id, port=554, online=1, password="123456", ip="127.0.0.1", platform=0, onvif_address="",
               res="", kind=1, ptz_port=5000):
    """One <Dev> record of the device file: a camera (kind 1; 0 a DVS, 2 a decoder) with log-in admin."""
    onvif = f"<OnvifDev>1</OnvifDev><OnvifSerAddr>{onvif_address}</OnvifSerAddr>" if onvif_address else \
        "<OnvifDev>0</OnvifDev>"
    return (f"<Dev><DevType>{kind}</DevType><Online>{online}</Online><PtzPort>{ptz_port}</PtzPort>"
            "<LoginName>admin</LoginName>"
            f"<LoginPsw>{password}</LoginPsw><VisitMod>0</VisitMod><CurNVRChannel>0</CurNVRChannel>"
            f"<NVRChannels>0</NVRChannels><UseP2P>0</UseP2P><nPltDev>{platform}</nPltDev>{onvif}"
            f"<RtpOverRtsp>1</RtpOverRtsp><VideoPort>{port}</VideoPort>"
            f"<DevName>{name}</DevName><DevId>{dev_id}</DevId><GroupName>Default</GroupName>"
            f"<IPAddr>{ip}</IPAddr><DefRes>{res}</DefRes><Resolution>{res}</Resolution></Dev>")


def write_devices(copy, *devices, tail=""):
    """The copy's Config/DevInfo.xml with these <Dev> records, all in the group "Default"; tail
    is more of the file's elements after the group list."""
    os.makedirs(copy.path("Config"), exist_ok=True)
    with open(copy.path("Config", "DevInfo.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="gb2312" ?>\n<DevInfo><DevList>' + "".join(devices) + "</DevList>"
                "<GroupList><Group><GroupName>Default</GroupName><nType>1</nType></Group></GroupList>"
                + tail + "</DevInfo>")
