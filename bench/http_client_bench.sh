#!/usr/bin/env bash
# HTTP client benchmark against nginx on loopback, in one run: the client's
# drivers beside libcurl and curl.
#
#   bench/http_client_bench.sh [build folder] [seconds]
#
# The build folder holds a Release build of http_client_bench (default:
# build-rel). For each driver row of DRIVERS below, over http, and over https
# with a test CA made here when the build has the test seams
# (-DORVALON_TEST_HOOKS=ON: the client's layer trusts ZYLLD_HTTP_CA_FILE), each
# against libcurl and curl over the same scheme:
# - `seconds` (default 10) of sequential GETs of a 1 KiB file on one kept-alive
#   connection by QALHttpClient, beside one reused libcurl easy handle: requests
#   per second, p50 and p99 of both and their ratios. Aims: at least half of
#   libcurl's requests per second, and a p99 at most twice libcurl's.
# - A 1 GiB file downloaded into a file with DownloadEx in step mode (the
#   helper's download loop), beside `curl -o`: MB/s of both, their ratio and
#   the client's peak RSS. Aims: at least 70 % of curl's throughput, with a
#   peak RSS under 64 MiB.
# - The chunk decoder of the socket driver's socket, over a socket pair: 16 MiB
#   on the wire in chunks of 32 KiB (ordinary) and of 10 and 1 bytes (hostile
#   shapes of the same wire size): MB/s of the wire and the ratio to the
#   ordinary shape.
# Needs nginx, curl and openssl (apt-get install --no-install-recommends
# nginx-light curl openssl).
set -euo pipefail

build=$(cd "${1:-build-rel}" && pwd)
seconds=${2:-10}
bench="$build/http_client_bench"
[ -x "$bench" ] || { echo "missing: $bench (cmake --build $build --target http_client_bench)" >&2; exit 1; }

# The client's drivers: "name|environment|schemes" (the environment chooses
# the driver a QALHttpClient makes; an empty HTTPDriver counts as unset, which
# makes the default WinINet-style driver). Another driver adds its row here.
DRIVERS=(
  "socket|HTTPDriver=1|http"
  "wininet|HTTPDriver=|http https"
)

source "$(dirname "$0")/nginx_bench_lib.sh"
require_tools "nginx-light curl python3 openssl" nginx curl python3 openssl

work=$(mktemp -d /tmp/http_client_bench.XXXXXX)
chmod 0755 "$work"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
tls_port=$(free_port)
mkdir -p "$work/www" "$work/out" "$work/ca"
# A test CA and the server's certificate for 127.0.0.1 (nginx reads them).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" -keyout "$work/ca/ca.key" \
  -out "$work/ca/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/ca/server.key" \
  -out "$work/ca/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/ca/ext"
openssl x509 -req -in "$work/ca/server.csr" -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ca/ext" -out "$work/ca/server.pem" 2>/dev/null
chmod -R a+rX "$work/ca"
export ZYLLD_HTTP_CA_FILE="$work/ca/ca.pem"
schemes="http"
if [ "$("$bench" seams)" = yes ]; then
  schemes="http https"
else
  echo "# https rows skipped: $build has no test seams (configure it with -DORVALON_TEST_HOOKS=ON)"
fi
head -c 1024 /dev/urandom > "$work/www/small.bin"
# 1 GiB of data that is not all zeros (a file of 1 MiB repeated).
head -c 1048576 /dev/urandom > "$work/mib.bin"
for _ in $(seq 1 1024); do cat "$work/mib.bin"; done > "$work/www/large.bin"
chmod -R a+rX "$work/www"
write_nginx_conf "$work/nginx" 2 "access_log off; keepalive_requests 10000000; keepalive_timeout 300s;" \
  "    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    root $work/www;
    default_type application/octet-stream;"
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" > "$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break
  sleep 0.1
done

base() {  # scheme -> the server's origin for it
  if [ "$1" = https ]; then echo "https://127.0.0.1:$tls_port"; else echo "http://127.0.0.1:$port"; fi
}

field() {  # line name -> value
  printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"
}
ratio() {  # a b -> a / b with two decimals
  python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"
}

echo "# ${seconds} s of sequential GETs of 1 KiB on one kept-alive connection"
for scheme in $schemes; do
  small="$(base "$scheme")/small.bin"
  curl_line=$("$bench" rps-curl "$small" "$seconds")
  echo "libcurl  $(printf '%-14s' "$scheme") $curl_line"
  for row in "${DRIVERS[@]}"; do
    IFS='|' read -r name environment row_schemes <<< "$row"
    case " $row_schemes " in *" $scheme "*) ;; *) continue ;; esac
    line=$(env $environment "$bench" rps-client "$small" "$seconds")
    echo "client   $(printf '%-14s' "$name $scheme") $line"
    echo "  ratios: rps $(ratio "$(field "$line" rps)" "$(field "$curl_line" rps)") (aim >= 0.50)," \
         "p50 $(ratio "$(field "$line" p50_us)" "$(field "$curl_line" p50_us)")," \
         "p99 $(ratio "$(field "$line" p99_us)" "$(field "$curl_line" p99_us)") (aim <= 2.00)"
  done
done

echo "# 1 GiB downloaded into a file"
expected=$(sha256sum < "$work/www/large.bin" | cut -c1-64)
for scheme in $schemes; do
  large="$(base "$scheme")/large.bin"
  curl_seconds=$(curl -s --cacert "$ZYLLD_HTTP_CA_FILE" -o "$work/out/curl.bin" -w '%{time_total}' "$large")
  curl_mbps=$(python3 -c "import sys; print('%.1f' % (1073741824 / 1e6 / float(sys.argv[1])))" "$curl_seconds")
  echo "curl -o  $(printf '%-14s' "$scheme") ${curl_mbps} MB/s"
  rm -f "$work/out/curl.bin"
  for row in "${DRIVERS[@]}"; do
    IFS='|' read -r name environment row_schemes <<< "$row"
    case " $row_schemes " in *" $scheme "*) ;; *) continue ;; esac
    line=$(env $environment "$bench" download-client "$large" "$work/out/client.bin")
    got=$(sha256sum < "$work/out/client.bin" | cut -c1-64)
    rm -f "$work/out/client.bin"
    [ "$got" = "$expected" ] || { echo "client $name $scheme: the downloaded file differs" >&2; exit 1; }
    mbps=$(python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / 1e6 / float(sys.argv[2])))" \
      "$(field "$line" bytes)" "$(field "$line" seconds)")
    rss_mib=$(( $(field "$line" peak_rss_kib) / 1024 ))
    echo "client   $(printf '%-14s' "$name $scheme") ${mbps} MB/s, peak RSS ${rss_mib} MiB"
    echo "  ratio: $(ratio "$mbps" "$curl_mbps") of curl (aim >= 0.70), peak RSS aim < 64 MiB"
  done
done

echo "# Chunked bodies decoded by the socket driver's socket (16 MiB on the wire)"
ordinary=""
for size in 32768 10 1; do
  line=$("$bench" chunks "$size" 16)
  mbps=$(python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / 1e6 / float(sys.argv[2])))" \
    "$(field "$line" wire_bytes)" "$(field "$line" seconds)")
  [ -n "$ordinary" ] || ordinary=$mbps
  echo "chunks of $(printf '%5d' "$size") bytes: ${mbps} MB/s ($(ratio "$mbps" "$ordinary") of 32 KiB chunks)"
done
