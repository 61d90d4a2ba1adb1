#!/bin/sh
# Configures a project twice in a fresh build folder, with nothing changed in between, and fails when a compile
# command differs: a flag that moves between configures makes the next build compile again what it had compiled.
# usage: configure_twice.sh [--expect TEXT] <work folder> <cmake> <generator> <project folder> [cmake arguments]
#   --expect TEXT  the first configure's compile commands must hold TEXT (so that the check is known to bite)
#   work folder    this test's own, emptied at the start: a run that ctest killed leaves its scratch only there
set -u
expect=
if [ "${1:-}" = "--expect" ]; then
    expect=$2
    shift 2
fi
build=$1 cmake=$2 generator=$3 project=$4
shift 4
rm -rf "$build"
mkdir -p "$build" || exit 1
trap 'rm -rf "$build"' EXIT

for run in 1 2; do
    if ! "$cmake" -S "$project" -B "$build/tree" -G "$generator" "$@" >"$build/configure-$run.log" 2>&1; then
        echo "FAIL: configure $run did not succeed:"
        cat "$build/configure-$run.log"
        exit 1
    fi
    cp "$build/tree/compile_commands.json" "$build/commands-$run.json"
done
if [ -n "$expect" ] && ! grep -qF -- "$expect" "$build/commands-1.json"; then
    echo "FAIL: the first configure's compile commands lack '$expect', so the check proves nothing:"
    cat "$build/commands-1.json"
    exit 1
fi
if ! cmp -s "$build/commands-1.json" "$build/commands-2.json"; then
    echo "FAIL: the second configure changed compile commands (first, then second):"
    diff "$build/commands-1.json" "$build/commands-2.json"
    exit 1
fi
echo "ok: $(grep -c '"command"' "$build/commands-1.json") compile commands the same after a second configure"
