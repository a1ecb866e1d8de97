"""Runs the program and the baseline alternately (the order rotating from run to run); prints
medians with their spread and the ratios. Memory is the proportional set size (PSS) of all the
contestant's processes (its own and WebKit's), so shared pages are counted once, and their unique
set size (USS: private pages only), which does not move with whatever else runs."""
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
    """PSS and USS (private pages) of the process and all its descendants."""
    pss = uss = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += int(line.split()[1])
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
        memory = memory_kib(child.pid)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
    return elapsed, memory


page_url = "file://" + os.path.abspath(page)
results = {"tovrane": [], "baseline": []}
contestants = [("baseline", [baseline, page_url], "loaded"),
               ("tovrane", [program, "--test-no-server"], "[test] page-load finished main ")]
for i in range(runs):
    for name, argv, marker in (contestants if i % 2 == 0 else contestants[::-1]):
        results[name].append(measure(argv, marker))

median = {name: (statistics.median(t for t, _ in values), statistics.median(m[0] for _, m in values),
                 statistics.median(m[1] for _, m in values))
          for name, values in results.items()}
for name, (t, pss, uss) in median.items():
    times = [x for x, _ in results[name]]
    psses = [m[0] for _, m in results[name]]
    usses = [m[1] for _, m in results[name]]
    print(f"{name:9s} load {t * 1000:7.1f} ms (min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f})   "
          f"pss {pss / 1024:6.1f} MiB (min {min(psses) / 1024:.1f}, max {max(psses) / 1024:.1f})   "
          f"uss {uss / 1024:6.1f} MiB (min {min(usses) / 1024:.1f}, max {max(usses) / 1024:.1f})   "
          f"(median of {runs}, all processes)")
time_ratio = median["tovrane"][0] / median["baseline"][0]
pss_ratio = median["tovrane"][1] / median["baseline"][1]
uss_ratio = median["tovrane"][2] / median["baseline"][2]
print(f"time ratio   {time_ratio:.2f}  (goal <= 1.2)")
print(f"memory ratio {pss_ratio:.2f}  (goal <= 1.3)")
print(f"uss ratio    {uss_ratio:.2f}")
