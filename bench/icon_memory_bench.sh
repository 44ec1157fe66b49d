#!/usr/bin/env bash
# Peak memory of the root daemon while 64 pages at once ask for shortcuts
# with icons from page images: the real daemon (as root, with a user session
# made by tools/user-session.sh) driven with curl by the measurement
# PageDataAsRoot.DISABLED_PeakMemoryOf64IconsAtOnce of the launcher function
# tests. It prints the daemon's peak resident size (VmHWM) after 64 icon
# files kept as they are (the reference: no decoding), after 64 ordinary
# JPEG images of 512 × 512 and after 64 JPEG images of 4096 × 4096 (the most
# pixels an icon may have), with the answers' codes. Aim: under 1 GiB.
#
#   sudo bash bench/icon_memory_bench.sh [build folder]
#
# The build folder holds the built launcher_functions_tests (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root (a user session and test accounts)" >&2; exit 1; }
"$build/launcher_functions_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='PageDataAsRoot.DISABLED_PeakMemoryOf64IconsAtOnce' 2>&1 |
  grep -E '^(started|64 x )|^\[  (PASSED|FAILED)'
