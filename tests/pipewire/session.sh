#!/bin/sh
# Runs inside dbus-run-session: PipeWire, and its session manager WirePlumber once PipeWire
# answers (started together, WirePlumber may find no server yet and exit).
#   session.sh FOLDER
folder=$1
pipewire &
echo $! >"$folder/pipewire.pid"
until pw-cli info 0 >/dev/null 2>&1; do
    if ! kill -0 "$(cat "$folder/pipewire.pid")" 2>/dev/null; then
        echo "session.sh: pipewire exited before it answered"
        exit 1
    fi
    sleep 0.05
done
wireplumber &
echo $! >"$folder/wireplumber.pid"
wait
