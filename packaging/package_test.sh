#!/bin/sh
# The launcher's Debian package, built by build-deb.sh from a real build
# folder, is clean and installs into another root:
#   - lintian reports no error and no warning;
#   - Depends holds what dpkg-shlibdeps derives (libstdc++6, libgcc-s1, the
#     GLib of gdk-pixbuf, libc6 …);
#   - the programs are stripped, and their debug files beside the package
#     carry the symbols, with the same build id, named by each program's
#     debug link;
#   - the copyright file and the changelog of this version are in
#     /usr/share/doc/orvalon;
#   - dpkg --root installs it into a throwaway root (the maintainer scripts
#     run with $DPKG_ROOT): the unit is enabled in that root, nothing of the
#     running system changes; a purge removes the programs, the daemon's
#     strongbox and the unit's links from that root;
#   - before a port is written the installed daemon, run as its unit runs it
#     (root only), ends with an exit status its unit does not restart, and
#     says why on standard error (the journal) while its standard output
#     (the journal too) holds none of the start-up's log lines.
#
# Usage: packaging/package_test.sh <build folder>
set -eu

build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in lintian dpkg-shlibdeps objcopy readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps.sh installs it)"
done

# The programs of the build folder the package takes (a link each: the
# build folder itself holds much else).
mkdir "$work/build"
for program in Orvalon Tessmire TessmirePrompt Lumivane libLumivane.so Meridock ZYLInsMediaCheck; do
  if [ -f "$build/$program" ]; then
    ln "$build/$program" "$work/build/$program" 2>/dev/null || cp "$build/$program" "$work/build/$program"
  fi
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/trust.pem" -days 2 -subj '/CN=Package test CA' 2>/dev/null
package=$(sh "$here/build-deb.sh" "$work/build" 2.1.0 "$work/out" "$work/trust.pem")
[ -f "$package" ] || fail "no package was built"
debug="$work/out/orvalon_2.1.0_$(dpkg --print-architecture).debug"

# lintian: no error, no warning (informational tags are listed, not fatal).
lintian --no-cfg --display-info --fail-on error,warning "$package" > "$work/lintian.txt" 2>&1 || {
  cat "$work/lintian.txt" >&2
  fail "lintian found errors or warnings"
}
cat "$work/lintian.txt"

# Depends: derived from the programs.
depends=$(dpkg-deb --field "$package" Depends)
for library in libc6 libstdc++6 libgcc-s1 libglib2.0-0 libssl3 libsystemd0 libarchive13; do
  printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$library\( \|$\)" || fail "Depends lacks $library: $depends"
done

# The helper's message box comes with the helper, and with it the toolkit.
if [ -f "$build/TessmirePrompt" ]; then
  dpkg-deb --contents "$package" | grep -q ' ./usr/lib/orvalon/TessmirePrompt$' || fail "the package has no TessmirePrompt"
  printf '%s\n' "$depends" | tr ',' '\n' | grep -q '^ *libgtk-3-0\( \|$\)' || fail "Depends lacks libgtk-3-0: $depends"
fi

# The tray's listing library comes with the tray.
if [ -f "$build/Lumivane" ] && [ -f "$build/libLumivane.so" ]; then
  dpkg-deb --contents "$package" | grep -q ' ./usr/lib/orvalon/libLumivane.so$' || fail "the package has no libLumivane.so"
fi

# The documentation.
dpkg-deb --fsys-tarfile "$package" > "$work/data.tar"
tar -tf "$work/data.tar" | grep -qx './usr/share/doc/orvalon/copyright' || fail "no copyright file"
tar -xOf "$work/data.tar" ./usr/share/doc/orvalon/changelog.gz | gzip -dc | head -n 1 |
  grep -qx 'orvalon (2.1.0) stable; urgency=medium' || fail "the changelog has no entry of this version"

# Stripped programs, their symbols beside the package.
mkdir "$work/data"
tar -xf "$work/data.tar" -C "$work/data"
for program in Orvalon ZYLInsMediaCheck; do
  installed="$work/data/usr/lib/orvalon/$program"
  [ -f "$installed" ] || fail "the package has no $program"
  readelf -S "$installed" | grep -q ' \.symtab ' && fail "$program is not stripped"
  readelf -S "$installed" | grep -q ' \.debug_info ' && fail "$program holds debug sections"
  # A build made without debug information (Release) has none to keep.
  if readelf -S "$build/$program" | grep -q ' \.debug_info '; then
    readelf -S "$debug/$program.debug" 2>/dev/null | grep -q ' \.debug_info ' || fail "$program.debug holds no debug information"
  fi
  readelf -S "$debug/$program.debug" 2>/dev/null | grep -q ' \.symtab ' || fail "$program.debug holds no symbols"
  id=$(readelf -n "$installed" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || fail "$program has no build id"
  [ "$(readelf -n "$debug/$program.debug" 2>/dev/null | sed -n 's/.*Build ID: //p')" = "$id" ] ||
    fail "$program.debug belongs to another build"
  readelf --string-dump=.gnu_debuglink "$installed" | grep -q "$program.debug" || fail "$program has no debug link"
done

# Installed into a throwaway root, with the system's own dpkg.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
host_links=$(ls /etc/systemd/system/multi-user.target.wants/ 2>/dev/null | sort | tr '\n' ' ')
host_state=$(ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | sort | tr '\n' ' ')
DEBIAN_FRONTEND=noninteractive dpkg --root="$root" --force-script-chrootless --force-depends \
  --log=/dev/null -i "$package" > "$work/install.txt" 2>&1 || { cat "$work/install.txt" >&2; fail "dpkg -i failed"; }
[ -x "$root/usr/lib/orvalon/Orvalon" ] || fail "the daemon was not installed"
[ -f "$root/usr/lib/orvalon/trust.pem" ] || fail "the trust store was not installed"
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/orvalon.service")" = \
  /lib/systemd/system/orvalon.service ] || fail "the unit was not enabled in the root"
[ "$(ls /etc/systemd/system/multi-user.target.wants/ 2>/dev/null | sort | tr '\n' ' ')" = "$host_links" ] ||
  fail "the running system's units changed"
[ "$(ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | sort | tr '\n' ' ')" = "$host_state" ] ||
  fail "the running system's unit state changed"
dpkg --root="$root" -s orvalon | grep -qx 'Status: install ok installed' || fail "the package is not installed"

# Before a port is written: the installed daemon, run as its unit runs it
# (as root, its ExecStart, a notification socket, no "data.dir" beside it),
# ends for want of an HTTP port, and the unit's rule keeps it from being
# restarted for that exit status. It runs in a private mount namespace whose
# /var/lib and /run are empty tmpfs, so the machine's own state and runtime
# folders are never touched.
unit="$root/lib/systemd/system/orvalon.service"
[ "$(sed -n 's/^Restart=//p' "$unit")" = on-failure ] || fail "the unit does not restart a failed daemon"
if command -v systemd-analyze >/dev/null; then
  sed "s#^ExecStart=.*#ExecStart=$root/usr/lib/orvalon/Orvalon#" "$unit" > "$work/orvalon.service"
  systemd-analyze verify "$work/orvalon.service" > "$work/verify.txt" 2>&1 || true
  [ ! -s "$work/verify.txt" ] || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify found faults in the unit"; }
fi
if [ "$(id -u)" = 0 ]; then
  cat > "$work/as_unit.py" <<'EOF_PY'
import os, socket, subprocess, sys
program, folder = sys.argv[1], sys.argv[2]
path = os.path.join(folder, "notify")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(path)
# The environment systemd gives the unit (a sanitized build's leak check at
# exit, which would replace the exit status, is left out).
environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "NOTIFY_SOCKET": path, "RUNTIME_DIRECTORY": "/run/Quorvane", "STATE_DIRECTORY": "/var/lib/Quorvane",
               "ASAN_OPTIONS": "detect_leaks=0"}
with open(os.path.join(folder, "daemon.out"), "wb") as output, open(os.path.join(folder, "daemon.err"), "wb") as error:
    ended = subprocess.run([program], env=environment, stdin=subprocess.DEVNULL, stdout=output,
                           stderr=error, timeout=300, umask=0o022)
print(ended.returncode)
EOF_PY
  status=$(unshare -m --propagation private sh -c '
    mount -t tmpfs -o mode=0755 tmpfs /var/lib && mount -t tmpfs -o mode=0755 tmpfs /run &&
      mkdir -m 0755 /var/lib/Quorvane /run/Quorvane || exit 1
    python3 "$1/as_unit.py" "$2/usr/lib/orvalon/Orvalon" "$1" || exit 1
    grep -rqs "Failed to resolve a valid HTTP port" /var/lib/Quorvane && echo no-port-logged' sh "$work" "$root") ||
    fail "the installed daemon could not be run as its unit runs it: $(tail -n 20 "$work/daemon.out" "$work/daemon.err" 2>/dev/null)"
  code=$(printf '%s\n' "$status" | head -n 1)
  printf '%s\n' "$status" | grep -qx no-port-logged || fail "the daemon did not end for want of a port (exit $code)"
  [ "$code" != 0 ] || fail "the daemon without a port ended with 0"
  prevented=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
  case " $prevented " in
    *" $code "*) ;;
    *) fail "the daemon without a port ends with $code, which the unit restarts (RestartPreventExitStatus=$prevented)" ;;
  esac
  # The journal gets the reason (standard error), not the start-up's chatter
  # (standard output: lines from before the logger's start, the log level,
  # the data folder).
  grep -q "Failed to resolve a valid HTTP port" "$work/daemon.err" ||
    fail "the daemon's standard error does not say why it ended: $(cat "$work/daemon.err")"
  if grep -q '|#LNI#|\|log level\|/var/lib/Quorvane' "$work/daemon.out" "$work/daemon.err"; then
    fail "the daemon's start-up log lines reach the journal: $(head -n 5 "$work/daemon.out" "$work/daemon.err")"
  fi
  echo "without a port the installed daemon ends with $code, which its unit does not restart; it says why:"
  cat "$work/daemon.err"
else
  echo "not root: the installed daemon is not run as its unit runs it"
fi

# Purged: the programs, the daemon's strongbox and the unit's links go.
mkdir -p "$root/usr/lib/orvalon/DataSafe/1"
echo copy > "$root/usr/lib/orvalon/DataSafe/1/package.deb"
DEBIAN_FRONTEND=noninteractive dpkg --root="$root" --force-script-chrootless --log=/dev/null --purge orvalon \
  > "$work/purge.txt" 2>&1 || { cat "$work/purge.txt" >&2; fail "dpkg --purge failed"; }
[ ! -e "$root/usr/lib/orvalon" ] || fail "files are left in /usr/lib/orvalon: $(ls -R "$root/usr/lib/orvalon")"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/orvalon.service" ] || fail "the unit is still enabled"
[ ! -e "$root/etc/systemd/system/orvalon.service" ] || fail "the unit is still masked after the purge"
echo "package test passed"
