#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test headless, loopback only.
#   --build-only   stop after the build (as the first argument)
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
export QELM2_LOOPBACK_ONLY=1
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
BUILD=build/asan
# clang: the sanitized build takes about three quarters of GCC's time.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELM2_SANITIZE=ON -DQELM2_WERROR=ON >/dev/null
cmake --build "$BUILD"
if [ "${1:-}" = --build-only ]; then
  exit 0
fi
cd "$BUILD"
# Many tests mostly wait on sockets, players and X displays: on a small
# machine four at a time keep two cores busy without starving any of them
# (eight starve the live test cameras' encoders and the timed logins).
JOBS=$(nproc)
(( JOBS < 4 )) && JOBS=4
ctest --output-on-failure -j "$JOBS" "$@"
