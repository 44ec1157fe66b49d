#!/bin/sh
# Builds the launcher's Debian package from a build folder.
#
# Usage: packaging/build-deb.sh <build folder> <version> <output folder>
#            [<trust store (PEM)>]
#
# The package installs the programs found in the build folder (Orvalon, and
# Tessmire, Lumivane, Meridock and ZYLInsMediaCheck when they are there) in
# /usr/lib/orvalon with the supported-language table of the programs that run
# on the system framework (reffiles/NLS/SUPPLANG_Cygnet), the systemd unit
# as /lib/systemd/system/orvalon.service,
# and, when one is given, the trust store the daemon checks update packages
# and programs against as /usr/lib/orvalon/trust.pem. It writes
# <output folder>/orvalon_<version>_<architecture>.deb and prints its path.
# Sign it with packaging/sign-package.sh.
set -eu

if [ "$#" -lt 3 ] || [ "$#" -gt 4 ]; then
  echo "usage: $0 <build folder> <version> <output folder> [<trust.pem>]" >&2
  exit 2
fi
build=$1
version=$2
output=$3
trust=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

# A Debian version: a digit first, then digits, letters and . + ~ -.
case "$version" in
  [0-9]*) ;;
  *) echo "$0: the version [$version] must begin with a digit" >&2; exit 2 ;;
esac
if printf '%s' "$version" | LC_ALL=C grep -q '[^0-9A-Za-z.+~-]'; then
  echo "$0: the version [$version] holds a character a Debian version cannot hold" >&2
  exit 2
fi
[ -f "$build/Orvalon" ] || { echo "$0: no Orvalon in [$build]" >&2; exit 1; }
[ -z "$trust" ] || [ -f "$trust" ] || { echo "$0: no trust store [$trust]" >&2; exit 1; }

architecture=$(dpkg --print-architecture)
stage=$(mktemp -d)
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT INT TERM

install -d -m 0755 "$stage/DEBIAN" "$stage/usr/lib/orvalon" "$stage/lib/systemd/system"
for program in Orvalon Tessmire Lumivane Meridock ZYLInsMediaCheck; do
  if [ -f "$build/$program" ]; then
    install -m 0755 "$build/$program" "$stage/usr/lib/orvalon/$program"
  fi
done
install -D -m 0644 "$here/../Sysweld/QALSysTS00.m/SUPPLANG_Cygnet" \
  "$stage/usr/lib/orvalon/reffiles/NLS/SUPPLANG_Cygnet"
install -m 0644 "$here/orvalon.service" "$stage/lib/systemd/system/orvalon.service"
if [ -n "$trust" ]; then
  install -m 0644 "$trust" "$stage/usr/lib/orvalon/trust.pem"
fi
for script in postinst prerm postrm; do
  install -m 0755 "$here/debian/$script" "$stage/DEBIAN/$script"
done
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCHITECTURE@/$architecture/" -e "s/@INSTALLED_SIZE@/$size/" \
  "$here/debian/control.in" > "$stage/DEBIAN/control"

mkdir -p "$output"
package="$output/orvalon_${version}_${architecture}.deb"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$package" >/dev/null
echo "$package"
