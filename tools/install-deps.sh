#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Packages already present are skipped, so a second run does not touch the network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git mold
  clang libclang-rt-14-dev
  libssl-dev openssl zlib1g-dev
  libboost-dev
  libsystemd-dev
  libarchive-dev libarchive-tools zip unzip
  libcurl4-openssl-dev libpsl-dev nghttp2-server libpacparser-dev
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin icoutils libjpeg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev nlohmann-json3-dev
  python3 libxml2-utils jq tzdata coreutils util-linux passwd procps
  desktop-file-utils libglib2.0-bin
  gdb strace patchelf
  curl
  lintian dpkg-dev binutils
  chromium
  locales
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libwebkit2gtk-4.1-dev
  xvfb xauth xdotool x11-utils xsettingsd imagemagick xclip xdg-utils xdg-user-dirs dbus
  python3-dbusmock python3-gi python3-pil fonts-dejavu-core
  tesseract-ocr
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Locales the framework's language and case-mapping tests apply (glibc's
# UTF-8 locales, made from the locales package's sources when missing).
locales_needed=(tr_TR de_DE fr_FR en_US ja_JP)
for l in "${locales_needed[@]}"; do
  if ! locale -a 2>/dev/null | grep -qix "${l}.utf8"; then
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    $SUDO localedef -i "$l" -f UTF-8 "${l}.UTF-8"
  fi
done
