"""Runs the program and the baseline alternately (the order rotating from run to run); prints
medians with their spread and the ratios.

Both contestants show the same two pages from the same stand-in local web server, which the
script starts once for all runs (so neither counts a server's start or its processes): the main
page in a 1280x800 view below a menu bar, and the recording overlay's page in a 540x150 view that
is not shown, each view in a web process of its own (the baseline: two unrelated views of one web
context, so one network process, as the program has). Start-up time is from exec until both pages
have loaded. Memory is sampled once the pages have settled, SETTLE seconds after that (two
seconds in, a web process still moves between 86 and 129 MiB in both contestants), over all the
contestant's processes (its own and WebKit's) twice: as the proportional set size (PSS), so
shared pages are counted once, and as the unique set size (USS, the pages no other process maps),
which unlike PSS does not move with whatever else runs on the machine. The number of web
processes of each is printed too: where the program's overlay shares the main view's web
process, it has one fewer than the baseline.

usage: measure.py RUNS SETTLE PROGRAM BASELINE RESOURCES"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from proctree import proc_table, tree  # noqa: E402

runs, settle, program, baseline, resources = (int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4],
                                              sys.argv[5])
MAIN_URL = "http://127.0.0.1:3415/"
OVERLAY_URL = MAIN_URL + "desktop/meeting-recording-overlay"
NODE = os.path.join(resources, "runtime/bin/node")
SERVER_JS = os.path.join(resources, "_up_/.next/standalone/apps/web/server.js")
BOUND = 120  # seconds a contestant may take to show its pages


def memory_kib(root):
    """(PSS, USS, web processes) of the process and all its descendants."""
    pss = uss = web = 0
    table = proc_table()
    for pid in tree(root, table):
        web += table[pid][3].startswith("WebKitWebProces")
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        pss += int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(rest.split()[0])
        except OSError:
            pass
    return pss, uss, web


def environment(home, runtime):
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TOVRANE_LOG"):
        env.pop(name, None)
    return env


def wait_lines(child, markers):
    """Waits (bounded) until every marker has been seen in the child's output."""
    left, seen = set(markers), threading.Event()

    def read():
        for line in child.stdout:
            for marker in list(left):
                if marker in line:
                    left.discard(marker)
            if not left:
                seen.set()
                break
        seen.set()
        for _ in child.stdout:  # keeps the pipe drained
            pass

    threading.Thread(target=read, daemon=True).start()
    if not seen.wait(BOUND) or left:
        raise RuntimeError(f"{child.args[0]} did not show {sorted(left)}")


def measure(argv, markers):
    home = tempfile.mkdtemp(prefix="bench-home.")
    runtime = tempfile.mkdtemp(prefix="bench-run.")
    os.chmod(runtime, 0o700)
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=environment(home, runtime), start_new_session=True, text=True,
                             errors="replace")
    try:
        wait_lines(child, markers)
        elapsed = time.monotonic() - start
        time.sleep(settle)
        pss, uss, web = memory_kib(child.pid)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
    return elapsed, pss, uss, web


def main():
    server_home = tempfile.mkdtemp(prefix="bench-server.")
    server = subprocess.Popen([NODE, SERVER_JS], cwd=os.path.dirname(SERVER_JS), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, start_new_session=True,
                              env=dict(os.environ, HOME=server_home, PORT="3415", HOSTNAME="127.0.0.1"))
    try:
        wait_lines(server, ["stand-in server listening"])
        results = {"tovrane": [], "baseline": []}
        contestants = [
            ("baseline", [baseline, MAIN_URL, "--menu-bar", "--second", OVERLAY_URL], ["loaded\n", "loaded second"]),
            ("tovrane", [program, f"--test-main-url={MAIN_URL}", f"--test-overlay-url={OVERLAY_URL}"],
             [f"[test] page-load finished main {MAIN_URL}\n",
              f"[test] page-load finished meeting-recording-overlay {OVERLAY_URL}\n"]),
        ]
        for i in range(runs):
            for name, argv, markers in (contestants if i % 2 == 0 else contestants[::-1]):
                results[name].append(measure(argv, markers))
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        server.wait()
        shutil.rmtree(server_home, ignore_errors=True)

    def spread(xs, scale, unit):
        return f"{statistics.median(xs) / scale:7.1f} {unit} (min {min(xs) / scale:.1f}, max {max(xs) / scale:.1f})"

    for name, values in results.items():
        times, pss, uss, web = zip(*values)
        print(f"{name:9s} load {spread(times, 1e-3, 'ms')}   pss {spread(pss, 1024, 'MiB')}   "
              f"uss {spread(uss, 1024, 'MiB')}   web processes {statistics.median(web):.0f}   "
              f"(median of {runs}, all processes, memory {settle:.0f} s after the pages loaded)")
    for i, (what, goal) in enumerate((("time", 1.05), ("pss", 1.1), ("uss", 1.1))):
        ours = [x[i] for x in results["tovrane"]]
        bare = [x[i] for x in results["baseline"]]
        # The ratios of single rounds show how far the ratio of the medians can be trusted.
        rounds = sorted(a / b for a, b in zip(ours, bare))
        print(f"{what:4s} ratio {statistics.median(ours) / statistics.median(bare):.2f}  "
              f"(per round {rounds[0]:.2f} to {rounds[-1]:.2f}; goal <= {goal})")


if __name__ == "__main__":
    main()
