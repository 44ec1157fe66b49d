#!/bin/sh
# Builds the launcher's Debian package from a build folder.
#
# Usage: packaging/build-deb.sh <build folder> <version> <output folder>
#            [<trust store (PEM)>]
#
# The package installs the programs found in the build folder (Orvalon, and
# Tessmire with its TessmirePrompt, Lumivane, Meridock and ZYLInsMediaCheck
# when they are there, Lumivane with its libLumivane.so) in /usr/lib/orvalon
# with the supported-language table
# of the programs that run on the system framework
# (reffiles/NLS/SUPPLANG_Cygnet), the systemd unit
# as /lib/systemd/system/orvalon.service, the version file
# /usr/lib/orvalon/server.ver ("DEB|<version>"),
# and, when one is given, the trust store the daemon checks update packages
# and programs against as /usr/lib/orvalon/trust.pem; its copyright file and
# changelog are in /usr/share/doc/orvalon. The programs are stripped: their
# debug symbols go to <output folder>/orvalon_<version>_<architecture>.debug/
# <program>.debug (each program names its file by a debug link and its build
# id). Its Depends line is what dpkg-shlibdeps derives from the programs. It
# writes <output folder>/orvalon_<version>_<architecture>.deb and prints its
# path. Sign it with packaging/sign-package.sh.
# With Tessmire it also installs the handler of the browser's "vqlaunch://"
# links, /usr/share/applications/orvalon-bind.desktop (the desktop
# database's package trigger registers it).
#
# A build folder configured with the programs' test seams
# (ORVALON_TEST_HOOKS) is refused unless --test-hooks comes first.
set -eu

test_hooks=0
if [ "${1:-}" = "--test-hooks" ]; then
  test_hooks=1
  shift
fi
if [ "$#" -lt 3 ] || [ "$#" -gt 4 ]; then
  echo "usage: $0 [--test-hooks] <build folder> <version> <output folder> [<trust.pem>]" >&2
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
if [ "$test_hooks" = 0 ] && [ -f "$build/CMakeCache.txt" ] &&
  grep -Eq '^ORVALON_TEST_HOOKS:BOOL=(ON|1|TRUE|YES)$' "$build/CMakeCache.txt"; then
  echo "$0: [$build] is configured with ORVALON_TEST_HOOKS (test seams); give --test-hooks to package it" >&2
  exit 1
fi
[ -z "$trust" ] || [ -f "$trust" ] || { echo "$0: no trust store [$trust]" >&2; exit 1; }

architecture=$(dpkg --print-architecture)
stage=$(mktemp -d)
chmod 0755 "$stage"
trap 'rm -rf "$stage" "$stage.shlibs"' EXIT INT TERM

install -d -m 0755 "$stage/DEBIAN" "$stage/usr/lib/orvalon" "$stage/lib/systemd/system" \
  "$stage/usr/share/doc/orvalon"
mkdir -p "$output"
debug="$output/orvalon_${version}_${architecture}.debug"
rm -rf "$debug"
mkdir -p "$debug"
elves=
for program in Orvalon Tessmire TessmirePrompt Lumivane Meridock ZYLInsMediaCheck; do
  if [ -f "$build/$program" ]; then
    target="$stage/usr/lib/orvalon/$program"
    install -m 0755 "$build/$program" "$target"
    # ELF programs only (a test build may hold a script in a program's place).
    if [ "$(head -c 4 "$target" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      objcopy --only-keep-debug --compress-debug-sections "$target" "$debug/$program.debug"
      chmod 0644 "$debug/$program.debug"
      strip --strip-unneeded --remove-section=.comment --remove-section=.note "$target"
      objcopy --add-gnu-debuglink="$debug/$program.debug" "$target"
      elves="$elves $target"
    fi
  fi
done
# The tray's listing interface, libLumivane.so, lies beside it (the program
# finds it through its RUNPATH $ORIGIN); stripped like the programs.
if [ -f "$build/Lumivane" ] && [ -f "$build/libLumivane.so" ]; then
  target="$stage/usr/lib/orvalon/libLumivane.so"
  install -m 0644 "$build/libLumivane.so" "$target"
  objcopy --only-keep-debug --compress-debug-sections "$target" "$debug/libLumivane.so.debug"
  chmod 0644 "$debug/libLumivane.so.debug"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$target"
  objcopy --add-gnu-debuglink="$debug/libLumivane.so.debug" "$target"
  elves="$elves $target"
fi
# The tray's icon lies in the icon folder beside it.
if [ -f "$build/Lumivane" ] && [ -f "$build/icons/vantorix-launcher.png" ]; then
  install -D -m 0644 "$build/icons/vantorix-launcher.png" "$stage/usr/lib/orvalon/icons/vantorix-launcher.png"
fi
install -D -m 0644 "$here/../Sysweld/QALSysTS00.m/SUPPLANG_Cygnet" \
  "$stage/usr/lib/orvalon/reffiles/NLS/SUPPLANG_Cygnet"
install -m 0644 "$here/orvalon.service" "$stage/lib/systemd/system/orvalon.service"
# The version the daemon answers (getVersion): "DEB|" and the package's version.
printf 'DEB|%s\n' "$version" > "$stage/usr/lib/orvalon/server.ver"
chmod 0644 "$stage/usr/lib/orvalon/server.ver"
if [ -f "$build/Tessmire" ]; then
  install -d -m 0755 "$stage/usr/share/applications"
  install -m 0644 "$here/orvalon-bind.desktop" "$stage/usr/share/applications/orvalon-bind.desktop"
fi
if [ -n "$trust" ]; then
  install -m 0644 "$trust" "$stage/usr/lib/orvalon/trust.pem"
fi
for script in postinst prerm postrm; do
  install -m 0755 "$here/debian/$script" "$stage/DEBIAN/$script"
done

# The copyright file, and the changelog with this version's entry: a native
# version (no "-") has changelog.gz, any other changelog.Debian.gz.
install -m 0644 "$here/debian/copyright" "$stage/usr/share/doc/orvalon/copyright"
case "$version" in
  *-*) changelog=changelog.Debian.gz ;;
  *) changelog=changelog.gz ;;
esac
when=$(LC_ALL=C date -R ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})
{
  printf 'orvalon (%s) stable; urgency=medium\n\n' "$version"
  printf '  * Vantorix launcher release %s.\n\n' "$version"
  printf ' -- Vantorix launcher team <launcher@quorvane.com>  %s\n' "$when"
} | gzip -9n > "$stage/usr/share/doc/orvalon/$changelog"
chmod 0644 "$stage/usr/share/doc/orvalon/$changelog"

# Depends: the libraries the programs need, as dpkg-shlibdeps finds them (it
# reads the package's name from a debian/control of its own).
depends=
if [ -n "$elves" ]; then
  mkdir -p "$stage.shlibs/debian"
  printf 'Source: orvalon\n\nPackage: orvalon\nArchitecture: any\n' > "$stage.shlibs/debian/control"
  # shellcheck disable=SC2086 # one word per program
  depends=$(cd "$stage.shlibs" && dpkg-shlibdeps -O --warnings=1 $elves | sed -n 's/^shlibs:Depends=//p')
  rm -rf "$stage.shlibs"
fi
if [ -z "$depends" ]; then
  depends=libc6
fi
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0r md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCHITECTURE@/$architecture/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s#@DEPENDS@#$depends#" "$here/debian/control.in" > "$stage/DEBIAN/control"

package="$output/orvalon_${version}_${architecture}.deb"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$package" >/dev/null
echo "$package"
