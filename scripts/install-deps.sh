#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, on Debian 12.
# Idempotent; needs root (or sudo) only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libpng-dev
  libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev libbrotli-dev libarchive-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  minisign openssl python3 ca-certificates
  xvfb xauth x11-utils xdotool imagemagick dbus-x11 dbus-daemon fonts-dejavu-core
  hyperfine time util-linux iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Said before sudo is asked, which may fail without a word of what was wanted.
echo "install-deps.sh: missing packages: ${missing[*]}" >&2
echo "install-deps.sh: installing them, as root: apt-get update && apt-get install -y ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: no sudo here; run that command as root" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
