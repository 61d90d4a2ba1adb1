#!/usr/bin/env bash
# Starts the real window program once per allocation number n, with the n-th allocation of one of its threads
# refused from outside the process (libzorvik-fail-alloc.so, see tests/support/fail_alloc_preload.c), and says for
# each n whether the program lived through it: still running once that thread's work is done, no fatal error on
# stderr, and ended by SIGTERM as usual. What the page was answered is the tests' business
# (shell_out_of_memory_test, worker_out_of_memory_test); this is the outsider's look at the real binary.
#
#     scripts/try-window-out-of-memory.sh build update-check 1 2 3 5 8 13 21 34 55 89 144
#     scripts/try-window-out-of-memory.sh build worker $(seq 1 40)     # the engine's load at start, on the tiny networks
#     scripts/try-window-out-of-memory.sh build update-check 0         # refuses nothing: how many the thread makes
#
# The update check runs at start (the settings allow it) against a local server that serves a manifest; the worker
# loads the stand-in networks at start. Needs xvfb-run, dbus-run-session and python3. Every run has a folder of its
# own inside one scratch folder (mktemp -d): its home, settings and TMPDIR (where xvfb-run keeps its X authority,
# which it cannot remove when the run is ended by a signal), the program's stdout and stderr, and the library's
# report with the refused allocation's call stack. The scratch folder is removed at the end unless KEEP=1.
set -euo pipefail

build=${1:?usage: $0 BUILD THREAD N...}
thread=${2:?usage: $0 BUILD THREAD N...}
shift 2
[ $# -gt 0 ] || set -- 1 2 3 5 8 13 21 34 55 89 144
build=$(cd "$build" && pwd)
program=$build/bin/zorvik
library=${ZORVIK_FAIL_ALLOC_LIB:-$build/bin/libzorvik-fail-alloc.so}
for need in "$program" "$library"; do
    [ -e "$need" ] || { echo "missing: $need (build it first)" >&2; exit 2; }
done

scratch=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ "${KEEP:-0}" = 1 ] || rm -rf "$scratch"
}
trap cleanup EXIT

# The update manifest, served as a file; the query (?platform=linux) is ignored.
mkdir -p "$scratch/site/api/updates"
printf '{"latest":"0.8.0","url":"https://u.example","notes":"new"}' >"$scratch/site/api/updates/zorvik"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$scratch/site" "$port" >"$scratch/server.log" 2>&1 &
server_pid=$!

failures=0
for n in "$@"; do
    run=$scratch/run-$n
    mkdir -p "$run/config/com.ulvarnest.zorvik" "$run/data" "$run/cache" "$run/tmp"
    # Set up already, updates checked at start, no usage events.
    printf '{"gpu":"off","analytics":false,"checkUpdates":true}' >"$run/config/com.ulvarnest.zorvik/settings.json"
    : >"$run/config/com.ulvarnest.zorvik/onboarded"
    env HOME="$run" XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" \
        TMPDIR="$run/tmp" ULVARNEST_API_BASE="http://127.0.0.1:$port" ZORVIK_MODEL_DIR="$build/test-models/tiny" \
        ZORVIK_FAIL_ALLOC_THREAD="$thread" ZORVIK_FAIL_ALLOC_NTH="$n" ZORVIK_FAIL_ALLOC_REPORT="$run/report" \
        ZORVIK_FAIL_ALLOC_COUNT="$run/count" ZORVIK_FAIL_ALLOC_BACKTRACE=1 LD_PRELOAD="$library" \
        setsid xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session "$program" >"$run/stdout" 2>"$run/stderr" &
    pid=$!
    # The thread's work is done when its count stops growing for two seconds (or the refusal came and two seconds
    # passed); the program must still run then.
    last=-1
    still=0
    for _ in $(seq 1 600); do
        sleep 0.5
        kill -0 "$pid" 2>/dev/null || break
        count=$(tr -d ' ' <"$run/count" 2>/dev/null || echo 0)
        if [ "$count" = "$last" ] && [ -n "$count" ] && [ "$count" != 0 ]; then
            still=$((still + 1))
            [ $still -ge 4 ] && break
        else
            still=0
        fi
        last=$count
    done
    refused=$(grep -c '^failed' "$run/report" 2>/dev/null || true)
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM -- -"$pid" 2>/dev/null || kill -TERM "$pid"
        status=0
        wait "$pid" || status=$?
        verdict=ran
    else
        status=0
        wait "$pid" || status=$?
        verdict="ended early (status $status)"
    fi
    if grep -q -e 'fatal error' -e 'terminate called' "$run/stderr"; then
        verdict="$verdict; stderr: $(grep -m1 -e 'fatal error' -e 'terminate called' "$run/stderr")"
    fi
    if [ "$verdict" = ran ]; then
        echo "n=$n: $thread made ${last:-?} allocations, ${refused:-0} refused; the program ran on"
    else
        echo "n=$n: $thread made ${last:-?} allocations, ${refused:-0} refused; FAULT: $verdict"
        failures=$((failures + 1))
    fi
done
echo "$failures of $# runs went wrong"
[ "$failures" = 0 ]
