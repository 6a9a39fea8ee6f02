#!/usr/bin/env bash
# A relay parent that flips its list against the real program as its client:
# the log lines and message boxes it makes, the window's answer times; then an
# honest parent whose list changes once a minute (see bench/relay_refusal_bench.py).
#   bench/relay_refusal_bench.sh [build folder]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_HOSTILE_PEER="$BUILD/bin/relay_hostile_peer"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$ROOT/bench/relay_refusal_bench.py"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
