#!/usr/bin/env bash
# Prints the clang++ that builds the decoder fuzz target: the one of Debian's `clang` package (whatever version
# the release makes its default), else the newest clang++-N on the PATH. A compiler counts only when it links a
# libFuzzer target under AddressSanitizer, since that runtime comes in a package of its own (libclang-rt-N-dev).
# The build's configure step and run_fuzz.sh both ask this script, so they always agree.
#
#   app/worker/fuzz/find_clang.sh SCRATCH    prints the compiler's path; exits 1, saying why on stderr, when none works
#
# SCRATCH is a folder of the caller's build, for the trial link: emptied at the start and removed at the end. A run
# that is killed (a configure that ctest ended) runs no clean-up, so its scratch stays where the next run empties it,
# inside the build folder; clang's own temporary files go there too.
set -euo pipefail

scratch=${1:?scratch folder}

candidates=()
command -v clang++ >/dev/null && candidates+=(clang++)
while read -r versioned; do
    candidates+=("$versioned")
done < <(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -u -t- -k2,2nr)

if ((${#candidates[@]} == 0)); then
    echo "no clang++ on the PATH; scripts/setup.sh installs Debian's clang and libclang-rt-dev" >&2
    exit 1
fi

rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$scratch/target.cpp"

reasons=()
for name in "${candidates[@]}"; do
    cxx=$(command -v "$name")
    if "$cxx" -fsanitize=fuzzer,address,undefined "$scratch/target.cpp" -o "$scratch/target" 2>"$scratch/errors"
    then
        echo "$cxx"
        exit 0
    fi
    reasons+=("$name cannot link a libFuzzer target (its libclang-rt-dev missing?): $(head -n 1 "$scratch/errors")")
done
printf '%s\n' "${reasons[@]}" >&2
exit 1
