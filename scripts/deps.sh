#!/usr/bin/env bash
# Installs the Debian packages that are missing: with --run only what building and running the
# program needs (scripts/run.sh), else also everything the tests need (scripts/test.sh).
set -euo pipefail
run_only=
[ "${1:-}" = "--run" ] && run_only=1
# The program, and the simulated box with its private JACK server (jackd2, which also brings
# jack_wait) when no MIDI service runs; Xvfb when there is no display; the windows' fonts.
pkgs=(cmake g++ ninja-build pkg-config qt6-base-dev libasound2-dev libjack-jackd2-dev jackd2
      xvfb xauth fonts-dejavu-core fonts-dejavu-extra)
# The tests: GoogleTest, Google Benchmark, clang for the fuzzers, stress-ng for a run with every
# core busy. qemu-system-x86, busybox-static, kmod and python3: the virtual machine the ALSA
# tests run in. pipewire, pipewire-bin, pipewire-jack, wireplumber and dbus-bin/dbus-daemon:
# PipeWire's JACK server for the end-to-end test (its session manager runs under
# dbus-run-session). openbox: a window manager that frames the keypad on Xvfb.
[ -n "$run_only" ] ||
    pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev stress-ng
           qemu-system-x86 busybox-static kmod python3
           pipewire pipewire-bin pipewire-jack wireplumber dbus-bin dbus-daemon openbox)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=
update() {
    [ -n "$updated" ] || $sudo apt-get update -qq
    updated=1
}
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -z "$run_only" ] || exit 0

# The distribution's kernel for that machine, unpacked rather than installed: installing it
# builds an initramfs of its own (minutes on a small machine) that the tests never use.
# tests/alsa/vm/alsavm.py looks here, and under /boot for an installed kernel.
kernels=/opt/quorel-vm-kernel
if ! ls "$kernels"/*/boot/vmlinuz-* >/dev/null 2>&1 && ! ls /boot/vmlinuz-* >/dev/null 2>&1; then
    update
    pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
    [ -n "$pkg" ] || { echo "deps.sh: no kernel package behind linux-image-amd64" >&2; exit 1; }
    echo "Unpacking $pkg into $kernels"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && chmod 0755 . && $sudo apt-get download -qq "$pkg" 2>&1 | grep -v -i unsandboxed || true)
    deb=$(ls "$tmp"/*.deb)
    $sudo mkdir -p "$kernels"
    $sudo rm -rf "$kernels/$pkg.tmp"
    $sudo dpkg-deb -x "$deb" "$kernels/$pkg.tmp"
    # The module index is made on installing; unpacked, it is made here.
    version=$(ls "$kernels/$pkg.tmp/lib/modules")
    $sudo depmod -b "$kernels/$pkg.tmp" "$version"
    $sudo mv "$kernels/$pkg.tmp" "$kernels/$pkg"
fi
