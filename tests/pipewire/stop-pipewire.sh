#!/bin/sh
# Stops what start-pipewire.sh started in FOLDER.
#   stop-pipewire.sh FOLDER [leftover]
# While the group's leader is the one recorded, the whole group is ours and is stopped at once;
# a number still in use by a group is never given to another process, so the group stays ours
# until it is gone. Without its leader, the recorded processes that are still ours are stopped.
set -u
folder=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/procs.sh"
[ -f "$folder/procs" ] || exit 0
{ read -r group group_start _; } <"$folder/procs"

# The tests ran on PipeWire with its session manager only if WirePlumber lasted until now (of a
# run's leftovers nothing is asked).
status=0
while read -r pid start name; do
    if [ "${2:-}" != leftover ] && [ "$name" = wireplumber ] &&
        ! proc_ours "$pid" "$start" "$group"; then
        echo "WirePlumber (pid $pid) ended before the tests did:" >&2
        tail -n 20 "$folder/log" >&2
        status=1
    fi
done <"$folder/procs"

if proc_ours "$group" "$group_start" "$group"; then
    left() { kill -s 0 -- "-$group" 2>/dev/null && echo "group $group"; }
    signal() { kill -s "$1" -- "-$group" 2>/dev/null; }
else
    left() {
        while read -r pid start _; do
            proc_ours "$pid" "$start" "$group" && echo "$pid"
        done <"$folder/procs"
    }
    signal() { [ -z "$2" ] || kill -s "$1" $2 2>/dev/null; }
fi

# Each step waits for the processes to go; only a process that ignores the signal, or one
# never reaped, outlasts its bound.
stop_with() {
    signal "$1" "$(left)"
    i=0
    while [ -n "$(left)" ] && [ $i -lt "$2" ]; do sleep 0.1; i=$((i + 1)); done
    [ -z "$(left)" ]
}
if ! stop_with TERM 100; then
    echo "PipeWire's processes ($(left)) outlived SIGTERM by 10 s: SIGKILL" >&2
    stop_with KILL 50 || echo "still there after SIGKILL (not reaped?): $(left)" >&2
fi
rm -f "$folder/procs"
exit $status
