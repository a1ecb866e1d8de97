"""Runs the program and the baseline alternately; prints medians and ratios."""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

runs, program, baseline, page = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
        memory = rss_kib(child.pid)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
    return elapsed, memory


page_url = "file://" + os.path.abspath(page)
results = {"tovrane": [], "baseline": []}
for i in range(runs):
    results["baseline"].append(measure([baseline, page_url], "loaded"))
    results["tovrane"].append(measure([program, "--test-no-server"], "[test] page-load finished main "))

median = {name: (statistics.median(t for t, _ in values), statistics.median(m for _, m in values))
          for name, values in results.items()}
for name, (t, m) in median.items():
    print(f"{name:9s} load {t * 1000:7.1f} ms   rss {m / 1024:6.1f} MiB   (median of {runs})")
time_ratio = median["tovrane"][0] / median["baseline"][0]
memory_ratio = median["tovrane"][1] / median["baseline"][1]
print(f"time ratio   {time_ratio:.2f}  (goal <= 1.2)")
print(f"memory ratio {memory_ratio:.2f}  (goal <= 1.3)")
