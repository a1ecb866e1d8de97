"""Idle CPU of the desktop program against a bare WebKitGTK window showing the same page.

usage: measure.py ROUNDS SETTLE_S WINDOW_S RESOURCES BASELINE NAME=PROGRAM [NAME=PROGRAM...]
(TOVRANE_BENCH_SCENES=server or =loading measures one scene only)

For each scene (the server's page, the loading page) and each round, every contestant runs in
turn (the order rotates from round to round): it starts, waits until its page has loaded,
settles past its one-time start-up work (the program warms the media registry 10 s after it
starts), and then the CPU time of its whole process tree over a window of WINDOW_S seconds is
read from /proc (every thread's run time, and the times of children reaped by their parents,
read every half second). The local web server's processes are
counted apart: they serve the page to every contestant alike. The bare window is shown the
page by a stand-in server the script starts itself, in a view below a menu bar as the
program's main window has one (what a page costs to draw depends on the view's size: the
loading page's spinner costs twice as much in a view 24 pixels shorter). Prints each run, the medians with their
spread (min..max) and the ratio of each program to the bare window, per round and overall.
Runs inside a display session and a network namespace of its own (bench/idle/run.sh).
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS, SETTLE, WINDOW = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
RESOURCES, BASELINE = sys.argv[4], sys.argv[5]
PROGRAMS = [arg.split("=", 1) for arg in sys.argv[6:]]
SERVER_URL = "http://127.0.0.1:3415/"
NODE = os.path.join(RESOURCES, "runtime/bin/node")
SERVER_JS = os.path.join(RESOURCES, "_up_/.next/standalone/apps/web/server.js")
LOADING_PAGE = os.path.join(RESOURCES, "resources/loading.html")
TICK = os.sysconf("SC_CLK_TCK")
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from proctree import proc_table, tree  # noqa: E402
START_BOUND = 120  # seconds a contestant may take to show its page
# TOVRANE_BENCH_SCENES=server (or loading) measures one scene only.
SCENES = [s for s in os.environ.get("TOVRANE_BENCH_SCENES", "server,loading").split(",") if s]


def server_pids(pids, table):
    """Those of `pids` that are the local web server (a Node.js, whichever build staged it) or
    below it."""
    servers = set()
    for pid in pids:
        p = pid
        while p in table:
            if os.path.basename(table[p][4]) == "node":
                servers.add(pid)
                break
            p = table[p][0]
    return servers


def group_of(comm):
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKit"):
        return "webkit-other"
    return "main"


def sample(root):
    """CPU so far of every thread of the tree, in nanoseconds (schedstat: precise, unlike the
    10 ms ticks of /proc/PID/stat), keyed by (pid, start time, tid), with its group; and the
    ticks of children each process has reaped, keyed by (pid, start time)."""
    table = proc_table()
    pids = tree(root, table)
    servers = server_pids(pids, table)
    threads, reaped = {}, {}
    for pid in pids:
        group = "server" if pid in servers else group_of(table[pid][3])
        key = (pid, table[pid][1])
        reaped[key] = (table[pid][2], group)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    threads[key + (tid,)] = (int(f.read().split()[0]), group)
            except OSError:
                pass
    return threads, reaped


class Meter:
    """CPU seconds per group used by a process tree over a window. Read every half second, so
    that a thread or process that ends inside the window is counted up to its last reading;
    children that their parent reaps are counted through its children's times."""

    def __init__(self, root):
        self.root = root
        self.first_threads, self.first_reaped = sample(root)
        self.last_threads, self.last_reaped = dict(self.first_threads), dict(self.first_reaped)

    def read(self):
        threads, reaped = sample(self.root)
        self.last_threads.update(threads)
        self.last_reaped.update(reaped)

    def used(self):
        used = {}
        for key, (ns, group) in self.last_threads.items():
            start = self.first_threads.get(key, (0, group))[0]
            used[group] = used.get(group, 0.0) + (ns - start) / 1e9
        for key, (ticks, group) in self.last_reaped.items():
            start = self.first_reaped.get(key, (0, group))[0]
            used[group] = used.get(group, 0.0) + (ticks - start) / TICK
        return used


class Run:
    """One contestant's processes, its output lines and a bounded wait for a line."""

    def __init__(self, argv, env, cwd=None):
        self.lines, self.cond = [], threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=cwd,
                                     start_new_session=True, text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, *needles):
        deadline = time.monotonic() + START_BOUND
        with self.cond:
            while True:
                if all(any(l is not None and n in l for l in self.lines) for n in needles):
                    return
                if None in self.lines:
                    raise RuntimeError(f"{self.proc.args[0]} ended before {needles}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{self.proc.args[0]} did not show {needles} within {START_BOUND} s")
                self.cond.wait(left)

    def stop(self):
        """Asks for a graceful end (bounded), then ends what is left of its process group."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def environment(home, control=None):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), NO_AT_BRIDGE="1")
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "TOVRANE_LOG"):
        env.pop(name, None)
    if control is not None:
        path = os.path.join(home, "control.json")
        with open(path, "w") as f:
            json.dump(control, f)
        env["TOVRANE_STANDIN_CONTROL"] = path
        env["TOVRANE_STANDIN_LOG"] = os.path.join(home, "requests.log")
    return env


def measure(run):
    time.sleep(SETTLE)
    if run.proc.poll() is not None:
        raise RuntimeError(f"{run.proc.args[0]} ended while settling")
    meter = Meter(run.proc.pid)
    end = time.monotonic() + WINDOW
    while time.monotonic() < end:
        time.sleep(min(0.5, max(0.0, end - time.monotonic())))
        meter.read()
    return {group: seconds * 60 / WINDOW for group, seconds in meter.used().items()}


def wait_for_request(log, path):
    """Waits (bounded) until the stand-in server's request log holds a POST to `path`."""
    deadline = time.monotonic() + START_BOUND
    while time.monotonic() < deadline:
        try:
            with open(log) as f:
                for line in f:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue
                    if record.get("method") == "POST" and record.get("path") == path:
                        return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"the stand-in server saw no POST {path} within {START_BOUND} s")


def run_program(program, scene):
    with tempfile.TemporaryDirectory(prefix="bench-idle.") as home:
        # On the loading page the server never answers: the program stays there, its status
        # texts going on, as on a slow first start (well inside the start-up deadline). On the
        # server's page the overlay's page tells the stand-in server that its load event ran.
        control = ({"overlayScript": "addEventListener('load',()=>fetch('/bench-loaded/overlay',{method:'POST'}))"}
                   if scene == "server" else {"listenDelayMs": 600000})
        env = environment(home, control)
        run = Run([program], env)
        try:
            # The release program's start-up timeline says which page its main window loaded.
            if scene == "server":
                run.wait_for('"outcome":"server_page"')
                wait_for_request(env["TOVRANE_STANDIN_LOG"], "/bench-loaded/overlay")
            else:
                run.wait_for('"outcome":"own_page"')
            return measure(run)
        finally:
            run.stop()


def run_bare(scene):
    with tempfile.TemporaryDirectory(prefix="bench-idle.") as home:
        server = None
        try:
            if scene == "server":
                env = environment(home, {})
                env.update(PORT="3415", HOSTNAME="127.0.0.1")
                server = Run([NODE, SERVER_JS], env, cwd=os.path.dirname(SERVER_JS))
                server.wait_for("stand-in server listening")
                url = SERVER_URL
            else:
                url = "file://" + os.path.realpath(LOADING_PAGE)
            run = Run([BASELINE, url, "--menu-bar"], environment(home))
            try:
                run.wait_for("loaded")
                return measure(run)
            finally:
                run.stop()
        finally:
            if server:
                server.stop()


def spread(xs):
    return f"{statistics.median(xs):7.4f} s/min (min {min(xs):.4f}, max {max(xs):.4f})"


def main():
    contestants = [("bare", None)] + [(name, path) for name, path in PROGRAMS]
    failed = False
    for scene in SCENES:
        print(f"== {scene} page: CPU seconds per minute, {WINDOW:.0f} s windows after {SETTLE:.0f} s settling, "
              f"{ROUNDS} rounds", flush=True)
        results = {name: [] for name, _ in contestants}
        for r in range(ROUNDS):
            k = r % len(contestants)
            for name, path in contestants[k:] + contestants[:k]:
                try:
                    used = run_bare(scene) if path is None else run_program(path, scene)
                except RuntimeError as e:
                    print(f"  round {r + 1} {name}: failed: {e}", flush=True)
                    failed = True
                    continue
                total = sum(v for g, v in used.items() if g != "server")
                results[name].append((total, used))
                parts = ", ".join(f"{g} {v:.4f}" for g, v in sorted(used.items()))
                print(f"  round {r + 1} {name:8s} {total:7.4f} s/min ({parts})", flush=True)
        bare = [t for t, _ in results["bare"]]
        for name, values in results.items():
            if not values:
                continue
            totals = [t for t, _ in values]
            groups = sorted({g for _, u in values for g in u})
            by_group = ", ".join(f"{g} {statistics.median(u.get(g, 0.0) for _, u in values):.4f}" for g in groups)
            print(f"  {name:8s} {spread(totals)}  [{by_group}]")
        for name, _ in contestants[1:]:
            totals = [t for t, _ in results[name]]
            if not totals or not bare:
                print(f"  ratio {name}/bare: not measured")
                continue
            per_round = [a / b for a, b in zip(totals, bare) if b > 0]
            if statistics.median(bare) <= 0 or not per_round:
                print(f"  ratio {name}/bare: the bare window used no measurable CPU")
                continue
            overall = statistics.median(totals) / statistics.median(bare)
            print(f"  ratio {name}/bare ({scene} page): {overall:.2f} (per round median "
                  f"{statistics.median(per_round):.2f}, min {min(per_round):.2f}, max {max(per_round):.2f}; "
                  f"goal <= 1.5)", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
