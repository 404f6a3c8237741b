#!/bin/sh
# Stops what start-pipewire.sh started in FOLDER: the processes of its group that run on
# FOLDER's runtime folder (never a newcomer that got the group's number).
#   stop-pipewire.sh FOLDER
set -u
folder=$1
[ -f "$folder/pgid" ] || exit 0
group=$(cat "$folder/pgid")
ours() {
    for d in /proc/[0-9]*; do
        stat=$(cat "$d/stat" 2>/dev/null) || continue
        set -- ${stat##*) }
        [ "$3" = "$group" ] || continue
        grep -qa "PIPEWIRE_RUNTIME_DIR=$folder/runtime" "$d/environ" 2>/dev/null && echo "${d#/proc/}"
    done
}
pids=$(ours)
if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null
    i=0
    while [ -n "$(ours)" ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i + 1)); done
    left=$(ours)
    if [ -n "$left" ]; then
        kill -KILL $left 2>/dev/null
        echo "PipeWire's processes $left needed SIGKILL" >&2
    fi
fi
rm -f "$folder/pgid"
exit 0
