#!/bin/sh
# Starts a private JACK server with the dummy driver for the tests and waits until it runs.
#   start-jackd.sh NAME PIDFILE LOGFILE
set -u
name=$1 pidfile=$2 log=$3

# A server of ours left over from an interrupted run goes first.
if [ -f "$pidfile" ]; then
    old=$(cat "$pidfile")
    if kill -0 "$old" 2>/dev/null; then
        kill -TERM "$old" 2>/dev/null
        i=0
        while kill -0 "$old" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
        kill -KILL "$old" 2>/dev/null
    fi
    rm -f "$pidfile"
fi

# Output goes to the log, so CTest does not wait on the server's pipes. -S: each cycle waits
# for every client; in the default asynchronous mode a client that is late (there is no
# real-time scheduling here) misses cycles, and its MIDI is repeated or lost. -t: on a machine
# busy with the rest of the suite a client can stall for longer than the default half second,
# and the server would then drop it.
jackd --no-realtime -S -t 10000 -n "$name" -d dummy -r 48000 -p 256 >"$log" 2>&1 </dev/null &
echo $! >"$pidfile"

i=0
while [ $i -lt 100 ]; do
    if [ "$(jack_wait -c -s "$name" 2>/dev/null)" = "running" ]; then
        echo "jackd $name running (pid $(cat "$pidfile"))"
        exit 0
    fi
    if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        echo "jackd $name exited:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
    i=$((i + 1))
done
echo "jackd $name did not come up in 10 s" >&2
cat "$log" >&2
exit 1
