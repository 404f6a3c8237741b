#!/usr/bin/env bash
# run_fuzz.sh CLANGXX BUILD_DIR TARGET SECONDS: builds the fuzz targets with clang in BUILD_DIR
# and runs TARGET for SECONDS from its seed corpus. Exit 77 (skipped) when clang cannot build
# a libFuzzer program here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clangxx=$1 target=$3 seconds=$4
mkdir -p "$2"
build=$(cd "$2" && pwd)

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! "$clangxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>"$probe/err"; then
    cat "$probe/err"
    echo "clang cannot build a libFuzzer program here: skipped"
    exit 77
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$clangxx" >/dev/null
cmake --build "$build" --target "$target"

# The seed corpus stays as checked in; what the run finds goes to a scratch folder.
corpus="$build/corpus-$target"
mkdir -p "$corpus"
seeds=()
[ -d "$here/corpus/$target" ] && seeds=("$here/corpus/$target")
cd "$build"
"./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" "${seeds[@]}"
