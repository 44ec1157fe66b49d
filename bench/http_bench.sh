#!/usr/bin/env bash
# HTTP benchmark of the daemon's loopback server against nginx, in one run on
# loopback: wrk sends small POSTs to Orvalon (answered by the front end) and
# GETs of a small static file to nginx, with the same threads, connections
# and duration, and prints requests per second and p99 latency of both and
# their ratio. Needs the Debian packages wrk and nginx-light (or nginx).
#
#   bash bench/http_bench.sh [build folder] [seconds] [connections]
#
# The build folder holds a built Orvalon (default: build). Aim: Orvalon at
# least half of nginx's requests per second with 32 connections, p99 under
# 5 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
seconds=${2:-10}
connections=${3:-32}
threads=2

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/http_bench.XXXXXX)
chmod 0755 "$work"
orvalon_pid=
nginx_pid=
cleanup() {
  [ -n "$orvalon_pid" ] && kill "$orvalon_pid" 2>/dev/null && wait "$orvalon_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- Orvalon ---------------------------------------------------------------------
orvalon_port=$(free_port)
mkdir -p "$work/bin" "$work/data" "$work/rt"
chmod 0700 "$work/rt"
cp "$build/Orvalon" "$work/bin/Orvalon"
printf '%s\n' "$work/data" > "$work/bin/data.dir"
printf 'LOGLEVEL=info\nTEST_MODE=raw\n' > "$work/bin/launcher.conf"
printf '%s\n' "$orvalon_port" > "$work/bin/server.port.http"
ZYLLD_RUNTIME_DIR="$work/rt" ZYLLD_REGISTRY_ROOT="$work/registry" ZYLLD_BasePortHttp= ZYLLD_BasePort= \
  "$work/bin/Orvalon" > "$work/orvalon.out" 2>&1 &
orvalon_pid=$!

# --- nginx -----------------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"returnCode":90,"commentary":"The given service'"'"'s name is unknown.","content":null}' > "$work/www/index.json"
chmod -R a+rX "$work/www"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; try_files /index.json =404; }
  }
}
EOF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" > "$work/nginx.out" 2>&1 &
nginx_pid=$!

wait_up() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null -X POST -d '' "$1" && return 0
    sleep 0.1
  done
  echo "not reachable: $1" >&2
  return 1
}
wait_up "http://127.0.0.1:$orvalon_port/function"
wait_up "http://127.0.0.1:$nginx_port/"

cat > "$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
EOF

run_wrk() {  # url [script] -> "rps p99_ms"
  local out
  if [ -n "${2:-}" ]; then
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$2" "$1")
  else
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")
  fi
  echo "$out" >&2
  local rps p99
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  # wrk writes latencies with a unit: us, ms or s.
  p99=$(python3 -c 'import sys,re; v=sys.argv[1]; m=re.match(r"([\d.]+)(us|ms|s)$", v); f={"us":0.001,"ms":1,"s":1000}[m.group(2)]; print("%.3f" % (float(m.group(1))*f))' "$p99")
  echo "$rps $p99"
}

read -r orvalon_rps orvalon_p99 < <(run_wrk "http://127.0.0.1:$orvalon_port/function" "$work/post.lua")
read -r nginx_rps nginx_p99 < <(run_wrk "http://127.0.0.1:$nginx_port/")

python3 - "$orvalon_rps" "$orvalon_p99" "$nginx_rps" "$nginx_p99" "$connections" <<'EOF'
import sys
o_rps, o_p99, n_rps, n_p99, c = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
print("connections: %s" % c)
print("Orvalon POST : %10.0f requests/s   p99 %7.3f ms" % (o_rps, o_p99))
print("nginx static : %10.0f requests/s   p99 %7.3f ms" % (n_rps, n_p99))
print("ratio Orvalon/nginx requests/s: %.2f (aim >= 0.50); Orvalon p99 %s 5 ms" % (o_rps / n_rps, "<" if o_p99 < 5 else ">="))
EOF
