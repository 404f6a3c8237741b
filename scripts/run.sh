#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#
# With no MIDI service to talk to (no usable ALSA sequencer, no JACK server running) it first
# starts a private JACK server (dummy driver) and the simulated box on it, so the program has
# a box. Without a display it runs the program on a virtual one (Xvfb); the screen can be
# looked at through a file (see below). Whatever this script started goes when the program
# ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --run
# A build folder of its own, with no test, benchmark or fuzzer in it: the test command's build
# keeps its settings. Configured once; later starts let Ninja see what changed.
build=${QUOREL_RUN_BUILD_DIR:-$root/build-run}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOREL_TESTS=OFF \
        -DQUOREL_BENCH=OFF -DQUOREL_BOXSIM=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target quorelcfg boxsim
program=$build/quorelcfg
boxsim=$build/tests/boxsim/boxsim
work=$(mktemp -d "${TMPDIR:-/tmp}/quorelcfg-run.XXXXXX")

box_pid="" jackd_pid="" xvfb_pid=""

# SIGTERM, then up to 2 s for the process to go, then SIGKILL.
stop() {
    local pid=$1 i=0
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    # Clients before the server.
    stop "$box_pid"
    stop "$jackd_pid"
    stop "$xvfb_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for a command to succeed.
wait_for() {
    local i=0
    until "$@"; do
        i=$((i + 1))
        [ $i -lt 100 ] || return 1
        sleep 0.1
    done
}

sequencer_usable() { [ -c /dev/snd/seq ] && [ -r /dev/snd/seq ] && [ -w /dev/snd/seq ]; }
# jack_wait -c prints "running" or "not running"; its exit status says nothing.
jack_running() { [ "$(jack_wait -c "$@" 2>/dev/null)" = "running" ]; }

if sequencer_usable; then
    echo "Using the ALSA sequencer."
elif jack_running; then
    echo "Using the running JACK server."
else
    if [ ! -x "$boxsim" ]; then
        echo "No ALSA sequencer and no JACK server, and no simulated box to start:" \
             "$boxsim is missing." >&2
        exit 1
    fi
    server=quorelcfg-run-$$
    jackd --no-realtime -S -n "$server" -d dummy -r 48000 -p 256 \
        >"$work/jackd.log" 2>&1 </dev/null &
    jackd_pid=$!
    if ! wait_for jack_running -s "$server"; then
        echo "The private JACK server did not start:" >&2
        cat "$work/jackd.log" >&2
        exit 1
    fi
    export JACK_DEFAULT_SERVER=$server
    "$boxsim" --name box >"$work/boxsim.log" 2>&1 </dev/null &
    box_pid=$!
    if ! wait_for grep -q '^READY' "$work/boxsim.log"; then
        echo "The simulated box did not start:" >&2
        cat "$work/boxsim.log" >&2
        exit 1
    fi
    echo "No ALSA sequencer and no JACK server: started the private JACK server \"$server\""
    echo "and the simulated box on it. In \"Select Midi Input and Output Ports\" choose"
    echo "box:out as the input and box:in as the output, then press both \"open\" keys."
fi

if [ -z "${DISPLAY:-}" ]; then
    screen=$build/run-screen
    mkdir -p "$screen"
    # -displayfd picks a free display number and writes it once the server listens.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$screen" -nolisten tcp \
        3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
    xvfb_pid=$!
    if ! wait_for test -s "$work/display"; then
        echo "Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n 1 "$work/display")"
    export QT_QPA_PLATFORM=xcb
    echo "No display: the program runs on the virtual display $DISPLAY."
    echo "Its screen is the file $screen/Xvfb_screen0 (XWD format, always current)."
    echo "  As a PNG:  convert xwd:$screen/Xvfb_screen0 screen.png   (package imagemagick)"
    echo "  On screen: xwud -in $screen/Xvfb_screen0                (package x11-apps)"
fi

set +e
"$program"
status=$?
set -e
exit $status
