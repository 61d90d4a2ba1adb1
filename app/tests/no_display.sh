#!/bin/sh
# Started where no display can be opened, the program prints one line on stderr and exits 101.
# usage: no_display.sh <program>
set -u
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
failed=0

# No display named at all, then an X display that nobody serves.
for display in "" ":59999"; do
    env -u WAYLAND_DISPLAY -u GDK_BACKEND -u ZORVIK_AUTOMATION DISPLAY="$display" HOME="$home" \
        XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" \
        ULVARNEST_API_BASE=http://127.0.0.1:9 \
        "$program" >"$home/out" 2>"$home/err" </dev/null
    code=$?
    lines=$(wc -l <"$home/err")
    if [ "$code" -ne 101 ] || [ "$lines" -ne 1 ] || [ -s "$home/out" ] ||
        ! grep -q '^zorvik: cannot open the window: ' "$home/err"; then
        echo "FAIL DISPLAY='$display': exit $code, $lines line(s) on stderr:"
        cat "$home/err" "$home/out"
        failed=$((failed + 1))
    else
        echo "ok   DISPLAY='$display': $(cat "$home/err")"
    fi
done
echo "$((2 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
