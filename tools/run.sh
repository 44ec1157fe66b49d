#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the daemon Orvalon
# in its console test mode ("raw") on loopback, with all its data in the
# folder run-data/ of this checkout. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash tools/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALON_TESTS=OFF -DORVALON_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/Orvalon" ]; then
  echo "The daemon Orvalon is not built yet; the libraries built cleanly."
  exit 0
fi

data="$top/run-data"
mkdir -p "$data" "$data/runtime" "$data/registry"
chmod 0700 "$data/runtime"
# The daemon finds its data base folder through "data.dir" beside its executable.
printf '%s\n' "$data" > "$build/data.dir"
mkdir -p "$data/Quorvane/Orvalon"
conf="$data/Quorvane/Orvalon/launcher.conf"
[ -f "$conf" ] || printf 'TEST_MODE=raw\n' > "$conf"
export ZYLLD_RUNTIME_DIR="$data/runtime"
export ZYLLD_REGISTRY_ROOT="$data/registry"
exec "$build/Orvalon"
