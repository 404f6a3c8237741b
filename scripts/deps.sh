#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run script need, when missing.
set -euo pipefail
pkgs=(cmake g++ ninja-build pkg-config qt6-base-dev libasound2-dev libjack-jackd2-dev jackd2
      libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev xvfb xauth
      fonts-dejavu-core fonts-dejavu-extra)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
