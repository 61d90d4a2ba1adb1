#!/usr/bin/env bash
# Runs every benchmark binary (bin/*_bench in the build folder: Google Benchmark, plus cycle_bench, the editing
# cycle on the stand-in networks) and every reference script (bench/*_reference.py), and prints one line per pair of
# the same name: our time, the reference's time and the ratio (ours / reference; below 1 means faster), then how the
# cycle grows with the picture. Builds nothing: run `make bench` or build first.
#
# The kernel benchmarks and their references run pinned to one processor and compare the measuring thread's
# processor time (medians), which other work on the machine disturbs far less than wall time. The cycle spreads some
# steps over threads, so cycle_bench runs unpinned and its figure is wall time, the time the user waits; next to it
# stands the processor time of all its threads, the cores the step costs. Its reference stays on one thread
# (OpenCV told so, Pillow and numpy have one) and is timed by the wall clock too. Files are written to /dev/shm when
# it exists, so that the disk's flush times stay out.
#   scripts/bench.sh [build-folder]      (default: build)
# BENCH_CPU picks the processor, BENCH_RUNS the repetitions (5), BENCH_SIZES the cycle's megapixels (1,12,48).
set -euo pipefail

usage() {
    cat <<'TEXT'
usage: scripts/bench.sh [build-folder]      (default: build; build first, e.g. make bench)
Runs every benchmark in build-folder/bin and every reference in bench/, and prints our time, the reference's
time and their ratio for each pair. Environment:
  BENCH_RUNS   repetitions of each of our benchmarks and of the cycle's reference (default 5; 1 is a quick look)
  BENCH_CPU    the processor the kernel benchmarks and their references are pinned to (default: the last)
  BENCH_SIZES  the editing cycle's picture sizes in megapixels (default 1,12,48)
TEXT
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    -*) echo "bench: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac
if (($# > 1)); then
    echo "bench: one build folder at most" >&2
    usage >&2
    exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$top/$build"
python=/usr/bin/python3
runs=${BENCH_RUNS:-5}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: BENCH_RUNS must be a whole number of runs, 1 or more (it is '$runs')" >&2
    exit 2
fi

shopt -s nullglob
benches=("$build"/bin/*_bench)
references=("$top"/bench/*_reference.py)
if ((${#benches[@]} == 0)); then
    echo "bench: no benchmark binaries in $build/bin; build first (make bench)" >&2
    exit 1
fi

cpu=${BENCH_CPU:-$(($(nproc) - 1))}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
mkdir "$results/inputs"
for b in "${benches[@]}"; do
    echo "bench: running $(basename "$b")" >&2
    if [[ $(basename "$b") == cycle_bench ]]; then
        "$b" --models "$build/test-models/full" --inputs "$results/inputs" --runs "$runs" \
            --sizes "${BENCH_SIZES:-1,12,48}" >"$results/ours-cycle.jsonl"
    else
        "${pin[@]}" "$b" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
            --benchmark_format=json >"$results/ours-$(basename "$b").json"
    fi
done
# The references' libraries on one thread each (set here only: our benchmarks run as the program does).
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
for r in "${references[@]}"; do
    echo "bench: running $(basename "$r")" >&2
    if [[ $(basename "$r") == cycle_reference.py ]]; then
        "$python" "$r" --inputs "$results/inputs" --runs "$runs" >"$results/ref-$(basename "$r").jsonl"
    else
        "${pin[@]}" "$python" "$r" --inputs "$results/inputs" --runs "$runs" >"$results/ref-$(basename "$r").jsonl"
    fi
done

"$python" - "$results" <<'PY'
import glob, json, os, sys

folder = sys.argv[1]
ours = {}  # name -> (seconds, processor seconds of every thread or None)
for path in glob.glob(os.path.join(folder, "ours-*.json")):
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            # Google Benchmark makes aggregates only from two repetitions on; a single run is its own median.
            single = b.get("run_type") == "iteration" and b.get("repetitions", 1) == 1
            if b.get("aggregate_name") == "median" or single:
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
                ours[b["run_name"]] = (b["cpu_time"] * scale, None)
for path in glob.glob(os.path.join(folder, "ours-*.jsonl")):
    with open(path) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                ours[r["name"]] = (r["seconds"], r.get("cpu_seconds"))
refs = {}
for path in glob.glob(os.path.join(folder, "ref-*.jsonl")):
    with open(path) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                refs[r["name"]] = r
pairs = 0
for name in sorted(ours):
    seconds, cpu = ours[name]
    mine = f"{seconds * 1e3:.2f} ms" if cpu is None else \
        f"{seconds * 1e3:.2f} ms wall ({cpu * 1e3:.2f} ms processor, all threads)"
    if name not in refs:
        print(f"{name}: {mine} (no reference)")
        continue
    ref = refs[name]
    print(f"{name}: ours {mine}, {ref['reference']} {ref['seconds'] * 1e3:.2f} ms, "
          f"ratio {seconds / ref['seconds']:.2f}x")
    pairs += 1
for name in sorted(set(refs) - set(ours)):
    print(f"{name}: reference only ({refs[name]['reference']} {refs[name]['seconds'] * 1e3:.2f} ms)")
for size in ("1mp", "48mp"):
    name = f"cycle_{size}/cycle"
    if name in ours and "cycle_12mp/cycle" in ours:
        print(f"cycle growth: {size} / 12mp = {ours[name][0] / ours['cycle_12mp/cycle'][0]:.2f}x wall, "
              f"{ours[name][1] / ours['cycle_12mp/cycle'][1]:.2f}x processor")
if pairs == 0:
    sys.exit("bench: no benchmark pairs found")
PY
