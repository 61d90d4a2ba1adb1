#!/bin/sh
# Fails the n-th allocation of one named thread of the window program at its start, for each n given, and says how
# the program took it: still running, or ended (and how). By hand, under Xvfb; the update check is answered by a
# local manifest server, so the "update-check" thread has a body to read.
#
#     scripts/fail-alloc-window.sh build update-check 1 40     # n = 1 to 40
#     scripts/fail-alloc-window.sh build update-check 0        # counts the thread's allocations (n 0)
#
# Each run gets a fresh home (settings that allow the update check, the stand-in networks) and runs until the
# thread's work has settled; the report of the preloaded library and the program's stderr stay in the run's folder.
set -eu
build=$(cd "$1" && pwd)
thread=$2
first=$3
last=${4:-$3}
limit=${ZORVIK_FAIL_ALLOC_LIMIT:-90}  # seconds: a run whose thread never starts
scratch=$(mktemp -d)
mkdir -p "$scratch/site/api/updates"
printf '{"latest":"9.9.9","minSupported":"0.1.0","url":"https://example.org/zorvik","notes":"newer"}' \
    >"$scratch/site/api/updates/zorvik"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$scratch/site" >/dev/null 2>&1 &
site=$!
trap 'kill $site' EXIT
n=$first
while [ "$n" -le "$last" ]; do
    run="$scratch/run-$n"
    mkdir -p "$run/config/com.ulvarnest.zorvik"
    printf '{"analytics": false, "checkUpdates": true, "gpu": "off"}' >"$run/config/com.ulvarnest.zorvik/settings.json"
    HOME=$run XDG_CONFIG_HOME=$run/config XDG_CACHE_HOME=$run/cache XDG_DATA_HOME=$run/data \
        ZORVIK_MODEL_DIR=$build/test-models/tiny ULVARNEST_API_BASE=http://127.0.0.1:$port \
        ZORVIK_FAIL_ALLOC_THREAD=$thread ZORVIK_FAIL_ALLOC_NTH=$n ZORVIK_FAIL_ALLOC_REPORT=$run/report \
        ZORVIK_FAIL_ALLOC_COUNT=$run/count ZORVIK_FAIL_ALLOC_BACKTRACE=1 LD_PRELOAD=$build/bin/libzorvik-fail-alloc.so \
        timeout -s TERM $limit xvfb-run -a dbus-run-session -- "$build/bin/zorvik" >"$run/stdout" 2>"$run/stderr" &
    program=$!
    # Until the program ends, or the thread's work has settled: 3 s after the refusal (n > 0), or after the count
    # last changed (n 0). The limit only stops a run whose thread never starts.
    seen="" still=0
    while kill -0 $program 2>/dev/null && [ $still -lt 6 ]; do
        sleep 0.5
        now=$(cat "$run/count" 2>/dev/null || true)
        if { [ "$n" -gt 0 ] && grep -q '^failed' "$run/report" 2>/dev/null; } || { [ "$n" = 0 ] && [ -n "$now" ] && [ "$now" = "$seen" ]; }; then
            still=$((still + 1))
        fi
        seen=$now
    done
    if kill -0 $program 2>/dev/null; then
        kill -TERM $program
        wait $program || true
        how="still running"
    else
        wait $program && status=0 || status=$?
        how="ended with status $status"
    fi
    fired=$(grep -c '^failed' "$run/report" 2>/dev/null || true)
    counted=$(tr -d ' ' <"$run/count" 2>/dev/null || true)
    echo "n=$n refused=${fired:-0} counted=${counted:-0}: $how $(grep -m1 -E 'terminate called|fatal error' "$run/stderr" || true)"
    n=$((n + 1))
done
echo "runs kept in $scratch"
