#!/usr/bin/env bash
# The real program's own pane and two relay viewers while one address floods
# the relay port with connections (see bench/relay_flood_bench.py).
#   bench/relay_flood_bench.sh [build folder]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_RELAY_PEER="$BUILD/tests/bin/relay_peer" QELM2_REC_AVI="$BUILD/tests/bin/rec_avi"
export QELM2_HOSTILE_PEER="$BUILD/bin/relay_hostile_peer"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/relay_flood_bench.py"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
