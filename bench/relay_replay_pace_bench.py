"""The real program replaying recordings over its relay service to a remote
client (relay_peer), run by bench/relay_replay_pace_bench.sh on a Release
build.

Three recordings of the program's own MP4 recorder in a plan's folder, as
its cameras leave them: 32 s of sound alone in G.711 mu-law (20 ms frames),
34 s of sound alone in AAC (16 kHz, 64 ms frames) and, beside them, 5 s of
pictures (25 a second) with their sound. Each is replayed by file at the
client's speeds 1x, 2x and 4x (codes 1, 2, 3), and each sound-only one once
more at 1x with a pause of 3 s after 5 s, then continued. Per replay: its
length as the client saw it (the arrivals of the first and last frames that
pace it: the pictures, or the sound frames in a file without pictures)
against the file's span at the speed, as a ratio: 1.00 is the file's length,
the goal is within 10 % (0.90 to 1.10). For the pause: the longest silence
(the pause: 3,000 ms; frames while paused would cut it) and the ratio of what
came after. RUNS runs (3), each a program start on a fresh copy, the load
beside each, then one run under a busy loop per core; last, each figure's
min / median / max over the quiet runs.

The table's 2x for pictures is 1000 / rate / 2 - 5 ms a picture (15 ms at 25
a second: 2.67x), so pictures at 2x show 0.75 against 2x."""
import os
import shutil
import statistics
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import fair  # noqa: E402
from test_relay_server_e2e import NAME, RelayServerE2E, frames_of, make_mp4  # noqa: E402

RUNS = int(os.environ.get("QELM2_PACE_RUNS", "3"))
RECORDINGS = (("mu-law", "ulaw", 32), ("AAC", "aac", 34), ("pictures", None, 5))
SPEEDS = ((1, 1.0), (2, 2.0), (3, 4.0))
PAUSE_AFTER, PAUSE_FOR = 5, 3


def make_sound(path, codec, seconds):
    """A sound-only recording of the program's MP4 recorder (rec_mp4 --sound-only) of ffmpeg's tone."""
    work = path + ".parts"
    os.makedirs(work)
    source = os.path.join(work, "sound")
    encode = ["-ar", "8000", "-f", "mulaw"] if codec == "ulaw" else ["-c:a", "aac", "-b:a", "32k", "-f", "adts"]
    rate = 8000 if codec == "ulaw" else 16000
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate={rate}:duration={seconds}", "-ac", "1", *encode, source],
                   check=True, timeout=120)
    subprocess.run([os.environ["QELM2_REC_MP4"], path, "--sound-only", codec, source], check=True, timeout=60,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(work)


def ratio(frames, rate):
    """The arrivals' span over the file's span at the rate; None with fewer than two frames."""
    if len(frames) < 2:
        return None
    span = (float(frames[-1]["ms"]) - float(frames[0]["ms"])) / rate
    return (int(frames[-1]["at"]) - int(frames[0]["at"])) / span if span > 0 else None


def shown(value):
    """A ratio with three decimals, a time in whole ms, or "none"."""
    return "none" if value is None else f"{value:.3f}" if isinstance(value, float) else str(value)


def spread(values):
    values = [v for v in values if v is not None]
    return " / ".join(shown(v) for v in (min(values), statistics.median(values), max(values))) if values else "none"


class ReplayPaceBench(RelayServerE2E):
    def recordings(self):
        """{label: path} of the three recordings in the plan's folder of today."""
        import datetime
        storage = self.copy.path("storage")
        folder = self.day_folder(storage, "Schedule", datetime.date.today())
        paths = {}
        for i, (label, codec, seconds) in enumerate(RECORDINGS):
            path = os.path.join(folder, f"10{i}000-av-1.mp4")
            if codec:
                make_sound(path, codec, seconds)
            else:
                make_mp4(path, seconds, True)
            paths[label] = path
        self.write_plan(storage)
        return paths

    def driving(self, lines, label):
        media = "0" if label == "pictures" else "1"
        return [f for f in frames_of(lines, "replaydata") if f["kind"] == media]

    def one_run(self, run, loaded):
        """One program start on a fresh copy: {figure: value}."""
        if run > 1:
            self.setUp()
        paths = self.recordings()
        out = {}
        load0 = fair.load()
        with self.start() as app:
            for label, path in paths.items():
                seconds = next(s for l, _, s in RECORDINGS if l == label)
                for code, rate in SPEEDS:
                    lines = self.peer("replay", NAME, path, "until", "replay", "20", "speed", path, "0", "0", code,
                                      "until", "replaystop", int(seconds / rate * 3) + 30,
                                      timeout=int(seconds / rate * 3) + 60)
                    out[f"{label} {rate:g}x"] = ratio(self.driving(lines, label), rate)
                if label == "pictures":
                    continue
                lines = self.peer("replay", NAME, path, "until", "replay", "20", "speed", path, "0", "0", "1",
                                  "wait", PAUSE_AFTER, "ctrl", path, "0", "0", "3", "wait", PAUSE_FOR,
                                  "ctrl", path, "0", "0", "4", "until", "replaystop", seconds * 3 + 30,
                                  timeout=seconds * 3 + 60)
                got = self.driving(lines, label)
                gaps = [int(b["at"]) - int(a["at"]) for a, b in zip(got, got[1:])]
                longest = max(range(len(gaps)), key=gaps.__getitem__) if gaps else 0
                out[f"{label} pause ms"] = gaps[longest] if gaps else None
                out[f"{label} after pause"] = ratio(got[longest + 1:], 1.0)
            self.assertEqual(app.close_main("admin", 30), 0, app.output())
        out["load"] = f"{load0}->{fair.load()}"
        figures = ", ".join(f"{k} {shown(v)}" for k, v in out.items() if k != "load")
        print(f"run {run}{' +busy loop per core' if loaded else ''} (load {out['load']}): {figures}", flush=True)
        return out

    def test_pace(self):
        runs = [self.one_run(run + 1, False) for run in range(RUNS)]
        with fair.background_load(True):
            busy = self.one_run(RUNS + 1, True)
        print(f"over {RUNS} runs, min / median / max (loads: {', '.join(r['load'] for r in runs)}); "
              f"under a busy loop per core (load {busy['load']}):", flush=True)
        for key in runs[0]:
            if key == "load":
                continue
            print(f"  {key:22} {spread([r[key] for r in runs])}   busy {shown(busy[key])}", flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "ReplayPaceBench.test_pace"])
