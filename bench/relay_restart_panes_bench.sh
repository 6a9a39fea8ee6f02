#!/usr/bin/env bash
# A parent restarted under a child showing two of its cameras in panes 0 and
# 1: how soon both panes move again after the child's new log-in; or (case
# "child") the child restarted itself (see bench/relay_restart_panes_bench.py).
#   bench/relay_restart_panes_bench.sh [build folder] [parent|child]   (default build/release parent)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_REC_AVI="$BUILD/tests/bin/rec_avi"
export QELM2_HOSTILE_PEER="$BUILD/bin/relay_hostile_peer"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$ROOT/bench/relay_restart_panes_bench.py" "${2:-parent}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
