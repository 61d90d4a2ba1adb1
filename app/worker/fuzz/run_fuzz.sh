#!/usr/bin/env bash
# Builds the image-decoder fuzz target with the clang that find_clang.sh picks, and runs it.
#
#   app/worker/fuzz/run_fuzz.sh BUILD_DIR SECONDS [SEED_DIR] [extra libFuzzer flags...]
#
# BUILD_DIR holds the fuzz build and the corpus (kept between runs, so a long run continues where the last one
# stopped). SEED_DIR (optional) holds image files; each is added to the corpus with the format byte its extension
# names. Crashing inputs are written to BUILD_DIR/crashes/. Exits non-zero when the fuzzer found a failure.
set -euo pipefail

build=${1:?build folder}
seconds=${2:?seconds}
seeds=${3:-}
shift $(( $# < 3 ? $# : 3 ))
here=$(cd "$(dirname "$0")" && pwd)

cxx=$("$here/find_clang.sh" "$build/find-clang") || { echo "run_fuzz.sh: cannot build the decoder fuzz target" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" >/dev/null

build=$(cd "$build" && pwd)
corpus="$build/corpus"
mkdir -p "$corpus" "$build/crashes"
if [ -n "$seeds" ] && [ -d "$seeds" ]; then
    for f in "$seeds"/*; do
        case "${f,,}" in
            *.png) b='\x00' ;; *.jpg|*.jpeg) b='\x01' ;; *.bmp) b='\x02' ;; *.gif) b='\x03' ;;
            *.webp) b='\x04' ;; *.tif|*.tiff) b='\x05' ;; *) continue ;;
        esac
        out="$corpus/seed-$(basename "$f")"
        [ -f "$out" ] || { printf "$b" >"$out"; cat "$f" >>"$out"; }
    done
fi

# Parallel runs (-jobs) write their logs into the current folder: keep them in the build folder.
cd "$build"
exec "$build/worker_decode_fuzz" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 \
    -timeout=20 -artifact_prefix="$build/crashes/" -print_final_stats=1 "$@"
