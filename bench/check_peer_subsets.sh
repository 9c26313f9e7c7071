#!/usr/bin/env bash
# Compiles every benchmark program that has peer rows once for each of the 16 subsets of the
# peers (LMDB, RocksDB, LevelDB, SQLite), with the build's -Werror: a helper left outside the
# guard of its only users fails here. Needs all four peers installed. Usage:
#   bench/check_peer_subsets.sh [build-dir]        (default /tmp/zops-peer-subsets)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-/tmp/zops-peer-subsets}"
peers=(LMDB ROCKSDB LEVELDB SQLITE)
objects=(bench/CMakeFiles/zoLss_bench.dir/zoLss_bench.cc.o
         bench/CMakeFiles/zoPersistStore_bind_bench.dir/zoPersistStore_bind_bench.cc.o
         bench/CMakeFiles/zoPersistStore_btree_bench.dir/zoPersistStore_btree_bench.cc.o
         bench/CMakeFiles/zoPersistStore_persist_bench.dir/zoPersistStore_persist_bench.cc.o)
for ((mask = 15; mask >= 0; --mask)); do
  args=()
  names=()
  for i in "${!peers[@]}"; do
    if (((mask >> i) & 1)); then
      args+=("-DNORV_BENCH_${peers[i]}=ON")
      names+=("${peers[i]}")
    else
      args+=("-DNORV_BENCH_${peers[i]}=OFF")
    fi
  done
  echo "== peers: ${names[*]:-none}"
  out="$(cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORV_BUILD_TESTS=OFF \
    -DNORV_BUILD_EXAMPLES=OFF -DNORV_BUILD_TOOLS=OFF -DNORV_BENCH_PEERS=ON "${args[@]}")"
  # Every peer asked for must have been found, or this subset is not the one checked.
  built_in="$(sed -n 's/.*Benchmark peers built in: \(.*\);.*/\1/p' <<<"$out")"
  if [[ "$built_in" != "${names[*]:-}" ]]; then
    echo "asked for '${names[*]:-}', found '$built_in': install every peer first" >&2
    exit 1
  fi
  cmake --build "$build" -j2 --target "${objects[@]}"
done
echo "every subset of the peers compiles"
