#!/usr/bin/env bash
# Memory of the daemon's loopback server under stalled request bodies, in one
# run: ACCOUNTS local accounts (as root; else this account alone) each open
# CONNECTIONS connections that send a request with a 1 MiB body but its last
# byte and then stall. Prints the daemon's resident memory idle, at its peak
# while they stall and five seconds after they are gone, beside the body
# bytes offered (what a server without the caps would hold) and what the
# clients saw (held, refused with 503, closed).
#
#   bash bench/http_memory_bench.sh [build folder] [accounts] [connections]
#
# The build folder holds a built Orvalon (default: build; a Release build:
# the address sanitizer's allocator keeps freed memory). Aim (8 accounts, 63
# connections each: about 500 stalled bodies): peak under 150 MiB, under
# 50 MiB five seconds after.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
accounts=${2:-8}
connections=${3:-63}
client="$(pwd)/launcher/web/http_test_client.py"
[ "$(id -u)" = 0 ] || accounts=1

work=$(mktemp -d /tmp/http_memory_bench.XXXXXX)
chmod 0755 "$work"
orvalon_pid=
client_pids=()
cleanup() {
  for pid in "${client_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  [ -n "$orvalon_pid" ] && kill "$orvalon_pid" 2>/dev/null && wait "$orvalon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/bin" "$work/data" "$work/rt" "$work/clients"
chmod 0700 "$work/rt"
chmod 0777 "$work/clients"
cp "$build/Orvalon" "$work/bin/Orvalon"
printf '%s\n' "$work/data" > "$work/bin/data.dir"
printf 'LOGLEVEL=info\nTEST_MODE=raw\n' > "$work/bin/launcher.conf"
printf '%s\n' "$port" > "$work/bin/server.port.http"
ZYLLD_RUNTIME_DIR="$work/rt" ZYLLD_REGISTRY_ROOT="$work/registry" ZYLLD_BasePortHttp= ZYLLD_BasePort= \
  "$work/bin/Orvalon" > "$work/orvalon.out" 2>&1 &
orvalon_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null -X POST -d '' "http://127.0.0.1:$port/up" && break
  sleep 0.1
done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$orvalon_pid/status"; }  # KiB
idle=$(rss)
for i in $(seq 0 $((accounts - 1))); do
  run=()
  [ "$(id -u)" = 0 ] && run=(setpriv --reuid=$((54370 + i)) --regid=$((54370 + i)) --clear-groups)
  "${run[@]}" /usr/bin/python3 "$client" bodies "$port" "127.0.0.1:$port" "$connections" 8 \
    "$work/clients/ready$i" > "$work/clients/$i.out" 2>&1 &
  client_pids+=($!)
done
peak=$idle
for _ in $(seq 1 600); do
  now=$(rss); [ "$now" -gt "$peak" ] && peak=$now
  [ "$(ls "$work/clients" | grep -c '^ready')" = "$accounts" ] && break
  sleep 0.1
done
now=$(rss); [ "$now" -gt "$peak" ] && peak=$now
for pid in "${client_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
client_pids=()
sleep 5
after=$(rss)
counts=$(cat "$work/clients/"*.out | awk '{n[$1] += $2} END {printf "held %d, refused %d, closed %d", n["held"], n["refused"], n["closed"]}')
python3 - "$idle" "$peak" "$after" "$accounts" "$connections" "$counts" <<'EOF'
import sys
idle, peak, after = (int(v) / 1024 for v in sys.argv[1:4])
accounts, connections, counts = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
print("stalled 1 MiB bodies: %d accounts x %d connections = %d MiB offered; %s" %
      (accounts, connections, accounts * connections, counts))
print("Orvalon RSS idle %6.1f MiB, peak %6.1f MiB (aim < 150), 5 s after %6.1f MiB (aim < 50)" % (idle, peak, after))
EOF
