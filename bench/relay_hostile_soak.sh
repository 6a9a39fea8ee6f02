#!/usr/bin/env bash
# The real program under hostile relay peers (phases of the service and one of
# the relay client, QELM2_SOAK_PHASE seconds each; then rotations through new
# addresses, about 6 minutes each, and the relay client amid them, about 3):
# good log-in times, live frame rate, resident sizes, crashes.
#   bench/relay_hostile_soak.sh [phase seconds] [build folder] [Soak.test_...]   (default 40, build/release, all)
# A Release build: the sanitizer's own bookkeeping grows with every thread.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${2:-$ROOT/build/release}"
export QELM2_SOAK_PHASE="${1:-40}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_RELAY_PEER="$BUILD/tests/bin/relay_peer" QELM2_REC_AVI="$BUILD/tests/bin/rec_avi"
export QELM2_HOSTILE_PEER="$BUILD/bin/relay_hostile_peer"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/relay_hostile_soak.py" "${@:3}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
