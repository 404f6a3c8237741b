#!/bin/sh
# Stops the private JACK server that start-jackd.sh started (its clients have ended by now), or
# one left over from an interrupted run: only while the recorded number is still that server.
#   stop-jackd.sh PIDFILE
set -u
pidfile=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/procs.sh"
[ -f "$pidfile" ] || exit 0
read -r pid start <"$pidfile"
if proc_ours "$pid" "$start"; then
    kill -s TERM "$pid"
    # Only a server that hangs outlasts this; a busy machine slows its exit, never by that much.
    i=0
    while proc_ours "$pid" "$start" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    if proc_ours "$pid" "$start"; then
        kill -s KILL "$pid"
        echo "jackd $pid needed SIGKILL" >&2
    fi
fi
rm -f "$pidfile"
exit 0
