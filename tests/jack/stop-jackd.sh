#!/bin/sh
# Stops the private JACK server that start-jackd.sh started (its clients have ended by now).
#   stop-jackd.sh PIDFILE
set -u
pidfile=$1
[ -f "$pidfile" ] || exit 0
pid=$(cat "$pidfile")
if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        echo "jackd $pid needed SIGKILL" >&2
    fi
fi
rm -f "$pidfile"
exit 0
