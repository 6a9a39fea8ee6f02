#!/usr/bin/env bash
# The main window's message box answered by Esc, Enter and Space pressed on a real
# display (see bench/msgbox_keys_bench.py).
#   bench/msgbox_keys_bench.sh [build folder] [bench options]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
shift || true
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$ROOT/bench/msgbox_keys_bench.py" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
