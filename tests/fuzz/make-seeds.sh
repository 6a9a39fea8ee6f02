#!/usr/bin/env bash
# Rebuilds the fuzz seeds that are made rather than written: media from ffmpeg
# and records packed by Python. The files are kept under tests/fuzz/corpus/;
# run this only to change them, then commit what it wrote.
#   tests/fuzz/make-seeds.sh [fuzz_target ...]   (default: every target here)
set -euo pipefail

CORPUS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus"

seed_fuzz_mp4_reader() {
  # Small MP4 files made by ffmpeg (H.264 + AAC, H.265 + mu-law, audio only).
  local lavfi="-f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine=sample_rate=8000"
  ffmpeg -nostdin -v error -y $lavfi -t 0.5 -c:v libx264 -bf 0 -g 3 -c:a aac -f mp4 "$1/h264_aac.mp4" || true
  ffmpeg -nostdin -v error -y $lavfi -t 0.5 -c:v libx265 -x265-params log-level=error:bframes=0 -c:a pcm_mulaw -f mov "$1/h265_ulaw.mov" || true
  ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=16000 -t 0.3 -c:a aac -f mp4 "$1/aac.mp4" || true
  printf '\x00\x00\x00\x08moov' >"$1/empty_moov"
}

# SPS units behind a codec byte (0 H.264, 1 H.265): sizes that crop, a high
# profile of 4:2:2 at 10 bits, a VUI with a colour description, 4:4:4 at 10
# bits, and the same named 144 (the 2005 High 4:4:4: " as144" renames it).
seed_fuzz_picture_format() {
  local tmp
  tmp="$(mktemp -d)"
  local n=0
  for args in "-s 176x144 -c:v libx264" "-s 642x362 -c:v libx264" \
      "-s 320x240 -c:v libx264 -pix_fmt yuv422p10le" "-s 320x240 -c:v libx264 -color_primaries bt709" \
      "-s 642x362 -c:v libx265 -x265-params log-level=error" "-s 322x242 -c:v libx264 -pix_fmt yuv444p10le" \
      "-s 322x242 -c:v libx264 -pix_fmt yuv444p10le as144"; do
    n=$((n + 1))
    local kind=0 ext=h264 profile=0
    case "$args" in *libx265*) kind=1 ext=hevc ;; esac
    case "$args" in *" as144") profile=144 args="${args% as144}" ;; esac
    # shellcheck disable=SC2086
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=rate=25 -frames:v 1 $args -f $ext "$tmp/v" || continue
    python3 - "$tmp/v" "$kind" "$1/sps$n" "$profile" <<'PY'
import sys
data, kind, profile = open(sys.argv[1], "rb").read(), int(sys.argv[2]), int(sys.argv[4])
for unit in data.split(b"\x00\x00\x01"):
    unit = unit.rstrip(b"\x00")
    if unit and ((unit[0] >> 1) & 0x3F if kind else unit[0] & 0x1F) == (33 if kind else 7):
        if profile:
            unit = unit[:1] + bytes([profile]) + unit[2:]
        open(sys.argv[3], "wb").write(bytes([kind]) + unit)
        break
PY
  done
  rm -rf "$tmp"
}

# Camera frames for the recorder: a head (codecs, frame rate, configuration
# bytes) and frames (flags, time step, 16-bit length, bytes): real H.264 and
# H.265 access units with G.711 and ADTS AAC from ffmpeg, and small
# hand-made streams (sets as frames of their own, sets only in the record).
seed_fuzz_mp4_recorder() {
  local tmp
  tmp="$(mktemp -d)"
  local lavfi="-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.4"
  ffmpeg -nostdin -v error -y $lavfi -c:v libx264 -bf 0 -g 5 -x264-params aud=1 -f h264 "$tmp/v.h264" || true
  ffmpeg -nostdin -v error -y $lavfi -c:v libx265 -x265-params log-level=error:bframes=0:keyint=5:aud=1:repeat-headers=1 \
    -f hevc "$tmp/v.hevc" || true
  ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=8000 -t 0.4 -c:a pcm_mulaw -f mulaw "$tmp/a.ul" || true
  ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=16000 -t 0.4 -c:a aac -f adts "$tmp/a.aac" || true
  python3 - "$1" "$tmp" <<'PY'
import os, struct, sys
out, tmp = sys.argv[1], sys.argv[2]
def read(name):
    path = os.path.join(tmp, name)
    return open(path, "rb").read() if os.path.exists(path) else b""
def split(data, aud):
    parts = data.split(aud)
    return [aud + p for p in parts[1:]]
def adts(data):
    frames, pos = [], 0
    while pos + 7 <= len(data) and data[pos] == 0xFF:
        n = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        if n < 7:
            break
        frames.append(data[pos:pos + n])
        pos += n
    return frames
def frame(video, key, data, step=40, collect=False):
    flags = (1 if video else 0) | (2 if key else 0) | (4 if collect else 0)
    return bytes([flags, (step // 7) & 0xFF]) + struct.pack(">H", len(data)) + data[:0xFFFF]
def head(video, audio, rate=25, config=b""):
    return bytes([video | (audio << 2), rate, len(config)]) + config
def interleave(vframes, aframes, h265=False):
    body = b""
    for i, v in enumerate(vframes):
        key = (h265 and b"\x00\x00\x00\x01\x40\x01" in v) or (not h265 and b"\x00\x00\x00\x01\x67" in v)
        body += frame(True, key, v, collect=h265)
        if i < len(aframes):
            body += frame(False, True, aframes[i], step=0)
    return body
h264 = split(read("v.h264"), b"\x00\x00\x00\x01\x09")
h265 = split(read("v.hevc"), b"\x00\x00\x00\x01\x46\x01")
ulaw = [read("a.ul")[i:i + 320] for i in range(0, len(read("a.ul")), 320)]
aac = adts(read("a.aac"))
if h264:
    open(out + "/h264_g711", "wb").write(head(1, 4) + interleave(h264, ulaw))
if h265:
    open(out + "/h265_aac", "wb").write(head(2, 1) + interleave(h265, aac, h265=True))
def annexb(*units):
    return b"".join(b"\x00\x00\x00\x01" + u for u in units)
sps, pps = b"\x67\x4d\x40\x28\x95\xa0\x1e", b"\x68\xee\x3c\x80"
idr, p = b"\x65" + b"\x11" * 40, b"\x41" + b"\x22" * 20
open(out + "/sets_in_record", "wb").write(head(1, 2, config=annexb(sps, pps))
    + frame(True, False, annexb(p)) + frame(True, True, annexb(idr)) + frame(True, False, annexb(p, p, p))
    + frame(False, True, b"\x00\x10\x00\x38" + b"\x21" * 7))
vps, hsps, hpps = b"\x40\x01" + b"\x0c" * 20, b"\x42\x01" + b"\x01" * 24, b"\x44\x01\xc1\x72"
open(out + "/h265_sets_as_frames", "wb").write(head(3, 4, rate=200)
    + frame(True, False, annexb(vps), collect=True) + frame(True, False, annexb(hsps), collect=True)
    + frame(True, False, annexb(hpps), collect=True) + frame(True, True, annexb(b"\x26\x01" + b"\x33" * 30))
    + frame(True, False, annexb(b"\x02\x01" + b"\x44" * 10), step=-70) + frame(False, True, b"\xff\xf1" + b"\x7f" * 158))
PY
  rm -rf "$tmp"
}

# AVI record files: whole files of both header forms (finished, with an odd
# chunk, unfinished), files a crash cut (the writer's template header: in a
# chunk, in a chunk's head, in the index being written, the header alone),
# and compact inputs that the target puts behind a header.
seed_fuzz_avi_reader() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def chunks(items):
    data, index, off = b"", b"", 4
    for code, flags, payload in items:
        data += code + struct.pack("<I", len(payload)) + payload
        index += code + struct.pack("<III", flags, off, len(payload))
        off += 8 + len(payload)
    return data, index
def avi(av, handler, items, finished=True, template=False):
    size = 9896 if av else 5672
    h = bytearray(size)
    h[0:4] = b"RIFF"; h[8:12] = b"AVI "
    if template:  # as the writer begins a file: the header's own size, 1801 pictures
        struct.pack_into("<I", h, 4, size - 8)
        struct.pack_into("<I", h, 140, 1801)
    struct.pack_into("<I", h, 56, 2 if av else 1)
    struct.pack_into("<II", h, 64, 176, 144)
    h[112:116] = handler
    struct.pack_into("<I", h, 132, 25)
    if av:
        struct.pack_into("<I", h, 4360, 1)
    h[size - 12:size - 8] = b"LIST"; h[size - 4:size] = b"movi"
    data, index = chunks(items)
    pad = b"\xff" * ((4 - len(data) % 4) % 4)
    tail = pad + b"idx1" + struct.pack("<I", len(index)) + index
    if finished:
        struct.pack_into("<I", h, size - 8, len(data) + len(pad) + 4)
        return bytes(h) + data + tail
    return bytes(h) + data + (tail if template == "index" else b"")
idr = b"\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x68\xce\x00\x00\x00\x01\x65\x88\x80"
p = b"\x00\x00\x00\x01\x41\x9a\x02"
hevc = b"\x00\x00\x00\x01\x40\x01\x0c\x00\x00\x00\x01\x42\x01\x01\x00\x00\x00\x01\x26\x01\xaf"
items = [(b"00dc", 16, idr)] + [(b"00dc", 0, p)] * 30 + [(b"00dc", 16, idr)]
open(out + "/video.avi", "wb").write(avi(False, b"H264", items))
open(out + "/av.avi", "wb").write(avi(True, b"H264", [(b"01wb", 16, b"\x7f" * 5)] + items[:5] + [(b"01wb", 16, b"\x01")]))
open(out + "/unfinished.avi", "wb").write(avi(False, b"H264", items[:8], finished=False)[:-3])
sound = [(b"01wb", 16, b"\x7f" * 320)]
av_items = [x for item in items[:10] for x in sound + [item]]
open(out + "/cut-in-chunk.avi", "wb").write(avi(False, b"H264", items[:12], False, True)[:-4])
open(out + "/cut-in-chunk-head.avi", "wb").write(avi(False, b"H264", items[:12], False, True)[:-len(p) - 5])
open(out + "/cut-av-in-sound.avi", "wb").write(avi(True, b"H264", av_items + sound, False, True)[:-100])
open(out + "/cut-in-index.avi", "wb").write(avi(True, b"H264", av_items, False, "index")[:-20])
open(out + "/cut-header-alone.avi", "wb").write(avi(True, b"H264", [], False, True))
open(out + "/hevc.avi", "wb").write(avi(False, b"H265", [(b"00dc", 16, hevc), (b"00dc", 0, b"\x00\x00\x00\x01\x02\x01\xd0")]))
open(out + "/mpeg4.avi", "wb").write(avi(False, b"XVID", [(b"00dc", 16, b"\x00\x00\x01\x01" + b"\x22" * 30)]))
data, index = chunks(items[:6])
open(out + "/compact", "wb").write(bytes([0, 0]) + struct.pack("<I", 25) + struct.pack("<I", len(data) + 4) + data + b"idx1" + struct.pack("<I", len(index)) + index)
open(out + "/compact-walk", "wb").write(bytes([1, 2]) + struct.pack("<I", 0xFFFFFFFF) + b"\xff\xff\xff\xff" + chunks([(b"00dc", 16, hevc)])[0])
PY
}

# Device-control events: kind, id, code (4 bytes), payload length, payload.
seed_fuzz_aux_ptz_events() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def ev(kind, dev, code, payload=b""):
    return bytes([kind, dev]) + struct.pack("<i", code) + bytes([len(payload)]) + payload
alarm = struct.pack("<ii", 14, 3) + b"motion".ljust(168, b"\0")
open(out + "/status", "wb").write(ev(0, 1, 26, b"4") + ev(0, 1, 27, b"0101") + ev(0, 2, 30, b"55") + ev(0, 1, 3))
open(out + "/answers", "wb").write(ev(1, 1, 0, b"<PTZ/>") + ev(2, 1, 1012, b"V1.2") + ev(2, 2, 1014, b"<Disk/>")
    + ev(2, 1, (0x7f << 24) | 1017) + ev(2, 1, 1021, b"<RecFile/>") + ev(2, 1, 3001, b"0101"))
open(out + "/alarms", "wb").write(ev(3, 1, 0, alarm) + ev(3, 1, 0, alarm) + ev(3, 0, 0, alarm) + ev(3, 2, 0, alarm[:100]))
open(out + "/media", "wb").write(ev(4, 1, 7, b"\x01" * 40) + ev(5, 1, 3, b"<Speak/>") + ev(5, 1, 4, b"<Param/>")
    + ev(6, 1, 0) + ev(7, 2, 50))
PY
}

# Talk-back packets: a 16-bit length, then a PacketHead and mu-law bytes.
seed_fuzz_audio_input() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def pkt(key, payload, kind=3, size=None, seq=0):
    head = b"\0" * 8 + struct.pack("<HH", seq, len(payload) if size is None else size) + b"\0\0" + bytes([kind, 0]) + struct.pack("<I", key)
    body = head + payload
    return struct.pack("<H", len(body)) + body
open(out + "/ordered", "wb").write(b"".join(pkt(k, bytes([0x20 + k]) * 160, seq=k) for k in range(12)))
open(out + "/shuffled", "wb").write(b"".join(pkt(k, b"\xff" * 160) for k in (5, 2, 9, 0, 7, 1, 8, 3, 6, 4, 4, 11)))
open(out + "/edges", "wb").write(b"".join(pkt(k, b"\x80" * 160) for k in range(10)) + pkt(20, b"\x00" * 1361)
    + pkt(21, b"\x00" * 1360) + pkt(22, b"\x11" * 160, kind=0) + pkt(23, b"\x11" * 40, size=400)
    + struct.pack("<H", 10) + b"\0" * 10 + pkt(24, b"\x22" * 1700))
PY
}

seed_fuzz_udp_login() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def pkt(cmd, length, body=b""):
    b = b"kwzd" + struct.pack("<IHHI", length - 16, 16, cmd, 0) + body
    return b + bytes(max(0, length - len(b)))
open(out + "/login_ok", "wb").write(pkt(6, 160, struct.pack("<IIII", 0, 0, 0x11, 0x22)))
open(out + "/login_refused", "wb").write(pkt(6, 160, struct.pack("<I", 1)))
open(out + "/login_short", "wb").write(pkt(6, 159))
open(out + "/keepalive_rsp", "wb").write(pkt(10, 16))
text = b"ip:10.1.2.3\r\nptz:8091\r\nweb:80\r\nvideo:554\r\nph:1"
open(out + "/notice", "wb").write(pkt(2, 1232, struct.pack("<QI", 2**64 - 1, 100001004) + text))
open(out + "/notice_long", "wb").write(pkt(2, 1300, struct.pack("<QI", 7, 100001001) + b"A" * 1204))
open(out + "/notice_short", "wb").write(pkt(2, 1000))
open(out + "/header_only", "wb").write(b"kwzd" + bytes(11))
PY
}

seed_fuzz_map_files() {
  # Files as the map view saves them: maps, a sub-map with its hot spot, placements.
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def field(text, size):
    b = text.encode("gb18030")[: size - 1]
    return b + bytes(size - len(b))
def map_rec(kind, name, image, parent, x, y):
    return struct.pack("<i", kind) + field(name, 1024) + field(image, 1024) + field(parent, 1024) + struct.pack("<ii", x, y)
def dev_rec(on, name, alarm, x, y):
    return field(on, 1024) + field(name, 256) + struct.pack("<iii", alarm, x, y)
maps = map_rec(0, "F1", "/pics/f1.jpg", "", 0, 0) + map_rec(1, "一楼", "/pics/a.jpg", "F1", 200, 150)
open(out + "/MapInfo.dll", "wb").write(maps)
open(out + "/MapInfo_tail", "wb").write(maps + b"z" * 500)
open(out + "/MapInfo_loop", "wb").write(map_rec(1, "A", "a", "B", 1, 1) + map_rec(1, "B", "b", "A", 2, 2))
open(out + "/MapDevInfo.dll", "wb").write(dev_rec("F1", "Cam-1", 1, 321, 45) + dev_rec("一楼", "Cam-2", 0, 10, 10))
PY
}

# Stream pull packets: codec, limit byte, then records of kind, 16-bit length, bytes.
seed_fuzz_stream_shaper() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def rec(kind, payload):
    return bytes([kind]) + struct.pack("<H", len(payload)) + payload
sc = b"\x00\x00\x00\x01"
sps, pps = sc + b"\x67\x42\x00\x1e\x95\xa8", b"\x00\x00\x01\x68\xce\x3c\x80"
idr, p = sc + b"\x65\x88\x84" + b"\x11" * 40, sc + b"\x41\x9a\x02" + b"\x22" * 20
open(out + "/h264", "wb").write(bytes([0, 8]) + rec(1, sps + pps) + rec(0x14, b"\x00\x00\x00\x01\x09\xf0" + sps + pps + idr)
    + rec(0x10, p) + rec(0x10, p[:20]) + rec(0, p[20:]) + rec(0x10, idr) + rec(0x18, p))
frag = b"\x41" + b"\xff" * 200
open(out + "/fragments", "wb").write(bytes([0, 1]) + rec(0x10, idr) + rec(0x10, frag) + b"".join(rec(0, frag) for _ in range(8))
    + rec(0x10, p))
vps, hsps, hpps = sc + b"\x40\x01\x0c\x01", sc + b"\x42\x01\x01\x01", sc + b"\x44\x01\xc1\x72"
open(out + "/h265", "wb").write(bytes([1, 20]) + rec(1, vps + hsps + hpps) + rec(0x10, sc + b"\x26\x01\xaf" + b"\x33" * 30)
    + rec(0x10, sc + b"\x02\x01\xd0" + b"\x44" * 10) + rec(0x10, vps + hsps + hpps + sc + b"\x28\x01\xaf"))
open(out + "/mpeg4", "wb").write(bytes([2, 3]) + rec(0x14, b"\x00\x00\x01\xb6" + b"\x10" * 50) + rec(0x10, b"\x00\x00\x01\xb6\x50" * 5))
open(out + "/aac", "wb").write(bytes([0, 0]) + rec(2, bytes([0x10, 0x13]) + b"\x21" * 100) + rec(3, b"\x21" * 300)
    + rec(2, bytes([0xf8, 0xa5])) + rec(3, b"\x55" * 8190))
PY
}

# The stream pull's own RTSP reading: a codec byte (0 H.264, 1 H.265, 2 MP4V-ES,
# 3 mu-law, 4 AAC), then what a camera sends after PLAY (read sizes come
# from the bytes themselves).
seed_fuzz_rtsp_wire() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def rtp(seq, ts, marker, payload, pt=96):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq, ts, 0x1234) + payload
def frame(ch, data):
    return b"$" + bytes([ch]) + struct.pack(">H", len(data)) + data
sdp = (b"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
       b"sprop-parameter-sets=Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwGUeLF1,aM48gA==\r\na=control:stream=0\r\n"
       b"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 mode=AAC-hbr;config=1408;"
       b"sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n")
answer = b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1/s/\r\nContent-Length: %d\r\n\r\n" % len(sdp) + sdp
sr = bytes([0x80, 200, 0, 6]) + b"\x00" * 24
h264 = (frame(0, rtp(1, 0, False, b"\x78\x00\x04\x67\x42\xc0\x15\x00\x04\x68\xce\x3c\x80"))
        + frame(0, rtp(2, 0, False, b"\x7c\x85" + b"\x11" * 200)) + frame(1, sr) + answer
        + frame(0, rtp(3, 0, True, b"\x7c\x45" + b"\x22" * 100)) + frame(0, rtp(5, 3600, True, b"\x41\x9a" + b"\x33" * 50)))
open(out + "/h264", "wb").write(bytes([0x40]) + h264)
h265 = (frame(0, rtp(1, 0, False, b"\x60\x01\x00\x03\x40\x01\x0c\x00\x03\x42\x01\x01"))
        + frame(0, rtp(2, 0, False, b"\x62\x01\x93" + b"\x44" * 300)) + frame(0, rtp(3, 0, True, b"\x62\x01\x53" + b"\x55" * 30)))
open(out + "/h265", "wb").write(bytes([0x21]) + h265)
mpeg4 = frame(0, rtp(1, 0, False, b"\x00\x00\x01\xb0\x01")) + frame(0, rtp(2, 0, True, b"\x00\x00\x01\xb6\x10" + b"\x66" * 40))
open(out + "/mpeg4", "wb").write(bytes([0x12]) + mpeg4)
open(out + "/pcmu", "wb").write(bytes([3]) + frame(0, rtp(1, 160, False, b"\xff" * 160, 0)) + frame(0, rtp(2, 320, False, b"\x7f" * 160, 0)))
aac = (frame(0, rtp(1, 0, True, b"\x00\x20\x00\x18\x00\x10\x01\x01\x01\x02\x02"))
       + frame(0, rtp(2, 2048, False, b"\x00\x10\x00\x30\x05\x05\x05\x05")) + frame(0, rtp(3, 2048, True, b"\x00\x10\x00\x30\x06\x06")))
open(out + "/aac", "wb").write(bytes([4]) + aac)
# A camera whose numbering skips the other track's packets between units,
# then jumps by more than half the numbers.
jumps = b"".join(frame(0, rtp(seq, ts, True, b"\x41\x9a" + bytes([seq & 0xff]) * 20))
                 for seq, ts in ((1, 0), (3, 3600), (6, 7200), (40006, 10800), (40007, 14400)))
open(out + "/h264_numbering", "wb").write(bytes([0x40]) + jumps)
PY
}

# The relay login guard's kept state: an empty one, and one of every kind
# of record (a failing and a suspect address, a name with two ring entries,
# a good pair), packed as the guard writes them.
seed_fuzz_guard_state() {
  python3 - "$1" <<'PY'
import struct, sys
out = sys.argv[1]
def head(addrs, names, good):
    return b"QLGS" + struct.pack("<IQqIIII", 1, 0x0123456789ABCDEF, 1765700000000, addrs, names, good, 0)
ring = struct.pack("<Qq", 11, 100) + struct.pack("<Qq", 12, 9000) + struct.pack("<Qq", 0, -1) * 6
full = (head(2, 1, 1) + struct.pack("<QiiQq", 11, 3, 0, 500, -1) + struct.pack("<Qiiqq", 12, 0, 2, -1, 10)
        + struct.pack("<QiIq", 21, 4, 0, 100) + ring + struct.pack("<Qq", 31, 0))
open(out + "/empty", "wb").write(head(0, 0, 0))
open(out + "/one_of_each", "wb").write(full)
PY
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(declare -F | awk '{print $3}' | sed -n 's/^seed_//p'))
fi
for name in "${targets[@]}"; do
  mkdir -p "$CORPUS/$name"
  "seed_$name" "$CORPUS/$name"
done
