#!/usr/bin/env python3
"""Prints where a build folder's time went: build steps by target from
.ninja_log, and test time by test program from ctest's last log.

    python3 tools/ci-breakdown.py BUILD_FOLDER [--top N]

Build: the CPU time of a compile or link step is taken as its wall time in
.ninja_log (a compiler is single-threaded), summed per target; the total is
what the build costs on one core, and divided by the core count it is the
least wall time the build can take there. Tests: ctest's "Test time" of each
test, summed per program (the first word of its command), with the slowest
single tests; the sum divided by ctest's -j is the least wall time of the run.
"""
import argparse
import collections
import os
import re
import signal
import sys


def build_steps(folder):
    """Yields (seconds, output) for each step of the newest build."""
    path = os.path.join(folder, ".ninja_log")
    if not os.path.exists(path):
        return []
    latest = {}
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                continue
            start, end, output, command = int(fields[0]), int(fields[1]), fields[3], fields[4]
            latest[output] = (start, end, command)
    # A step with several outputs has one line per output: it is counted once,
    # under its first output.
    steps = {}
    for output, (start, end, command) in latest.items():
        steps.setdefault((start, end, command), output)
    return [((end - start) / 1000.0, output) for (start, end, _), output in steps.items()]


def target_of(output):
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if match:
        return match.group(1), "compile"
    return os.path.basename(output), "link"


def test_times(folder):
    """Yields (seconds, test name, program) from ctest's last log."""
    temporary = os.path.join(folder, "Testing", "Temporary")
    logs = [f for f in os.listdir(temporary) if f.startswith("LastTest") and f.endswith(".log")] \
        if os.path.isdir(temporary) else []
    if not logs:
        return []
    logs.sort(key=lambda f: os.path.getmtime(os.path.join(temporary, f)))
    result = []
    name, program = None, "?"
    with open(os.path.join(temporary, logs[-1]), encoding="utf-8", errors="replace") as log:
        for line in log:
            match = re.match(r"\d+/\d+ Test: (.+)$", line)
            if match:
                name, program = match.group(1), "?"
                continue
            match = re.match(r'Command: "([^"]+)"(?: "([^"]+)")?', line)
            if match and name:
                program = os.path.basename(match.group(1))
                if program in ("gui-run.sh", "python3", "sh") and match.group(2):
                    program += " " + os.path.basename(match.group(2))
                continue
            match = re.match(r"Test time = +([0-9.]+) sec", line)
            if match and name:
                result.append((float(match.group(1)), name, program))
                name = None
    return result


def table(rows, top):
    for seconds, label in rows[:top]:
        print(f"  {seconds:9.1f} s  {label}")


def main():
    # Piped into head, the listing just stops.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()

    steps = build_steps(args.folder)
    if steps:
        per_target = collections.Counter()
        kinds = collections.Counter()
        for seconds, output in steps:
            target, kind = target_of(output)
            per_target[target] += seconds
            kinds[kind] += seconds
        total = sum(kinds.values())
        print(f"build: {len(steps)} steps, {total:.0f} s on one core "
              f"(compile {kinds['compile']:.0f} s, link and other {kinds['link']:.0f} s); "
              f"at least {total / 2 / 60:.1f} min on two cores")
        print("  by target:")
        table(sorted(((s, t) for t, s in per_target.items()), reverse=True), args.top)
        print("  slowest steps:")
        table(sorted(steps, reverse=True), args.top)

    tests = test_times(args.folder)
    if tests:
        total = sum(t[0] for t in tests)
        per_program = collections.Counter()
        for seconds, _, program in tests:
            per_program[program] += seconds
        print(f"tests: {len(tests)} tests, {total:.0f} s in all; at least {total / 2 / 60:.1f} min at -j2")
        print("  by program:")
        table(sorted(((s, p) for p, s in per_program.items()), reverse=True), args.top)
        print("  slowest tests:")
        table(sorted(((s, n) for s, n, _ in tests), reverse=True), args.top)
    if not steps and not tests:
        print(f"ci-breakdown: nothing to read in {args.folder}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
