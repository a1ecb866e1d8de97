"""Runs the program and the baseline alternately (the order rotating from run to run); prints
medians with their spread and the ratios. Memory is read over all the contestant's processes (its
own and WebKit's) twice: as the proportional set size (PSS), so shared pages are counted once, and
as the unique set size (USS, the pages no other process maps), which unlike PSS does not move
with whatever else runs on the machine."""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from proctree import proc_table, tree  # noqa: E402

runs, program, baseline, page = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def descendants(root):
    return tree(root, proc_table())


def memory_kib(root):
    """(PSS, USS) of the process and all its descendants."""
    pss = uss = 0
    for pid in descendants(root):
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
    return pss, uss


def measure(argv, marker):
    home = tempfile.mkdtemp(prefix="bench-home.")
    runtime = tempfile.mkdtemp(prefix="bench-run.")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(name, None)
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                             start_new_session=True, text=True)
    try:
        for line in child.stdout:
            if marker in line:
                break
        else:
            raise RuntimeError(f"{argv[0]} ended before its page loaded")
        elapsed = time.monotonic() - start
        time.sleep(2)
        pss, uss = memory_kib(child.pid)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
    return elapsed, pss, uss


page_url = "file://" + os.path.abspath(page)
results = {"tovrane": [], "baseline": []}
contestants = [("baseline", [baseline, page_url], "loaded"),
               ("tovrane", [program, "--test-no-server"], "[test] page-load finished main ")]
for i in range(runs):
    for name, argv, marker in (contestants if i % 2 == 0 else contestants[::-1]):
        results[name].append(measure(argv, marker))


def spread(xs, scale, unit):
    return f"{statistics.median(xs) / scale:7.1f} {unit} (min {min(xs) / scale:.1f}, max {max(xs) / scale:.1f})"


for name, values in results.items():
    times, pss, uss = zip(*values)
    print(f"{name:9s} load {spread(times, 1e-3, 'ms')}   pss {spread(pss, 1024, 'MiB')}   "
          f"uss {spread(uss, 1024, 'MiB')}   (median of {runs}, all processes)")
for i, (what, goal) in enumerate((("time", 1.05), ("pss", 1.1), ("uss", 1.1))):
    ours = [x[i] for x in results["tovrane"]]
    bare = [x[i] for x in results["baseline"]]
    # The ratios of single rounds show how far the ratio of the medians can be trusted.
    rounds = sorted(a / b for a, b in zip(ours, bare))
    print(f"{what:4s} ratio {statistics.median(ours) / statistics.median(bare):.2f}  "
          f"(per round {rounds[0]:.2f} to {rounds[-1]:.2f}; goal <= {goal})")
