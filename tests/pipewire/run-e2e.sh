#!/bin/sh
# Runs the end-to-end test on PipeWire's JACK server: run-e2e.sh TRIES COMMAND...
# PipeWire drops a message now and then between two clients (README, "How it is tested"). A run
# that fails only because a message went missing in the server, which the test proves and marks
# with "LOST IN TRANSIT", says nothing of the program, so it is run again, up to TRIES runs in
# all. Any other failure fails at once.
tries=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run=1
while :; do
    "$@" >"$out" 2>&1
    rc=$?
    cat "$out"
    [ "$rc" -eq 0 ] && exit 0
    if [ "$run" -ge "$tries" ] || ! grep -q "LOST IN TRANSIT" "$out"; then
        exit "$rc"
    fi
    echo "run-e2e.sh: run $run of $tries lost a message in the MIDI server; running again"
    run=$((run + 1))
done
