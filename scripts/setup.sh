#!/usr/bin/env bash
# Installs what the builds and tests need on a Debian 12 machine (as root).
# Installs nothing when everything is already there.
set -euo pipefail
packages=(
  cmake ninja-build g++ python3
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  libboost1.81-dev googletest
  wine64 wine
  squid socat haproxy curl iproute2 procps
  # chromium-l10n: the browser's other languages (the extension's test
  # runs a Russian browser)
  chromium chromium-l10n nodejs
  clang libclang-rt-14-dev
  # the Windows package: signing and its test certificates, reading the
  # exe's resources back, and the error box on a virtual display
  osslsigncode openssl python3-pefile xvfb imagemagick xdotool
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm for the browser tests (tests/browser). A machine may have
# a Node.js of its own that bundles npm; Debian's packages only where none is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Debian's Squid starts itself as a service on install; the lab runs its own.
if command -v systemctl >/dev/null 2>&1; then systemctl stop squid >/dev/null 2>&1 || true; fi
if [ -x /etc/init.d/squid ]; then /etc/init.d/squid stop >/dev/null 2>&1 || true; fi
pkill -x squid >/dev/null 2>&1 || true
