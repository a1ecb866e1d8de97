"""Runs the round-trip contestants in alternating rounds and compares their medians.

usage: rounds.py ROUNDS TRIVIAL LARGE NAME=BENCH [NAME=BENCH...]

Every measurement's p50 is over groups of calls, each sample a group's time per call (the page's
clock ticks in whole milliseconds); its p99 is over the calls one by one.
Each round runs the bare baseline (the first BENCH in its bare mode: no shell, no extension)
and every NAME in its shell mode, each as a program of its own with a fresh HOME, the order
rotating from round to round. Prints every run, then per measurement the median over the rounds
of each run's p50 and p99 with their spread, and the ratios of the medians.
"""
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_run import run_for_result  # noqa: E402

ROUNDS, TRIVIAL, LARGE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
SHELLS = [arg.split("=", 1) for arg in sys.argv[4:]]
BOUND = 1800  # seconds one run may take
# The goals: the shell's ratio to the bare round trip per measurement and percentile.
GOALS = {("trivial", "p50"): 1.0, ("trivial", "p99"): 1.5, ("large", "p50"): 1.3, ("large", "p99"): 1.3,
         ("escaped", "p50"): 1.3, ("escaped", "p99"): 1.3}


def run(binary, mode):
    return run_for_result([binary, mode, TRIVIAL, LARGE], "roundtrip-home.", BOUND)


def spread(xs):
    return f"{statistics.median(xs):.3f} ms (min {min(xs):.3f}, max {max(xs):.3f})"


def main():
    contestants = [("bare", SHELLS[0][1], "bare")] + [(name, path, "shell") for name, path in SHELLS]
    results = {name: [] for name, _, _ in contestants}
    failed = False
    for r in range(ROUNDS):
        k = r % len(contestants)
        for name, binary, mode in contestants[k:] + contestants[:k]:
            result = run(binary, mode)
            print(f"round {r + 1} {name}: {json.dumps(result)}", flush=True)
            if "error" in result:
                failed = True
            results[name].append(result)

    def values(name, what, q):
        return [x[what][q] for x in results[name] if isinstance(x.get(what), dict)]

    for what in ("trivial", "large", "escaped"):
        for q in ("p50", "p99"):
            bare = values("bare", what, q)
            print(f"{what} {q}: bare {spread(bare) if bare else 'not measured'}")
            for name, _, _ in contestants[1:]:
                ours = values(name, what, q)
                if not ours or not bare:
                    print(f"  {name}: not measured")
                    continue
                rounds = sorted(a / b for a, b in zip(ours, bare))
                print(f"  {name}: {spread(ours)}; ratio {name}/bare {statistics.median(ours) / statistics.median(bare):.2f}"
                      f" (per round {rounds[0]:.2f} to {rounds[-1]:.2f}; goal <= {GOALS[what, q]})")
    for name, _, _ in contestants[1:]:
        for q in ("p50", "p99"):
            op, trivial = values(name, "operation", q), values(name, "trivial", q)
            if op and trivial:
                print(f"window|title {q} ({name}): {spread(op)}; ratio to the trivial command "
                      f"{statistics.median(op) / statistics.median(trivial):.2f} (goal <= 1.1)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
