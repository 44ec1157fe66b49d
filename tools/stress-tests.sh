#!/usr/bin/env bash
# Runs the whole test suite several times in random order while every core is
# kept busy, and reports each test that failed at least once. A test that
# passes only on an idle machine fails here.
#
#   bash tools/stress-tests.sh [build folder] [rounds]
#
# The build folder (default: build) must hold a configured and built tree. The
# load is stress-ng when it is installed, else one busy shell loop per core;
# it is stopped when the script ends. Exit status 0 when no test failed.
set -u

build=${1:-build}
rounds=${2:-5}
cores=$(nproc)

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "stress-tests: no test tree in $build (configure and build first)" >&2
  exit 2
fi

work=$(mktemp -d)
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
}
cleanup() {
  stop_load
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One busy worker per core, beside the suite's own -j$(nproc).
if command -v stress-ng >/dev/null 2>&1; then
  stress-ng --cpu "$cores" --quiet &
  load_pids+=($!)
  echo "stress-tests: load: stress-ng --cpu $cores"
else
  for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
  echo "stress-tests: load: $cores busy loops"
fi

: > "$work/failed"
failed_list="$build/Testing/Temporary/LastTestsFailed.log"
for round in $(seq "$rounds"); do
  echo "stress-tests: round $round of $rounds"
  # ctest leaves the list of an earlier run in place when every test passes.
  rm -f "$failed_list"
  ctest --test-dir "$build" -j"$cores" --schedule-random --timeout 600 \
    --output-on-failure -O "$work/round$round.log" > /dev/null 2>&1
  if [ -s "$failed_list" ]; then
    # Lines read "<number>:<test name>".
    cut -d: -f2- "$failed_list" | tee -a "$work/failed" | sed 's/^/  failed: /'
    cp "$work/round$round.log" "$build/Testing/Temporary/stress-round$round.log"
  fi
  rm -f "$failed_list"
done
stop_load

if [ -s "$work/failed" ]; then
  echo "stress-tests: tests that failed at least once (times failed, of $rounds rounds):"
  sort "$work/failed" | uniq -c | sort -rn
  echo "stress-tests: the logs of those rounds are in $build/Testing/Temporary/stress-round*.log"
  exit 1
fi
echo "stress-tests: green: every test passed in all $rounds rounds under load"
