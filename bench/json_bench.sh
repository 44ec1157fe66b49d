#!/usr/bin/env bash
# The JSON reader's speed aims, measured so that a shared, noisy machine
# disturbs them little:
# - each case runs in a fresh process of json_bench (no arena, heap or cache
#   state left by an earlier case), pinned to one core;
# - our reader and its reference alternate, process after process, for
#   ROUNDS rounds, so that both meet the same neighbours;
# - each process repeats the case REPS times after google-benchmark's own
#   warm-up run (the input is made in memory, no file is read), and the
#   figure of a case is the least time per parse over all its processes: the
#   least disturbed one;
# - malloc keeps the memory it is given back (fixed trim and mmap thresholds)
#   in every process: otherwise the time of a reader that frees its memory
#   after each parse (RapidJSON's pool) depends on how much earlier work in
#   the process has raised malloc's thresholds, and on a virtual machine the
#   page faults of memory fetched anew cost more than the parse. Our reader
#   keeps its own blocks, so it gains little from this.
# It prints each pair with its ratio and aim:
#   ordinary 1 MiB and 10 MiB: RapidJSON's time / ours >= 0.5;
#   repeated keys / distinct keys of the same size (ours) <= 3;
#   deep nesting: ours / ordered_json <= 1.
# One more line shows the repeated keys parsed in the same process right after
# the ordinary 1 MiB document, as a long-running process meets them.
#
#   bash bench/json_bench.sh [build folder] [rounds] [core]
#
# The build folder holds a Release build of json_bench (default: build-rel).
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
rounds=${2:-5}
core=${3:-$(( $(nproc) - 1 ))}
reps=${JSON_BENCH_REPS:-5}
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=33554432
bench="$build/json_bench"
[ -x "$bench" ] || { echo "missing: $bench (cmake --build $build --target json_bench)" >&2; exit 1; }

# Least real time per iteration (ms) of the runs of one filter in one process.
least() {  # filter
  taskset -c "$core" "$bench" --benchmark_filter="$1" --benchmark_repetitions="$reps" --benchmark_min_time=0.1 \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
if not runs or any(b.get("error_occurred") for b in runs):
    sys.exit("no result")
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
print(min(b["real_time"] * scale[b["time_unit"]] for b in runs))'
}

# name: "ours filter|reference filter|kind"; kind says how the pair is read.
pairs=(
  "ordinary 1 MiB|^ParseOurs/1\$|^ParseRapidJson/1\$|speed"
  "ordinary 10 MiB|^ParseOurs/10\$|^ParseRapidJson/10\$|speed"
  "repeated keys|^ParseShapeOurs/1\$|^ParseShapeOurs/2\$|cost"
  "deep nesting|^ParseShapeOurs/5\$|^ParseShapeOrderedJson/5\$|cost"
)
declare -A best
for _ in $(seq 1 "$rounds"); do
  for pair in "${pairs[@]}"; do
    IFS='|' read -r _ ours reference _ <<<"$pair"
    for filter in "$ours" "$reference"; do
      t=$(least "$filter")
      if [ -z "${best[$filter]:-}" ] || python3 -c "import sys; sys.exit(not $t < ${best[$filter]})"; then
        best[$filter]=$t
      fi
    done
  done
done
together=$(taskset -c "$core" "$bench" --benchmark_filter='^ParseShapeOurs/[01]$' --benchmark_repetitions="$reps" \
  --benchmark_min_time=0.1 --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"]
        if b.get("run_type") == "iteration" and b["name"].startswith("ParseShapeOurs/1")]
print(min(b["real_time"] for b in runs))')

rows=()
for pair in "${pairs[@]}"; do
  IFS='|' read -r name ours reference kind <<<"$pair"
  rows+=("$name|${best[$ours]}|${best[$reference]}|$kind")
done
python3 - "$rounds" "$reps" "$core" "$together" "${rows[@]}" <<'PY'
import os, sys
rounds, reps, core, together = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
print("least ms per parse over %s fresh processes per case, %s repetitions each, pinned to core %s"
      % (rounds, reps, core))
print("%-16s %10s %12s %8s  %s" % ("case", "ours ms", "other ms", "ratio", "aim"))
distinct = None
for row in sys.argv[5:]:
    name, ours, other, kind = row.split("|")
    ours, other = float(ours), float(other)
    if kind == "speed":
        ratio, aim = other / ours, "RapidJSON/ours >= 0.50"
        ok = ratio >= 0.5
    elif name == "repeated keys":
        distinct = other
        ratio, aim = ours / other, "repeated/distinct <= 3 (other = distinct keys)"
        ok = ratio <= 3
    else:
        ratio, aim = ours / other, "ours/ordered_json <= 1"
        ok = ratio <= 1
    print("%-16s %10.2f %12.2f %8.2f  %s %s" % (name, ours, other, ratio, aim, "met" if ok else "NOT met"))
print("repeated keys right after the ordinary 1 MiB document in one process: %.2f ms (%.1fx distinct keys)"
      % (together, together / distinct))
print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
PY
