#!/bin/sh
# The helper's "update" installs a real launcher package with the system's
# dpkg into a throwaway root, as the daemon would start it (as root, with the
# test seam ZYLLD_DPKG_ROOT in its environment), and nothing of the machine
# changes:
#   - the package is built from this build's programs (version 9.9.9, with
#     the test seams) and signed with a test PKI;
#   - the throwaway root's dpkg database knows one installed package per
#     dependency of the launcher's package, so dpkg needs no --force-depends;
#   - Tessmire update gives 0, dpkg-query of that root shows 9.9.9 installed,
#     the installed Tessmire is the package's, and dpkg's output is in the
#     update log (mode 0640);
#   - an older package (1.0.0) is refused before dpkg runs and 9.9.9 stays;
#   - the maintainer scripts call no systemctl (a recording stand-in is first
#     in PATH), dpkg logs into the root, and the machine's own dpkg database,
#     dpkg log and /usr/lib/orvalon are as they were.
#
# Usage: packaging/self_update_test.sh <build folder>
set -eu

build=$1
here=$(cd "$(dirname "$0")" && pwd)
# Exit code 77: skipped (the test's SKIP_RETURN_CODE).
[ "$(id -u)" = 0 ] || { echo "SKIP: installing with dpkg needs root"; exit 77; }
# Only the test seam ZYLLD_DPKG_ROOT keeps dpkg out of the machine's own root.
grep -Eq '^ORVALON_TEST_HOOKS:BOOL=(ON|1|TRUE|YES)$' "$build/CMakeCache.txt" 2>/dev/null || {
  echo "SKIP: needs the test seams (ZYLLD_DPKG_ROOT): this build was configured without ORVALON_TEST_HOOKS"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
chmod 0755 "$work"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/out.txt" ] && tail -n 40 "$work/out.txt" >&2
  exit 1
}

# The programs the package takes (a link each where the file system allows).
mkdir "$work/build"
for program in Orvalon Tessmire TessmirePrompt Lumivane libLumivane.so Meridock ZYLInsMediaCheck; do
  if [ -f "$build/$program" ]; then
    ln "$build/$program" "$work/build/$program" 2>/dev/null || cp "$build/$program" "$work/build/$program"
  fi
done
[ -f "$work/build/Tessmire" ] || fail "no Tessmire in $build"

# The test PKI: a CA and a package signer.
(cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=Update test CA' -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signer.key -out signer.csr \
    -subj '/CN=Update test signer' 2>/dev/null &&
  printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > signer.ext &&
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
    -out signer.pem 2>/dev/null) || fail "the test PKI could not be made"

package=$(sh "$here/build-deb.sh" --test-hooks "$work/build" 9.9.9 "$work/dist" "$work/ca.pem")
[ -f "$package" ] || fail "no package was built"
sh "$here/sign-package.sh" "$package" "$work/signer.pem" "$work/signer.key" > /dev/null
openssl cms -verify -binary -inform DER -in "$package.p7s" -content "$package" -CAfile "$work/ca.pem" \
  -purpose any -out /dev/null 2>/dev/null || fail "the signature does not verify"

# The throwaway root: a dpkg database with one installed stand-in per
# dependency (the first of its alternatives, at a version above any bound).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/run"
arch=$(dpkg --print-architecture)
dpkg-deb --field "$package" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:.*//; s/[[:space:]]//g' |
  sed '/^$/d' | sort -u | while read -r dependency; do
    printf 'Package: %s\nStatus: install ok installed\nVersion: 99:99999\nArchitecture: %s\nMaintainer: test\nDescription: stand-in\n\n' \
      "$dependency" "$arch"
  done > "$root/var/lib/dpkg/status"
sed -n 's/^Package: //p' "$root/var/lib/dpkg/status" | while read -r name; do : > "$root/var/lib/dpkg/info/$name.list"; done
[ -s "$root/var/lib/dpkg/status" ] || fail "the package has no dependencies to stand in for"

# The update program as the daemon starts it: a copy of the helper in a
# folder of root's with its data beside it, the package a file of root's.
updater="$work/updater"
mkdir "$updater" "$work/data" "$work/rt" "$work/shim" "$work/logs"
chmod 0700 "$work/rt"
ln "$build/Tessmire" "$updater/Tessmire" 2>/dev/null || cp "$build/Tessmire" "$updater/Tessmire"
echo "$work/data" > "$updater/data.dir"
cp "$package" "$work/orvalon.deb"
chmod 0644 "$work/orvalon.deb"
printf '#!/bin/sh\necho "$@" >> %s/systemctl.calls\n' "$work" > "$work/shim/systemctl"
chmod 0755 "$work/shim/systemctl"

host_state=$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' orvalon 2>&1 || true)
host_files=$(ls -la /usr/lib/orvalon 2>&1 || true)
host_log=$(grep -c ' orvalon:' /var/log/dpkg.log 2>/dev/null || true)

echo "an older log" > "$work/logs/update.txt"
status=0
env -u TVX_CONTEXT ZYLLD_DPKG_ROOT="$root" ZYLLD_RUNTIME_DIR="$work/rt" PATH="$work/shim:/usr/sbin:/usr/bin:/sbin:/bin" \
  ASAN_OPTIONS=detect_leaks=0 "$updater/Tessmire" update "$work/orvalon.deb" "$work/logs/update.txt" "$updater" '{}' \
  > "$work/out.txt" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/logs/update.txt" >&2; fail "Tessmire update ended with $status"; }

[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version} ${Status}' orvalon)" = "9.9.9 install ok installed" ] ||
  fail "orvalon 9.9.9 is not installed in the root"
dpkg-deb --fsys-tarfile "$package" | tar -xO ./usr/lib/orvalon/Tessmire > "$work/packaged-Tessmire"
cmp -s "$work/packaged-Tessmire" "$root/usr/lib/orvalon/Tessmire" || fail "the installed Tessmire is not the package's"
grep -q 'Setting up orvalon (9.9.9)' "$work/logs/update.txt" || fail "dpkg's output is not in the update log"
grep -q 'older' "$work/logs/update.txt" && fail "the older log was not replaced"
[ "$(stat -c %a "$work/logs/update.txt")" = 640 ] || fail "the update log's mode is $(stat -c %a "$work/logs/update.txt")"
[ ! -e "$work/systemctl.calls" ] || fail "systemctl was called: $(cat "$work/systemctl.calls")"
[ ! -e "$work/rt/Orvalon_UPDATE_MUTEX" ] || fail "the update marker is left"
[ "$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' orvalon 2>&1 || true)" = "$host_state" ] ||
  fail "the machine's dpkg database changed"
[ "$(ls -la /usr/lib/orvalon 2>&1 || true)" = "$host_files" ] || fail "the machine's /usr/lib/orvalon changed"
grep -q ' status installed orvalon:.* 9.9.9$' "$root/var/log/dpkg.log" || fail "dpkg's log is not in the root"
[ "$(grep -c ' orvalon:' /var/log/dpkg.log 2>/dev/null || true)" = "$host_log" ] || fail "the machine's dpkg log changed"
# An older package never replaces the installed launcher: the update program
# refuses it (166) before dpkg runs, and 9.9.9 stays installed.
mkdir -p "$work/older/DEBIAN"
printf 'Package: orvalon\nVersion: 1.0.0\nArchitecture: all\nMaintainer: test\nDescription: an older launcher\n' \
  > "$work/older/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/older" "$work/older.deb" > /dev/null || fail "the older package could not be built"
chmod 0644 "$work/older.deb"
status=0
env -u TVX_CONTEXT ZYLLD_DPKG_ROOT="$root" ZYLLD_RUNTIME_DIR="$work/rt" PATH="$work/shim:/usr/sbin:/usr/bin:/sbin:/bin" \
  ASAN_OPTIONS=detect_leaks=0 "$updater/Tessmire" update "$work/older.deb" "$work/logs/older.txt" "$updater" '{}' \
  > "$work/out.txt" 2>&1 || status=$?
[ "$status" = 166 ] || fail "Tessmire update of an older package ended with $status"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version} ${Status}' orvalon)" = "9.9.9 install ok installed" ] ||
  fail "the older package replaced 9.9.9"
grep -q ' 1\.0\.0' "$root/var/log/dpkg.log" && fail "dpkg was run with the older package"
[ ! -e "$work/rt/Orvalon_UPDATE_MUTEX" ] || fail "the update marker is left"

echo "self-update test passed"
