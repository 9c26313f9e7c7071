#!/usr/bin/env bash
# Builds every benchmark in Release and runs them one after the other in one go, then prints the
# table of ratios against the peers (bench/summarise.py). Usage:
#   bench/run_all.sh [build-dir]        (default /tmp/zops-bench)
# Each program's JSON result is kept in <build-dir>/results/<program>.json. Set
# ZOPS_BENCH_FILTER to a regular expression to run only matching programs. The full run includes
# zoPersistStore_scale_bench at 10 M objects (several minutes); ZOPS_BENCH_QUICK=1 runs it at
# 1 M objects only.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-/tmp/zops-bench}"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2
mkdir -p "$build/results"
for program in "$build"/bench/*_bench; do
  name="$(basename "$program")"
  if [[ -n "${ZOPS_BENCH_FILTER:-}" && ! "$name" =~ $ZOPS_BENCH_FILTER ]]; then continue; fi
  echo "== $name" >&2
  args=()
  if [[ -n "${ZOPS_BENCH_QUICK:-}" && "$name" == zoPersistStore_scale_bench ]]; then
    args=(--benchmark_filter='ZopsResidentBytes|ZopsScale/1000000/')
  fi
  "$program" "${args[@]}" --benchmark_out="$build/results/$name.json" --benchmark_out_format=json >&2
done
python3 "$src/bench/summarise.py" "$build/results"
