#!/usr/bin/env python3
"""Prints the end of each failed test's output from CTest's last run.

Usage: failed-test-output.py <build>/Testing/Temporary [lines]
CTest lists the failed tests in LastTestsFailed.log ("<number>:<name>") and
keeps every test's output in LastTest.log, between "<i>/<n> Testing: <name>"
and the "<name>" end-time line.
"""
import os
import re
import sys

folder = sys.argv[1]
keep = int(sys.argv[2]) if len(sys.argv) > 2 else 60
try:
    with open(os.path.join(folder, "LastTestsFailed.log"), errors="replace") as f:
        failed = [line.strip().split(":", 1)[1] for line in f if ":" in line]
    with open(os.path.join(folder, "LastTest.log"), errors="replace") as f:
        log = f.read()
except OSError as error:
    print("no output of the failed tests: %s" % error)
    sys.exit(0)
for name in failed:
    match = re.search(r"\d+/\d+ Testing: %s\n(.*?)\n\"%s\" end time" % (re.escape(name), re.escape(name)), log, re.S)
    lines = match.group(1).splitlines() if match else ["(not found in LastTest.log)"]
    print("=== the end of %s's output (last %d of %d lines) ===" % (name, min(keep, len(lines)), len(lines)))
    print("\n".join(lines[-keep:]))
print("failed: %s" % " ".join(failed))
