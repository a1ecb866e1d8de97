#!/usr/bin/env python3
"""Server reliability figures of the desktop program with the stand-in web server.

1. Time from a server crash (SIGKILL of the Node.js child) to the page being served again,
   median of 10 crashes, against the cold start (program launch to page served) of the same run.
2. Processes left behind after 20 start/quit cycles (SIGTERM while the page is up), judged
   once they had up to LEFTOVER_WAIT_S to end after the program exited; goal: 0.

Usage: run.py BUILD_DIR [--crashes N] [--cycles N]. Run it inside scripts/test-session.sh (it
needs a display). TOVRANE_TEST_TIMERS may shorten the watchdog in a test build; unset, the
program's own timers apply (watchdog every 30 s, restart 5 s after a death is found).
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

# How long the processes of a program that has exited may take to end before they count as
# left behind (the server is given 5 s after SIGTERM before it is killed).
LEFTOVER_WAIT_S = 15
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def served():
    try:
        with urllib.request.urlopen("http://127.0.0.1:3415/", timeout=1) as answer:
            return answer.status == 200
    except Exception:
        return False


def wait(predicate, limit, step=0.02):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def server_pids(log):
    pids = []
    for line in read(log).splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("event") == "listening":
            pids.append(record["pid"])
    return pids


def processes_of(home):
    """Live processes (not zombies) whose environment has this HOME, except the program."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read()
            with open(f"/proc/{name}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if state != "Z" and (b"HOME=" + home.encode() + b"\0") in env:
            found.append((int(name), cmd.strip()))
    return found


class App:
    def __init__(self, build, work):
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        run = os.path.join(work, "run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        self.log = os.path.join(work, "requests.log")
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=run, TOVRANE_STANDIN_LOG=self.log,
                   NODEJS_DIST_BASE_URL="http://127.0.0.1:9")
        self.out = os.path.join(work, "out.log")
        with open(self.out, "ab") as out, open(os.path.join(work, "err.log"), "ab") as err:
            self.proc = subprocess.Popen([os.path.join(build, "src", "tovrane")], env=env, stdout=out,
                                         stderr=err, stdin=subprocess.DEVNULL)

    def starts(self):
        return read(self.out).count("✅ Server started successfully")

    def quit(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--crashes", type=int, default=10)
    parser.add_argument("--cycles", type=int, default=20)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    subprocess.run(["bash", os.path.join(ROOT, "scripts/run.d/stand-in-server.sh"), build], check=True,
                   stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="tovrane-bench-")
    figures = {"timers": os.environ.get("TOVRANE_TEST_TIMERS", "production")}
    try:
        # Cold start (the baseline) and crash recovery, in one run of the program.
        launched = time.monotonic()
        app = App(build, os.path.join(work, "crashes"))
        if not wait(served, 120):
            sys.exit("the server never served the page")
        cold = time.monotonic() - launched
        recoveries = []
        for n in range(args.crashes):
            # Crash a server that is running, not one whose start is still being confirmed.
            if not wait(lambda: app.starts() == n + 1, 120):
                sys.exit("the server's start was not confirmed")
            before = server_pids(app.log)
            os.kill(before[-1], signal.SIGKILL)
            crashed = time.monotonic()
            if not wait(lambda: len(server_pids(app.log)) > len(before) and served(), 180):
                sys.exit("a crashed server was not restarted")
            recoveries.append(time.monotonic() - crashed)
        app.quit()
        figures["cold_start_s"] = round(cold, 3)
        figures["crash_to_served_s"] = [round(r, 3) for r in recoveries]
        figures["crash_to_served_median_s"] = round(statistics.median(recoveries), 3)
        figures["median_over_cold_start"] = round(statistics.median(recoveries) / cold, 2)

        # Start/quit cycles: what stays behind once the processes had time to end (children
        # finish their own clean-up after the program has exited; a bounded wait, then judge).
        leftovers = []
        statuses = []
        settle = []
        for i in range(args.cycles):
            app = App(build, os.path.join(work, f"cycle-{i}"))
            if not wait(lambda: app.starts() == 1, 120):
                sys.exit(f"cycle {i}: the server never served the page")
            statuses.append(app.quit())
            exited = time.monotonic()
            wait(lambda: not processes_of(app.home), LEFTOVER_WAIT_S, step=0.05)
            settle.append(time.monotonic() - exited)
            leftovers.extend(processes_of(app.home))
        figures["cycles"] = args.cycles
        figures["exit_statuses"] = sorted(set(statuses))
        figures["leftover_wait_bound_s"] = LEFTOVER_WAIT_S
        figures["all_ended_after_exit_max_s"] = round(max(settle), 3)
        figures["leftover_processes"] = len(leftovers)
        if leftovers:
            figures["leftovers"] = [cmd for _, cmd in leftovers]
    except SystemExit:
        print(f"kept the bench's files in {work}", file=sys.stderr)
        raise
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
