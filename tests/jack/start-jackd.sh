#!/bin/sh
# Starts a private JACK server with the dummy driver for the tests and waits until it runs.
#   start-jackd.sh NAME PIDFILE LOGFILE
set -u
name=$1 pidfile=$2 log=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/procs.sh"

# A server of ours left over from an interrupted run goes first.
sh "$here/stop-jackd.sh" "$pidfile"

# JACK keeps at most eight servers in a table in shared memory, and a server that was killed
# (a test run interrupted, a session ended) leaves its entry there until a server of the same
# name starts again. When the table is full, each entry of this user whose server no longer
# runs is taken back that way: its server is started and stopped at once.
reclaim_stale_servers() {
    registry=/dev/shm/jack-shm-registry
    [ -r "$registry" ] || return 0
    grep -ao "jack-$(id -u):[^:]*:" "$registry" | sed 's/^[^:]*:\(.*\):$/\1/' | sort -u |
        while IFS= read -r stale; do
            [ -n "$stale" ] || continue
            [ "$(timeout 3 jack_wait -c -s "$stale" 2>/dev/null)" = "running" ] && continue
            echo "taking back the stale JACK server entry \"$stale\""
            jackd --no-realtime -n "$stale" -d dummy -r 48000 -p 256 >/dev/null 2>&1 </dev/null &
            p=$!
            j=0
            while [ $j -lt 30 ] && kill -0 $p 2>/dev/null &&
                [ "$(timeout 3 jack_wait -c -s "$stale" 2>/dev/null)" != "running" ]; do
                sleep 0.1
                j=$((j + 1))
            done
            kill -TERM $p 2>/dev/null
            wait $p 2>/dev/null
        done
}

# Output goes to the log, so CTest does not wait on the server's pipes. -S: each cycle waits
# for every client; in the default asynchronous mode a client that is late (there is no
# real-time scheduling here) misses cycles, and its MIDI is repeated or lost. -t: on a machine
# busy with the rest of the suite a client can stall for longer than the default half second,
# and the server would then drop it.
start_server() {
    jackd --no-realtime -S -t 10000 -n "$name" -d dummy -r 48000 -p 256 >"$log" 2>&1 </dev/null &
    pid=$!
    proc_stat $pid || return 1
    start=$proc_start
    echo "$pid $start" >"$pidfile"
    # Waits for the server to answer or end; the bound is for a start that hangs.
    deadline=$(($(date +%s) + 60))
    while [ "$(jack_wait -c -s "$name" 2>/dev/null)" != "running" ]; do
        proc_ours $pid "$start" || return 1
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "jackd $name did not come up in 60 s" >&2
            cat "$log" >&2
            sh "$here/stop-jackd.sh" "$pidfile"
            exit 1
        fi
        sleep 0.1
    done
    echo "jackd $name running (pid $pid)"
}

start_server && exit 0
if grep -q "Too many servers already active" "$log"; then
    reclaim_stale_servers
    start_server && exit 0
fi
echo "jackd $name exited:" >&2
cat "$log" >&2
exit 1
