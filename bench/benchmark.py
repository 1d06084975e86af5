#!/usr/bin/env python3
"""Capture-to-stream latency of cam_encode_resize on the stand-in platform.

Runs the program with a frame budget at a real sensor rate and reads its own per-frame lines:
the delay it prints (now minus the pack's capture time), the frames that never became a stream
(gaps in the capture times), and the CPU time of the whole process per frame obtained.

    bench/encode_latency.py                       # 1920x1080, 30 fps, H.264, 200 frames, 3 runs
    bench/encode_latency.py --codec h265 --runs 1

The first 200 frames are all at 1920x1080: the worker's first size changes keep that size (count 0
when no frame has come yet, and count 100) and the next one comes at count 200.
"""

import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
FRAME_LINE = re.compile(r"chn:0, loopCount:(\d+) enc->seq:(\d+) wd:(\d+) pts=(\d+) delay=(-?\d+)us")


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


def run_once(binary, codec, frames, fps):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_")}
    env.update({"KESTRUM_FPS": str(fps), "KESTRUM_DISPLAY": "none",
                "KESTRUM_ROOT": tempfile.mkdtemp(prefix="bench-root-")})
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.run([str(binary), "-e", codec, "-c", str(frames - 1)], env=env, capture_output=True,
                          text=True, timeout=frames / fps * 10 + 60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit(f"{binary} ended with {proc.returncode}:\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")

    delays, pts = [], []
    for m in FRAME_LINE.finditer(proc.stdout):
        pts.append(int(m.group(4)))
        delays.append(int(m.group(5)))
    period = 1_000_000 / fps
    # A capture time more than one period after the previous one: the frames between were lost.
    dropped = sum(max(0, round((b - a) / period) - 1) for a, b in zip(pts, pts[1:]))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"frames": len(delays), "median_ms": statistics.median(delays) / 1000,
            "p99_ms": percentile(delays, 0.99) / 1000, "max_ms": max(delays) / 1000, "dropped": dropped,
            "cpu_ms_per_frame": cpu * 1000 / len(delays)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", type=Path, default=REPO / "build" / "release" / "bin")
    parser.add_argument("--codec", default="h264", choices=["h264", "h265", "mjpeg"])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    binary = args.bin_dir / "cam_encode_resize"
    if not binary.exists():
        sys.exit(f"{binary} is missing: cmake --preset release && cmake --build --preset release")
    print(f"cam_encode_resize, 1920x1080, {args.fps} fps, {args.codec}, {args.frames} frames per run "
          f"({os.cpu_count()} CPUs)")
    print(f"{'run':>3} {'frames':>6} {'median ms':>9} {'p99 ms':>7} {'max ms':>7} {'dropped':>7} {'CPU ms/frame':>12}")
    for n in range(1, args.runs + 1):
        r = run_once(binary, args.codec, args.frames, args.fps)
        print(f"{n:>3} {r['frames']:>6} {r['median_ms']:>9.1f} {r['p99_ms']:>7.1f} {r['max_ms']:>7.1f} "
              f"{r['dropped']:>7} {r['cpu_ms_per_frame']:>12.1f}")


if __name__ == "__main__":
    main()
