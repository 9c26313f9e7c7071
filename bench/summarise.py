#!/usr/bin/env python3
"""Prints one Markdown table of benchmark ratios from the JSON results of one run.

Usage: summarise.py RESULTS_DIR   (the *.json files that bench/run_all.sh writes)

Each rule compares one of our rows with a peer's row of the same run (or with a fixed bound).
Rows that no rule names are listed after the table with their rates, so every benchmark that
ran appears somewhere. Rules whose rows did not run (a peer not installed) are left out.
"""
import json
import re
import sys
from pathlib import Path

# kind: "rate"  ratio = our items/s / peer items/s
#       "speed" ratio = peer time / our time (for rows without an item count)
#       "ms"    our real time in ms against a bound (peer None)
#       "counter:NAME" our counter against a bound (peer None)
#       "items" our items/s against a bound (peer None)
# bound: (">=", x) or ("<=", x) applied to the ratio or value; None: for information.
RULES = [
    # store file
    ("zoLss", "batched writes 100 B, 1000/txn", "BatchedWrite100/zoLss/real_time", "BatchedWrite100/LMDB/real_time", "rate", (">=", 1.0)),
    ("zoLss", "batched writes 100 B, 1000/txn", "BatchedWrite100/zoLss/real_time", "BatchedWrite100/RocksDB/real_time", "rate", (">=", 2.0)),
    ("zoLss", "batched writes 100 B, 1000/txn", "BatchedWrite100/zoLss/real_time", "BatchedWrite100/LevelDB/real_time", "rate", (">=", 2.0)),
    ("zoLss", "batched writes 100 B, 1000/txn", "BatchedWrite100/zoLss/real_time", "BatchedWrite100/SQLite/real_time", "rate", None),
    ("zoLss", "batched writes 1 KiB, 1000/txn", "BatchedWrite1024/zoLss/real_time", "BatchedWrite1024/LMDB/real_time", "rate", (">=", 1.0)),
    ("zoLss", "batched writes 1 KiB, 1000/txn", "BatchedWrite1024/zoLss/real_time", "BatchedWrite1024/RocksDB/real_time", "rate", (">=", 2.0)),
    ("zoLss", "batched writes 1 KiB, 1000/txn", "BatchedWrite1024/zoLss/real_time", "BatchedWrite1024/LevelDB/real_time", "rate", (">=", 2.0)),
    ("zoLss", "1 M x 100 B in one transaction vs 1000 of 1000", "Write1M/1000000PerTxn/zoLss/real_time", "Write1M/1000PerTxn/zoLss/real_time", "rate", None),
    ("zoLss", "durable commits (default O_DIRECT)", "DurableCommit/zoLss_direct/real_time", "DurableCommit/raw_fdatasync/real_time", "rate", (">=", 0.8)),
    ("zoLss", "durable commits (buffered)", "DurableCommit/zoLss/real_time", "DurableCommit/raw_fdatasync/real_time", "rate", (">=", 0.8)),
    ("zoLss", "point reads, cached", "PointRead/zoLss/real_time", "PointRead/LMDB/real_time", "rate", (">=", 0.8)),
    ("zoLss", "scan by id", "ScanById/zoLss/real_time", "ScanById/LMDB/real_time", "rate", None),
    ("zoLss", "reopen 1 M elements (ms)", "Reopen1M/zoLss/real_time", None, "ms", ("<=", 200.0)),
    ("zoLss", "space after churn (bytes per live byte)", "SpaceAfterChurn/zoLss/real_time", None, "counter:space_per_live_byte", ("<=", 1.3)),
    # commits while other threads read (default settings, O_DIRECT)
    ("zoLss", "commits, 3 threads reading vs none", "CommitUnderReads/3/real_time", "CommitUnderReads/0/real_time", "rate", (">=", 0.5)),
    ("zoLss", "longest commit, 3 threads reading (ms)", "CommitUnderReads/3/real_time", None, "counter:longest_commit_ms", ("<=", 50.0)),
    ("zoLss", "commits, 3 threads only taking the CPU vs none", "CommitUnderBusyThreads/3/real_time", "CommitUnderReads/0/real_time", "rate", None),
    ("zoLss", "commits, 3 threads reading the file (cache of 2) vs none", "CommitUnderReads/3/cache2/real_time", "CommitUnderReads/0/cache2/real_time", "rate", None),
    ("zoLss", "longest commit, 3 threads reading the file (ms)", "CommitUnderReads/3/cache2/real_time", None, "counter:longest_commit_ms", None),
    # binding
    ("bind", "BindHit (items/s)", "BindHit", None, "items", (">=", 20e6)),
    ("bind", "BindHit vs unordered_map", "BindHit", "StdUnorderedMapFind", "rate", None),
    ("bind", "cold load", "LoadCold/default", "LmdbLoad", "rate", (">=", 0.7)),
    ("bind", "warm load", "LoadWarm/default", "LmdbLoad", "rate", (">=", 0.7)),
    ("bind", "async bind, cold", "AsyncBindCold/default/real_time", "LoadCold/default/real_time", "rate", None),
    ("bind", "async bind, warm", "AsyncBindWarm/default/real_time", "LoadWarm/default/real_time", "rate", None),
    ("bind", "flushed writes, 3 threads binding vs none", "WriteUnderBinds/3/real_time", "WriteUnderBinds/0/real_time", "rate", (">=", 0.5)),
    ("bind", "longest flushed write, 3 threads binding (ms)", "WriteUnderBinds/3/real_time", None, "counter:longest_write_ms", None),
    # deletion
    ("deletion", "delete resident objects (items/s)", "Delete/resident/plain", None, "items", None),
    ("deletion", "delete cold sub-tree (items/s)", "Delete/cold/subtree", None, "items", None),
    ("deletion", "delete while 200 k live objects change (items/s)", "Delete/changing/200000", None, "items", None),
    # B+ tree, 1 M integer keys
    ("B+ tree", "insert, persistent tree", "BTreePersistInsert/1000000/real_time", "RocksDbInsert/1000000/real_time", "rate", (">=", 1.0)),
    ("B+ tree", "insert, persistent tree", "BTreePersistInsert/1000000/real_time", "LmdbInsert/1000000/real_time", "rate", None),
    ("B+ tree", "insert, transient tree", "BTreeMemoryInsert/1000000/real_time", "StdMapInsert/1000000/real_time", "rate", None),
    ("B+ tree", "point lookup, resident nodes", "BTreeLookup/1000000/real_time", "StdMapLookup/1000000/real_time", "rate", (">=", 1.0)),
    ("B+ tree", "point lookup, resident nodes", "BTreeLookup/1000000/real_time", "LmdbLookup/1000000/real_time", "rate", None),
    ("B+ tree", "point lookup, resident nodes", "BTreeLookup/1000000/real_time", "RocksDbLookup/1000000/real_time", "rate", None),
    ("B+ tree", "range scan", "BTreeScan/1000000/real_time", "StdMapScan/1000000/real_time", "rate", None),
    ("B+ tree", "range scan", "BTreeScan/1000000/real_time", "LmdbScan/1000000/real_time", "rate", None),
]
# many objects over 8 PSpaces under a memory budget of 1 GiB (each size that ran)
RULES += [
    ("scale", "library bytes beside each resident object (header, OID word, collector entry, resident table)", "ZopsResidentBytes/1000000", None, "counter:side_bytes_per_object", ("<=", 48.0)),
    ("scale", "library bytes per resident object (beyond the plain struct: also references, pool, store index)", "ZopsResidentBytes/1000000", None, "counter:lib_bytes_per_object", None),
]
for n, label in ((10000000, "10 M"), (1000000, "1 M")):
    row = f"ZopsScale/{n}"
    RULES += [
        ("scale", f"{label} objects: persist (objects/s)", row, None, "counter:persist_per_s", None),
        ("scale", f"{label} objects: reopen (s)", row, None, "counter:reopen_s", None),
        ("scale", f"{label} objects: walk (objects/s)", row, None, "counter:walk_per_s", None),
        ("scale", f"{label} objects: change 1 % at random (objects/s)", row, None, "counter:change_per_s", None),
        ("scale", f"{label} objects: delete 1 % in sub-trees (objects/s)", row, None, "counter:delete_per_s", None),
        ("scale", f"{label} objects: peak RSS (MB)", row, None, "counter:peak_rss_mb", None),
        ("scale", f"{label} objects: store file per live byte", row, None, "counter:file_per_live", None),
    ]
for n, label in ((1000, "1 k"), (100000, "100 k"), (1000000, "1 M")):
    RULES += [
        ("persist", f"persist {label} objects", f"ZopsPersist/{n}", f"SqlitePersist/{n}", "rate", (">=", 2.0)),
        ("persist", f"persist {label} objects", f"ZopsPersist/{n}", f"LmdbPersist/{n}", "rate", (">=", 0.7)),
        ("persist", f"reopen + walk {label}", f"ZopsReopenWalk/{n}", f"SqliteReopenWalk/{n}", "rate", None),
        ("persist", f"reopen + walk {label}", f"ZopsReopenWalk/{n}", f"LmdbReopenWalk/{n}", "rate", None),
    ]


def normalise(name):
    """Drops the run settings Google Benchmark appends; "/real_time" stays (it tells rows apart)."""
    return re.sub(r"/(iterations:\d+|min_time:[0-9.]+|repeats:\d+|manual_time)", "", name)


def load(results_dir):
    """One row per benchmark: the median of its repetitions where it has several (Google
    Benchmark's "median" aggregate, whose counters are medians too), else its one run."""
    rows = {}
    medians = {}
    for path in sorted(Path(results_dir).glob("*.json")):
        data = json.loads(path.read_text())
        for b in data.get("benchmarks", []):
            if "error_occurred" in b:
                continue
            b["program"] = path.stem
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[normalise(b["run_name"])] = b
                continue
            rows[normalise(b["name"])] = b
    rows.update(medians)
    return rows


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def human(x):
    for unit, div in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(x) >= div:
            return f"{x / div:.3g} {unit}"
    return f"{x:.3g}"


def main():
    rows = load(sys.argv[1] if len(sys.argv) > 1 else ".")
    used = set()
    print("| area | workload | ours | peer | ratio or value | target | met |")
    print("|---|---|---|---|---|---|---|")
    for area, workload, ours, peer, kind, bound in RULES:
        a = rows.get(ours)
        p = rows.get(peer) if peer else None
        if a is None or (peer and p is None):
            continue
        used.update(x for x in (ours, peer) if x)
        if kind == "rate":
            value = a["items_per_second"] / p["items_per_second"]
            ours_text, peer_text = human(a["items_per_second"]) + "/s", f"{peer}: " + human(p["items_per_second"]) + "/s"
        elif kind == "speed":
            value = ms(p) / ms(a)
            ours_text, peer_text = f"{ms(a):.3g} ms", f"{peer}: {ms(p):.3g} ms"
        elif kind == "ms":
            value = ms(a)
            ours_text, peer_text = f"{value:.3g} ms", ""
        elif kind == "items":
            value = a["items_per_second"]
            ours_text, peer_text = human(value) + "/s", ""
        else:
            value = a[kind.split(":", 1)[1]]
            ours_text, peer_text = f"{value:.3g}", ""
        shown = f"{value:.2f}x" if kind in ("rate", "speed") else (human(value) if kind == "items" else f"{value:.3g}")
        if bound is None:
            target, met = "", ""
        else:
            op, limit = bound
            ok = value >= limit if op == ">=" else value <= limit
            target = f"{op} {human(limit) if kind == 'items' else limit}"
            met = "yes" if ok else "**no**"
        print(f"| {area} | {workload} | {ours_text} | {peer_text} | {shown} | {target} | {met} |")
    rest = [(b["program"], name, b) for name, b in rows.items() if name not in used]
    if rest:
        print("\nOther rows of the same run:\n")
        print("| program | benchmark | items/s | real time (ms) |")
        print("|---|---|---|---|")
        for program, name, b in sorted(rest, key=lambda r: (r[0], r[1])):
            rate = human(b["items_per_second"]) if "items_per_second" in b else ""
            print(f"| {program} | {name} | {rate} | {ms(b):.4g} |")


if __name__ == "__main__":
    main()
