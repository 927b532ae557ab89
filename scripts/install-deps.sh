#!/usr/bin/env bash
# Installs with apt-get whatever of Bildora's build and test needs is missing.
# Safe to run again: it installs nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsdl2-dev libx11-dev libx11-xcb-dev libxext-dev libxrandr-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgif-dev
  clang libclang-rt-14-dev
  xvfb x11-apps x11-utils xdotool openbox imagemagick
  sway grim jq libegl1 libegl-mesa0 libgl1-mesa-dri
  desktop-file-utils man-db dpkg-dev file lintian
)
[ "${1:-}" = "--run-only" ] && packages=(build-essential cmake ninja-build pkg-config libsdl2-dev libx11-dev libx11-xcb-dev libxext-dev libxrandr-dev libpng-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; run as root (or install them) first" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
