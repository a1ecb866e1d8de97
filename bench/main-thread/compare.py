"""Runs the bare baseline and the shell in alternating rounds and prints each call's hold.

usage: compare.py ROUNDS BENCH

Per round: the bare view's longest gap while pinging alone (its scheduling jitter) and, for
the shell, each heavy call's longest hold of the UI thread (the pinger in a window whose web
process serves nothing else) and of the overlay's pinger, with the call's outcome. Prints per
call the median holds over the rounds (with their spread) next to the bare jitter's median, and
whether they meet the goal: at most 50 ms, or a refusal; the pinger's longest gap with no call on
its way (the case "nothing") is held to the same 50 ms.
"""
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_run import run_for_result  # noqa: E402

ROUNDS, BENCH = int(sys.argv[1]), sys.argv[2]
BOUND = 900  # seconds one run may take
GOAL_MS = 50


def run(mode):
    return run_for_result([BENCH, mode], "main-thread-home.", BOUND)


def spread(xs):
    return f"{statistics.median(xs):8.1f} ms (min {min(xs):.1f}, max {max(xs):.1f})"


def main():
    bare, shell = [], {}
    failed = False
    for r in range(ROUNDS):
        for mode in (("bare", "shell") if r % 2 == 0 else ("shell", "bare")):
            result = run(mode)
            print(f"round {r + 1} {mode}: {json.dumps(result)}", flush=True)
            if "error" in result:
                failed = True
                continue
            for case in result["cases"]:
                if mode == "bare":
                    bare.append(case["hold_ms"])
                else:
                    shell.setdefault(case["name"], []).append(case)
    jitter = statistics.median(bare) if bare else None
    print(f"bare WebKit view, longest gap pinging alone: {spread(bare) if bare else 'not measured'}")
    met = True
    for name, runs in shell.items():
        holds = [c["hold_ms"] for c in runs]
        overlay = [c["overlay_hold_ms"] for c in runs if "overlay_hold_ms" in c]
        outcome = runs[-1]["outcome"]
        refused = outcome.startswith("refused")
        # The pinger alone, with no call on its way, is held to the same goal: a gap there is the
        # shell's own, one that every call's figure carries too.
        worst = max([statistics.median(holds)] + ([statistics.median(overlay)] if overlay else []))
        ok = refused or worst <= GOAL_MS
        met = met and ok
        ratio = f"{statistics.median(holds) / jitter:5.1f}x bare" if jitter else ""
        print(f"{name:40} ui {spread(holds)} {ratio}; overlay {spread(overlay) if overlay else 'not measured'};"
              f" call {statistics.median([c['call_ms'] for c in runs]):8.1f} ms;"
              f" {outcome[:90]}{'' if ok else '  <-- over ' + str(GOAL_MS) + ' ms'}")
    print(f"goal: every hold, the idle pinger's gap included, at most {GOAL_MS} ms, or a refusal: "
          f"{'met' if met else 'NOT met'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
