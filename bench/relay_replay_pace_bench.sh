#!/usr/bin/env bash
# Replays of sound-only and picture recordings over the real program's relay
# service, their lengths against the files' (see bench/relay_replay_pace_bench.py).
#   bench/relay_replay_pace_bench.sh [build folder]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_RELAY_PEER="$BUILD/tests/bin/relay_peer" QELM2_REC_AVI="$BUILD/tests/bin/rec_avi"
export QELM2_REC_MP4="$BUILD/tests/bin/rec_mp4"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/relay_replay_pace_bench.py"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
