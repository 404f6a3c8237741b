#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${QUOREL_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300

# The MIDI kit's device and JACK tests again under ThreadSanitizer, in a build of their own
# (only what they need): the JACK process callback, the kit's workers and the main thread share
# rings and slots. tests/jack/tsan.supp says what is suppressed and why.
tsan=${QUOREL_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOREL_TSAN=ON -DQUOREL_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target test_midikit test_midikit_jack boxsim
cd "$tsan"
TSAN_OPTIONS="suppressions=$root/tests/jack/tsan.supp" \
    ctest --output-on-failure -j "$(nproc)" --timeout 300 -L "midikit|jack" -E "^e2e"
