#!/bin/sh
# Starts the program while the previous one is ending: every new start must show its own window, however the old
# one's leaving the session bus falls between the new one's steps. Two ways, taken in turn:
#   at once  SIGTERM, then a start at once, as a user does who closes it (a log-out, `kill`) and starts it again;
#   asked    the old one, stopped, still holds the bus name when the new one asks it for its actions, and ends
#            (SIGTERM) without answering: what happens at once when its end falls between the new one's steps.
# And once, last:
#   stopped  the old one, stopped and then sent SIGTERM, just before the new start: the name can stay the
#            old one's until the new one's question times out after D-Bus's 25 s (one start in three here), and
#            an owner that is ending then counts as leaving. The old one is let run again once the new one has asked
#            the bus whose the name is, has shown its window, or has ended.
# Run under `xvfb-run -a dbus-run-session`. No time limit of its own: it waits for windows and ends.
# usage: restart_while_ending.sh <program> <model folder> [tries, default 20]
# Prints one line per try and the count of failures; fails when any start ended without a window.
set -u
program=$1 models=$2 tries=${3:-20}
home=$(mktemp -d)
pid= monitor=
trap 'for p in $pid $monitor; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$home"' EXIT

# The window of process $1, by the process id GTK gives its top-level windows; empty until it is mapped.
window_of() {
    xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Ulvarnest Zorvik".*/\1/p' | while read -r id; do
        if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $1\$" &&
            xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
            echo "$id"
        fi
    done
}

start() {
    env -u ZORVIK_AUTOMATION HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
        XDG_DATA_HOME="$home/data" ZORVIK_MODEL_DIR="$models" ULVARNEST_API_BASE=http://127.0.0.1:9 \
        "$program" >"$home/log-$1" 2>&1 </dev/null &
    pid=$!
}

# Whether process $1 runs: an ended child of this shell stays a zombie until it is waited for, and kill -0 still
# reaches a zombie.
alive() {
    [ -r "/proc/$1/stat" ] && ! sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^Z'
}

# Waits until process $pid shows its window (0) or ends without one (1).
shown() {
    while alive "$pid"; do
        [ -n "$(window_of "$pid")" ] && return 0
        sleep 0.05
    done
    return 1
}

# Waits until file $1 holds text $2, while process $3 runs; 1 when it ended first.
seen() {
    until grep -q "$2" "$1"; do
        alive "$3" || return 1
        sleep 0.02
    done
}

failed=0
start 0
shown || { echo "the first start showed no window:"; cat "$home/log-0"; exit 1; }
for n in $(seq 1 "$tries"); do
    old=$pid
    if [ $((n % 2)) -eq 1 ]; then
        way="at once"
        kill -TERM "$old"
        start "$n"
    else
        way="asked"
        kill -STOP "$old"
        dbus-monitor --session "member='DescribeAll'" >"$home/monitor-$n" 2>&1 &
        monitor=$!
        seen "$home/monitor-$n" "member=NameLost" "$monitor"  # the monitor is listening
        start "$n"
        seen "$home/monitor-$n" "member=DescribeAll" "$pid"
        kill -TERM "$old"
        kill -CONT "$old"
        kill "$monitor"
        wait "$monitor"
        monitor=
    fi
    wait "$old"
    if shown; then
        echo "try $n ($way): ok, the new start shows its window"
        continue
    fi
    wait "$pid"
    code=$?
    failed=$((failed + 1))
    echo "try $n ($way): FAILED, the new start ended with status $code and no window: $(tr '\n' ' ' <"$home/log-$n")"
    start "$n-again"
    shown || { echo "a start after the old one ended showed no window:"; cat "$home/log-$n-again"; exit 1; }
done

old=$pid
kill -STOP "$old"
kill -TERM "$old"
dbus-monitor --session "member='GetConnectionUnixProcessID'" >"$home/monitor-stopped" 2>&1 &
monitor=$!
seen "$home/monitor-stopped" "member=NameLost" "$monitor"
start stopped
until grep -q "member=GetConnectionUnixProcessID" "$home/monitor-stopped" || [ -n "$(window_of "$pid")" ] ||
    ! alive "$pid"; do
    sleep 0.05
done
kill -CONT "$old" 2>/dev/null
kill "$monitor"
wait "$monitor"
monitor=
wait "$old"
tries=$((tries + 1))
if shown; then
    echo "try $tries (stopped): ok, the new start shows its window"
else
    wait "$pid"
    code=$?
    failed=$((failed + 1))
    echo "try $tries (stopped): FAILED, the new start ended with status $code and no window:" \
        "$(tr '\n' ' ' <"$home/log-stopped")"
    start stopped-again
    shown || { echo "a start after the old one ended showed no window:"; cat "$home/log-stopped-again"; exit 1; }
fi

kill -TERM "$pid"
wait "$pid"
pid=
echo "$failed of $tries starts while the previous one was ending failed"
[ "$failed" -eq 0 ]
