#!/bin/sh
# Builds the build folder the tests run from, which the build before the tests has brought up to date, and fails
# unless Ninja found nothing to do: a step without an output (a custom target with a command of its own) would run
# on every build, so no build would ever say that it had nothing to do.
# usage: nothing_to_do.sh <cmake> <build folder>
set -u
out=$("$1" --build "$2" 2>&1)
status=$?
if [ "$status" -ne 0 ] || ! printf '%s\n' "$out" | grep -q '^ninja: no work to do\.$'; then
    printf '%s\n' "$out"
    echo "FAILED: the build after a build ran steps (status $status); run the tests after a build (make test does)," \
        "and give every step an output"
    exit 1
fi
echo "ok: ninja: no work to do."
