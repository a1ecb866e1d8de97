#!/usr/bin/env python3
"""CPU of the desktop program (the command driver's process: window shell, dispatcher, the
recording commands and the helper's supervisor; and its WebKit web and network processes,
which run the page that polls and carry its calls) while a two-track recording is polled every
100 ms, against the CPU of the meeting helper it supervises, in the same run.

The driver page polls as the real page does: it keeps the answers and reports them in one line
at the end, so the web and network processes carry the calls and not a report per answer. The
driver's own HTTP server (its thread and the worker threads it starts, all named after it) is
left out. The goal is the program's own process against the helper; the web and network
processes' shares are printed beside it. Threads are read one
by one (their run time in nanoseconds); a process that ends within the window counts up to the
reading at its start only.

Runs inside scripts/test-session.sh. Usage: poll_bench.py BUILD [--seconds 60]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from proctree import proc_table, tree  # noqa: E402

CHAT = "6f9619ff-8b86-d011-b42d-00cf4fc964ff"
RECORDING = "0b6a8e2c-1f0e-4c3b-9a55-0e3f7a1d2c4b"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


# Threads of the driver's bench harness: its HTTP server and the workers it starts (a new
# thread takes its creator's name).
HARNESS = "driver http"


def threads_cpu(pid):
    """CPU seconds of each thread of a process: {(tid, name): seconds}."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                out[(task, name)] = int(f.read().split()[0]) / 1e9
        except OSError:
            continue
    return out


def run_seconds(pid):
    """Run time of all a process's threads, in seconds."""
    return sum(threads_cpu(pid).values())


def other_processes(driver, helper):
    """CPU seconds of the driver's descendants other than the helper and its own children:
    {(pid, start time, name): seconds}."""
    table = proc_table()
    pids = set(tree(driver, table)) - set(tree(helper, table)) - {driver}
    out = {}
    for pid in pids:
        _, start, _, comm, _ = table[pid]
        out[(pid, start, comm)] = run_seconds(pid)
    return out


def program_cpu(threads):
    return sum(seconds for (_, name), seconds in threads.items() if not name.startswith(HARNESS))


def helper_child(parent):
    for task in os.listdir(f"/proc/{parent}/task"):
        with open(f"/proc/{parent}/task/{task}/children") as f:
            for pid in f.read().split():
                with open(f"/proc/{pid}/comm") as c:
                    if c.read().startswith("tovrane-meeting"):
                        return int(pid)
    return None


def layout(build, root):
    os.makedirs(f"{root}/bin")
    shutil.copy2(f"{build}/src/tests/tovrane-invoke", f"{root}/bin/tovrane-invoke")
    os.symlink(f"{build}/resources", f"{root}/resources")
    os.symlink(f"{build}/shell-web-extensions", f"{root}/shell-web-extensions")
    return f"{root}/bin/tovrane-invoke"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="tovrane-poll-bench-")
    try:
        driver = layout(build, f"{work}/prefix")
        home, cache = f"{work}/home", f"{work}/cache"
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=cache, NO_AT_BRIDGE="1", TOVRANE_REGION="")
        recovery = {"chatId": CHAT, "recordingId": RECORDING, "storageKind": "native", "userId": "bench",
                    "version": 1}
        calls = [["start_native_meeting_recording",
                  {"chatId": CHAT, "recordingId": RECORDING, "system": True, "recovery": recovery}]]
        polls = args.seconds * 10
        # As the real page polls: the answers stay in the page, one line reports them all.
        calls.append(["__repeat", {"call": ["poll_native_meeting_recording", {"recordingId": RECORDING}],
                                   "times": polls, "pauseMs": 100}])
        calls.append(["stop_native_meeting_recording", {"recordingId": RECORDING}])

        tones = [subprocess.Popen(["gst-launch-1.0", "-q", "audiotestsrc", f"freq={hz}", "volume=0.4", "!",
                                   "audio/x-raw,rate=48000,channels=2", "!", "pulsesink", f"device={sink}"])
                 for sink, hz in (("tovrane_mic", 440), ("tovrane_speakers", 1000))]
        time.sleep(0.5)
        child = subprocess.Popen([driver, "--calls", json.dumps(calls), "--timeout", str(args.seconds * 2 + 60)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        helper = None
        start = end = None
        answered = 0
        packets = 0
        helper_gone = None  # the first poll answer after the helper had ended
        for raw in child.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            name = line.get("name") if isinstance(line, dict) else None
            if name == "start_native_meeting_recording":
                if "resolved" not in line:
                    sys.exit(f"start failed: {line}")
                helper = helper_child(child.pid)
                start_threads = threads_cpu(child.pid)
                start_others = other_processes(child.pid, helper)
                start = (program_cpu(start_threads), cpu_seconds(helper), time.monotonic())
            elif name == "poll_native_meeting_recording":
                answered = line.get("resolved", 0)
                packets = line.get("lengths", {}).get("packets", 0)
                if line.get("rejected"):
                    sys.exit(f"polls were refused: {line}")
                if start is not None and not helper_gone:
                    # A helper that has ended (a failed capture) ends the window at the last poll
                    # it was there for.
                    try:
                        helper_cpu = cpu_seconds(helper)
                    except FileNotFoundError:
                        helper_gone = line
                        continue
                    end_threads = threads_cpu(child.pid)
                    end_others = other_processes(child.pid, helper)
                    # Threads and processes that ended meanwhile count up to their start reading only.
                    for key, seconds in start_threads.items():
                        end_threads.setdefault(key, seconds)
                    for key, seconds in start_others.items():
                        end_others.setdefault(key, seconds)
                    end = (program_cpu(end_threads), helper_cpu, time.monotonic())
        child.wait()
        for tone in tones:
            tone.send_signal(signal.SIGTERM)
            tone.wait()
        if start is None or end is None:
            sys.exit("the run did not complete")
        own = end[0] - start[0]
        by_process = {}
        for key, seconds in end_others.items():
            by_process[key[2]] = by_process.get(key[2], 0.0) + seconds - start_others.get(key, 0.0)
        program = own + sum(by_process.values())
        media = end[1] - start[1]
        wall = end[2] - start[2]
        print(f"polled {answered} times in {wall:.1f} s ({packets} live packets)")
        if helper_gone:
            print(f"the helper ended before the last poll; the window ends at the last poll it was there for "
                  f"(the first answer after: {json.dumps(helper_gone)[:300]})")
        harness = sum(end_threads[k] - start_threads.get(k, 0.0) for k in end_threads if k[1].startswith(HARNESS))
        print(f"desktop program CPU {program:.2f} s ({100 * program / wall:.1f}% of one core), all its processes:")
        print(f"  its own process    {own:.2f} s (the driver's HTTP harness, not counted: {harness:.2f} s)")
        for name, spent in sorted(by_process.items(), key=lambda kv: -kv[1]):
            print(f"  {name:18} {spent:.2f} s")
        print(f"meeting helper CPU  {media:.2f} s ({100 * media / wall:.1f}% of one core)")
        print(f"ratio own process/helper {own / media:.3f} (goal at most 0.25)")
        for name, spent in sorted(by_process.items(), key=lambda kv: -kv[1]):
            print(f"  beside it, {name}/helper {spent / media:.3f}")
        print(f"  all the program's processes/helper {program / media:.3f}")
        print("the program's own process by thread name (threads that ended meanwhile are not listed):")
        by_name = {}
        for key, seconds in end_threads.items():
            by_name[key[1]] = by_name.get(key[1], 0.0) + seconds - start_threads.get(key, 0.0)
        for name, spent in sorted(by_name.items(), key=lambda kv: -kv[1]):
            if spent >= 0.01:
                print(f"  {name:24} {spent:.2f} s{'  (harness)' if name.startswith(HARNESS) else ''}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
