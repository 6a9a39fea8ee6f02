#!/usr/bin/env bash
# The real program's relay service under hostile peers for many rounds (each
# round a connection per hostile frame): its resident size after a warm-up
# against the end, and a good client served afterwards.
#   bench/relay_hostile_soak.sh [rounds] [build folder]   (default 5000, build/release)
# The sanitizer's own bookkeeping grows with every thread the program starts
# (one per login check), so long soaks belong to a Release build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${2:-$ROOT/build/release}"
export QELM2_HOSTILE_ROUNDS="${1:-5000}"
export QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
export QELM2_EXE="$BUILD/bin/$(sed -n 's/^set(QELM2_EXE_NAME \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")"
export QELM2_RELAY_PEER="$BUILD/tests/bin/relay_peer" QELM2_REC_AVI="$BUILD/tests/bin/rec_avi"
exec python3 "$ROOT/tests/app/test_relay_server_e2e.py" -v RelayServerE2E.test_memory_stays_flat_under_hostile_peers
