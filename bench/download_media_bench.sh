#!/usr/bin/env bash
# The helper's media download against nginx on loopback, in one run:
# - a 512 MiB file fetched by Utils::DownloadMedia (written beside the target,
#   MD5 checked, renamed into place) beside `curl -o /dev/null`: MB/s and the
#   CPU time (user + system) of both processes;
# - a waiter: while an owner downloads the same file from a throttled location
#   (RATE, default 64m per second), a second process calls DownloadMedia on
#   the same target; it watches the owner's temporary file and verifies the
#   result. Its CPU time, its log bytes and its result (1: done elsewhere).
#
#   bench/download_media_bench.sh [build folder] [rate]
#
# The build folder holds download_media_bench (default: build-rel).
# Needs nginx and curl (apt-get install --no-install-recommends nginx-light curl).
set -euo pipefail

build=$(cd "${1:-build-rel}" && pwd)
rate=${2:-64m}
bench="$build/download_media_bench"
[ -x "$bench" ] || { echo "missing: $bench (cmake --build $build --target download_media_bench)" >&2; exit 1; }

source "$(dirname "$0")/nginx_bench_lib.sh"
require_tools "nginx-light curl python3" nginx curl python3 md5sum

work=$(mktemp -d /tmp/download_media_bench.XXXXXX)
chmod 0755 "$work"
nginx_pid=
owner_pid=
cleanup() {
  [ -n "$owner_pid" ] && kill "$owner_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
mkdir -p "$work/www" "$work/dl" "$work/owner/runtime" "$work/waiter/runtime" "$work/ours/runtime"
# 512 MiB that is not all zeros (1 MiB repeated).
head -c 1048576 /dev/urandom > "$work/mib.bin"
for _ in $(seq 1 512); do cat "$work/mib.bin"; done > "$work/www/media.bin"
rm "$work/mib.bin"
chmod -R a+rX "$work/www"
size=$(stat -c %s "$work/www/media.bin")
md5=$(md5sum < "$work/www/media.bin" | cut -c1-32)
write_nginx_conf "$work/nginx" 2 "access_log off;" \
  "    listen 127.0.0.1:$port;
    root $work/www;
    default_type application/octet-stream;
    location /slow/ { alias $work/www/; limit_rate $rate; }"
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" > "$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$port/media.bin" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/media.bin"

field() {  # line name -> value
  printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"
}
# timed out-file command... : runs the command with bash's `time`; the
# command's stdout goes to out-file, "real user sys" in seconds to stdout.
timed() {
  local out=$1 TIMEFORMAT='%R %U %S'
  shift
  { time "$@" > "$out"; } 2>&1
}
# helper name target url : DownloadMedia in a process of its own, with its
# own framework folders under $work/name.
helper() {
  QMB_TVX_TMP="$work/$1" ZYLLD_RUNTIME_DIR="$work/$1/runtime" "$bench" "$2" "$3" "$md5" "$size"
}
figures() {  # label "real user sys" -> MB/s and CPU line
  local real user sys
  read -r real user sys <<< "$2"
  python3 -c "import sys; r,u,s=map(float,sys.argv[2:5]); b=int(sys.argv[5]);
print('%-22s %7.1f MB/s  %6.2f s CPU (user %.2f, sys %.2f)  %.2f s' % (sys.argv[1], b/1e6/r, u+s, u, s, r))" \
    "$1" "$real" "$user" "$sys" "$size"
}

echo "# 512 MiB from nginx on loopback"
curl_times=$(timed /dev/null curl -s -o /dev/null "$url")
figures "curl -o /dev/null" "$curl_times"
ours_times=$(timed "$work/ours.out" helper ours "$work/dl/ours.zip" "$url")
line=$(cat "$work/ours.out")
[ "$(field "$line" rc)" = 0 ] || { echo "DownloadMedia failed: $line" >&2; exit 1; }
[ "$(md5sum < "$work/dl/ours.zip" | cut -c1-32)" = "$md5" ] || { echo "DownloadMedia: wrong file" >&2; exit 1; }
figures "DownloadMedia" "$ours_times"
rm -f "$work/dl/ours.zip"

echo "# a waiter while an owner downloads at $rate/s"
helper owner "$work/dl/shared.zip" "http://127.0.0.1:$port/slow/media.bin" > "$work/owner.out" &
owner_pid=$!
for _ in $(seq 1 300); do
  [ -e "$work/dl/shared.zip.tmp" ] && break
  sleep 0.05
done
waiter_times=$(timed "$work/waiter.out" helper waiter "$work/dl/shared.zip" "http://127.0.0.1:$port/slow/media.bin")
wait "$owner_pid"
owner_pid=
owner=$(cat "$work/owner.out")
waiter=$(cat "$work/waiter.out")
read -r real user sys <<< "$waiter_times"
python3 -c "import sys; r,u,s=map(float,sys.argv[1:4]);
print('waiter: %.2f s CPU (user %.2f, sys %.2f) over %.1f s, %s log bytes, rc %s (owner rc %s)' % (u+s, u, s, r, sys.argv[4], sys.argv[5], sys.argv[6]))" \
  "$real" "$user" "$sys" "$(field "$waiter" log_bytes)" "$(field "$waiter" rc)" "$(field "$owner" rc)"
