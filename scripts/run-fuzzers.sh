#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each one for a bounded time on
# its seeds in tests/fuzz/corpus/<target>/; fails when any of them finds a crash.
#   FUZZ_SECONDS    seconds per target (default 30)
#   FUZZ_SEED       libFuzzer seed (default 0: random); CI fixes it so runs repeat
#   FUZZ_BUILD_DIR  build folder (default build/fuzz)
#   FUZZ_TARGETS    run only these targets (space-separated names)
#   FUZZ_JOBS       targets run side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY set to 1: build the targets and stop
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-30}"
CORPUS="$ROOT/tests/fuzz/corpus"
export QELM2_LOOPBACK_ONLY=1
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

"$ROOT/scripts/install-deps.sh"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQELM2_FUZZ=ON -DQELM2_BUILD_TESTS=OFF
cmake --build "$BUILD" --target qelm2_fuzzers
if [ "${FUZZ_BUILD_ONLY:-0}" = 1 ]; then
  exit 0
fi

WORK="$BUILD/fuzz/run"

# One target: seeds, a bounded run, and a FAILED marker when it found a crash.
run_target() {
  local exe="$1" name dir
  name="$(basename "$exe")"
  dir="$WORK/$name"
  mkdir -p "$dir/seeds" "$dir/corpus" "$dir/artifacts"
  if [ -d "$CORPUS/$name" ]; then
    cp -RL "$CORPUS/$name/." "$dir/seeds/"
  fi
  if ! "$exe" -seed="${FUZZ_SEED:-0}" -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$dir/seeds" >"$dir/log.txt" 2>&1; then
    touch "$dir/FAILED"
  fi
  touch "$dir/DONE"   # a step that failed under set -e leaves none
}

rm -rf "$WORK"
mkdir -p "$WORK"
# Each target is one thread: as many run side by side as there are cores,
# each for its own full time.
JOBS="${FUZZ_JOBS:-$(nproc)}"
targets=()
for exe in "$BUILD"/fuzz/bin/fuzz_*; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then
    continue
  fi
  targets+=("$exe")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets found in $BUILD/fuzz/bin" >&2
  exit 1
fi
echo "run-fuzzers: ${#targets[@]} targets, ${SECONDS_EACH}s each, $JOBS at a time"
for exe in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n || true
  done
  run_target "$exe" &
done
wait

failed=()
for exe in "${targets[@]}"; do
  name="$(basename "$exe")"
  dir="$WORK/$name"
  if [ -e "$dir/FAILED" ] || [ ! -e "$dir/DONE" ]; then
    failed+=("$name")
    tail -n 60 "$dir/log.txt" 2>/dev/null || true
    echo "run-fuzzers: $name FAILED; reproducer in $dir/artifacts/"
  else
    echo "run-fuzzers: $name $(grep -E '^stat::number_of_executed_units' "$dir/log.txt" || true)"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "run-fuzzers: crashes in ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzzers: ${#targets[@]} targets ran without a crash"
