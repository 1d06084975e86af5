#!/usr/bin/env python3
"""cam_scale_encode recording a live 1080p RTSP camera, side by side with ffmpeg doing the same work on
the same stream: decode, scale to 1280x720, encode H.264 with the encoder channel's settings, in one
thread (ffmpeg -threads 1, -f null).

Run it through bench/run, which installs what it needs and builds the release preset first:

    bench/run live                  # 3 pairs of 300 frames
    bench/run live --pairs 5 --frames 600
    bench/run live --publish        # also puts the table into README.md

The camera is GStreamer's RTSP server (tests/programs/rtsp_server.py: a moving ball, x264 at 30 fps,
a key frame a second), on 127.0.0.1, started once for the whole run and shared by both sides: each
pair runs our program, then ffmpeg, on the same live stream, over RTSP's TCP transport. CPU is user +
system time of the whole process (wait4), per frame encoded; ratios are taken within a pair and the
median of the pairs is reported, so that the load of a shared machine cancels out as far as it can.
The server's own CPU is in neither figure.
"""

import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from benchmark import (REPO, RESULTS, ffmpeg_codec_args, fmt, machine_facts, parse_cpu_list, put_in_readme, run_process,
                       use_cpus)

RTSP_SERVER = REPO / "tests" / "programs" / "rtsp_server.py"
README_BEGIN = "<!-- live-benchmark:begin -->"
README_END = "<!-- live-benchmark:end -->"
CAPTURE, OUTPUT, FPS = (1920, 1080), (1280, 720), 30


@dataclass
class Run:
    cpu_ms_per_frame: float
    steady_cpu_ms_per_frame: float | None  # after the first stream (ours only)
    peak_rss_mb: float


def start_server(port):
    server = subprocess.Popen([sys.executable, str(RTSP_SERVER), str(port), *map(str, CAPTURE), str(FPS)],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if not select.select([server.stdout], [], [], 30)[0] or server.stdout.readline() != b"ready\n":
        server.kill()
        sys.exit("the RTSP server did not start (scripts/install-deps.sh installs what it needs)")
    return server


def ours(args, url, frames) -> Run:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_")}
    with tempfile.TemporaryDirectory(prefix="bench-root-") as root:
        env.update({"KESTRUM_SOURCE": f"url:{url}", "KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp",
                    "KESTRUM_DISPLAY": "none", "KESTRUM_ROOT": root})
        cmd = [str(args.bin_dir / "cam_scale_encode"), "-W", str(CAPTURE[0]), "-H", str(CAPTURE[1]),
               "-w", str(OUTPUT[0]), "-h", str(OUTPUT[1]), "-c", str(frames - 1)]
        run = run_process(cmd, env=env, terminal=True, timeout_s=frames / FPS * 5 + 60)
    if run.returncode != 0 or run.cpu_at_first_frame_s is None:
        sys.exit(f"{' '.join(cmd)} ended with {run.returncode}:\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}")
    return Run(run.cpu_s * 1000 / frames, (run.cpu_s - run.cpu_at_first_frame_s) * 1000 / (frames - 1),
               run.peak_rss_kb / 1024)


def ffmpeg(url, frames) -> Run:
    codec = ffmpeg_codec_args("h264", 0)[:-2]  # its settings without its muxer: -f null instead
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-rtsp_transport", "tcp",
           "-i", url, "-frames:v", str(frames), "-filter_threads", "1",
           "-vf", f"scale={OUTPUT[0]}:{OUTPUT[1]}:flags=area", "-threads", "1", *codec, "-f", "null", "-"]
    run = run_process(cmd, timeout_s=frames / FPS * 5 + 60)
    if run.returncode != 0:
        sys.exit(f"{' '.join(cmd)} ended with {run.returncode}:\n{run.stderr[-2000:]}")
    return Run(run.cpu_s * 1000 / frames, None, run.peak_rss_kb / 1024)


def markdown(facts, frames, pairs) -> str:
    load = f"load average {facts['load_average'][0]:.1f} at the start and {facts['load_average_end'][0]:.1f} at the end"
    ratio = statistics.median(o.cpu_ms_per_frame / f.cpu_ms_per_frame for o, f in pairs)
    mem_ratio = statistics.median(o.peak_rss_mb / f.peak_rss_mb for o, f in pairs)

    def med(side, getter):
        values = [getter(p[side]) for p in pairs]
        return statistics.median(values) if None not in values else None

    return "\n".join([
        f"Machine: {facts['cores']} cores ({facts['cpu']}), the runs on processors {facts['cpus']}, {load} (a shared "
        "machine: compare within the pairs). "
        f"FFmpeg {facts['ffmpeg']}, x264 {facts['x264']}, GStreamer {facts['gstreamer']}.",
        "",
        f"A live RTSP camera on 127.0.0.1 ({CAPTURE[0]}x{CAPTURE[1]} H.264 at {FPS} fps, a key frame a second, "
        f"TCP transport), {frames} frames a run, {len(pairs)} pairs; both decode it, scale it to "
        f"{OUTPUT[0]}x{OUTPUT[1]} and encode H.264 (ultrafast, zerolatency, 10240 kbit/s CBR, GOP 60) in one "
        "thread. Medians of the pairs.",
        "",
        "| | CPU ms/frame: whole run | after the first stream | peak RSS MB |",
        "|---|---|---|---|",
        f"| cam_scale_encode, KESTRUM_SOURCE=url:rtsp://... | {fmt(med(0, lambda r: r.cpu_ms_per_frame), 2)} | "
        f"{fmt(med(0, lambda r: r.steady_cpu_ms_per_frame), 2)} | {fmt(med(0, lambda r: r.peak_rss_mb), 0)} |",
        f"| ffmpeg -threads 1 ... -f null | {fmt(med(1, lambda r: r.cpu_ms_per_frame), 2)} | — | "
        f"{fmt(med(1, lambda r: r.peak_rss_mb), 0)} |",
        f"| ours / ffmpeg | {ratio:.2f} | | {mem_ratio:.2f} |",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", type=Path, default=REPO / "build" / "release" / "bin")
    parser.add_argument("--frames", type=int, default=300, help="frames per run")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--cpus", type=parse_cpu_list, metavar="LIST",
                        help="processors to run on, as taskset names them (0-3,6); default: those this process may use")
    parser.add_argument("--publish", action="store_true", help="put the table into README.md")
    args = parser.parse_args()
    use_cpus(args.cpus)

    facts = machine_facts()
    print(f"{facts['cores']} cores, load average {facts['load_average'][0]:.1f}", file=sys.stderr)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = start_server(port)
    url = f"rtsp://127.0.0.1:{port}/live"
    try:
        pairs = []
        for n in range(args.pairs):
            print(f"  pair {n + 1}/{args.pairs}", file=sys.stderr, flush=True)
            pairs.append((ours(args, url, args.frames), ffmpeg(url, args.frames)))
    finally:
        server.terminate()
        server.wait(timeout=10)
    facts["load_average_end"] = os.getloadavg()
    table = markdown(facts, args.frames, pairs)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "live-camera.md").write_text(table + "\n")
    if args.publish:
        put_in_readme(table, README_BEGIN, README_END)
    print(table)


if __name__ == "__main__":
    main()
