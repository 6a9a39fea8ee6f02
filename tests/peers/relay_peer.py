"""Runs the relay_peer tool (a remote client of the relay service) and reads
its answers: one line each, a first word and key=value words.

The tool's path comes from QELM2_RELAY_PEER (the test's CMake entry sets it
with $<TARGET_FILE:relay_peer>).

    lines = run_relay_peer(port, "admin", digest, ["devlist", "until", "devlist", "30"])
    word, fields = lines[1]          # ("devlist", {"login": "1", "result": "0", ...})
"""

import os
import subprocess


def parse_line(line):
    """("word", {key: value}) of one output line."""
    parts = line.rstrip("\n").split(" ")
    fields = {}
    for part in parts[1:]:
        key, sep, value = part.partition("=")
        if sep:
            fields[key] = value
    return parts[0], fields


def relay_peer_path():
    path = os.environ.get("QELM2_RELAY_PEER", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("QELM2_RELAY_PEER does not name the relay_peer tool: %r" % path)
    return path


def run_relay_peer(port, user, digest, commands, addr="127.0.0.1", timeout=120):
    """Runs the tool to its end; its lines parsed, in order."""
    env = dict(os.environ, QELM2_LOOPBACK_ONLY="1")
    proc = subprocess.run([relay_peer_path(), addr, str(port), user, digest] + [str(c) for c in commands],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=timeout, text=True)
    return [parse_line(l) for l in proc.stdout.splitlines() if l]


def hex_frame(kind, payload=b"", magic=0x52535451, version=1, length=None):
    """A frame's bytes in hex for the tool's raw command (length may lie)."""
    import struct
    n = len(payload) if length is None else length
    return (struct.pack("<IHHI", magic, version, kind, n) + payload).hex().upper()
