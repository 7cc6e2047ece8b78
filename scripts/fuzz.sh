#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz) and runs each for a bounded
# time on its seed corpus (fuzz/corpus/<target>/).
#
#   scripts/fuzz.sh SECONDS [TARGET...]     all targets when none is named
#
# FUZZ_JOBS=N runs N targets at a time (default 1). New inputs found go to
# build/fuzz/work/<target>/corpus, crashes to build/fuzz/work/<target>/ as
# crash-*, leak-*, timeout-* or oom-*; the seed folders are never written.
# Prints one summary line per target and exits non-zero when any target
# found something or failed to run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMIREBECK_SANITIZE="address;undefined" -DMIREBECK_BUILD_FUZZ=ON -DMIREBECK_BUILD_TESTS=OFF \
  -DMIREBECK_WERROR=ON >/dev/null
cmake --build "$build" --target mirebeck_fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

run_one() {
  local name=$1 work="$build/work/$1"
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  local status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 10 "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$name" \
    >"$work/log" 2>&1 || status=$?
  local execs findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  findings=$(find "$work" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' \
    -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  echo "fuzz $name: ${seconds}s, ${execs:-0} executions, $(find "$work/corpus" -type f | wc -l) new inputs, $findings findings, exit $status"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    tail -n 40 "$work/log" >&2
    return 1
  fi
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$name" ]; then
    echo "fuzz: no target $name" >&2
    failed=1
    continue
  fi
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
exit $failed
