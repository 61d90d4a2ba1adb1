#!/usr/bin/env bash
# Runs every benchmark binary (bin/*_bench in the build folder: Google Benchmark, plus cycle_bench, the editing
# cycle on the stand-in networks) and every reference script (bench/*_reference.py), all pinned to one processor,
# and prints one line per pair of the same name: our time, the reference's time and the ratio (ours / reference;
# below 1 means faster), then how the cycle grows with the picture. Times are the processor time of the measuring
# thread (medians), which other work on the machine disturbs far less than wall time; files are written to
# /dev/shm when it exists, so that the disk's flush times stay out. Builds nothing: run `make bench` or build first.
#   scripts/bench.sh [build-folder]      (default: build)
# BENCH_CPU picks the processor, BENCH_RUNS the repetitions (5), BENCH_SIZES the cycle's megapixels (1,12,48).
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

runs=${BENCH_RUNS:-5}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
mkdir "$results/inputs"
for b in "${benches[@]}"; do
    echo "bench: running $(basename "$b")" >&2
    if [[ $(basename "$b") == cycle_bench ]]; then
        "${pin[@]}" "$b" --models "$build/test-models/full" --inputs "$results/inputs" --runs "$runs" \
            --sizes "${BENCH_SIZES:-1,12,48}" >"$results/ours-cycle.jsonl"
    else
        "${pin[@]}" "$b" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
            --benchmark_format=json >"$results/ours-$(basename "$b").json"
    fi
done
for r in "${references[@]}"; do
    echo "bench: running $(basename "$r")" >&2
    "${pin[@]}" "$python" "$r" --inputs "$results/inputs" --runs "$runs" >"$results/ref-$(basename "$r").jsonl"
done

"$python" - "$results" <<'PY'
import glob, json, os, sys

folder = sys.argv[1]
ours = {}
for path in glob.glob(os.path.join(folder, "ours-*.json")):
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
                ours[b["run_name"]] = b["cpu_time"] * scale
for path in glob.glob(os.path.join(folder, "ours-*.jsonl")):
    with open(path) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                ours[r["name"]] = r["seconds"]
refs = {}
for path in glob.glob(os.path.join(folder, "ref-*.jsonl")):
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
for size in ("1mp", "48mp"):
    name = f"cycle_{size}/cycle"
    if name in ours and "cycle_12mp/cycle" in ours:
        print(f"cycle growth: {size} / 12mp = {ours[name] / ours['cycle_12mp/cycle']:.2f}x")
if pairs == 0:
    sys.exit("bench: no benchmark pairs found")
PY
