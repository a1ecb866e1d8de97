"""Runs the release program and the baseline alternately (the order rotating from run to run);
prints medians with their spread and the ratios.

The program is started as a user starts it: no arguments, its main window on its loading page,
the stand-in local web server started by the program itself (its start counts), in a home that
an earlier, untimed start of the program prepared (a user's second start: the database and the
server's compile cache exist). The baseline shows the same two pages from the same stand-in
server, started before the baseline's exec and not counted (a bare program has no server to
start): the main page in a 1280x800 view below a menu bar, the recording overlay's page in a
540x150 view that is not shown, each view in a web process of its own.

Per run:
- first page: from exec until the main window first finished loading a page, whichever it is
  (the program's loading page, or the server's page when the server answered first; the
  program's start-up timeline says which); the baseline's main page.
- both pages: from exec until the server's main page and the overlay's page have both run their
  load event (each posts to the stand-in server, whose request log is watched; the same for both
  contestants).
- memory (PSS and USS over all the contestant's processes, WebKit's included, the server's not)
  sampled after the program's media registry pre-warm (10 s in, when it runs a helper and the
  memory moves) has ended and settled for SETTLE seconds, and never before SAMPLE_AT seconds from
  exec; the baseline at SAMPLE_AT. PSS counts shared pages once; USS (the pages no other process
  maps) does not move with whatever else runs on the machine.
- loading page: whether the program's main window showed its loading page before the server's,
  and how long the window stayed without any page after the server answered.
- navigation: from the server's answer (the program's "http_ready" stage) to the main window's
  navigation to it ("main_navigation" dispatched), by the program's own start-up timeline, so
  that the pipe to this script adds nothing; its spread is printed, and how many runs stayed
  under 50 ms.

usage: measure.py RUNS SETTLE SAMPLE_AT PROGRAM BASELINE RESOURCES"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from proctree import proc_table, tree  # noqa: E402

runs, settle, sample_at = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
program, baseline, resources = sys.argv[4], sys.argv[5], sys.argv[6]
MAIN_URL = "http://127.0.0.1:3415/"
OVERLAY_URL = MAIN_URL + "desktop/meeting-recording-overlay"
NODE = os.path.join(resources, "runtime/bin/node")
SERVER_JS = os.path.join(resources, "_up_/.next/standalone/apps/web/server.js")
BOUND = 120  # seconds a contestant may take to show its pages
PREWARM_LINE = "[MeetingMedia] Registry pre-warm"
# Each page tells the stand-in server that its load event ran.
CONTROL = {
    "pageScript": "addEventListener('load',()=>fetch('/bench-loaded/main',{method:'POST'}))",
    "overlayScript": "addEventListener('load',()=>fetch('/bench-loaded/overlay',{method:'POST'}))",
    # TOVRANE_BENCH_SERVER_DELAY_MS: the stand-in server listens that much later once started (a
    # slow server, as on a busy machine or a first run: the program's loading page must show).
    "listenDelayMs": int(os.environ.get("TOVRANE_BENCH_SERVER_DELAY_MS", "0")),
}


def memory_kib(roots, skip_server=True):
    """(PSS, USS, web processes) of the processes and all their descendants, less the stand-in
    server's processes (the baseline's server is not counted either: it is the same server)."""
    pss = uss = web = 0
    table = proc_table()
    node = os.path.realpath(NODE)
    for pid in {p for root in roots for p in tree(root, table)}:
        if skip_server and table[pid][4] == node:
            continue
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


def kill_tree(root):
    """SIGKILL to the process and every descendant (the program's server runs in a session of its
    own), then reaps what is ours."""
    table = proc_table()
    for pid in tree(root, table):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def wait_port_free(bound=30):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", 3415)) != 0:
                return
        time.sleep(0.05)
    raise RuntimeError("port 3415 still answers after the last run")


class Watch:
    """Stamps, on arrival, the lines of a child's output and the records of the stand-in log."""

    def __init__(self, child, log_path):
        self.events, self.lock, self.changed = {}, threading.Lock(), threading.Condition()
        self.done = False
        threading.Thread(target=self._read, args=(child,), daemon=True).start()
        threading.Thread(target=self._tail, args=(log_path,), daemon=True).start()

    def _note(self, key, when):
        with self.changed:
            self.events.setdefault(key, when)
            self.changed.notify_all()

    def _read(self, child):
        for line in child.stdout:
            now = time.monotonic()
            if line.startswith("loaded second"):
                self._note("overlay-first", now)
            elif line.startswith("loaded"):
                self._note("main-first", now)
            elif PREWARM_LINE in line:
                self._note("prewarm", now)
            elif "[StartupNative]" in line and "main_page_loaded" in line:
                outcome = json.loads(line.split("[StartupNative]", 1)[1])["stage"]["outcome"]
                self._note("main-first", now)
                self._note(f"main-{outcome}", now)
            elif "[StartupNative]" in line and '"http_ready"' in line and '"completed"' in line:
                self._note("server-ready", now)
                self._stage("server-ready-ms", line)
            elif "[StartupNative]" in line and '"main_navigation"' in line and '"dispatched"' in line:
                self._stage("navigated-ms", line)

    def _stage(self, key, line):
        """Notes the stage's own time in the program's start-up timeline (ms since its start)."""
        try:
            self._note(key, json.loads(line.split("[StartupNative]", 1)[1])["stage"]["elapsedMs"])
        except (ValueError, KeyError):
            pass

    def _tail(self, path):
        offset, pending = 0, b""
        while not self.done:
            try:
                with open(path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except OSError:
                chunk = b""
            now = time.monotonic()
            offset += len(chunk)
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                path_ = record.get("path", "")
                if record.get("method") == "POST" and path_.startswith("/bench-loaded/"):
                    self._note(path_.rsplit("/", 1)[1], now)
                elif record.get("event") == "listening":
                    self._note("listening", now)
            time.sleep(0.002)

    def wait(self, keys, bound):
        end = time.monotonic() + bound
        with self.changed:
            while not all(k in self.events for k in keys):
                left = end - time.monotonic()
                if left <= 0:
                    missing = [k for k in keys if k not in self.events]
                    raise RuntimeError(f"not seen within {bound} s: {missing}")
                self.changed.wait(left)


def environment(home, runtime, work):
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1",
               TOVRANE_STANDIN_CONTROL=os.path.join(work, "control.json"),
               TOVRANE_STANDIN_LOG=os.path.join(work, "requests.log"))
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TOVRANE_LOG"):
        env.pop(name, None)
    return env


def start(work, home):
    runtime = tempfile.mkdtemp(prefix="bench-run.", dir=work)
    os.chmod(runtime, 0o700)
    log = os.path.join(work, "requests.log")
    if os.path.exists(log):
        os.remove(log)
    env = environment(home, runtime, work)
    return env, log


def measure_program(work, template_home):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    shutil.copytree(template_home, home, symlinks=True)
    env, log = start(work, home)
    begin = time.monotonic()
    child = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True, text=True, errors="replace")
    watch = Watch(child, log)
    try:
        watch.wait(["main-first", "main", "overlay", "server-ready", "navigated-ms"], BOUND)
        watch.wait(["prewarm"], BOUND)
        time.sleep(max(settle, begin + sample_at - time.monotonic()))
        pss, uss, web = memory_kib([child.pid])
        ev = watch.events
        loading_shown = "main-own_page" in ev and ev["main-own_page"] < ev.get("main-server_page", 1e18)
        return {"first": ev["main-first"] - begin, "both": max(ev["main"], ev["overlay"]) - begin,
                "pss": pss, "uss": uss, "web": web, "server_ready": ev["server-ready"] - begin,
                "loading_shown": loading_shown,
                # How long the window had no page at all after the server answered.
                "blank_after_server": max(0.0, ev["main-first"] - ev["server-ready"]),
                # From the server's answer to the main window's navigation to it, by the
                # program's own clock (its start-up timeline).
                "navigation_gap": (ev["navigated-ms"] - ev["server-ready-ms"]) / 1000
                if "navigated-ms" in ev and "server-ready-ms" in ev else None,
                "sampled": time.monotonic() - begin}
    finally:
        watch.done = True
        kill_tree(child.pid)
        child.wait()
        wait_port_free()


def measure_baseline(work):
    home = tempfile.mkdtemp(prefix="bench-home.", dir=work)
    env, log = start(work, home)
    server = subprocess.Popen([NODE, SERVER_JS], cwd=os.path.dirname(SERVER_JS), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True,
                              env=dict(env, PORT="3415", HOSTNAME="127.0.0.1"))
    child = None
    try:
        # The server is up before the baseline starts: a bare program has no server to start.
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", 3415)) == 0:
                    break
            time.sleep(0.02)
        begin = time.monotonic()
        child = subprocess.Popen([baseline, MAIN_URL, "--menu-bar", "--second", OVERLAY_URL], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env, start_new_session=True, text=True,
                                 errors="replace")
        watch = Watch(child, log)
        try:
            watch.wait(["main-first", "main", "overlay"], BOUND)
            time.sleep(max(0.0, begin + sample_at - time.monotonic()))
            # The server is not counted: the program's server is its own, a bare view has none.
            pss, uss, web = memory_kib([child.pid])
        finally:
            watch.done = True
        ev = watch.events
        return {"first": ev["main-first"] - begin, "both": max(ev["main"], ev["overlay"]) - begin, "pss": pss,
                "uss": uss, "web": web}
    finally:
        if child is not None:
            kill_tree(child.pid)
            child.wait()
        kill_tree(server.pid)
        server.wait()
        wait_port_free()
        shutil.rmtree(home, ignore_errors=True)


def prepare_home(work):
    """A home after one start of the program that ran to its pages and quit on SIGTERM."""
    home = os.path.join(work, "template-home")
    os.makedirs(home)
    env, log = start(work, home)
    child = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True, text=True, errors="replace")
    watch = Watch(child, log)
    try:
        watch.wait(["main", "overlay"], BOUND)
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
    finally:
        watch.done = True
        kill_tree(child.pid)
        child.wait()
        wait_port_free()
    return home


def main():
    work = tempfile.mkdtemp(prefix="bench-startup.")
    with open(os.path.join(work, "control.json"), "w") as f:
        json.dump(CONTROL, f)
    results = {"tovrane": [], "baseline": []}
    try:
        template = prepare_home(work)
        for i in range(runs):
            order = ["baseline", "tovrane"] if i % 2 == 0 else ["tovrane", "baseline"]
            for name in order:
                r = measure_program(work, template) if name == "tovrane" else measure_baseline(work)
                print(f"run {i + 1} {name}: " + json.dumps({k: round(v, 4) if isinstance(v, float) else v
                                                             for k, v in r.items()}), flush=True)
                results[name].append(r)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def spread(xs, scale, unit):
        return f"{statistics.median(xs) / scale:7.1f} {unit} (min {min(xs) / scale:.1f}, max {max(xs) / scale:.1f})"

    for name, values in results.items():
        col = lambda k: [v[k] for v in values]  # noqa: E731
        print(f"{name:9s} first page {spread(col('first'), 1e-3, 'ms')}   both pages {spread(col('both'), 1e-3, 'ms')}"
              f"   pss {spread(col('pss'), 1024, 'MiB')}   uss {spread(col('uss'), 1024, 'MiB')}"
              f"   web processes {statistics.median(col('web')):.0f}")
    ours = results["tovrane"]
    gaps = [v["navigation_gap"] for v in ours]
    print(f"tovrane: navigation to the server after its answer {spread(gaps, 1e-3, 'ms')}; "
          f"{sum(g < 0.05 for g in gaps)} of {len(gaps)} runs under 50 ms")
    print(f"tovrane: server answered {spread([v['server_ready'] for v in ours], 1e-3, 'ms')}; loading page shown "
          f"before the server's in {sum(v['loading_shown'] for v in ours)} of {len(ours)} runs; window without a page "
          f"after the server answered {spread([v['blank_after_server'] for v in ours], 1e-3, 'ms')}; memory sampled "
          f"{spread([v['sampled'] for v in ours], 1, 's')} after exec (baseline {sample_at:.0f} s)")
    for what, goal in (("first", 1.05), ("both", None), ("pss", 1.1), ("uss", 1.1)):
        a = [x[what] for x in results["tovrane"]]
        b = [x[what] for x in results["baseline"]]
        rounds = sorted(x / y for x, y in zip(a, b))
        label = {"first": "time (first page)", "both": "time (both pages)"}.get(what, what)
        print(f"{label} ratio {statistics.median(a) / statistics.median(b):.2f}  "
              f"(per round {rounds[0]:.2f} to {rounds[-1]:.2f}; goal {'<= ' + str(goal) if goal else 'none'})")


if __name__ == "__main__":
    main()
