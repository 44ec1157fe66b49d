#!/usr/bin/env bash
# Forwarding benchmark of the hub against nginx, in one run on loopback.
# nginx serves a 1 KiB and a 100 MiB file on 127.0.0.1 over HTTPS (a test CA
# made here) and over HTTP; wrk then measures, with the same threads and
# duration:
#   (a) direct: the HTTPS file server itself;
#   (b) nginx: a second nginx whose proxy_pass reaches the file server over
#       HTTPS with keep-alive upstream connections;
#   (c) Meridock: absolute-form targets and the hub's credentials from a wrk
#       Lua script, the hub fetching over HTTPS from the file server.
# At 1, 16 and 64 connections it prints requests per second, p50 and p99 of
# each, what (c) adds over (a) at p50, (c)/(b) in requests per second and at
# p99; then the
# 100 MiB file through (b) and (c) with curl in MB/s, and the hub's resident
# memory before and at its peak.
#
#   bash bench/hub_forward_bench.sh [build folder] [seconds]
#
# The build folder (default: build-relh) holds Meridock built with the test
# hooks, since the hub trusts the bench's CA through ZYLLD_HTTP_CA_FILE only
# in such a build; a Release one is made with
#   cmake -S . -B build-relh -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALON_TEST_HOOKS=ON
# (a sanitizer build works but measures the sanitizer). Needs wrk and nginx,
# which the test suite does not: on Debian,
#   apt-get install --no-install-recommends wrk nginx-light
# Aims: under 1 ms added at p50 with 1 connection; at 16 connections at
# least half of nginx's requests per second with p99 under 5 ms; at 64 at
# least half of nginx's requests per second; p99 within twice nginx's at
# every count; the 100 MiB relay at half of nginx's MB/s or better with flat
# memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-relh}" && pwd)
seconds=${2:-5}
threads=2

source bench/nginx_bench_lib.sh
require_tools "wrk nginx-light curl openssl" wrk nginx curl openssl

work=$(mktemp -d /tmp/hub_forward_bench.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The test CA and the file server's certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k"
head -c $((100 << 20)) /dev/urandom > "$work/www/100m"
digest=$(sha256sum < "$work/www/100m" | cut -d' ' -f1)

tls_port=$(free_port)
http_port=$(free_port)
proxy_port=$(free_port)
hub_port=$(free_port)

write_nginx_conf "$work/files" 2 "access_log off;" "
    listen 127.0.0.1:$tls_port ssl;
    listen 127.0.0.1:$http_port;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    keepalive_requests 100000;
    root $work/www;"
write_nginx_conf "$work/proxy" 2 "access_log off;
  upstream files { server 127.0.0.1:$tls_port; keepalive 32; }" "
    listen 127.0.0.1:$proxy_port;
    keepalive_requests 100000;
    location / {
      proxy_pass https://files;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_ssl_trusted_certificate $work/ca.pem;
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
      proxy_buffering off;
    }"
"$nginx_bin" -e "$work/files/error.log" -c "$work/files/nginx.conf" & pids+=($!)
"$nginx_bin" -e "$work/proxy/error.log" -c "$work/proxy/nginx.conf" & pids+=($!)

export ZYLLD_RUNTIME_DIR="$work/run" ZYLLD_HTTP_CA_FILE="$work/ca.pem" ZYLSysDlgDisableWebView=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1:detect_leaks=0"
mkdir -p "$ZYLLD_RUNTIME_DIR" && chmod 0700 "$ZYLLD_RUNTIME_DIR"
"$build/Meridock" -Port="$hub_port" > "$work/hub.log" 2>&1 & hub_pid=$!
pids+=("$hub_pid")
for _ in $(seq 1 300); do
  [ -f "$ZYLLD_RUNTIME_DIR/meridock-$hub_port.cred" ] &&
    curl -sk -o /dev/null "https://127.0.0.1:$tls_port/1k" && curl -s -o /dev/null "http://127.0.0.1:$proxy_port/1k" &&
    break
  sleep 0.1
done
token=$(sed -n 's/^token=//p' "$ZYLLD_RUNTIME_DIR/meridock-$hub_port.cred")
authorization="Basic $(printf 'hub:%s' "$token" | base64 -w0)"
cat > "$work/hub.lua" <<LUA
wrk.path = "http://localhost:$tls_port/1k"
wrk.headers["Proxy-Authorization"] = "$authorization"
LUA
got=$(curl -s -x "http://127.0.0.1:$hub_port" --proxy-user "hub:$token" "http://localhost:$tls_port/1k" | wc -c)
[ "$got" = 1024 ] || {
  echo "the hub did not relay the 1 KiB file (got $got bytes); is $build a build with ORVALON_TEST_HOOKS=ON?" >&2
  exit 1
}

# wrk's figures in one line: req/s p50_ms p99_ms.
measure() {
  local connections=$1
  shift
  wrk -t"$((connections < threads ? connections : threads))" -c"$connections" -d"${seconds}s" --latency "$@" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
def ms(v):
    n, u = re.match(r"([\d.]+)(\w+)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[u]
if "Requests/sec:" not in text:
    sys.exit("wrk failed: " + text)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"\s50%\s+(\S+)", text).group(1))
p99 = ms(re.search(r"\s99%\s+(\S+)", text).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print("%.0f %.3f %.3f %s" % (rps, p50, p99, errors.group(1) if errors else "0"))'
}

rss() { awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$hub_pid/status"; }

printf '%-12s %5s %10s %9s %9s %7s\n' case conns "req/s" "p50 ms" "p99 ms" non2xx
for connections in 1 16 64; do
  read -r a_rps a_p50 a_p99 a_err < <(measure "$connections" "https://127.0.0.1:$tls_port/1k")
  read -r b_rps b_p50 b_p99 b_err < <(measure "$connections" "http://127.0.0.1:$proxy_port/1k")
  read -r c_rps c_p50 c_p99 c_err < <(measure "$connections" -s "$work/hub.lua" "http://127.0.0.1:$hub_port")
  printf '%-12s %5d %10s %9s %9s %7s\n' "(a) direct" "$connections" "$a_rps" "$a_p50" "$a_p99" "$a_err" \
    "(b) nginx" "$connections" "$b_rps" "$b_p50" "$b_p99" "$b_err" \
    "(c) Meridock" "$connections" "$c_rps" "$c_p50" "$c_p99" "$c_err"
  python3 -c "import sys; a50, c50, b, c, b99, c99 = map(float, sys.argv[2:]); \
print('  %s connection(s): (c) adds %.3f ms at p50 over (a); (c)/(b) requests per second %.2f, p99 %.2f' \
% (sys.argv[1], c50 - a50, c / b, c99 / b99))" "$connections" "$a_p50" "$c_p50" "$b_rps" "$c_rps" "$b_p99" "$c_p99"
done

# The 100 MiB file: MB/s through nginx and through the hub, the hub's memory.
relay() {
  local start end sum
  start=$(date +%s.%N)
  sum=$(curl -s "$@" | sha256sum | cut -d' ' -f1)
  end=$(date +%s.%N)
  [ "$sum" = "$digest" ] || { echo "the 100 MiB file arrived damaged" >&2; exit 1; }
  python3 -c "import sys; print('%.1f' % (100 * 1.048576 / (float(sys.argv[2]) - float(sys.argv[1]))))" "$start" "$end"
}
before=$(rss)
peak=$before
( while kill -0 "$hub_pid" 2>/dev/null; do rss; sleep 0.05; done ) > "$work/rss" & watcher=$!
b_mbs=$(relay "http://127.0.0.1:$proxy_port/100m")
c_mbs=$(relay -x "http://127.0.0.1:$hub_port" --proxy-user "hub:$token" "http://localhost:$tls_port/100m")
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
peak=$(sort -n "$work/rss" | tail -1)
python3 -c "import sys; b, c = map(float, sys.argv[1:3]); \
print('100 MiB: (b) nginx %.1f MB/s, (c) Meridock %.1f MB/s, (c)/(b) %.2f; Meridock RSS %s MiB before, peak %s MiB' \
% (b, c, c / b, sys.argv[3], sys.argv[4]))" "$b_mbs" "$c_mbs" "$before" "$peak"
