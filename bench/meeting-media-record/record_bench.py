#!/usr/bin/env python3
"""CPU time and peak memory of a two-track recording by tovrane-meeting-media, as ratios
against gst-launch-1.0 running the helper's own two capture graphs (what the helper's code
adds to the graphs it runs; goal: CPU at most 1.1x) and, for scale, the bare equivalent graph
(the same two PulseAudio sources into wavenc files), all in the same run. Tones play into
both null sinks throughout.

Runs inside scripts/test-session.sh (PulseAudio with the sinks tovrane_speakers and
tovrane_mic). Usage: record_bench.py HELPER [--seconds 60] [--rounds 3] [--compare HELPER]
"""
import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def usage(pid):
    _, status, rusage = os.wait4(pid, 0)
    return status, rusage.ru_utime + rusage.ru_stime, rusage.ru_maxrss / 1024.0


def players():
    tones = [("tovrane_speakers", 440, 2), ("tovrane_mic", 1000, 1)]
    return [subprocess.Popen(["gst-launch-1.0", "-q", "audiotestsrc", f"freq={hz}", "volume=0.4", "!",
                              f"audio/x-raw,rate=48000,channels={ch}", "!", "pulsesink", f"device={sink}"])
            for sink, hz, ch in tones]


def record_helper(helper, folder, seconds, name="rec"):
    child = subprocess.Popen([helper, "--record", os.path.join(folder, name), "--system"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # Read status lines as the host would, so the writer never blocks.
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(child.stdout), daemon=True)
    reader.start()
    end = time.monotonic() + seconds
    request_id = 1
    while time.monotonic() < end:
        child.stdin.write(json.dumps({"version": 1, "id": request_id, "command": "poll"},
                                     separators=(",", ":")).encode() + b"\n")
        child.stdin.flush()
        request_id += 1
        time.sleep(0.2)
    child.stdin.write(json.dumps({"version": 1, "id": request_id, "command": "stop"},
                                 separators=(",", ":")).encode() + b"\n")
    child.stdin.flush()
    status, cpu, peak = usage(child.pid)
    child.returncode = 0
    reader.join(timeout=5)
    final = json.loads(lines[-1]) if lines else {}
    return status, cpu, peak, final


def bare_graph(folder):
    branch = "! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! wavenc ! filesink"
    return (f"pulsesrc {branch} location={folder}/mic.wav "
            f"pulsesrc device=tovrane_speakers.monitor {branch} location={folder}/system.wav")


def capture_graph(folder):
    """The helper's two capture graphs as they stand, without its control loop and preview."""
    head = ("pulsesrc buffer-time=1000000 {device} ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! "
            "audiorate skip-to-first=true tolerance=1000000 ! identity ! audioresample ! "
            "audio/x-raw,format=S16LE,rate=48000,channels=1 ! level interval=100000000 {dsp} ! tee name=o{n} "
            "o{n}. ! queue max-size-time=2000000000 max-size-bytes=0 max-size-buffers=0 ! a{n}.audio_0 "
            "splitmuxsink name=a{n} muxer=wavenc async-finalize=false max-size-time=2000000000 "
            "muxer-pad-map=x-pad-map,audio_0=(string)sink location={folder}/{n}-%08d.wav "
            "o{n}. ! queue leaky=downstream max-size-buffers=500 max-size-time=0 max-size-bytes=0 ! "
            "appsink sync=false async=false max-buffers=500 drop=true wait-on-eos=false ")
    dsp = "! webrtcdsp echo-cancel=false noise-suppression=true gain-control=true"
    return (head.format(device="", dsp=dsp, n="m", folder=folder) +
            head.format(device="device=tovrane_speakers.monitor", dsp="", n="s", folder=folder))


def record_gst_launch(description, seconds):
    child = subprocess.Popen(["gst-launch-1.0", "-q", "-e"] + description.split(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    child.send_signal(signal.SIGINT)
    status, cpu, peak = usage(child.pid)
    child.returncode = 0
    return status, cpu, peak


def spread(xs, unit):
    return f"{statistics.median(xs):.2f} {unit} (min {min(xs):.2f}, max {max(xs):.2f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compare", metavar="HELPER",
                        help="another build of the helper (an earlier commit, say), measured in the same run")
    args = parser.parse_args()
    contestants = {
        "bare graph": lambda folder: record_gst_launch(bare_graph(folder), args.seconds),
        "same graphs": lambda folder: record_gst_launch(capture_graph(folder), args.seconds),
        "helper": lambda folder: record_helper(args.helper, folder, args.seconds),
    }
    if args.compare:
        contestants["compared"] = lambda folder: record_helper(args.compare, folder, args.seconds)
    names = list(contestants)
    results = {name: [] for name in names}
    failed = False
    tones = players()
    try:
        time.sleep(0.5)
        for r in range(args.rounds):
            # The order rotates from round to round, so that no contestant always runs first.
            for name in names[r % len(names):] + names[:r % len(names)]:
                with tempfile.TemporaryDirectory() as folder:
                    status, cpu, peak, *final = contestants[name](folder)
                final = final[0] if final else {}
                failed |= status != 0
                results[name].append((cpu, peak))
                extra = f", reason {final.get('reason')}, frames {final.get('captured_frames')}" if final else ""
                print(f"  round {r + 1} {name}: cpu {cpu:.2f} s, peak rss {peak:.1f} MiB (status {status}{extra})",
                      flush=True)
    finally:
        for tone in tones:
            tone.terminate()
            tone.wait()
    print(f"recording of {args.seconds:.0f} s, two tracks, {args.rounds} rounds, medians")
    for name in names:
        cpus, peaks = zip(*results[name])
        print(f"  {name:12s} cpu {spread(cpus, 's')}, peak rss {spread(peaks, 'MiB')}")

    def ratios(name, against, i):
        ours, theirs = [x[i] for x in results[name]], [x[i] for x in results[against]]
        rounds = sorted(a / b for a, b in zip(ours, theirs))
        return (f"{statistics.median(ours) / statistics.median(theirs):.2f}x "
                f"(per round {rounds[0]:.2f} to {rounds[-1]:.2f})")

    for name in names[2:]:
        peak = statistics.median(x[1] for x in results[name])
        print(f"  {name}: cpu ratio to the same graphs {ratios(name, 'same graphs', 0)} (goal <= 1.1x), "
              f"to the bare graph {ratios(name, 'bare graph', 0)}; memory ratio to the same graphs "
              f"{ratios(name, 'same graphs', 1)}, peak {peak:.1f} MiB (goal < 40 MiB)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
