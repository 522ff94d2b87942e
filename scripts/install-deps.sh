#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config clang-16 libclang-rt-16-dev
  libasio-dev libsimdjson-dev nlohmann-json3-dev libssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring
  # The front end is Chinese; without a CJK font the window shows it as boxes.
  fonts-noto-cjk
  python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
