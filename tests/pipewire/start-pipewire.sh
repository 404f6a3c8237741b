#!/bin/sh
# Starts a private PipeWire with its session manager WirePlumber (on a private session bus),
# whose JACK server the tests reach through pw-jack, and waits until both are there: the server
# answers with the pinned period, and WirePlumber is connected and has made its "default"
# metadata. A fixture without WirePlumber would test a set-up no desktop runs, so one that
# cannot start it fails, saying why.
#   start-pipewire.sh FOLDER QUANTUM RATE
# Everything lives in FOLDER: the runtime folder (the sockets), the configuration, the session
# manager's state, the log, and the processes started (FOLDER/procs). A client reaches this server
# with XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR set to FOLDER/runtime.
set -u
folder=$1 quantum=$2 rate=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/procs.sh"

# A server of ours left over from an interrupted run goes first.
sh "$here/stop-pipewire.sh" "$folder" leftover
rm -rf "$folder"
mkdir -p "$folder/runtime" "$folder/config/pipewire/pipewire.conf.d" "$folder/state"
chmod 700 "$folder/runtime"

# The period is pinned: clients cannot move it, and no other program's setting reaches this
# server (its configuration folder is ours).
cat >"$folder/config/pipewire/pipewire.conf.d/quorel-tests.conf" <<CONF
context.properties = {
    default.clock.rate          = $rate
    default.clock.allowed-rates = [ $rate ]
    default.clock.quantum       = $quantum
    default.clock.min-quantum   = $quantum
    default.clock.max-quantum   = $quantum
}
CONF

export XDG_RUNTIME_DIR="$folder/runtime" PIPEWIRE_RUNTIME_DIR="$folder/runtime"
export XDG_CONFIG_HOME="$folder/config" XDG_STATE_HOME="$folder/state"
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR DBUS_SESSION_BUS_ADDRESS

# A group of its own (setsid) whose leader records itself, so stopping it reaches the bus, the
# server and the session manager alike. Output goes to the log, so CTest does not wait on the
# server's pipes.
setsid sh -c 'echo $$ >"$1/leader"; exec dbus-run-session -- sh "$2/session.sh" "$1"' \
    sh "$folder" "$here" >"$folder/log" 2>&1 </dev/null &

fail() {
    echo "$*" >&2
    cat "$folder/log" >&2
    sh "$here/stop-pipewire.sh" "$folder" leftover
    exit 1
}
# ours NAME: the process named in FOLDER/procs still runs.
ours() {
    while read -r ours_pid ours_start ours_name; do
        [ "$ours_name" = "$1" ] && proc_ours "$ours_pid" "$ours_start" "$group" && return 0
    done <"$folder/procs"
    return 1
}

# Every wait is for a fact; the one bound is for a start that hangs, far beyond a slow one.
deadline=$(($(date +%s) + 60))
late() { [ "$(date +%s)" -ge "$deadline" ]; }

until [ -s "$folder/leader" ]; do
    late && fail "The session did not start in 60 s"
    sleep 0.05
done
group=$(cat "$folder/leader")
proc_record "$folder" "$group" leader && [ "$proc_pgrp" = "$group" ] ||
    fail "The session's leader $group is not a group of its own"
# The bus and the session's shell too, should the leader go first (the kernel lists a process's
# children beside it).
for child in $(cat "/proc/$group/task/$group/children" 2>/dev/null); do
    proc_record "$folder" "$child" session
done
for name in pipewire wireplumber; do
    until [ -s "$folder/$name.pid" ]; do
        ours leader || fail "The session ended before $name started"
        late && fail "$name did not start in 60 s"
        sleep 0.05
    done
    proc_record "$folder" "$(cat "$folder/$name.pid")" "$name" || fail "$name exited at once"
done

until [ "$(pw-jack jack_bufsize 2>/dev/null)" = "$quantum" ]; do
    ours pipewire || fail "PipeWire exited"
    late && fail "PipeWire's JACK server did not answer with $quantum frames in 60 s" \
        "(jack_bufsize: $(pw-jack jack_bufsize 2>&1))"
    sleep 0.05
done
until pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"' &&
    pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'; do
    ours wireplumber || fail "WirePlumber exited"
    late && fail "WirePlumber runs but did not connect to PipeWire in 60 s"
    sleep 0.05
done
echo "PipeWire's JACK server runs in $folder/runtime (group $group), period $quantum frames at" \
     "$rate Hz, with WirePlumber connected"
