"""The compact summary of a bench/run-all.sh run: per figure its value, its spread, its goal and
whether the goal is met, read from each benchmark's output in the run's folder.

usage: summary.py FOLDER"""
import json
import os
import re
import sys

FOLDER = sys.argv[1]
ROWS = []


def text(name):
    try:
        with open(os.path.join(FOLDER, f"{name}.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def row(bench, figure, value, spread, goal, met):
    verdict = "—" if met is None else ("met" if met else "NOT met")
    ROWS.append((bench, figure, value, spread, goal, verdict))


def missing(bench, figure, goal):
    row(bench, figure, "not measured", "", goal, False)


def ratio_row(bench, figure, log, pattern, goal, at_most=True, spread_group=None):
    """A figure found by `pattern`: its first group is the value, the optional `spread_group` the
    spread's text; `goal` a number (None: no goal)."""
    found = re.search(pattern, log, re.M)
    if not found:
        missing(bench, figure, "" if goal is None else f"{'<=' if at_most else '>='} {goal}")
        return
    value = float(found.group(1))
    spread = found.group(spread_group) if spread_group else ""
    if goal is None:
        row(bench, figure, f"{value:g}", spread, "", None)
        return
    met = value <= goal if at_most else value >= goal
    row(bench, figure, f"{value:g}", spread, f"{'<=' if at_most else '>='} {goal}", met)


def idle():
    log = text("idle")
    for scene in ("server", "loading"):
        ratio_row("idle", f"CPU ratio, {scene} page", log,
                  rf"ratio tovrane/bare \({scene} page\): ([\d.]+) \(per round (median [^;]*)", 1.5, spread_group=2)


def startup():
    log = text("startup")
    for label, figure, goal in (("time \\(first page\\)", "time to the first page", 1.05),
                                ("time \\(both pages\\)", "time to both pages", None),
                                ("pss", "PSS after the pre-warm", 1.1), ("uss", "USS after the pre-warm", 1.1)):
        ratio_row("startup", figure, log, rf"^{label} ratio ([\d.]+)  \(per round ([^;]*);", goal, spread_group=2)
    found = re.search(r"navigation to the server after its answer\s+([\d.]+) ms \(min ([\d.]+), max ([\d.]+)\)", log)
    if found:
        worst = float(found.group(3))
        row("startup", "navigation after the server answered", f"{found.group(1)} ms",
            f"min {found.group(2)}, max {found.group(3)}", "< 50 ms in every run", worst < 50)
    else:
        missing("startup", "navigation after the server answered", "< 50 ms in every run")
    found = re.search(r"loading page shown before the server's in (\d+) of (\d+) runs; window without a page after "
                      r"the server answered\s+([\d.]+) ms \((min [^)]*)\)", log)
    if found:
        row("startup", "loading page shown / blank after the server answered",
            f"{found.group(1)} of {found.group(2)} runs / {found.group(3)} ms", found.group(4), "", None)


def roundtrip():
    log = text("roundtrip")
    goals = {("trivial", "p50"): 1.0, ("trivial", "p99"): 1.5}
    for what in ("trivial", "large", "escaped"):
        for q in ("p50", "p99"):
            block = re.search(rf"^{what} {q}: bare .*\n  program: ([\d.]+) ms[^;]*; ratio program/bare ([\d.]+) "
                              rf"\(per round ([^;]*); goal <= ([\d.]+)\)", log, re.M)
            if not block:
                missing("roundtrip", f"{what} {q}", f"<= {goals.get((what, q), 1.3)}")
                continue
            value, goal = float(block.group(2)), float(block.group(4))
            row("roundtrip", f"{what} {q} through the program ({block.group(1)} ms)", f"{value:g}", block.group(3),
                f"<= {goal:g}", value <= goal)
    for q in ("p50", "p99"):
        ratio_row("roundtrip", f"window|title {q} / trivial", log,
                  rf"^window\|title {q} \(program\): .*ratio to the trivial command ([\d.]+)", 1.1)


def main_thread():
    log = text("main-thread")
    holds = [(float(m.group(2)), m.group(1).strip(), m.group(3)) for m in
             re.finditer(r"^(.{40}) ui\s+([\d.]+) ms \((min [^)]*)\)", log, re.M)]
    idle_ = [h for h in holds if h[1].startswith("nothing")]
    if idle_:
        row("main-thread", "idle pinger gap", f"{idle_[0][0]:g} ms", idle_[0][2], "<= 50 ms", idle_[0][0] <= 50)
    if holds:
        worst = max(holds)
        row("main-thread", f"longest hold ({worst[1]})", f"{worst[0]:g} ms", worst[2], "<= 50 ms or refused", None)
    found = re.search(r"^goal: .*: (met|NOT met)", log, re.M)
    if found:
        row("main-thread", "verdict (every hold, idle gap included)", found.group(1), "", "<= 50 ms or refused",
            found.group(1) == "met")
    else:
        missing("main-thread", "verdict", "<= 50 ms or refused")


def call_detector():
    log = text("call-detector")
    ratio_row("call-detector", "detector with delivery / pactl subscribe", log,
              r"^ratio detector with delivery/pactl subscribe, median of the rounds: ([\d.]+) \((min [^)]*)\)", 1.0,
              spread_group=2)
    ratio_row("call-detector", "detector with delivery / floor thread (2 s wake-ups)", log,
              r"^ratio detector with delivery/floor thread .*?: ([\d.]+) \((min [^)]*)\)", None, spread_group=2)


def artifacts_walk():
    log = text("artifacts-walk")
    for case in ("chain of 1,000 one-letter folders", "chain of 2,000 one-letter folders",
                 "chain of 78 folders of 50-character names", "200 folders of 100 files", "100,000 files in one folder"):
        goal = 1.5 if case.startswith("chain of 2,000") else None
        ratio_row("artifacts-walk", f"{case}: listing / find's walk", log,
                  rf"^{re.escape(case)}: .*ratio to find's walk ([\d.]+) \(rounds ([^)]*)\)", goal, spread_group=2)
    found = re.search(r"^chain of 2,000 one-letter folders: .*?([\d.]+) MiB of it added by the listing", log, re.M)
    if found:
        row("artifacts-walk", "memory the listing adds (2,000 chain)", f"{found.group(1)} MiB", "", "< 50 MiB",
            float(found.group(1)) < 50)
    found = re.search(r"^find's own start-up.*?: ([\d.]+) ms", log, re.M)
    if found:
        row("artifacts-walk", "find's own start-up (counted apart)", f"{found.group(1)} ms", "", "", None)


def recording_poll():
    ratio_row("recording-poll", "program's own CPU / helper's", text("recording-poll"),
              r"^ratio own process/helper ([\d.]+)", 0.25)


def recording():
    log = text("recording")
    ratio_row("recording", "helper CPU / same graphs", log,
              r"cpu ratio to the same graphs ([\d.]+)x \(per round ([^)]*)\)", 1.1, spread_group=2)
    found = re.search(r"peak ([\d.]+) MiB \(goal < 40 MiB\)", log)
    if found:
        row("recording", "helper peak memory", f"{found.group(1)} MiB", "", "< 40 MiB", float(found.group(1)) < 40)


def export():
    log = text("export")
    spread = re.search(r"^export \(synced\):\s+[\d.]+ s \((min [^)]*)\)", log, re.M)
    ratio_row("export", "export / cat", log, r"^ratio export/cat: ([\d.]+)", 1.2)
    if spread and ROWS and ROWS[-1][0] == "export":
        ROWS[-1] = ROWS[-1][:3] + (f"export {spread.group(1)} s",) + ROWS[-1][4:]
    ratio_row("export", "sox / export", log, r"^ratio sox/export: ([\d.]+)", 4, at_most=False)


def download():
    log = text("download")
    for size in re.findall(r"^(\d+) MiB: throughput ratio", log, re.M):
        times = re.search(rf"^{size} MiB: updater [\d.]+ s \((min [^;]*);", log, re.M)
        ratio_row("download", f"{size} MiB throughput / curl's", log,
                  rf"^{size} MiB: throughput ratio updater/curl ([\d.]+)", 0.95, at_most=False)
        if times:
            ROWS[-1] = ROWS[-1][:3] + (f"updater {times.group(1)} s",) + ROWS[-1][4:]
        first = re.search(rf"^{size} MiB: to the first progress record ([\d.]+) s \((min [^)]*)\); curl to its first "
                          rf"byte ([\d.]+) s", log, re.M)
        if first:
            row("download", f"{size} MiB: to the first progress record (curl: first byte {first.group(3)} s)",
                f"{first.group(1)} s", first.group(2), "", None)
    found = re.search(r"^fixed cost of a download .*?: updater ([\d.-]+) s, curl ([\d.-]+) s", log, re.M)
    if found:
        row("download", "fixed cost of a download (from the two sizes)", f"{found.group(1)} s",
            f"curl {found.group(2)} s", "", None)
    found = re.search(r"peak RSS growth\): ([\d.]+) MB for \d+ MiB, ([\d.]+) MB", log)
    if found:
        worst = max(float(found.group(1)), float(found.group(2)))
        row("download", "download memory growth", f"{found.group(1)} / {found.group(2)} MB", "", "< 30 MB",
            worst < 30)
    if not found and "throughput ratio" not in log:
        missing("download", "throughput", ">= 0.95")


def server_reliability():
    log = text("server-reliability")
    start = log.rfind("\n{")
    try:
        figures = json.loads(log[start:]) if start >= 0 else None
    except ValueError:
        figures = None
    if not figures:
        missing("server-reliability", "figures", "")
        return
    crashes = figures.get("crash_to_served_s", [])
    row("server-reliability", "crash to served again", f"{figures.get('crash_to_served_median_s')} s",
        f"min {min(crashes, default=0)}, max {max(crashes, default=0)}", "", None)
    row("server-reliability", "cold start", f"{figures.get('cold_start_s')} s", "", "", None)
    row("server-reliability", "leftover processes after the cycles", str(figures.get("leftover_processes")), "", "0",
        figures.get("leftover_processes") == 0)
    row("server-reliability", "exit statuses", str(figures.get("exit_statuses")), "", "[0]",
        figures.get("exit_statuses") == [0])


for part in (idle, startup, roundtrip, main_thread, call_detector, artifacts_walk, recording_poll, recording, export,
             download, server_reliability):
    part()

widths = [max(len(str(r[i])) for r in ROWS + [("benchmark", "figure", "value", "spread", "goal", "")])
          for i in range(6)]
print("  ".join(h.ljust(w) for h, w in zip(("benchmark", "figure", "value", "spread", "goal", ""), widths)))
for r in ROWS:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
times = os.path.join(FOLDER, "times")
if os.path.exists(times):
    print("\ntimes: " + "; ".join(line.strip() for line in open(times)))
not_met = [r for r in ROWS if r[5] == "NOT met"]
print(f"\n{len(not_met)} figure(s) not met" + (": " + ", ".join(f"{r[0]} {r[1]}" for r in not_met) if not_met else ""))
