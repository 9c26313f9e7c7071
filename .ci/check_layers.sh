#!/usr/bin/env bash
# The layer check of zoPersistStore (zoPersistStore/doc/layers.md): reads every #include line of
# the library's headers and sources and fails when a file includes a header of a higher layer,
# unless that include is one of the listed exceptions below, and on a public header (under
# include/, installed) that includes a header under src/. Fails too on a listed exception that
# no longer occurs (or no longer runs against the order): remove it from the list once it is
# fixed, so the list only ever shrinks. Also fails on a file that no layer names.
#
# A unit is a header and its source under the same name: include/zoPersistStore/residency/rot.h
# or src/residency/rot.h with src/residency/rot.cc is the unit residency/rot. Includes are
# spelled "zoPersistStore/<folder>/<name>.h" (public headers) or "<folder>/<name>.h" (headers
# under src/); other includes (the standard library, zoUtils, zoLss, zoObject) are not checked
# here (the four libraries' own order is checked by their CMake link dependencies).
#
# Usage: .ci/check_layers.sh [repository root]    (bash, grep, awk and find only)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
lib="$root/zoPersistStore"

# The layers, lowest first: "<number> <name> <unit or folder/>...". A unit takes the layer of
# its most specific entry (a unit named exactly beats its folder). A file may include headers
# of its own layer and of lower ones.
layers='
1 base            lock_ranks outside/
2 containers      containers/xdeque containers/paged_stack
3 identity        identity/oid identity/oid_serialisation identity/goid
                  identity/oid_high_conversion_map
4 context         store/thread_context store/bc_type_ops store/pspace_host
5 records         store/damaged_record_exception store/store_exceptions
                  store/cid_map store/type_ops_map store/entry_count store/record_reader
                  store/persist_store_settings store/root_persist_store_object containers/xdeque_io
                  writer/object_flags
6 residency       residency/
7 deletion        deletion/
8 pspace          pspace/ writer/pspace_dos writer/allocate_oids_pref_visitor
                  identity/oid_space_map identity/oid_high_reader identity/oid_high_writer
9 writer          writer/
10 store          store/
11 btree          containers/
12 registration   registration/
'

# Includes against the order that are allowed: "<including file> <included unit>", paths
# relative to zoPersistStore/. None is left: a call from a lower layer into a higher one is an
# interface handed in at construction (doc/layers.md). Should one ever have to be listed, say
# here what it calls; a listed include that no longer occurs fails the check.
exceptions='
'

{
  echo "#LAYERS"
  printf '%s\n' "$layers"
  echo "#EXCEPTIONS"
  printf '%s\n' "$exceptions"
  echo "#INCLUDES"
  cd "$lib"
  find include src -name '*.h' -o -name '*.cc' | sort | while read -r f; do
    echo "FILE $f"
    { grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" || true; } |
      sed -E 's/^[^"]*"([^"]*)".*/\1/' | while read -r inc; do
        t="${inc#zoPersistStore/}"
        if [ "$t" != "$inc" ] && [ -f "include/$inc" ]; then
          echo "INC $f ${t%.*}"
        elif [ "$t" = "$inc" ] && [ -f "src/$inc" ]; then
          echo "INC $f ${t%.*}"
          case "$f" in include/*) echo "PRIVATE $f $inc" ;; esac
        elif [ "$t" != "$inc" ]; then
          echo "MISSING $f $inc"
        fi
      done
  done
} | awk '
  function unit_of(f,   u) {
    u = f
    sub(/^include\/zoPersistStore\//, "", u)
    sub(/^src\//, "", u)
    sub(/\.(h|cc)$/, "", u)
    return u
  }
  function layer_of(u,   best, len, e) {
    best = ""; len = -1
    for (e in entry) {
      if (u == e || (e ~ /\/$/ && index(u, e) == 1)) {
        if (length(e) > len) { len = length(e); best = entry[e] }
      }
    }
    return best
  }
  /^#LAYERS$/ { mode = "L"; next }
  /^#EXCEPTIONS$/ { mode = "E"; next }
  /^#INCLUDES$/ { mode = "I"; next }
  mode == "L" && NF > 0 {
    start = 1
    if ($1 ~ /^[0-9]+$/) { cur = $1; lname[cur] = $2; start = 3 }
    for (i = start; i <= NF; ++i) entry[$i] = cur
    next
  }
  mode == "E" && NF > 0 && $1 !~ /^#/ { listed[$1 " " $2] = 1; next }
  mode == "I" && $1 == "FILE" {
    if (layer_of(unit_of($2)) == "") { print "no layer names " $2; ++bad }
    next
  }
  mode == "I" && $1 == "PRIVATE" {
    print $2 ": a public header includes " $3 ", a header under src/ that is not installed"
    ++bad; next
  }
  mode == "I" && $1 == "MISSING" { print $2 ": includes " $3 ", which does not exist"; ++bad; next }
  mode == "I" && $1 == "INC" {
    from = layer_of(unit_of($2)); to = layer_of($3)
    if (from == "" || to == "") next
    if (to + 0 > from + 0) {
      key = $2 " " $3
      if (key in listed) { used[key] = 1; ++excused; next }
      printf "%s (layer %d %s) includes %s (layer %d %s): against the layer order\n",
        $2, from, lname[from], $3, to, lname[to]
      ++bad
    }
    next
  }
  END {
    for (k in listed) if (!(k in used)) {
      print "listed exception no longer runs against the order, remove it: " k
      ++bad
    }
    if (bad) { printf "layer check: %d problem(s)\n", bad; exit 1 }
    printf "layer check: passed (%d listed exception(s) left)\n", excused
  }
'
