#!/usr/bin/env bash
# Two copies on one machine relaying to each other: how soon the client says
# why it shows none of the parent's cameras, and how soon a camera plays with
# QELM2_MAC set apart (see bench/relay_twins_bench.py).
#   bench/relay_twins_bench.sh [build folder]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_REC_AVI="$BUILD/tests/bin/rec_avi"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/relay_twins_bench.py"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
