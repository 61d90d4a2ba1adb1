#!/bin/sh
# The program users get carries no test mode: neither its switches nor its commands are in the binary.
# usage: no_test_mode.sh <program>
set -u
found=$(grep -a -o -e '__test:[a-z_]*' -e 'ZORVIK_AUTOMATION' -e '--automation' "$1" | sort -u)
if [ -n "$found" ]; then
    echo "FAIL $1 carries the test mode:"
    echo "$found"
    exit 1
fi
echo "ok   $1 carries no test mode"
