#!/usr/bin/env bash
# Installs what is missing, builds the whole project from scratch with the
# sanitizers on, runs the test suite, then runs every fuzz target for a bounded
# time (or replays its corpus when clang is missing).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
# The builds of this command are made to be thrown away, so they cost as
# little as a full check allows: line tables instead of full debug
# information (enough for the sanitizers' reports and a backtrace), each test
# program's files compiled in batches, the test programs linked by mold when
# it is installed, one start of a test program per test suite (not per test),
# and no benchmarks (they are measured in a Release build, never run here).
fast=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  -DORVALON_UNITY_TESTS=ON -DORVALON_CTEST_PER_SUITE=ON -DORVALON_BENCH=OFF)
if command -v mold >/dev/null 2>&1; then
  fast+=(-DORVALON_TEST_LINKER=mold)
fi
# With clang the fuzz targets are built in the same build as the tests (their
# libraries carry the fuzzers' coverage instrumentation, which the tests do
# not mind): one build of the sources instead of two, by a compiler that
# builds this project's sanitized code in two thirds of gcc's time (the
# ThreadSanitizer build too). Without clang, gcc builds the tests and the
# fuzz corpora are only replayed.
fuzz_seconds=${FUZZ_SECONDS:-20}
fuzz=OFF
compiler=()
if command -v clang++ >/dev/null 2>&1; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fuzz=ON
fi
build=${BUILD_DIR:-build-test}
rm -rf "$build"
cmake -S . -B "$build" "${fast[@]}" "${compiler[@]}" -DORVALON_SANITIZE=ON -DORVALON_FUZZ=$fuzz -DORVALON_TEST_HOOKS=ON
cmake --build "$build" -j "$jobs"
# The tests' "python3" is the system's, with the modules install-deps.sh
# installs: a version manager's shims ahead of it in PATH cost seconds at
# every one of the hundreds of Python starts of the suite.
PATH=$(printf '%s' "$PATH" | tr ':' '\n' | grep -v '/\.pyenv/' | paste -sd: -)
export PATH
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Two more tests than cores run at once: about half of the suite's time is
# spent waiting (on programs it starts, sockets, a desktop), not computing.
test_jobs=${TEST_JOBS:-$((jobs + 2))}
# A failed test's output is printed again at the very end, so that the tail
# of a long log says why it failed.
if ! (cd "$build" && ctest --output-on-failure -j "$test_jobs" --timeout 600); then
  python3 tools/failed-test-output.py "$build/Testing/Temporary"
  exit 1
fi

# The framework's concurrency tests (the watched child's watcher, listener
# and uninstall among them) and the server's worker pool again under
# ThreadSanitizer, in a build of those test programs alone so the run stays
# short.
tsan_filter=${TSAN_TEST_FILTER:-'ZYLSysMutex*:ZYLSysRWLock*:ZYLSysEvent*:ZYLSysSemaphore*:ZYLSysBlockingQueue*:ZYLSysLoadFunction*:QALUnicodeString.TwoThreads*:QALUnicodeString.SharedStrings*:ZYLSysCodePage.TheProcessObject*:QALThreads*:ZYLSysTrace*:ZYLSysArgs*:ZYLSysNLS*:WatchedProcessTest.WithoutAParent*:WatchedProcessTest.TheExitRequest*:WatchedProcessTest.TheChildEndsWhenItsParentIsKilled:ZYLSysCallQueue*'}
tbuild=${TSAN_BUILD_DIR:-build-tsan}
rm -rf "$tbuild"
cmake -S . -B "$tbuild" "${fast[@]}" "${compiler[@]}" -DORVALON_TSAN=ON -DORVALON_TEST_HOOKS=ON
cmake --build "$tbuild" -j "$jobs" --target Sysweld_QALSysTS00_m_tests zyl_sys_watched_child zyl_sys_trace_report zyl_sys_nls_report \
  request_workers_tsan_tests browser_host_tsan_tests
cmake --build "$tbuild" -j "$jobs" --target Sysweld_KX0HTTP_m_tests http_client_tsan_tests
cmake --build "$tbuild" -j "$jobs" --target Sysweld_KX0MT_m_tests Sysweld_SecuredSockets_tests
cmake --build "$tbuild" -j "$jobs" --target Sysweld_Meridock_m_tests MeridockProgram meridock_scripted_login
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
"$tbuild/Sysweld_QALSysTS00_m_tests" --gtest_filter="$tsan_filter"
"$tbuild/request_workers_tsan_tests" --gtest_repeat=20
"$tbuild/browser_host_tsan_tests" --gtest_repeat=20
# The HTTP stack's worker threads and pools.
"$tbuild/Sysweld_KX0HTTP_m_tests" --gtest_filter="${HTTP_TSAN_TEST_FILTER:-QALHttpWorkers*:QALHttpPools*:QALHttpClientCallerGone*:LongQALHttpWorkers*:QALHttpHandleCaches*:AsyncInternetInfo*:QALHttpWDriverFake*:LongQALHttpWDriverConcurrency*:Store.SixteenThreads*}"
# The hub's server: connection threads, the stop path, the cap, TLS and the
# tunnel.
"$tbuild/Sysweld_KX0MT_m_tests" --gtest_filter='QALSysSHServerTest.*:LongQALSysSHServerTest.*'
"$tbuild/Sysweld_SecuredSockets_tests"
# The hub's forwarding: Meridock built with ThreadSanitizer relays for
# concurrent clients, in a tunnel and through the transient login, gives up
# the requests of clients that broke off, and the
# forwarding's failing steps in process. A race in the hub ends it
# (halt_on_error), which its test sees.
"$tbuild/Sysweld_Meridock_m_tests" --gtest_filter='HubForwardTest.ForwardsAndRelays:HubForwardTest.TransientUrlsLogIn:HubForwardTest.TunnelledRequestsReachTheirHost:HubForwardTest.ConcurrentClientsGetTheirOwnAnswers:HubForwardTest.ClientsThatBreakOffGiveTheirPlacesBack:HubForwardSteps.*'
# The HTTP layer: sixteen threads driving requests, callers doing the
# layer's work while they wait (and abandoning a wait), and closes waiting for
# their notices.
"$tbuild/http_client_tsan_tests" --gtest_filter='HttpClientTest.SixteenThreads*:HttpClientTest.ACloseWhilePending*:HttpClientTest.*Waiting*:HttpClientTest.AWaitIsAbandoned*:HttpAbandonWhen.*:HttpClientClose.*'

# Fuzzing: each target runs for FUZZ_SECONDS on a scratch copy of its corpus,
# side by side, one for every core (a fuzzer uses one, and memory up to its
# limit); each one's output is shown when it fails.
if [ "$fuzz" = ON ] && [ "$fuzz_seconds" -gt 0 ]; then
  fbuild=$build
  targets=$(cd fuzz && ls *_fuzz.cpp 2>/dev/null | sed 's/\.cpp$//' || true)
  if [ -n "$targets" ]; then
    logs=$(mktemp -d)
    fuzz_jobs=$jobs
    fuzz_one() {
      local scratch status
      scratch=$(mktemp -d)
      cp -r "fuzz/corpus/$1/." "$scratch/"
      status=0
      "$fbuild/$1" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$scratch" \
        > "$logs/$1.log" 2>&1 || status=$?
      rm -rf "$scratch"
      echo "$status" > "$logs/$1.status"
    }
    for t in $targets; do
      while [ "$(jobs -rp | wc -l)" -ge "$fuzz_jobs" ]; do
        wait -n || true
      done
      echo "fuzzing $t for ${fuzz_seconds}s"
      fuzz_one "$t" &
    done
    wait
    failed=
    for t in $targets; do
      [ "$(cat "$logs/$t.status" 2>/dev/null)" = 0 ] || failed="$failed $t"
    done
    for t in $failed; do
      echo "fuzz target $t failed:"
      cat "$logs/$t.log"
    done
    rm -rf "$logs"
    if [ -n "$failed" ]; then
      echo "fuzzing failed:$failed"
      exit 1
    fi
  fi
elif [ "$fuzz" = OFF ]; then
  echo "clang is missing: fuzz corpora were replayed by the test suite only"
fi
echo "all tests passed"
