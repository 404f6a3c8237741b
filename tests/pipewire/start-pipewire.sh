#!/bin/sh
# Starts a private PipeWire (its session manager on a private session bus) whose JACK server the
# tests reach through pw-jack, and waits until that answers.
#   start-pipewire.sh FOLDER QUANTUM RATE
# Everything lives in FOLDER: the runtime folder (the sockets), the configuration, the session
# manager's state, the log, and the process group's id in FOLDER/pgid. A client reaches this
# server with XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR set to FOLDER/runtime.
set -u
folder=$1 quantum=$2 rate=$3
here=$(cd "$(dirname "$0")" && pwd)

# A server of ours left over from an interrupted run goes first.
sh "$here/stop-pipewire.sh" "$folder"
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

# A group of its own (setsid), so stopping it reaches the bus, the server and the session
# manager alike. Output goes to the log, so CTest does not wait on the server's pipes.
setsid dbus-run-session -- sh -c 'pipewire & wireplumber & wait' >"$folder/log" 2>&1 </dev/null &
echo $! >"$folder/pgid"

i=0
while [ $i -lt 150 ]; do
    if [ "$(pw-jack jack_bufsize 2>/dev/null)" = "$quantum" ]; then
        echo "PipeWire's JACK server runs in $folder/runtime (group $(cat "$folder/pgid"))," \
             "period $quantum frames at $rate Hz"
        exit 0
    fi
    if ! kill -0 "$(cat "$folder/pgid")" 2>/dev/null; then
        echo "PipeWire exited:" >&2
        cat "$folder/log" >&2
        exit 1
    fi
    sleep 0.1
    i=$((i + 1))
done
echo "PipeWire's JACK server did not answer in 15 s (jack_bufsize: $(pw-jack jack_bufsize 2>&1))" >&2
cat "$folder/log" >&2
sh "$here/stop-pipewire.sh" "$folder"
exit 1
