#!/usr/bin/env bash
# Runs every benchmark binary (bin/*_bench in the build folder) and every reference script (bench/*_reference.py)
# and prints one line per pair of the same name: our time, the reference's time and the ratio (ours / reference;
# below 1 means faster). Builds nothing: run `make bench` or build first.
#   scripts/bench.sh [build-folder]      (default: build)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$top/$build"
python=/usr/bin/python3

shopt -s nullglob
benches=("$build"/bin/*_bench)
references=("$top"/bench/*_reference.py)
if ((${#benches[@]} == 0)); then
    echo "bench: no benchmark binaries in $build/bin; build first (make bench)" >&2
    exit 1
fi

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
for b in "${benches[@]}"; do
    echo "bench: running $(basename "$b")" >&2
    "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json \
        >"$results/$(basename "$b").json"
done
for r in "${references[@]}"; do
    echo "bench: running $(basename "$r")" >&2
    "$python" "$r" >"$results/$(basename "$r").jsonl"
done

"$python" - "$results" <<'PY'
import glob, json, os, sys

folder = sys.argv[1]
ours = {}
for path in glob.glob(os.path.join(folder, "*.json")):
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
                ours[b["run_name"]] = b["real_time"] * scale
refs = {}
for path in glob.glob(os.path.join(folder, "*.jsonl")):
    with open(path) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                refs[r["name"]] = r
pairs = 0
for name in sorted(ours):
    if name not in refs:
        print(f"{name}: {ours[name] * 1e3:.2f} ms (no reference)")
        continue
    ref = refs[name]
    ratio = ours[name] / ref["seconds"]
    print(f"{name}: ours {ours[name] * 1e3:.2f} ms, {ref['reference']} {ref['seconds'] * 1e3:.2f} ms, "
          f"ratio {ratio:.2f}x")
    pairs += 1
for name in sorted(set(refs) - set(ours)):
    print(f"{name}: reference only ({refs[name]['reference']} {refs[name]['seconds'] * 1e3:.2f} ms)")
if pairs == 0:
    sys.exit("bench: no benchmark pairs found")
PY
