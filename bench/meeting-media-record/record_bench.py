#!/usr/bin/env python3
"""CPU time and peak memory of a two-track recording by tovrane-meeting-media, as ratios
against gst-launch-1.0 running the bare equivalent graph (the same two PulseAudio sources
into wavenc files) in the same run. Tones play into both null sinks throughout.

Runs inside scripts/test-session.sh (PulseAudio with the sinks tovrane_speakers and
tovrane_mic). Usage: record_bench.py HELPER [--seconds 60]
"""
import argparse
import json
import os
import resource
import signal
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--compare", metavar="HELPER",
                        help="another build of the helper (an earlier commit, say), measured in the same run")
    args = parser.parse_args()
    tones = players()
    try:
        time.sleep(0.5)
        with tempfile.TemporaryDirectory() as folder:
            b_status, b_cpu, b_peak = record_gst_launch(bare_graph(folder), args.seconds)
            g_status, g_cpu, g_peak = record_gst_launch(capture_graph(folder), args.seconds)
            h_status, h_cpu, h_peak, final = record_helper(args.helper, folder, args.seconds)
            if args.compare:
                c_status, c_cpu, c_peak, c_final = record_helper(args.compare, folder, args.seconds, "compared")
    finally:
        for tone in tones:
            tone.terminate()
            tone.wait()
    print(f"recording of {args.seconds:.0f} s, two tracks")
    print(f"  gst-launch-1.0 baseline: cpu {b_cpu:.2f} s, peak rss {b_peak:.1f} MiB (status {b_status})")
    print(f"  capture graphs alone in gst-launch-1.0: cpu {g_cpu:.2f} s ({g_cpu / b_cpu:.2f}x), "
          f"peak rss {g_peak:.1f} MiB (status {g_status})")
    print(f"  tovrane-meeting-media:   cpu {h_cpu:.2f} s, peak rss {h_peak:.1f} MiB (status {h_status}, "
          f"reason {final.get('reason')}, frames {final.get('captured_frames')})")
    if args.compare:
        print(f"  compared helper ({args.compare}): cpu {c_cpu:.2f} s ({c_cpu / b_cpu:.2f}x), "
              f"peak rss {c_peak:.1f} MiB (status {c_status}, reason {c_final.get('reason')})")
    ratio = h_cpu / b_cpu if b_cpu > 0 else float("inf")
    print(f"  cpu ratio {ratio:.2f}x (goal <= 1.5x), memory ratio {h_peak / b_peak:.2f}x, "
          f"peak {h_peak:.1f} MiB (goal < 40 MiB)")
    return 0 if h_status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
