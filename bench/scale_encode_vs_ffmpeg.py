#!/usr/bin/env python3
"""cam_scale_encode beside the ffmpeg command line doing the same work on the same frames.

cam_scale_encode captures the test pattern at 1920x1080, scales it to 1280x720 in the scaler group and
encodes H.264 at a real sensor rate; the per-frame lines give the delay from capture to stream
(median, 99th percentile) and the process's CPU time gives the cost per frame. The same frames,
written by bench_pattern_frames, then go through

    ffmpeg -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i - -vf scale=1280:720:flags=area,format=nv12
           -c:v libx264 -preset ultrafast -tune zerolatency -forced-idr 1 -bf 0 -g 60
           -b:v 10240k -maxrate 10240k -bufsize 10240k -threads 4 -f h264 out.h264

which matches the stand-in: libswscale's area average, libx264 with the encoder channel's settings
(constant bit rate 10240 kbit/s, key frame every 60, no B-frames, up to 4 threads). Both sides
include making the frames: the camera draws them inside cam_scale_encode, bench_pattern_frames for
ffmpeg. Both files are read back with ffprobe.

    bench/scale_encode_vs_ffmpeg.py               # 300 frames at 30 fps, 3 runs of each
    bench/scale_encode_vs_ffmpeg.py --runs 1 --frames 150
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
FRAME_LINE = re.compile(r"chn:0, loopCount:(\d+) enc->seq:(\d+) wd:(\d+) pts=(\d+) delay=(-?\d+)us")
SRC_W, SRC_H, DST_W, DST_H = 1920, 1080, 1280, 720


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def wait_cpu(proc):
    """Waits for a child and returns its exit status and CPU seconds (user + system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, cpu_seconds(usage)


def decoded_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True)
    s = json.loads(out.stdout)["streams"][0]
    return f"{s['width']}x{s['height']}", int(s["nb_read_frames"])


def run_ours(bin_dir, frames, fps, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_")}
    env.update({"KESTRUM_FPS": str(fps), "KESTRUM_DISPLAY": "none", "KESTRUM_ROOT": str(work / "root")})
    out = work / "ours.h264"
    log = work / "ours.log"
    with open(log, "w") as stdout:
        proc = subprocess.Popen([str(bin_dir / "cam_scale_encode"), "-W", str(SRC_W), "-H", str(SRC_H), "-w",
                                 str(DST_W), "-h", str(DST_H), "-e", "h264", "-c", str(frames - 1), "-o", str(out)],
                                env=env, stdout=stdout, stderr=subprocess.DEVNULL)
        status, cpu = wait_cpu(proc)
    if status != 0:
        sys.exit(f"cam_scale_encode ended with {status}; see {log}")
    delays = [int(m.group(5)) for m in FRAME_LINE.finditer(log.read_text())]
    return {"frames": len(delays), "median_ms": statistics.median(delays) / 1000,
            "p99_ms": percentile(delays, 0.99) / 1000, "cpu_ms": cpu * 1000 / len(delays),
            "file": decoded_frames(out)}


def run_ffmpeg(bin_dir, frames, fps, work):
    out = work / "ffmpeg.h264"
    writer = subprocess.Popen([str(bin_dir / "bench_pattern_frames"), str(SRC_W), str(SRC_H), str(frames)],
                              stdout=subprocess.PIPE)
    ffmpeg = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", f"{SRC_W}x{SRC_H}",
         "-r", str(fps), "-i", "-", "-vf", f"scale={DST_W}:{DST_H}:flags=area,format=nv12", "-c:v", "libx264",
         "-preset", "ultrafast", "-tune", "zerolatency", "-forced-idr", "1", "-bf", "0", "-g", "60",
         "-b:v", "10240k", "-maxrate", "10240k", "-bufsize", "10240k", "-threads", "4", "-f", "h264", str(out)],
        stdin=writer.stdout)
    writer.stdout.close()
    ffmpeg_status, ffmpeg_cpu = wait_cpu(ffmpeg)
    writer_status, writer_cpu = wait_cpu(writer)
    if ffmpeg_status != 0 or writer_status != 0:
        sys.exit(f"ffmpeg ended with {ffmpeg_status}, bench_pattern_frames with {writer_status}")
    return {"frames": frames, "cpu_ms": (ffmpeg_cpu + writer_cpu) * 1000 / frames,
            "drawing_ms": writer_cpu * 1000 / frames, "file": decoded_frames(out)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", type=Path, default=REPO / "build" / "release" / "bin")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    for program in ("cam_scale_encode", "bench_pattern_frames"):
        if not (args.bin_dir / program).exists():
            sys.exit(f"{args.bin_dir / program} is missing: cmake --preset release && cmake --build --preset release")

    print(f"{SRC_W}x{SRC_H} -> {DST_W}x{DST_H} H.264, {args.frames} frames at {args.fps} fps ({os.cpu_count()} CPUs); "
          "CPU includes drawing the frames")
    print(f"{'run':>3} {'pipeline':<16} {'frames':>6} {'file':>14} {'median ms':>9} {'p99 ms':>7} "
          f"{'CPU ms/frame':>12} {'ratio':>6}")
    ratios = []
    for n in range(1, args.runs + 1):
        with tempfile.TemporaryDirectory(prefix="bench-scale-") as tmp:
            work = Path(tmp)
            ours = run_ours(args.bin_dir, args.frames, args.fps, work)
            ref = run_ffmpeg(args.bin_dir, args.frames, args.fps, work)
        ratio = ours["cpu_ms"] / ref["cpu_ms"]
        ratios.append(ratio)
        print(f"{n:>3} {'cam_scale_encode':<16} {ours['frames']:>6} {'%s/%d' % ours['file']:>14} "
              f"{ours['median_ms']:>9.1f} {ours['p99_ms']:>7.1f} {ours['cpu_ms']:>12.2f} {ratio:>6.2f}")
        print(f"{n:>3} {'ffmpeg':<16} {ref['frames']:>6} {'%s/%d' % ref['file']:>14} {'-':>9} {'-':>7} "
              f"{ref['cpu_ms']:>12.2f} {1:>6.2f}")
    print(f"drawing the frames alone: {ref['drawing_ms']:.2f} ms/frame; "
          f"CPU ratio cam_scale_encode / ffmpeg, median of {len(ratios)}: {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
