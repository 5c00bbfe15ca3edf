#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a given time, a few at once.
#   tests/fuzz/run.sh [--seconds N] [--parallel P] [--build-dir DIR] [TARGET...]
# N seconds per target (default 60); P targets at a time (default 1); all
# targets unless some are named. Each run starts from the seed corpus
# (tests/fuzz/corpus/<target>) plus what earlier runs found
# (DIR/work/<target>, kept between runs); a failing input is saved in
# DIR/artifacts/<target>/ and makes the script fail. Prints each target's
# executions and coverage (cov/ft, from libFuzzer's last line).
# Add a failing input to the seed corpus once it is mended: the replay tests
# (ctest -L fuzz) then check it on every build.
# KZHTTP_WERROR=ON in the environment makes every warning an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=60
parallel=1
build_dir=build-fuzz
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [--parallel P] [--build-dir DIR] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

bash scripts/setup.sh --fuzz
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="${KZHTTP_FUZZ_CC:-clang-14}" -DCMAKE_CXX_COMPILER="${KZHTTP_FUZZ_CXX:-clang++-14}" \
      -DKZHTTP_BUILD_FUZZERS=ON -DKZHTTP_BUILD_TESTS=OFF -DKZHTTP_BUILD_TOOLS=OFF \
      -DKZHTTP_BUILD_EXAMPLES=OFF -DKZHTTP_INSTALL=OFF -DKZHTTP_WERROR="${KZHTTP_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target kzhttp_fuzzers >/dev/null

if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its log is DIR/logs/<target>.log.
run_target() {
  local target=$1
  local binary="$build_dir/tests/fuzz/kzhttp_fuzz_$target"
  mkdir -p "$build_dir/work/$target" "$build_dir/artifacts/$target" "$build_dir/logs"
  "$binary" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
            -artifact_prefix="$build_dir/artifacts/$target/" \
            "$build_dir/work/$target" "tests/fuzz/corpus/$target" \
            >"$build_dir/logs/$target.log" 2>&1
}

failed=()
running=0
pids=()
names=()
for target in "${targets[@]}"; do
  if [ ! -x "$build_dir/tests/fuzz/kzhttp_fuzz_$target" ]; then
    echo "no fuzz target $target" >&2
    exit 2
  fi
  run_target "$target" &
  pids+=($!)
  names+=("$target")
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done

status=0
for i in "${!pids[@]}"; do
  target=${names[$i]}
  if ! wait "${pids[$i]}"; then
    # wait -n may already have reaped it: the log tells.
    :
  fi
  log="$build_dir/logs/$target.log"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$target: ${execs:-?} executions; last: ${last:-none}"
  if grep -qE 'ERROR: libFuzzer|fuzz property failed|runtime error|ERROR: AddressSanitizer' "$log"; then
    echo "$target FAILED, see $log and $build_dir/artifacts/$target/" >&2
    grep -E 'fuzz property failed|SUMMARY|runtime error' "$log" | head -5 >&2 || true
    status=1
  fi
done
exit "$status"
