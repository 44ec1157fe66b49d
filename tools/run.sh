#!/usr/bin/env bash
# Installs what is missing, builds every program and starts the daemon Orvalon
# in its console test mode ("raw"), with all its data in the folder run-data/
# of this checkout. Works as root and as an ordinary user. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash tools/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALON_TESTS=OFF -DORVALON_BENCH=OFF
# Every program, not only the daemon: the manual runs build/Meridock,
# build/ZYLInsMediaCheck and build/Lumivane too.
cmake --build "$build" -j "$(nproc)"

data="$top/run-data"
runtime="$data/runtime"
mkdir -p "$data/Quorvane/Orvalon" "$data/registry" "$runtime"
chmod 0700 "$runtime"

# The daemon finds the base of its data through "data.dir" beside its
# executable, and reads the restricted configuration (where the test mode is
# set) from "launcher.conf" beside it too.
printf '%s\n' "$data" > "$build/data.dir"
printf '# Restricted configuration: accepted only beside the program.\nTEST_MODE=raw\n' > "$build/launcher.conf"
# Both are read only when nobody but their owner can change them.
chmod 0644 "$build/data.dir" "$build/launcher.conf"
# The loopback HTTP port, read from "server.port.http" beside the program.
printf '48460\n' > "$build/server.port.http"
conf="$data/Quorvane/Orvalon/launcher.conf"
[ -f "$conf" ] || printf '# The daemon'"'"'s options and variables, one per line.\nLOGLEVEL=debug\n' > "$conf"

export ZYLLD_RUNTIME_DIR="$runtime"
export ZYLLD_REGISTRY_ROOT="$data/registry"
echo "Orvalon serves http://127.0.0.1:48460/ (try: curl -si -X POST -d '' http://127.0.0.1:48460/anything)"
echo "Orvalon runs in the console; its log is in $data/Quorvane/Orvalon/logs/Orvalon_service/. Ctrl-C stops it."
exec "$build/Orvalon"
