#!/usr/bin/env bash
# Makes the README's screenshots again, into docs/images/ (or the folder given).
#
# They are made by tools/screenshots, an executable of its own that links the program's
# libraries and the simulated box: the program's windows with the box's configuration read
# over the in-process MIDI loopback, on Qt's offscreen platform. The program quorelcfg takes no
# option for this. The test docs_screenshots runs the same tool, so a change that breaks it
# shows in ./scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUOREL_BUILD_DIR:-$root/build}
out=${1:-$root/docs/images}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target quorel_screenshots
QT_QPA_PLATFORM=offscreen "$build/tools/quorel_screenshots" "$out"
