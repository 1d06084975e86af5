#!/usr/bin/env python3
"""Cost, delay and memory of the encoder programs on the stand-in platform, side by side with a bare
libavcodec encode of the same frames and with the ffmpeg and GStreamer command lines.

Run it through bench/run, which installs what it needs and builds the release preset first:

    bench/run                           # every program at its default settings and at other sizes and codecs
    bench/run --quick                   # the default settings only
    bench/run --long                    # also 10 minutes of each program: resident memory after 1 and 10 minutes
    bench/run --programs cam_scale_encode --pairs 5
    bench/run --cpus 2-5                # on processors 2 to 5 only (default: those bench/run may use)
    bench/run --publish                 # also puts the tables and the plot into README.md and docs/

Each configuration is measured in pairs of runs, one after the other on the same frames: the program
at the sensor rate (30 fps), which encodes the camera's test pattern, then the references, which
encode frames 0 to N-1 of the same pattern from a raw file with the same encoder settings (H.264 and
H.265: 10240 kbit/s CBR, GOP 60, ultrafast, zerolatency), each paced at the same rate as a camera
paces ours (the bare encoder also once flat out):
  - bench_bare_encode: libavcodec alone, with the codec context the encoder channel opens (the floor);
  - ffmpeg -re with -threads 1 (and -filter_threads 1 where it scales), and with its default threads
    (x264's own threads: not equal work);
  - gst-launch-1.0 with x264enc threads=1 (H.264 only), paced by an identity element synced to the
    clock, writing to a file as ffmpeg does.
The sensor-like configurations run the program with KESTRUM_NOISE at a small sensor's level, and the
references on the same noisy frames: the plain test pattern takes a twentieth of an H.264 stream's bit
rate and understates the encoder's cost. Each tool's bit rate is counted from what it wrote.
CPU time is user + system time of the whole process (wait4), per frame encoded; ratios are taken within
a pair and the median of the pairs is reported, so that the load of a shared machine cancels out as far
as it can. The floor, "the encoder alone", is the bare encoder's own CPU time per frame at the sensor
rate, as ours runs: a codec woken 30 times a second finds its caches cold and costs more than one fed
flat out (that figure is shown beside it). The camera alone (bench_camera: the test pattern, plain and
sensor-like, and a video file of the same frames played as the camera) is measured once per picture size.
The program's delay is the one it prints itself ("delay=...us": now minus the capture time); a frame is
counted as dropped when the capture times of two successive streams lie more than one frame interval
apart (the stand-in's own counts, from its summary at exit, are shown beside).

Results: bench/results/benchmark.md (the tables), benchmark.json (every figure), delay.png (the delay
over a run of each program at its default settings) and, with --long, delay-long.png.
"""

import argparse
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import dataclasses
from dataclasses import asdict, dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
RESULTS = REPO / "bench" / "results"
FRAME_LINE = re.compile(r"chn:0, loopCount:(-?\d+) enc->seq:(-?\d+) wd:(\d+) pts=(-?\d+) delay=(-?\d+)us")
# The stand-in's own counters, one line per block channel at QM_MPI_SYS_Exit.
SUMMARY_LINE = re.compile(r"\] (\w+)(?: group \d+)? channel (\d+): frames in (\d+), out (\d+), dropped (\d+)")
README_BEGIN = "<!-- benchmark:begin -->"
README_END = "<!-- benchmark:end -->"

FPS = 30
BIT_RATE_KBPS = 10240  # what every program asks of its encoder channel
GOP = 60
SENSOR_NOISE = 3  # KESTRUM_NOISE of the sensor-like configurations: a small sensor's
SETTLING_US = 1_000_000  # the codec's first frames are slow: figures "settled" leave out the first second
PACED_BARE = f"bare at {FPS} fps"
GST = "gst x264enc threads=1"
# The peers that do the same work as ours: the same frames at the same pace, the encoder in one
# thread. The bare encoder flat out and ffmpeg with x264's own threads are shown beside, for scale.
EQUAL_PEERS = ["ffmpeg -threads 1", GST]
REFERENCES = [PACED_BARE, *EQUAL_PEERS, "bare", "ffmpeg"]
# This benchmark's goals: ours over the encoder alone (after the first stream) and over the bare encode
# at the sensor rate, the delay's 99th percentile over the whole run.
MAX_OVER_FLOOR = 1.10
MAX_P99_MS = 1000 / FPS
CAMERA_FRAMES = 300


# ---- What is measured ----

@dataclass(frozen=True)
class Config:
    """One configuration of one program: codec, camera size and encoded size."""
    program: str
    codec: str                  # h264, h265 or mjpeg
    capture: tuple[int, int]
    output: tuple[int, int]
    default: bool = False
    noise: int = 0              # KESTRUM_NOISE: a camera's grain on the test pattern

    @property
    def label(self) -> str:
        size = lambda s: f"{s[0]}x{s[1]}"
        sizes = size(self.output) if self.capture == self.output else f"{size(self.capture)}→{size(self.output)}"
        return f"{sizes} {self.codec.upper()}" + (" sensor-like" if self.noise else "")

    def sensor_like(self) -> "Config":
        return Config(self.program, self.codec, self.capture, self.output, False, SENSOR_NOISE)

    def settings(self) -> dict:
        return {"KESTRUM_NOISE": str(self.noise)} if self.noise else {}


@dataclass(frozen=True)
class Program:
    name: str
    pass_pause_ms: float        # the worker's own pause per pass
    h264_profile: int           # the profile its encoder channel asks for
    default: Config
    others: tuple[Config, ...]
    # Its command line for a run of `frames` frames; None when it has no budget that ends such a
    # run, and the run is ended with SIGINT instead.
    budget_args: object
    plain_args: object
    max_frames: int | None = None   # longer runs would change its configuration on the way

    def frames(self, wanted: int) -> int:
        return min(wanted, self.max_frames) if self.max_frames else wanted

    def configs(self, quick: bool) -> list[Config]:
        return [self.default] if quick else [self.default, *self.others]


def size_args(config: Config, width_opt: str, height_opt: str, which: str = "capture") -> list[str]:
    w, h = getattr(config, which)
    return [width_opt, str(w), height_opt, str(h)]


WRAP_CODECS = {"h264": "8", "mjpeg": "9", "h265": "12"}


def wrap_args(config: Config) -> list[str]:
    w, h = config.capture
    # The sensor's maximum size is at least the capture size; the wrap buffer holds 720 lines, as in
    # the program's own usage example.
    return ["--codec", WRAP_CODECS[config.codec], "-w", str(w), "-h", str(h), "-W", str(max(w, 2560)),
            "-H", str(max(h, 1440)), "-L", str(min(720, h)), "-r", "1"]


def resize_config(w, h, codec, default=False):
    return Config("cam_encode_resize", codec, (w, h), (w, h), default)


def scale_config(w, h, codec, default=False):
    return Config("cam_scale_encode", codec, (1920, 1080), (w, h), default)


def wrap_config(w, h, codec, default=False):
    return Config("cam_wrap_encode", codec, (w, h), (w, h), default)


PROGRAMS = [
    Program(
        name="cam_encode_resize", pass_pause_ms=20, h264_profile=100,
        default=resize_config(1920, 1080, "h264", True),
        others=(resize_config(640, 360, "h264"), resize_config(1280, 720, "h264"), resize_config(2304, 1296, "h264"),
                resize_config(1920, 1080, "h265"), resize_config(1280, 720, "mjpeg"),
                resize_config(1920, 1080, "mjpeg"),
                resize_config(1920, 1080, "h264").sensor_like(), resize_config(640, 360, "h264").sensor_like(),
                resize_config(1920, 1080, "mjpeg").sensor_like()),
        budget_args=lambda c, n: ["-e", c.codec, *size_args(c, "-w", "-h"), "-c", str(n - 1)],
        plain_args=lambda c: ["-e", c.codec, *size_args(c, "-w", "-h")],
        # The pass that obtains its 100th frame moves it to the next size of its table.
        max_frames=99),
    Program(
        name="cam_scale_encode", pass_pause_ms=10, h264_profile=0,
        default=scale_config(1280, 720, "h264", True),
        others=(scale_config(640, 360, "h264"), scale_config(1920, 1080, "h264"), scale_config(1280, 720, "h265"),
                scale_config(1280, 720, "mjpeg"),
                scale_config(1280, 720, "h264").sensor_like(), scale_config(1280, 720, "h265").sensor_like()),
        budget_args=lambda c, n: ["-e", c.codec, *size_args(c, "-W", "-H"), *size_args(c, "-w", "-h", "output"),
                                  "-c", str(n - 1)],
        plain_args=lambda c: ["-e", c.codec, *size_args(c, "-W", "-H"), *size_args(c, "-w", "-h", "output")]),
    Program(
        name="cam_wrap_encode", pass_pause_ms=1, h264_profile=0,
        default=wrap_config(1920, 1080, "h265", True),
        others=(wrap_config(2560, 1440, "h265"), wrap_config(1920, 1080, "h264"),
                wrap_config(1920, 1080, "h264").sensor_like()),
        # --loop_count also limits the encoder's reception to that many frames, one fewer than the
        # loop waits for: the run is ended with SIGINT.
        budget_args=lambda c, n: None,
        plain_args=wrap_args),
]


# ---- Running a process ----

@dataclass
class ProcessRun:
    returncode: int
    stdout: str
    stderr: str
    started_us: int                 # CLOCK_MONOTONIC at the start, microseconds
    cpu_s: float                    # user + system time of the process and all its threads
    cpu_at_first_frame_s: float | None   # the same when its first frame line came (on a terminal only)
    peak_rss_kb: int
    waits: int                      # voluntary context switches of all its threads: each a wait for something
    rss_kb: list = field(default_factory=list)   # (seconds since start, VmRSS kB), sampled


def monotonic_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def vm_rss_kb(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_so_far_s(pid: int) -> float | None:
    """User + system time of every thread of a running process, from /proc (clock ticks)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def read_lines(fd):
    """Lines from a pipe or a terminal's master side, until the writer is gone."""
    pending = b""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # a terminal whose other side has closed
            data = b""
        if not data:
            break
        pending += data
        *lines, pending = pending.split(b"\n")
        for line in lines:
            yield line.decode(errors="replace").rstrip("\r") + "\n"
    if pending:
        yield pending.decode(errors="replace")


def run_process(cmd, env=None, terminal=False, stop_after_frames=None, stop_after_s=None,
                timeout_s=600.0) -> ProcessRun:
    """Runs cmd to its end, sampling its resident memory. With stop_after_frames or stop_after_s it is
    sent SIGINT once it has printed that many frame lines or run that long. With terminal its standard
    output is a terminal, as on a console: line-buffered, so that each frame line is read as it is
    written, and the CPU time used until the first one is known."""
    stderr = tempfile.TemporaryFile()
    if terminal:
        read_fd, write_fd = os.openpty()
    else:
        read_fd, write_fd = os.pipe()
    started_us = monotonic_us()
    proc = subprocess.Popen(cmd, env=env, stdout=write_fd, stderr=stderr, stdin=subprocess.DEVNULL)
    os.close(write_fd)
    lines, frames_seen, cpu_at_first = [], [0], [None]
    interrupted = threading.Event()

    def interrupt():
        if not interrupted.is_set():
            interrupted.set()
            os.kill(proc.pid, signal.SIGINT)

    def read_stdout():
        for line in read_lines(read_fd):
            lines.append(line)
            if FRAME_LINE.search(line):
                frames_seen[0] += 1
                if frames_seen[0] == 1 and terminal:
                    cpu_at_first[0] = cpu_so_far_s(proc.pid)
                if stop_after_frames is not None and frames_seen[0] >= stop_after_frames:
                    interrupt()

    reader = threading.Thread(target=read_stdout, daemon=True)
    reader.start()
    rss, next_sample = [], 0.0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        elapsed = (monotonic_us() - started_us) / 1e6
        if elapsed >= next_sample:
            kb = vm_rss_kb(proc.pid)
            if kb is not None:
                rss.append((round(elapsed, 2), kb))
            next_sample += 0.5
        if stop_after_s is not None and elapsed >= stop_after_s:
            interrupt()
        if elapsed >= timeout_s:
            proc.kill()
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    os.close(read_fd)
    stderr.seek(0)
    return ProcessRun(returncode=proc.returncode, stdout="".join(lines),
                      stderr=stderr.read().decode(errors="replace"), started_us=started_us,
                      cpu_s=usage.ru_utime + usage.ru_stime, cpu_at_first_frame_s=cpu_at_first[0],
                      peak_rss_kb=usage.ru_maxrss, waits=usage.ru_nvcsw, rss_kb=rss)


# ---- Our programs ----

@dataclass
class ProgramRun:
    frames: int                     # streams obtained (frame lines printed)
    captured: int                   # frames the camera made from the first stream's to the last one's
    dropped: int                    # of those, frames that never became a stream
    platform_dropped: int           # frames the blocks dropped over the whole run, by their own count
    cpu_ms_per_frame: float
    steady_cpu_ms_per_frame: float  # the CPU time after the first stream, per frame after it
    delay_ms: dict                  # median, p99, max
    settled_delay_ms: dict          # the same for the frames captured from one second after the first on
    settled_dropped: int            # frames dropped from then on
    peak_rss_mb: float
    first_stream_ms: float          # from the process start to the first stream obtained
    fps_reached: float
    mbit_per_s: float               # the streams' bytes over the frames encoded, at the sensor rate
    waits_per_frame: float          # voluntary context switches of the whole process per frame encoded
    delays_ms: list                 # per frame, in order
    times_s: list                   # capture time of each frame, from the first
    rss_mb: list                    # (seconds since start, MB) samples


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]


def stand_in_env(root: Path, settings=None) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_")}
    env.update({"KESTRUM_FPS": str(FPS), "KESTRUM_DISPLAY": "none", "KESTRUM_ROOT": str(root), **(settings or {})})
    return env


def run_program(args, program: Program, config: Config, frames=None, seconds=None, cpus=None,
                settings=None) -> ProgramRun:
    binary = args.bin_dir / program.name
    budget = program.budget_args(config, frames) if frames is not None and seconds is None else None
    cmd = [str(binary), *(budget if budget is not None else program.plain_args(config))]
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    with tempfile.TemporaryDirectory(prefix="bench-root-") as root:
        run = run_process(cmd, env=stand_in_env(Path(root), {**config.settings(), **(settings or {})}), terminal=True,
                          stop_after_frames=frames if budget is None and seconds is None else None,
                          stop_after_s=seconds, timeout_s=(seconds or frames / FPS) * 5 + 60)
    pts, delays, stream_bytes = [], [], 0
    for m in FRAME_LINE.finditer(run.stdout):
        stream_bytes += int(m.group(3))
        pts.append(int(m.group(4)))
        delays.append(int(m.group(5)) / 1000)
    if run.returncode != 0 or not delays:
        sys.exit(f"{' '.join(cmd)} ended with {run.returncode} after {len(delays)} frames:\n"
                 f"{run.stdout[-2000:]}\n{run.stderr[-2000:]}")
    period_us = 1_000_000 / FPS
    lost = [max(0, round((b - a) / period_us) - 1) for a, b in zip(pts, pts[1:])]
    settled = [i for i, p in enumerate(pts) if p - pts[0] >= SETTLING_US] or [len(pts) - 1]
    span_s = (pts[-1] - pts[0]) / 1e6
    return ProgramRun(
        frames=len(delays), captured=len(delays) + sum(lost), dropped=sum(lost),
        platform_dropped=sum(int(m.group(5)) for m in SUMMARY_LINE.finditer(run.stdout)),
        cpu_ms_per_frame=run.cpu_s * 1000 / len(delays),
        steady_cpu_ms_per_frame=(run.cpu_s - run.cpu_at_first_frame_s) * 1000 / max(1, len(delays) - 1),
        delay_ms=delay_figures(delays), settled_delay_ms=delay_figures(delays[settled[0]:]),
        settled_dropped=sum(lost[max(0, settled[0] - 1):]),
        peak_rss_mb=run.peak_rss_kb / 1024,
        first_stream_ms=(pts[0] + delays[0] * 1000 - run.started_us) / 1000,
        fps_reached=(len(delays) - 1) / span_s if span_s > 0 else 0.0,
        mbit_per_s=mbit_per_s(stream_bytes, len(delays)), waits_per_frame=run.waits / len(delays),
        delays_ms=delays, times_s=[(p - pts[0]) / 1e6 for p in pts],
        rss_mb=[(t, kb / 1024) for t, kb in run.rss_kb])


def mbit_per_s(stream_bytes: int, frames: int) -> float:
    return stream_bytes * 8 / 1e6 / (frames / FPS)


def delay_figures(delays):
    return {"median": statistics.median(delays), "p99": percentile(delays, 0.99), "max": max(delays)}


# ---- The references ----

def raw_file(args, size, frames, noise=0) -> Path:
    """Frames 0 to frames-1 of the test pattern at this size (with KESTRUM_NOISE=noise's grain), written
    once per bench run."""
    path = args.frames_dir / f"pattern-{size[0]}x{size[1]}-{frames}{f'-noise{noise}' if noise else ''}.nv12"
    if not path.exists():
        with open(path, "wb") as out:
            subprocess.run([str(args.bin_dir / "bench_pattern_frames"), *(["--noise", str(noise)] if noise else []),
                            str(size[0]), str(size[1]), str(frames)], stdout=out, check=True)
    return path


def ffmpeg_codec_args(codec, profile):
    rate = ["-b:v", f"{BIT_RATE_KBPS}k"]
    vbv = ["-maxrate", f"{BIT_RATE_KBPS}k", "-bufsize", f"{BIT_RATE_KBPS}k"]
    if codec == "h264":
        named = {66: "baseline", 77: "main", 100: "high"}
        return (["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-forced-idr", "1",
                 "-pix_fmt", "nv12"] + (["-profile:v", named[profile]] if profile in named else [])
                + rate + vbv + ["-g", str(GOP), "-bf", "0", "-f", "h264"])
    if codec == "h265":
        return (["-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-forced-idr", "1",
                 "-x265-params", "log-level=none", "-pix_fmt", "yuv420p"]
                + rate + vbv + ["-g", str(GOP), "-bf", "0", "-f", "hevc"])
    return ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p"] + rate + ["-f", "mjpeg"]


@dataclass(frozen=True)
class Reference:
    cmd: list
    output: Path | None = None      # the stream it writes, counted and removed after each run


def reference_commands(args, program: Program, config: Config, path: Path, frames: int) -> dict:
    """Every reference on the frames of `path`, at the sensor rate as a camera paces ours (the bare
    encoder also flat out)."""
    (cw, ch), (ow, oh) = config.capture, config.output
    scaled = config.capture != config.output
    bare = [str(args.bin_dir / "bench_bare_encode"), "--codec", config.codec, "--input", f"{cw}x{ch}",
            "--size", f"{ow}x{oh}", "--profile", str(program.h264_profile), str(path)]
    # -re: read at the frame rate, as a live source delivers.
    ffmpeg_in = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "rawvideo", "-pix_fmt", "nv12",
                 "-video_size", f"{cw}x{ch}", "-framerate", str(FPS), "-i", str(path), "-frames:v", str(frames)]
    scale = ["-vf", f"scale={ow}:{oh}:flags=area"] if scaled else []
    codec = ffmpeg_codec_args(config.codec, program.h264_profile)
    stream = args.frames_dir / f"stream.{config.codec}"
    commands = {
        "bare": Reference(bare),
        PACED_BARE: Reference(bare[:-1] + ["--pace", str(FPS), bare[-1]]),
        "ffmpeg -threads 1": Reference(ffmpeg_in + scale + (["-filter_threads", "1"] if scaled else []) + ["-threads", "1"]
                                       + codec + ["-y", str(stream)], stream),
        "ffmpeg": Reference(ffmpeg_in + scale + codec + ["-y", str(stream)], stream),
    }
    if config.codec == "h264" and args.gst:
        named = {66: "baseline", 77: "main", 100: "high"}
        profile = f" ! video/x-h264,profile={named[program.h264_profile]}" if program.h264_profile in named else ""
        # The same frames at the same pace, in one thread: identity, synced to the clock, lets each
        # frame on at its time, as -re does for ffmpeg; x264 without threads of its own.
        pipeline = (f"filesrc location={path} ! rawvideoparse width={cw} height={ch} format=nv12 framerate={FPS}/1"
                    + " ! identity sync=true"
                    + (f" ! videoscale ! video/x-raw,width={ow},height={oh}" if scaled else "")
                    + f" ! x264enc threads=1 speed-preset=ultrafast tune=zerolatency bitrate={BIT_RATE_KBPS}"
                    f" vbv-buf-capacity=1000 key-int-max={GOP} bframes=0{profile} ! filesink location={stream}")
        commands[GST] = Reference(["gst-launch-1.0", "-q", *pipeline.split()], stream)
    return commands


@dataclass
class ReferenceRun:
    cpu_ms_per_frame: float
    peak_rss_mb: float
    mbit_per_s: float | None = None
    waits_per_frame: float | None = None
    steady_cpu_ms_per_frame: float | None = None  # an equal-work peer's: after its start, per further frame
    encode_cpu_ms: float | None = None     # the bare encoder's own figures
    latency_ms: dict | None = None


def run_reference(name, reference: Reference, frames) -> ReferenceRun:
    run = run_process(reference.cmd)
    if run.returncode != 0:
        sys.exit(f"{name}: {' '.join(reference.cmd)} ended with {run.returncode}:\n{run.stderr[-2000:]}")
    result = ReferenceRun(cpu_ms_per_frame=run.cpu_s * 1000 / frames, peak_rss_mb=run.peak_rss_kb / 1024,
                          waits_per_frame=run.waits / frames)
    if name.startswith("bare"):
        figures = json.loads(run.stdout)
        if figures["frames"] != frames:
            sys.exit(f"bare: encoded {figures['frames']} frames, not {frames}")
        result.encode_cpu_ms = figures["encode_cpu_ms"]
        result.latency_ms = figures["latency_ms"]
        result.mbit_per_s = mbit_per_s(figures["bytes"], frames)
    elif reference.output:
        result.mbit_per_s = mbit_per_s(reference.output.stat().st_size, frames)
        reference.output.unlink()
    return result


# ---- One configuration, in pairs ----

@dataclass
class ConfigResult:
    config: Config
    runs: list                      # ProgramRun, one per pair
    references: dict                # name -> [ReferenceRun, one per pair]

    def median(self, getter):
        return statistics.median(getter(r) for r in self.runs)

    def ratio(self, name):
        """Ours over the reference's CPU per frame, whole processes: the median of the pairs' ratios."""
        refs = self.references.get(name)
        if not refs:
            return None
        return statistics.median(o.cpu_ms_per_frame / r.cpu_ms_per_frame for o, r in zip(self.runs, refs))

    def steady_ratio(self, name):
        """Ours after its first stream over an equal-work peer after its start, per frame: the median of the
        pairs' ratios."""
        refs = self.references.get(name)
        if not refs:
            return None
        return statistics.median(o.steady_cpu_ms_per_frame / r.steady_cpu_ms_per_frame
                                 for o, r in zip(self.runs, refs))

    def floor_ratio(self):
        """Ours after its first stream over the encoder alone at the sensor rate, per frame: median of the
        pairs."""
        return statistics.median(o.steady_cpu_ms_per_frame / r.encode_cpu_ms
                                 for o, r in zip(self.runs, self.references[PACED_BARE]))

    def ref_median(self, name, getter):
        refs = self.references.get(name)
        return statistics.median(getter(r) for r in refs) if refs else None


def measure_config(args, program: Program, config: Config, pairs: int) -> ConfigResult:
    frames = program.frames(args.frames)
    path = raw_file(args, config.capture, frames, config.noise)
    commands = reference_commands(args, program, config, path, frames)
    # A peer's start (loading its libraries, setting up, the first frame) is the same command on the
    # first frame alone: what the whole run costs beyond it, per further frame, sets beside ours after
    # its first stream.
    starts = reference_commands(args, program, config, raw_file(args, config.capture, 1, config.noise), 1)
    result = ConfigResult(config, [], {name: [] for name in commands})
    for n in range(pairs):
        print(f"  {program.name} {config.label}: pair {n + 1}/{pairs}", file=sys.stderr, flush=True)
        result.runs.append(run_program(args, program, config, frames=frames))
        for name, reference in commands.items():
            run = run_reference(name, reference, frames)
            if name in EQUAL_PEERS:
                start_ms = run_reference(name, starts[name], 1).cpu_ms_per_frame
                run.steady_cpu_ms_per_frame = (run.cpu_ms_per_frame * frames - start_ms) / (frames - 1)
            result.references[name].append(run)
    return result


# ---- The timeline's cost ----

# Every block's slice of every frame, every call, every queue's depth: the most events per frame of
# any program, at the largest picture of the goal.
TIMELINE_CONFIG = scale_config(1920, 1080, "h264")
MAX_TIMELINE_COST = 1.05


def timeline_cost(args, pairs: int) -> dict:
    """The program with KESTRUM_TIMELINE on over the same program without it, CPU per frame: median of
    the pairs' ratios, for the whole run and after the first stream; and the file's bytes per frame."""
    program = next(p for p in PROGRAMS if p.name == TIMELINE_CONFIG.program)
    frames = program.frames(args.frames)
    off, on, sizes = [], [], []
    for n in range(pairs):
        print(f"  {program.name} {TIMELINE_CONFIG.label}: timeline off and on, pair {n + 1}/{pairs}", file=sys.stderr,
              flush=True)
        off.append(run_program(args, program, TIMELINE_CONFIG, frames=frames))
        with tempfile.TemporaryDirectory(prefix="bench-timeline-") as folder:
            timeline = Path(folder) / "timeline.json"
            on.append(run_program(args, program, TIMELINE_CONFIG, frames=frames,
                                  settings={"KESTRUM_TIMELINE": str(timeline)}))
            sizes.append(timeline.stat().st_size / on[-1].frames)
    ratio = lambda get: statistics.median(get(b) / get(a) for a, b in zip(off, on))
    return {"program": program.name, "configuration": TIMELINE_CONFIG.label, "pairs": pairs,
            "off_ms": statistics.median(r.cpu_ms_per_frame for r in off),
            "on_ms": statistics.median(r.cpu_ms_per_frame for r in on),
            "ratio": ratio(lambda r: r.cpu_ms_per_frame), "steady_ratio": ratio(lambda r: r.steady_cpu_ms_per_frame),
            "bytes_per_frame": statistics.median(sizes)}


def timeline_table(add, cost):
    add("### The timeline's cost")
    add("")
    add(f"The program with KESTRUM_TIMELINE writing its timeline to a file, over the same program without it, paired "
        f"runs; goal: at most {MAX_TIMELINE_COST:.2f}.")
    add("")
    add("| program | configuration | n | CPU ms/frame: off / on | on/off: whole run / after the first stream "
        "| timeline bytes per frame |")
    add("|---|---|---|---|---|---|")
    add(f"| {cost['program']} | {cost['configuration']} | {cost['pairs']} | {cost['off_ms']:.2f} / {cost['on_ms']:.2f} "
        f"| {cost['ratio']:.3f} / {cost['steady_ratio']:.3f} | {cost['bytes_per_frame']:.0f} |")
    add("")


# ---- Report ----

def fmt(value, digits=1):
    return "—" if value is None else f"{value:.{digits}f}"


def parse_cpu_list(text: str) -> list[int]:
    """Processors named as taskset and the kernel name them: "0-3,6"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        try:
            low, high = int(first), int(last or first)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is no list of processors such as 0-3,6") from None
        if low < 0 or high < low:
            raise argparse.ArgumentTypeError(f"{text!r} is no list of processors such as 0-3,6")
        cpus.update(range(low, high + 1))
    return sorted(cpus)


def cpu_list_text(cpus) -> str:
    """The shortest taskset form of these processors: 0-3,6."""
    runs = []
    for cpu in sorted(cpus):
        if runs and cpu == runs[-1][1] + 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in runs)


def use_cpus(cpus: list[int] | None) -> list[int]:
    """Binds this process, and so every process it starts, to `cpus`; by default to those it may use
    already (a caller's taskset holds). Returns the processors in use."""
    if cpus:
        try:
            os.sched_setaffinity(0, cpus)
        except OSError as e:
            sys.exit(f"--cpus {cpu_list_text(cpus)}: {e.strerror}")
    return sorted(os.sched_getaffinity(0))


def machine_facts() -> dict:
    model = ""
    try:
        model = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name"))
    except (OSError, StopIteration):
        pass

    def version(cmd, pattern):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True).stdout
            m = re.search(pattern, out)
            return m.group(1) if m else "?"
        except OSError:
            return "not installed"

    def package(name):
        return version(["dpkg-query", "-W", "-f=${Version}\n", name], r"(\S+)")

    cpus = sorted(os.sched_getaffinity(0))
    return {"cores": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "cpus": cpu_list_text(cpus), "two_cores": cpu_list_text(cpus[:2]) if len(cpus) >= 2 else None,
            "load_average": os.getloadavg(),
            "ffmpeg": version(["ffmpeg", "-version"], r"ffmpeg version (\S+)"),
            "x264": package("libx264-164"), "x265": package("libx265-199"),
            "gstreamer": version(["gst-launch-1.0", "--version"], r"GStreamer (\S+)")}


def two_core_row(config: Config) -> bool:
    """Configurations run again on two cores: every H.264 and MJPEG one, and each program's default."""
    return config.codec in ("h264", "mjpeg") or config.default


def goals_row(program: Program, r: ConfigResult, two_core: ProgramRun | None) -> str:
    paced, floor = r.ratio(PACED_BARE), r.floor_ratio()
    h264 = r.config.codec == "h264"
    peers = [ratio for ratio in (r.ratio(name) for name in EQUAL_PEERS) if ratio is not None]
    bare_latency = r.ref_median("bare", lambda x: x.latency_ms["median"])
    delay_bound = program.pass_pause_ms + 2 * bare_latency
    median_delay = r.median(lambda x: x.delay_ms["median"])
    p99, settled_p99 = r.median(lambda x: x.delay_ms["p99"]), r.median(lambda x: x.settled_delay_ms["p99"])
    gst_rss = r.ref_median(GST, lambda x: x.peak_rss_mb)
    rss = r.median(lambda x: x.peak_rss_mb)
    mark = lambda ok: "yes" if ok else "**no**"
    # A goal that does not hold for this codec: the figure alone.
    goal = lambda text, applies, ok: f"{text} ({mark(ok)})" if applies else text
    cells = [
        goal(f"{paced:.2f}", True, paced <= MAX_OVER_FLOOR),
        goal(f"{floor:.2f}", True, floor <= MAX_OVER_FLOOR),
        goal(" / ".join(f"{ratio:.2f}" for ratio in peers) or "—", bool(peers), all(x <= 1 for x in peers)),
        goal(f"{p99:.1f}", h264, p99 < MAX_P99_MS) + f"; settled {settled_p99:.1f}",
        "—" if two_core is None else goal(f"{two_core.dropped} of {two_core.captured}, {two_core.fps_reached:.1f} fps",
                                          r.config.codec != "h265", two_core.dropped == 0),
        goal(f"{median_delay:.1f} ≤ {delay_bound:.1f}", True, median_delay <= delay_bound),
        "—" if gst_rss is None else goal(f"{rss:.0f} ≤ {gst_rss:.0f}", True, rss <= gst_rss),
    ]
    return f"| {program.name} | {r.config.label} | " + " | ".join(cells) + " |"


def camera_costs(args, sizes) -> dict:
    """The camera alone per frame at each picture size: the test pattern, plain and sensor-like, and a
    video file of the same frames (H.264 in MP4, made here with ffmpeg) played as the camera."""
    costs = {}
    if not (args.bin_dir / "bench_camera").exists():
        print(f"bench_camera: not built in {args.bin_dir}, the camera alone is left out", file=sys.stderr)
        return costs
    for size in sizes:
        label = f"{size[0]}x{size[1]}"
        print(f"  the camera alone at {label}", file=sys.stderr, flush=True)
        raw = raw_file(args, size, args.frames)
        video = args.frames_dir / f"pattern-{label}.mp4"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12",
                        "-video_size", label, "-framerate", str(FPS), "-i", str(raw), "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", str(video)], check=True)
        camera = [str(args.bin_dir / "bench_camera"), label, str(CAMERA_FRAMES)]
        costs[label] = {source: json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
                        for source, cmd in (("pattern", camera), ("sensor-like", camera + ["--noise", str(SENSOR_NOISE)]),
                                            ("file", camera + [str(video)]))}
    return costs


def camera_table(add, cameras):
    add("### The camera alone")
    add("")
    add(f"CPU ms per frame of the camera's picture source drawing into the platform's frames (NV12), each handed "
        f"on and given back two frames later (bench_camera, {CAMERA_FRAMES} frames flat out); the first frame's "
        f"in brackets. *Test pattern*: repaints where its objects moved. *Sensor-like*: the same with "
        f"KESTRUM_NOISE={SENSOR_NOISE}, every sample of every frame with its grain added. *Video file*: the same "
        f"frames as H.264 in MP4, decoded and converted to the channel's layout.")
    add("")
    add("| picture size | test pattern | sensor-like | video file |")
    add("|---|---|---|---|")
    for label, cost in cameras.items():
        add(f"| {label} | {cost['pattern']['cpu_ms']:.3f} ({cost['pattern']['first_ms']:.2f}) "
            f"| {cost['sensor-like']['cpu_ms']:.3f} ({cost['sensor-like']['first_ms']:.2f}) "
            f"| {cost['file']['cpu_ms']:.2f} ({cost['file']['first_ms']:.2f}) |")
    add("")


def markdown(args, facts, results, two_core, cameras, long_runs, timeline=None) -> str:
    out = []
    add = out.append
    load = facts["load_average"][0], facts["load_average_end"][0]
    add(f"Machine: {facts['cores']} cores ({facts['cpu']}), Linux {facts['kernel']}, the runs on processors "
        f"{facts['cpus']}; load average {load[0]:.1f} "
        f"at the start and {load[1]:.1f} at the end (a shared machine: compare within a row, where the runs are "
        f"paired, more than across rows). FFmpeg {facts['ffmpeg']}, x264 {facts['x264']}, x265 {facts['x265']}, "
        f"GStreamer {facts['gstreamer']}.")
    add("")
    add(f"Every run: {args.frames} frames (cam_encode_resize: 99, the 100th changes its size), the program at {FPS} fps "
        f"from its camera, each reference from a raw file of the same frames, paced at {FPS} fps as well "
        f"(`bench_bare_encode --pace`, `ffmpeg -re`, GStreamer's `identity sync=true`); H.264/H.265 at "
        f"{BIT_RATE_KBPS} kbit/s CBR, GOP {GOP}, ultrafast + zerolatency (the encoder channel's codec settings). "
        f"*Equal work*: ours, the bare encode at {FPS} fps, `ffmpeg -threads 1` and GStreamer's `x264enc threads=1`, "
        f"x264 in one thread in each; the bare encode flat out and ffmpeg with x264's own threads are shown for "
        f"scale. *Sensor-like*: the program with KESTRUM_NOISE={SENSOR_NOISE} (a small sensor's temporal noise and "
        f"fine texture on the test pattern), the references on the same noisy frames. Figures are medians of n "
        f"paired runs. *Settled*: from one second after the first frame on. CPU is user + system time of the whole "
        f"process, per frame encoded; *after the first stream* leaves out the start (loading, codec set-up, first "
        f"frames).")
    add("")
    add("### Our programs")
    add("")
    add("| program | configuration | n | CPU ms/frame: whole run / after the first stream "
        "| captured / encoded / dropped (by the platform's count) | delay ms: median / p99 / max | settled: p99 / max ms, dropped "
        "| peak RSS MB | first stream ms |")
    add("|---|---|---|---|---|---|---|---|---|")
    for program, r in results:
        med = r.median
        add(f"| {program.name} | {r.config.label}{' (default)' if r.config.default else ''} | {len(r.runs)} "
            f"| {med(lambda x: x.cpu_ms_per_frame):.2f} / {med(lambda x: x.steady_cpu_ms_per_frame):.2f} "
            f"| {med(lambda x: x.captured):.0f} / {med(lambda x: x.frames):.0f} / {med(lambda x: x.dropped):.0f} "
            f"({med(lambda x: x.platform_dropped):.0f}) "
            f"| {med(lambda x: x.delay_ms['median']):.1f} / {med(lambda x: x.delay_ms['p99']):.1f} / "
            f"{med(lambda x: x.delay_ms['max']):.1f} "
            f"| {med(lambda x: x.settled_delay_ms['p99']):.1f} / {med(lambda x: x.settled_delay_ms['max']):.1f}, "
            f"{med(lambda x: x.settled_dropped):.0f} "
            f"| {med(lambda x: x.peak_rss_mb):.0f} | {med(lambda x: x.first_stream_ms):.0f} |")
    add("")
    add("### Side by side: CPU ms per frame of the whole process, and ours over each (median of the pairs' ratios)")
    add("")
    refs = REFERENCES
    shown = {"bare": "bare, flat out", "ffmpeg": "ffmpeg, x264's threads"}
    add("| program | configuration | ours | " + " | ".join(f"{shown.get(name, name)} | ours/it" for name in refs) + " |")
    add("|---|---|---|" + "---|---|" * len(refs))
    for program, r in results:
        cells = [f"{fmt(r.ref_median(name, lambda x: x.cpu_ms_per_frame), 2)} | {fmt(r.ratio(name), 2)}"
                 for name in refs]
        add(f"| {program.name} | {r.config.label} | {r.median(lambda x: x.cpu_ms_per_frame):.2f} | "
            + " | ".join(cells) + " |")
    add("")
    add("### On equal work, after the start: CPU ms per further frame, and ours over each (median of the pairs' ratios)")
    add("")
    add("Ours after its first stream; each peer's whole run less a run of the same command on the first frame "
        "alone (loading its libraries, setting up, the first frame), over the frames after the first. The whole "
        "process's figures above count the start too, and libavcodec brings some 95 shared libraries into ours, the "
        "bare encoder and ffmpeg, where GStreamer's x264enc loads x264 alone.")
    add("")
    add("| program | configuration | ours | " + " | ".join(f"{name} | ours/it" for name in EQUAL_PEERS) + " |")
    add("|---|---|---|" + "---|---|" * len(EQUAL_PEERS))
    for program, r in results:
        cells = [f"{fmt(r.ref_median(name, lambda x: x.steady_cpu_ms_per_frame), 2)} | {fmt(r.steady_ratio(name), 2)}"
                 for name in EQUAL_PEERS]
        add(f"| {program.name} | {r.config.label} | {r.median(lambda x: x.steady_cpu_ms_per_frame):.2f} | "
            + " | ".join(cells) + " |")
    add("")
    add(f"### What each produced: Mbit/s (the target: {BIT_RATE_KBPS / 1000:.2f} for H.264 and H.265)")
    add("")
    add("The bytes each wrote, over the frames it encoded, at the sensor rate; medians of the pairs.")
    add("")
    add("| program | configuration | ours | " + " | ".join(shown.get(name, name) for name in refs) + " |")
    add("|---|---|---|" + "---|" * len(refs))
    for program, r in results:
        add(f"| {program.name} | {r.config.label} | {r.median(lambda x: x.mbit_per_s):.2f} | "
            + " | ".join(fmt(r.ref_median(name, lambda x: x.mbit_per_s), 2) for name in refs) + " |")
    add("")
    add("### The floor, and memory")
    add("")
    add(f"*Encoder alone*: the bare encoder's CPU time from a frame's hand-over to its packet, per frame (all its "
        f"threads), at {FPS} fps as ours runs; ours after its first stream over it, median of the pairs. Fed flat "
        f"out, the same encoder costs less (its caches stay warm): shown beside, not used for the ratio. Latency: "
        f"the bare encoder's wall time per frame, flat out. Waits: the voluntary context switches of the whole "
        f"process (a thread that goes to sleep until a frame, a stream or its time comes), which the machine's "
        f"load does not change.")
    add("")
    add(f"| program | configuration | ours after the first stream | encoder alone at {FPS} fps | ours/it "
        f"| encoder alone, flat out | bare latency ms: median / p99 | waits per frame: ours / bare at {FPS} fps "
        "| peak RSS MB: ours / " + " / ".join(shown.get(name, name) for name in refs) + " |")
    add("|---|---|---|---|---|---|---|---|---|")
    for program, r in results:
        rss = " / ".join(fmt(r.ref_median(name, lambda x: x.peak_rss_mb), 0) for name in refs)
        add(f"| {program.name} | {r.config.label} | {r.median(lambda x: x.steady_cpu_ms_per_frame):.2f} "
            f"| {fmt(r.ref_median(PACED_BARE, lambda x: x.encode_cpu_ms), 2)} | {r.floor_ratio():.2f} "
            f"| {fmt(r.ref_median('bare', lambda x: x.encode_cpu_ms), 2)} "
            f"| {fmt(r.ref_median('bare', lambda x: x.latency_ms['median']))} / "
            f"{fmt(r.ref_median('bare', lambda x: x.latency_ms['p99']))} "
            f"| {r.median(lambda x: x.waits_per_frame):.1f} / "
            f"{fmt(r.ref_median(PACED_BARE, lambda x: x.waits_per_frame))} "
            f"| {r.median(lambda x: x.peak_rss_mb):.0f} / {rss} |")
    add("")
    if cameras:
        camera_table(add, cameras)
    if timeline:
        timeline_table(add, timeline)
    add("### Goals")
    add("")
    add(f"A goal that holds only for some codecs shows the figure alone elsewhere. Two cores: the program again "
        f"under taskset -c {facts['two_cores'] or '(fewer than two processors: not run)'} (every H.264 and MJPEG "
        f"configuration, and each program's default).")
    add("")
    add(f"| program | configuration | CPU / bare at {FPS} fps ≤ {MAX_OVER_FLOOR:.2f} "
        f"| after the first stream / encoder alone ≤ {MAX_OVER_FLOOR:.2f} "
        f"| CPU / each peer on equal work ≤ 1: ffmpeg -threads 1 / gst (H.264) "
        f"| p99 delay < {MAX_P99_MS:.0f} ms (H.264) | dropped at {FPS} fps on 2 cores (H.264, MJPEG) "
        "| median delay ≤ pause per pass + 2 × bare latency, ms | peak RSS ≤ gst's, MB |")
    add("|---|---|---|---|---|---|---|---|---|")
    for program, r in results:
        add(goals_row(program, r, two_core.get((program.name, r.config.label))))
    if long_runs:
        add("")
        add(f"### Long run: {args.long_seconds // 60} minutes at the default settings, all programs at once")
        add("")
        add("Resident memory as ranges, lowest to highest, over a minute: a program that changes its picture size "
            "(cam_encode_resize) rises and falls with it, so a single reading says little. Flat: the ranges of the "
            "second and the last minute alike.")
        add("")
        add("| program | frames | dropped | delay ms: median / p99 / max | RSS MB in the second minute "
            "| RSS MB in the last minute | peak RSS MB |")
        add("|---|---|---|---|---|---|---|")
        for name, run in long_runs.items():
            last_minute = run.rss_mb[-1][0] - 60 if run.rss_mb else 0
            add(f"| {name} | {run.frames} | {run.dropped} | {run.delay_ms['median']:.1f} / "
                f"{run.delay_ms['p99']:.1f} / {run.delay_ms['max']:.1f} | {rss_range(run, 60, 120)} "
                f"| {rss_range(run, last_minute, float('inf'))} | {run.peak_rss_mb:.1f} |")
    return "\n".join(out) + "\n"


def rss_range(run, start_s: float, end_s: float) -> str:
    """Lowest to highest resident memory sampled in [start_s, end_s) of a run, in MB."""
    window = [mb for t, mb in run.rss_mb if start_s <= t < end_s]
    return f"{min(window):.1f} to {max(window):.1f}" if window else "—"


def plot(runs: dict, path: Path, title: str):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 4.5), dpi=100)
    colours = {}
    for name, run in runs.items():
        # A sensor-like run dashed, in the colour of the same configuration's plain run.
        plain = name.removesuffix(" sensor-like")
        line, = ax.plot(run.times_s, run.delays_ms, linewidth=0.9, label=name, color=colours.get(plain),
                        linestyle="--" if plain != name else "-")
        colours.setdefault(plain, line.get_color())
    ax.set_xlabel("capture time since the first stream, s")
    ax.set_ylabel("printed delay, ms")
    ax.set_yscale("log")
    ax.axhline(1000 / FPS, color="grey", linestyle=":", linewidth=0.8)
    ax.text(0, 1000 / FPS, " one frame interval", color="grey", va="bottom", fontsize=8)
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def put_in_readme(table: str, begin_marker=README_BEGIN, end_marker=README_END):
    """`table` into README.md, in place of what stands between the two markers."""
    readme = REPO / "README.md"
    text = readme.read_text()
    begin, end = text.find(begin_marker), text.find(end_marker)
    if begin < 0 or end < begin:
        sys.exit(f"README.md has no {begin_marker} ... {end_marker} section to fill")
    readme.write_text(text[:begin + len(begin_marker)] + "\n" + table + "\n" + text[end:])


def publish(table: str):
    """The tables into README.md between its benchmark markers, and the plot into docs/."""
    docs = REPO / "docs"
    docs.mkdir(exist_ok=True)
    shutil.copyfile(RESULTS / "delay.png", docs / "benchmark-delay.png")
    put_in_readme(table)


# ---- Main ----

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", type=Path, default=REPO / "build" / "release" / "bin")
    parser.add_argument("--programs", nargs="+", help="only these programs")
    parser.add_argument("--frames", type=int, default=150, help="frames per run (cam_encode_resize: at most 99)")
    parser.add_argument("--pairs", type=int, default=3, help="paired runs at each program's default settings")
    parser.add_argument("--table-pairs", type=int, default=3, help="paired runs at the other sizes and codecs")
    parser.add_argument("--quick", action="store_true", help="the default settings only")
    parser.add_argument("--long", action="store_true", help="also a 10-minute run of each program")
    parser.add_argument("--long-seconds", type=int, default=600, help=argparse.SUPPRESS)
    parser.add_argument("--cpus", type=parse_cpu_list, metavar="LIST",
                        help="processors to run on, as taskset names them (0-3,6); the two-core runs take the "
                             "first two (default: those this process may use)")
    parser.add_argument("--publish", action="store_true", help="put the tables and the plot into README.md and docs/")
    args = parser.parse_args()
    args.gst = shutil.which("gst-launch-1.0") is not None
    use_cpus(args.cpus)

    programs = [p for p in PROGRAMS if not args.programs or p.name in args.programs]
    missing = [p.name for p in programs if not (args.bin_dir / p.name).exists()]
    for name in missing:
        print(f"{name}: not built in {args.bin_dir}, left out", file=sys.stderr)
    programs = [p for p in programs if p.name not in missing]
    if not programs:
        sys.exit("no program to measure")
    if not args.gst:
        print("gst-launch-1.0 is not installed: GStreamer is left out", file=sys.stderr)

    RESULTS.mkdir(parents=True, exist_ok=True)
    facts = machine_facts()
    print(f"{facts['cores']} cores, on processors {facts['cpus']}, load average {facts['load_average'][0]:.1f}",
          file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="bench-frames-", dir=args.bin_dir.parent) as frames_dir:
        args.frames_dir = Path(frames_dir)
        results = []
        for program in programs:
            for config in program.configs(args.quick):
                pairs = args.pairs if config.default else args.table_pairs
                results.append((program, measure_config(args, program, config, pairs)))
        cameras = camera_costs(args, sorted({r.config.capture for _, r in results}))
        timeline = timeline_cost(args, args.pairs) if any(p.name == TIMELINE_CONFIG.program for p in programs) else None

    # No drops at the sensor rate on two cores.
    two_core = {}
    for program, r in results:
        if facts["two_cores"] and two_core_row(r.config):
            print(f"  {program.name} {r.config.label}: on cores {facts['two_cores']}", file=sys.stderr, flush=True)
            two_core[(program.name, r.config.label)] = run_program(
                args, program, r.config, frames=program.frames(args.frames), cpus=facts["two_cores"])

    long_runs = {}
    if args.long:
        print(f"  every program for {args.long_seconds} s, all at once", file=sys.stderr, flush=True)
        threads = [threading.Thread(target=lambda p=p: long_runs.__setitem__(
            p.name, run_program(args, p, p.default, seconds=args.long_seconds))) for p in programs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        long_runs = {p.name: long_runs[p.name] for p in programs if p.name in long_runs}

    facts["load_average_end"] = os.getloadavg()
    table = markdown(args, facts, results, two_core, cameras, long_runs, timeline)
    # Each program's default, and the same configuration sensor-like where it was measured.
    default_of = {p.name: p.default for p in programs}
    plotted = {f"{p.name} {r.config.label}": r.runs[0] for p, r in results
               if r.config.default
               or r.config.noise and dataclasses.replace(r.config, noise=0, default=True) == default_of[p.name]}
    plot(plotted, RESULTS / "delay.png", f"Printed delay per frame, default settings, plain and sensor-like, {FPS} fps")
    if long_runs:
        plot(long_runs, RESULTS / "delay-long.png", f"Printed delay per frame over {args.long_seconds // 60} minutes")
    (RESULTS / "benchmark.md").write_text(table)
    (RESULTS / "benchmark.json").write_text(json.dumps({
        "machine": facts, "frames": args.frames,
        "results": [{"config": asdict(r.config), "runs": [asdict(x) for x in r.runs],
                     "references": {k: [asdict(x) for x in v] for k, v in r.references.items()}}
                    for _, r in results],
        "two_cores": {" ".join(k): asdict(v) for k, v in two_core.items()},
        "camera_alone": cameras, "timeline": timeline,
        "long": {k: asdict(v) for k, v in long_runs.items()}}, indent=1))
    if args.publish:
        publish(table)
    print(table)
    print(f"written: {RESULTS / 'benchmark.md'}, benchmark.json, delay.png", file=sys.stderr)


if __name__ == "__main__":
    main()
