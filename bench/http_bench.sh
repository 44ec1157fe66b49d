#!/usr/bin/env bash
# HTTP benchmark of the daemon's loopback server against nginx, in one run on
# loopback: wrk sends `POST /getVersion` to Orvalon and GETs of a static file
# of the same size as its answer to nginx (4 workers, access log on and
# buffered, as a production nginx logs), with the same threads and duration,
# at 1, 32 and 256 connections, with the daemon at its default log level and
# at info. The daemon runs as it ships, as a notify-type service (a small
# listener stands in for the service manager's notify socket), so its lines
# go to its log file only, not to standard output as in the console mode.
# It prints requests per second, p50 and p99 latency of both, their ratio,
# and the daemon's log bytes per request.
#
#   bash bench/http_bench.sh [build folder] [seconds]
#
# The build folder holds a Release build of Orvalon (default: build-rel).
# Needs wrk and nginx, which the test suite does not: on Debian,
#   apt-get install --no-install-recommends wrk nginx-light
# On a shared machine, pin both servers to the same cores and wrk to others,
# so that the two meet the same neighbours (taskset lists, e.g. 0-3 and 4-7):
#   HTTP_BENCH_SERVER_CPUS=0-3 HTTP_BENCH_CLIENT_CPUS=4-7 bash bench/http_bench.sh
# Aims: at 32 connections Orvalon reaches at least half of nginx's requests
# per second at both levels with p99 under 5 ms; at 1 connection p50 under
# 0.2 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-rel}" && pwd)
seconds=${2:-5}
threads=2
server_pin=()
client_pin=()
[ -n "${HTTP_BENCH_SERVER_CPUS:-}" ] && server_pin=(taskset -c "$HTTP_BENCH_SERVER_CPUS")
[ -n "${HTTP_BENCH_CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$HTTP_BENCH_CLIENT_CPUS")

source bench/nginx_bench_lib.sh
require_tools "wrk nginx-light curl" wrk nginx curl

work=$(mktemp -d /tmp/http_bench.XXXXXX)
chmod 0755 "$work"
orvalon_pid=
nginx_pid=
notify_pid=
stop_orvalon() {
  if [ -n "$orvalon_pid" ]; then
    kill "$orvalon_pid" 2>/dev/null || true
    wait "$orvalon_pid" 2>/dev/null || true
    orvalon_pid=
  fi
}
cleanup() {
  stop_orvalon
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$notify_pid" ] && kill "$notify_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_up() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null -X POST -d '' "$1" && return 0
    sleep 0.1
  done
  echo "not reachable: $1" >&2
  return 1
}

# --- Orvalon (started once per log level) ----------------------------------------
orvalon_port=$(free_port)
mkdir -p "$work/bin" "$work/rt"
chmod 0700 "$work/rt"
cp "$build/Orvalon" "$work/bin/Orvalon"
printf '%s\n' "$orvalon_port" > "$work/bin/server.port.http"
printf 'DEB|2.1.0\n' > "$work/bin/server.ver"
# The service manager's side of the notify socket: it reads and drops the
# daemon's status messages.
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    s.recv(4096)
' "$work/notify.sock" &
notify_pid=$!
for _ in $(seq 1 50); do [ -S "$work/notify.sock" ] && break; sleep 0.1; done
start_orvalon() {  # level ("" for the default)
  rm -rf "$work/data"
  mkdir -p "$work/data"
  printf '%s\n' "$work/data" > "$work/bin/data.dir"
  if [ -n "$1" ]; then printf 'LOGLEVEL=%s\n' "$1" > "$work/bin/launcher.conf"; else : > "$work/bin/launcher.conf"; fi
  NOTIFY_SOCKET="$work/notify.sock" ZYLLD_RUNTIME_DIR="$work/rt" ZYLLD_REGISTRY_ROOT="$work/registry" \
    ZYLLD_BasePortHttp= ZYLLD_BasePort= "${server_pin[@]}" "$work/bin/Orvalon" > "$work/orvalon.out" 2>&1 &
  orvalon_pid=$!
  wait_up "http://127.0.0.1:$orvalon_port/getVersion"
}

# --- nginx -----------------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/www"
start_orvalon ""
answer=$(curl -s -X POST -d '' "http://127.0.0.1:$orvalon_port/getVersion")
printf '%s' "$answer" > "$work/www/index.json"
chmod -R a+rX "$work/www"
write_nginx_conf "$work/nginx" 4 "access_log $work/nginx/access.log combined buffer=64k flush=1s;" \
  "    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; try_files /index.json =404; }"
"${server_pin[@]}" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" > "$work/nginx.out" 2>&1 &
nginx_pid=$!
wait_up "http://127.0.0.1:$nginx_port/"

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = ""
LUA

run_wrk() {  # url connections [script] -> "rps p50_ms p99_ms non2xx requests"
  local out
  if [ -n "${3:-}" ]; then
    out=$("${client_pin[@]}" wrk -t"$(( $2 < threads ? $2 : threads ))" -c"$2" -d"${seconds}s" --latency -s "$3" "$1")
  else
    out=$("${client_pin[@]}" wrk -t"$(( $2 < threads ? $2 : threads ))" -c"$2" -d"${seconds}s" --latency "$1")
  fi
  echo "$out" >&2
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
def ms(v):
    m = re.match(r"([\d.]+)(us|ms|s)$", v)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
requests = re.search(r"^\s*(\d+) requests in", out, re.M).group(1)
print(rps, p50, p99, bad.group(1) if bad else 0, requests)
PY
}

results=()
for level in "" info; do
  [ -n "$orvalon_pid" ] || start_orvalon "$level"
  served=0
  for connections in 1 32 256; do
    read -r o_rps o_p50 o_p99 o_bad o_requests < <(run_wrk "http://127.0.0.1:$orvalon_port/getVersion" "$connections" "$work/post.lua")
    read -r n_rps n_p50 n_p99 n_bad n_requests < <(run_wrk "http://127.0.0.1:$nginx_port/" "$connections")
    served=$(( served + o_requests ))
    results+=("${level:-default} $connections $o_rps $o_p50 $o_p99 $o_bad $n_rps $n_p50 $n_p99")
  done
  log_bytes=$(du -sb "$work/data" | cut -f1)
  results+=("log ${level:-default} $log_bytes $served")
  stop_orvalon
done

python3 - "${results[@]}" <<'PY'
import sys
print("%-8s %5s | %10s %8s %8s %6s | %10s %8s %8s | %6s" % ("level", "conns", "Orvalon/s", "p50 ms", "p99 ms",
      "non2xx", "nginx/s", "p50 ms", "p99 ms", "ratio"))
for row in sys.argv[1:]:
    f = row.split()
    if f[0] == "log":
        print("  daemon data (log) after the %s runs: %.1f MiB, %.0f bytes per request" %
              (f[1], int(f[2]) / 1048576, int(f[2]) / max(int(f[3]), 1)))
        continue
    level, c = f[0], f[1]
    o_rps, o_p50, o_p99, o_bad, n_rps, n_p50, n_p99 = map(float, f[2:])
    print("%-8s %5s | %10.0f %8.3f %8.3f %6d | %10.0f %8.3f %8.3f | %6.2f" % (level, c, o_rps, o_p50, o_p99, o_bad,
          n_rps, n_p50, n_p99, o_rps / n_rps))
import os
print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
print("aims: ratio >= 0.50 and Orvalon p99 < 5 ms at 32 connections; Orvalon p50 < 0.2 ms at 1 connection")
PY
