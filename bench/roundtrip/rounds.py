"""Runs the round-trip contestants in alternating rounds and compares their medians.

usage: rounds.py ROUNDS TRIVIAL LARGE BENCH PROGRAM RESOURCES [NAME=BENCH...]

Every measurement's p50 and p99 are over the calls one by one, each timed below the page clock's
tick (the clock ticks in whole milliseconds; see roundtrip.cpp).
Each round runs the bare baseline (BENCH in its bare mode: no shell, no extension), the release
PROGRAM as a user starts it (its stand-in server from RESOURCES, started by the program; the
measuring script, which BENCH prints, put into the server's main page, which posts its result to
the server, whose request log is read), and every NAME in its shell mode (the program's shell in
a stripped program, for comparison), each as a program of its own with a fresh HOME, the order
rotating from round to round. Needs a network namespace of its own (port 3415). Prints every run,
then per measurement the median over the rounds of each run's p50 and p99 with their spread, and
the ratios of the medians to the bare round trip.
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench_run import run_for_result  # noqa: E402
from proctree import proc_table, tree  # noqa: E402

ROUNDS, TRIVIAL, LARGE, BENCH, PROGRAM, RESOURCES = sys.argv[1:7]
ROUNDS = int(ROUNDS)
SHELLS = [arg.split("=", 1) for arg in sys.argv[7:]]
BOUND = 1800  # seconds one run may take
# The goals: the program's ratio to the bare round trip per measurement and percentile.
GOALS = {("trivial", "p50"): 1.0, ("trivial", "p99"): 1.5, ("large", "p50"): 1.3, ("large", "p99"): 1.3,
         ("escaped", "p50"): 1.3, ("escaped", "p99"): 1.3}


def run_program():
    """One run of the release program; its page's result, or {"error": ...}."""
    script = subprocess.run([BENCH, "script", TRIVIAL, LARGE], capture_output=True, text=True, check=True).stdout
    work = tempfile.mkdtemp(prefix="roundtrip-program.")
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    log = os.path.join(work, "requests.log")
    with open(os.path.join(work, "control.json"), "w") as f:
        json.dump({"pageScript": script}, f)
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1",
               TOVRANE_STANDIN_CONTROL=os.path.join(work, "control.json"), TOVRANE_STANDIN_LOG=log)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TOVRANE_LOG"):
        env.pop(name, None)
    child = subprocess.Popen([PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                             start_new_session=True)
    result = {"error": f"no result within {BOUND} s"}
    try:
        end = time.monotonic() + BOUND
        while time.monotonic() < end and child.poll() is None:
            time.sleep(0.2)
            try:
                with open(log) as f:
                    records = [json.loads(line) for line in f if '"/result/program"' in line]
            except (OSError, ValueError):
                continue
            if records:
                result = json.loads(records[-1]["body"])
                break
        if child.poll() is not None:
            result = {"error": f"the program ended with status {child.returncode}"}
    finally:
        for pid in tree(child.pid, proc_table()):  # the program and its server
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        child.wait()
        for _ in range(600):  # the next run's server needs the port
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", 3415)) != 0:
                    break
            time.sleep(0.05)
        shutil.rmtree(work, ignore_errors=True)
    return result


def run(binary, mode):
    if mode == "program":
        return run_program()
    return run_for_result([binary, mode, TRIVIAL, LARGE], "roundtrip-home.", BOUND)


def spread(xs):
    return f"{statistics.median(xs):.4f} ms (min {min(xs):.4f}, max {max(xs):.4f})"


def main():
    contestants = [("bare", BENCH, "bare"), ("program", PROGRAM, "program")] + [
        (name, path, "shell") for name, path in SHELLS]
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
