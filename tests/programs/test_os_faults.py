"""The operating system's faults, condition by program: closed standard descriptors; a FIFO at each
path the platform opens and at the programs' own; a small file system that fills up; the file-size,
address-space and descriptor limits; SIGTERM and SIGHUP at random moments; codecs that refuse a
picture size; a standard output that is a pipe; a frame count that ends the run; and the exit status
of each way a run can end. Every run must end within its bound, without a crash signal or a sanitizer
report, with the exit status that tells how it ended, and with every file that it or the platform
wrote holding whole packs, frames or lines of its own; SIGINT, once a run is under way, ends it in
order.

The cases run at once on the pool (one fixture for the module), each in a folder of its own; each
test item reports one case. The moments of the signal runs come from a seeded generator; the seed
is in each failure, and DEMO_SIGNAL_SEED=N repeats a sequence."""

import errno
import functools
import json
import os
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from typing import Callable

import pytest

from conftest import (TIMEOUT_SCALE, Run, after_calls, build_command, main_calls, names, ok_count, program_env,
                      read_trace, run_in)
from outputs import pack_lengths, raw_frames_problems, stream_file_problems, trace_file_problems, y4m_file_problems
from robustness import (EXIT_REPORT_STATUS, FAST, MODULE_IDS, PROGRAMS, SIGNAL_SEED, WRITE_FAILED, build_sanitizers,
                        describe, ended_in_order, make_plan, normal_timeline, program_names, run_all, run_with_signals,
                        signal_run_problems, until_results, workdir)

SANITIZERS = build_sanitizers()
# Seconds before a run counts as a hang (stretched by DEMO_TIMEOUT_SCALE); sanitizer builds run slower.
BOUND = 120 if SANITIZERS else 60
# Seconds after its first platform call that a run gets to show its results before SIGINT ends it.
PATIENCE = 10
# A number of results that never ends a run early: failed gets or PATIENCE do, where nothing else does.
NO_COUNT = float("inf")

ALL = tuple(program_names())
ENCODERS = ("cam_encode_resize", "cam_scale_encode", "cam_wrap_encode")
WRAP_FRAME = 320 * 240 * 3 // 2  # a camera frame of cam_wrap_encode's short run, as the platform saves it
# Arguments of a run that lasts until SIGINT, or long enough to fill a file: no frame budget that ends
# it after a few frames, no stream file where it is not the file under test.
LONG_ARGS = {**{name: PROGRAMS[name].args for name in ALL},
             "cam_scale_encode": ("-W", "320", "-H", "240", "-w", "160", "-h", "120")}
# What the codec library writes to standard error by itself when its memory runs out.
CODEC_LIBRARY_LINE = r"^x26[45] \[error\]: "
NO_SPACE, TOO_LARGE, TOO_MANY_FILES = (os.strerror(e) for e in (errno.ENOSPC, errno.EFBIG, errno.EMFILE))
ERR_CODE_BUSY = 18


@dataclass(frozen=True)
class Case:
    """One condition on one program: `check` runs it in a folder and returns its problems."""
    condition: str
    program: str
    check: Callable
    skip: str = ""

    def __str__(self):
        return f"{self.condition} / {self.program}"


# ---- Runs and their stop conditions ----

def launch(program, work, args=None, env=None, launcher=(), stop=None, timeout=BOUND):
    """One run of `program` in `work` on the fast camera, with its short run's arguments unless `args`;
    its trace lines that are not calls are kept for the checks."""
    return run_in(work, program.name, *(program.args if args is None else args), env={**FAST, **(env or {})},
                  launcher=launcher, stop=stop, timeout=timeout, trace_garbage=[])


def under_way(program, count=None):
    """SIGINT once the run is under way: its results (`count`, or its short run's number), three failed
    gets, or PATIENCE seconds after its first platform call; PATIENCE seconds after its launch when no
    call is ever traced."""
    ready = until_results(program, PATIENCE, count)
    launched = time.monotonic()
    return lambda trace: ready(trace) or (not trace and time.monotonic() - launched >= PATIENCE * TIMEOUT_SCALE)


def any_of(*conditions):
    return lambda trace: any(c(trace) for c in conditions)


def stalled(path, least, quiet_s=1.0):
    """True once the file at `path` holds `least` bytes and has not changed its size for `quiet_s`: a
    file that a run writes frame by frame stops growing only where its writes fail."""
    seen = (None, None)

    def ready(_):
        nonlocal seen
        size = path.stat().st_size if path.exists() else 0
        now = time.monotonic()
        if size != seen[0]:
            seen = (size, now)
        return size >= least and now - seen[1] >= quiet_s * TIMEOUT_SCALE

    return ready


# ---- The conditions' fixtures: a FIFO's other end, a small file system ----

class FifoPeer:
    """The other end of a FIFO, held by the test for the length of a run: a reader that keeps what
    comes (`received`), or a writer that writes nothing (opened for reading and writing, the only way
    to hold the writing end of a FIFO open without a reader)."""

    def __init__(self, path, reader):
        self.path = path
        self.reader = reader
        self.received = b""
        self._fd = -1
        self._done = threading.Event()
        self._drain = threading.Thread(target=self._read_all)

    def __enter__(self):
        self._fd = os.open(self.path, (os.O_RDONLY if self.reader else os.O_RDWR) | os.O_NONBLOCK)
        if self.reader:
            self._drain.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        if self.reader:
            self._drain.join()
        os.close(self._fd)

    def _read_all(self):
        while True:
            finishing = self._done.is_set()
            readable, _, _ = select.select([self._fd], [], [], 0.05)
            chunk = b""
            if readable:
                try:
                    chunk = os.read(self._fd, 1 << 16)
                except BlockingIOError:
                    pass
            self.received += chunk
            if finishing and not chunk:
                return
            if readable and not chunk:
                time.sleep(0.01)  # no writer at the moment: the FIFO reads as ended


@contextmanager
def small_file_system(path, size):
    """A tmpfs of `size` (mount's notation) mounted at `path` for the length of the block."""
    if os.geteuid() != 0:
        pytest.skip("a small file system is a tmpfs that only root can mount")
    path.mkdir(parents=True, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        if subprocess.run(["umount", str(path)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "--lazy", str(path)], check=True)


def prlimit(resource, value):
    """A launcher that runs the program with one resource limit (soft and hard)."""
    return ("prlimit", f"--{resource}={value}", "--")


# ---- Checks shared by the conditions ----

def saved_file(root):
    return root / "userdata" / "venc_wrap_0.bin"


def files_problems(program, run, work, display, stdout_seen=True):
    """Problems of the files that a short run of `program` writes: the Y4M display (`display`), the
    stream file, the platform's saved frames; each holds only whole frames or packs of its own."""
    if program.name == "cam_display":
        problems, frames = y4m_file_problems(display)
        shown = ok_count(run.trace, "QM_MPI_VO_SendFrame")
        return problems + ([f"{frames} frame(s) in the display file, {shown} shown"] if frames != shown else [])
    if program.name == "cam_scale_encode":
        return stream_file_problems(work / "out.h264", run, stdout_seen=stdout_seen)
    if program.name == "cam_wrap_encode":
        return raw_frames_problems(saved_file(work / "root"), WRAP_FRAME)
    return []


def failure_line(path, reason):
    """A line that names `path` and `reason`."""
    return rf"{re.escape(str(path))}.*{re.escape(reason)}"


def one_line_problems(text, path, reason, where="standard error"):
    lines = [l for l in text.splitlines() if re.search(failure_line(path, reason), l)]
    return [] if len(lines) == 1 else [f"{len(lines)} lines on {where} name {path.name} and \"{reason}\", not one"]


VO_SUMMARY = re.compile(r"^VO layer 0: frames in (\d+), out (\d+), dropped (\d+)")


def display_count_problems(run, frames):
    """The exit summary's display line counts as out what the display file holds, the rest as dropped."""
    counts = next((m for m in map(VO_SUMMARY.match, run.summary) if m), None)
    if not counts:
        return ["no summary line for VO layer 0"]
    came, out, dropped = map(int, counts.groups())
    if (out, dropped) != (frames, came - frames):
        return [f"\"{counts.group(0)}\" for {frames} frame(s) in the file"]
    return []


def write_failure_problems(run, path, reason):
    """The worker's one line for the failed write of its stream file."""
    lines = [l for l in run.plain_stdout().splitlines() if WRITE_FAILED.match(l)]
    expected = [f"write {path} fail: {reason}"]
    return [] if lines == expected else [f"write failure lines {lines}, expected {expected}"]


# ---- Closed standard descriptors ----

CLOSED = {"stdin": "<&-", "stdout": ">&-", "stderr": "2>&-", "stdin, stdout and stderr": "<&- >&- 2>&-"}
# Runs that write more than a stdio buffer to standard output before they end: where that output
# goes shows only once the buffer is flushed.
CLOSED_RESULTS = 150
CLOSED_ARGS = {**LONG_ARGS, "cam_scale_encode": (*LONG_ARGS["cam_scale_encode"], "-o", "out.h264")}


def closed_descriptors(program, which, work):
    display = work / "display.y4m"
    launcher = ("sh", "-c", f'exec "$0" "$@" {CLOSED[which]}')
    run = launch(program, work, CLOSED_ARGS[program.name], env={"KESTRUM_DISPLAY": f"y4m:{display}"},
                 launcher=launcher, stop=under_way(program, CLOSED_RESULTS))
    stdout_seen = "stdout" not in which
    return (ended_in_order(run, program, stdout_seen=stdout_seen) + trace_file_problems(run.trace_path) +
            files_problems(program, run, work, display, stdout_seen))


# ---- FIFOs ----

# Each path setting of the platform: how its value names the path, and whether the platform writes it.
FIFO_SETTINGS = {"KESTRUM_TRACE": ("{}", True), "KESTRUM_DISPLAY": ("y4m:{}", True),
                 "KESTRUM_SOURCE": ("file:{}", False), "KESTRUM_IVS_SCRIPT": ("{}", False),
                 "KESTRUM_TIMELINE": ("{}", True), "KESTRUM_IVS_VIEW": ("y4m:{}", True)}


def refused_at_start_problems(program, work, env, refusal):
    """The platform refuses a setting at its start in one line that matches `refusal`; the program then
    ends by itself, exactly as a run whose platform does not start. (No SIGINT: on a loaded machine
    it could come before the program's first call, and end it before anything is refused.)"""
    reference = launch(program, workdir(work, "reference"), env={"KESTRUM_FAULTS": "QM_MPI_SYS_Init=-1"},
                       timeout=BOUND)
    run = launch(program, workdir(work, "run"), env=env, timeout=BOUND)
    lines = run.stderr.splitlines()
    problems = [] if len(lines) == 1 and re.search(refusal, lines[0], re.I) else \
        [f"standard error is not one line that refuses it ({refusal}):\n{run.stderr[-2000:]}"]
    if "qm mpi sys init fail!" not in run.stdout:
        problems.append("no \"qm mpi sys init fail!\"")
    if (run.returncode, run.stdout) != (reference.returncode, reference.stdout):
        problems.append(f"exit status {run.returncode} and standard output differ from a run whose platform "
                        f"does not start (exit status {reference.returncode})")
    return problems + [f"a run whose platform does not start: {p}" for p in ended_in_order(reference, program)]


def fifo_at_setting(program, setting, with_peer, work):
    """The platform refuses the FIFO at its start, in one line; the program then ends exactly as a
    run whose platform does not start."""
    fifo = work / "fifo"
    os.mkfifo(fifo)
    form, written = FIFO_SETTINGS[setting]
    with FifoPeer(fifo, reader=written) if with_peer else nullcontext() as peer:
        problems = refused_at_start_problems(program, work, {setting: form.format(fifo)},
                                             rf"^kestrum: {setting}=.*{re.escape(str(fifo))}.*regular file")
    if peer and peer.received:
        problems.append(f"the FIFO's reader got {len(peer.received)} bytes")
    return problems


def fifo_at_output(program, with_reader, work):
    """cam_scale_encode -o FIFO: without a reader the file cannot be opened; with one that drains it,
    the reader gets the whole stream."""
    fifo = work / "out.fifo"
    os.mkfifo(fifo)
    args = [*program.args[:program.args.index("-o") + 1], fifo.name]
    if not with_reader:
        run = launch(program, work, args, stop=under_way(program), timeout=BOUND)
        problems = [] if run.stdout.endswith(f"ERROR: open file: {fifo.name} fail, exit\n") else \
            ["the open failure is not the last line"]
        if (run.returncode, run.stderr, run.trace) != (1, f"open file {fifo.name}: No such device or address\n", []):
            problems.append(f"exit status {run.returncode}, {len(run.trace)} platform call(s), standard error "
                            f"{run.stderr!r}; expected 1, none and the cause")
        return problems
    with FifoPeer(fifo, reader=True) as reader:
        run = launch(program, work, args, stop=under_way(program))
    received = work / "received.h264"
    received.write_bytes(reader.received)
    return ended_in_order(run, program) + stream_file_problems(received, run)


def fifo_at_saved_file(program, with_reader, work):
    """A FIFO where the platform saves the camera channel: refused in one platform line; the run goes on."""
    target = saved_file(work / "root")
    target.parent.mkdir(parents=True)
    os.mkfifo(target)
    with FifoPeer(target, reader=True) if with_reader else nullcontext() as reader:
        run = launch(program, work, stop=under_way(program))
    problems = ended_in_order(run, program)
    refusals = [(l.level, l.text) for l in run.log() if l.function == "QM_MPI_VI_ChnSaveFile"]
    if len(refusals) != 1 or refusals[0][0] != 2 or target.name not in refusals[0][1]:
        problems.append(f"the platform's lines on the saved file: {refusals}, expected one at level 2 naming it")
    if not stat.S_ISFIFO(target.lstat().st_mode):
        problems.append("the FIFO was replaced")
    if reader and reader.received:
        problems.append(f"the FIFO's reader got {len(reader.received)} bytes")
    return problems


# ---- The platform root ----

def link_to(root, elsewhere):
    root.symlink_to(elsewhere, target_is_directory=True)


def folder_of_nobody(root, _):
    root.mkdir()
    shutil.chown(root, "nobody")


def folder_open_to_all(root, _):
    root.mkdir()
    root.chmod(0o777)


# A root that another user could have made first or could redirect: how it is made, and the reason
# the refusal gives.
UNSAFE_ROOTS = {
    "a symbolic link": (link_to, "it is a symbolic link"),
    "another user's folder": (folder_of_nobody, "it belongs to another user"),
    "a folder of mode 777": (folder_open_to_all, "users other than its owner may write in it (mode 0777)"),
}


def unsafe_root(program, kind, work):
    """A root that is not the user's own is refused at the platform's start, in one line that says why,
    and nothing is written where it leads."""
    make, reason = UNSAFE_ROOTS[kind]
    root, elsewhere = work / "shared-root", work / "elsewhere"
    elsewhere.mkdir()
    make(root, elsewhere)
    problems = refused_at_start_problems(program, work, {"KESTRUM_ROOT": str(root)},
                                         rf'^kestrum: KESTRUM_ROOT="{re.escape(str(root))}" .*{re.escape(reason)}')
    written = [p.name for p in (root if root.is_dir() and not root.is_symlink() else elsewhere).rglob("*")]
    return problems + ([f"written where the root leads: {written}"] if written else [])


# Where saved files go without KESTRUM_ROOT: the environment beyond HOME, and the root expected (from
# the run's folder). A runtime folder counts only when it is the user's own with mode 0700.
DEFAULT_ROOTS = {
    "the cache folder": ({}, "home/.cache/kestrum-root"),
    "XDG_CACHE_HOME": ({"XDG_CACHE_HOME": "{work}/cache"}, "cache/kestrum-root"),
    "XDG_RUNTIME_DIR": ({"XDG_RUNTIME_DIR": "{work}/run"}, "run/kestrum-root"),
    "XDG_RUNTIME_DIR open to others": ({"XDG_RUNTIME_DIR": "{work}/tmp"}, "home/.cache/kestrum-root"),
}


def default_root(program, kind, work):
    """Without KESTRUM_ROOT the frames are saved in a folder of the user's own, made with mode 0700.
    (SIGINT comes only once the run has called the platform: these runs all do, however slowly a
    loaded machine starts them.)"""
    (work / "run").mkdir(mode=0o700)
    (work / "tmp").mkdir()
    (work / "tmp").chmod(0o1777)
    extra, expected = DEFAULT_ROOTS[kind]
    env = {"KESTRUM_ROOT": "", "HOME": str(work / "home"), "XDG_CACHE_HOME": "", "XDG_RUNTIME_DIR": "",
           **{name: value.format(work=work) for name, value in extra.items()}}
    run = launch(program, work, env=env, stop=until_results(program, PATIENCE))
    root = work / expected
    problems = ended_in_order(run, program)
    if not saved_file(root).exists():
        return problems + [f"nothing saved under {root}: {[str(p) for p in work.rglob('venc_wrap_0.bin')]}"]
    if stat.S_IMODE(root.stat().st_mode) != 0o700:
        problems.append(f"{root} has mode {stat.S_IMODE(root.stat().st_mode):o}, not 700")
    return problems + raw_frames_problems(saved_file(root), WRAP_FRAME)


def two_runs_sharing_a_root(program, work):
    """A second run saving into the file that a first run saves into is refused (the file is locked),
    in one line; the first run's file holds its own whole frames only."""
    saved = saved_file(work / "root")
    second = None

    def start_second(_):
        nonlocal second
        if second is None and saved.exists() and saved.stat().st_size >= 4 * WRAP_FRAME:
            second = launch(program, workdir(work, "second"), env={"KESTRUM_ROOT": str(work / "root")},
                            stop=until_results(program, PATIENCE))
        return second is not None

    first = launch(program, work, stop=any_of(start_second, until_results(program, PATIENCE, NO_COUNT)))
    if second is None:
        return ["the first run saved no frames"]
    problems = [f"first run: {p}" for p in ended_in_order(first, program)]
    problems += [f"second run: {p}" for p in ended_in_order(second, program)]
    refusals = [l.text for l in second.log() if l.function == "QM_MPI_VI_ChnSaveFile"]
    if len(refusals) != 1 or "is being saved by another run" not in refusals[0]:
        problems.append(f"the second run's lines on the saved file: {refusals}, expected one refusal")
    saves = second.calls("QM_MPI_VI_ChnSaveFile")
    if [c["status"] & 0xFFFFFFFF for c in saves] != [0xA0000000 | MODULE_IDS["VI"] << 16 | 4 << 13 | ERR_CODE_BUSY]:
        problems.append(f"the second run's save-file calls: {saves}, expected one refused as busy")
    return problems + raw_frames_problems(saved, WRAP_FRAME)


# ---- A small file system that fills up ----

def full_output_file(program, work):
    with small_file_system(work / "fs", "128k") as fs:
        out = fs / "out.h264"
        run = launch(program, work, ("-W", "320", "-H", "240", "-w", "320", "-h", "240", "-o", out))
        return (ended_in_order(run, program, signals=()) + write_failure_problems(run, out, NO_SPACE) +
                stream_file_problems(out, run, last_write_failed=True))


def full_display_file(program, work):
    with small_file_system(work / "fs", "1m") as fs:
        display = fs / "display.y4m"
        run = launch(program, work, env={"KESTRUM_DISPLAY": f"y4m:{display}"},
                     stop=any_of(after_calls("QM_MPI_VO_SendFrame", 40, ok_only=False), under_way(program, NO_COUNT)))
        problems, frames = y4m_file_problems(display)
    problems += ended_in_order(run, program, stderr_allowed=(failure_line(display, NO_SPACE),))
    problems += one_line_problems(run.stderr, display, NO_SPACE)
    return problems + display_count_problems(run, frames)


VIEW_DROPPED = re.compile(r"^IVS channel 0: (\d+) of the (\d+) frames of its view were dropped$")


def full_view_file(program, work):
    """The detector's view fills the file system: told once, the file ends at its last whole picture,
    the run goes on, and the pictures not written are counted when the view closes."""
    with small_file_system(work / "fs", "1m") as fs:
        view = fs / "view.y4m"
        run = launch(program, work, env={"KESTRUM_IVS_VIEW": f"y4m:{view}"},
                     stop=any_of(after_calls(program.get_call, 40), under_way(program, NO_COUNT)))
        problems, frames = y4m_file_problems(view)
    problems += ended_in_order(run, program, stderr_allowed=(failure_line(view, NO_SPACE),))
    problems += one_line_problems(run.stderr, view, NO_SPACE)
    counts = [m for m in map(VIEW_DROPPED.match, run.log_texts()) if m]
    if len(counts) != 1 or int(counts[0].group(2)) - int(counts[0].group(1)) != frames:
        problems.append(f"the view's count of dropped pictures: {[m.group(0) for m in counts]}, for {frames} "
                        "picture(s) in the file")
    return problems


def full_saved_file(program, work):
    with small_file_system(work / "fs", "1m") as fs:
        saved = saved_file(fs)
        filled = stalled(saved, WRAP_FRAME)
        # Its results alone do not end the run: the saved frames must have filled the file system.
        run = launch(program, work, env={"KESTRUM_ROOT": str(fs)},
                     stop=any_of(lambda t: filled(t) and ok_count(t, program.get_call) >= program.results,
                                 under_way(program, NO_COUNT)))
        problems = raw_frames_problems(saved, WRAP_FRAME)
        size = saved.stat().st_size if saved.exists() else 0
    problems += ended_in_order(run, program)
    problems += one_line_problems(run.stdout + run.stderr, saved, NO_SPACE, "the output")
    return problems + ([] if size else ["no frame was saved"])


def full_trace(program, work):
    """The trace on a small file system. The run's stop cannot wait for calls in the trace, which
    ends when the file system is full: it comes once the trace has stopped growing."""
    with small_file_system(work / "fs", "32k") as fs:
        trace = fs / "trace.jsonl"
        run = launch(program, work, LONG_ARGS[program.name], env={"KESTRUM_TRACE": str(trace)},
                     stop=any_of(stalled(trace, 16 << 10), under_way(program, NO_COUNT)))
        problems = trace_file_problems(trace)
    problems += ended_in_order(run, program, stderr_allowed=(failure_line(trace, NO_SPACE),), trace_whole=False)
    return problems + one_line_problems(run.stderr, trace, NO_SPACE)


# ---- RLIMIT_FSIZE ----

def file_size_limit_output(program, work):
    limit = 128 << 10
    run = launch(program, work, ("-W", "320", "-H", "240", "-w", "320", "-h", "240", "-o", "out.h264"),
                 launcher=prlimit("fsize", limit))
    return (ended_in_order(run, program, signals=()) + write_failure_problems(run, "out.h264", TOO_LARGE) +
            stream_file_problems(work / "out.h264", run, last_write_failed=True))


def file_size_limit_trace(program, work, limit=32 << 10):
    """The trace (and cam_display's Y4M display, cam_wrap_encode's saved frames) under a file-size
    limit: each failed write reported once, nothing cut mid-frame or mid-line, no SIGXFSZ."""
    trace, display = work / "limited-trace.jsonl", work / "display.y4m"
    args = ("-w", "160", "-h", "120") if program.name == "cam_display" else LONG_ARGS[program.name]
    run = launch(program, work, args, env={"KESTRUM_TRACE": str(trace), "KESTRUM_DISPLAY": f"y4m:{display}"},
                 launcher=prlimit("fsize", limit),
                 stop=any_of(stalled(trace, limit // 2), under_way(program, NO_COUNT)))
    allowed = [failure_line(trace, TOO_LARGE), failure_line(display, TOO_LARGE)]
    problems = ended_in_order(run, program, stderr_allowed=allowed, trace_whole=False)
    problems += trace_file_problems(trace) + one_line_problems(run.stderr, trace, TOO_LARGE)
    if program.name == "cam_display":
        y4m, frames = y4m_file_problems(display)
        problems += y4m + one_line_problems(run.stderr, display, TOO_LARGE) + display_count_problems(run, frames)
    if program.name == "cam_wrap_encode":
        problems += raw_frames_problems(saved_file(work / "root"), WRAP_FRAME)
    return problems


def timeline_file_problems(path):
    """A timeline cut short holds whole events only: "[", then one event and its comma per line."""
    lines = path.read_text(errors="replace").split("\n") if path.exists() else []
    if not lines or lines[0] != "[":
        return [f"{path.name} does not begin with a line \"[\""]
    if lines[-1] != "":
        return [f"{path.name} ends inside a line: {lines[-1][-80:]!r}"]
    for number, line in enumerate(lines[1:-1], 2):
        try:
            event = json.loads(line[:-1]) if line.endswith(",") else None
        except ValueError:
            event = None
        if not isinstance(event, dict):
            return [f"line {number} of {path.name} is not one event and its comma: {line[:80]!r}"]
    return [] if len(lines) > 2 else [f"{path.name} holds no event"]


def file_size_limit_timeline(program, work, limit=32 << 10):
    """The timeline (and the trace) under a file-size limit: the failed write reported once, the file
    cut at a whole event, the run going on to its end."""
    timeline, trace = work / "limited-timeline.json", work / "limited-trace.jsonl"
    run = launch(program, work, LONG_ARGS[program.name], env={"KESTRUM_TIMELINE": str(timeline),
                                                               "KESTRUM_TRACE": str(trace)},
                 launcher=prlimit("fsize", limit),
                 stop=any_of(stalled(timeline, limit // 2), under_way(program, NO_COUNT)))
    allowed = [failure_line(timeline, TOO_LARGE), failure_line(trace, TOO_LARGE)]
    problems = ended_in_order(run, program, stderr_allowed=allowed, trace_whole=False)
    return problems + timeline_file_problems(timeline) + one_line_problems(run.stderr, timeline, TOO_LARGE)


# ---- RLIMIT_AS: the address-space sweep ----

# One configuration of the sweep: a program, its arguments and settings, and the file it writes.
@dataclass(frozen=True)
class Setup:
    name: str
    program: str
    args: tuple
    env: tuple = ()             # (setting, value) pairs; "{work}" and "{clip}" stand for the run's folder and the clip
    stream: tuple | None = None  # (file name, demuxer, codec) of the stream file the run writes


CODEC_FILES = {"h264": ("out.h264", "h264", "h264"), "h265": ("out.h265", "hevc", "h265"),
               "mjpeg": ("out.mjpeg", "mjpeg", "mjpeg")}
WRAP_CODECS = {"h264": "8", "mjpeg": "9", "h265": "12"}
Y4M_DISPLAY = (("KESTRUM_DISPLAY", "y4m:{work}/display.y4m"),)
Y4M_VIEW = (("KESTRUM_IVS_VIEW", "y4m:{work}/view.y4m"),)


def sweep_setups():
    setups = []
    for codec in CODEC_FILES:
        setups.append(Setup(f"cam_encode_resize -e {codec}", "cam_encode_resize",
                            ("-e", codec, *PROGRAMS["cam_encode_resize"].args)))
        name = CODEC_FILES[codec][0]
        setups.append(Setup(f"cam_scale_encode -e {codec}", "cam_scale_encode",
                            ("-e", codec, "-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "5", "-o", name),
                            stream=CODEC_FILES[codec]))
        setups.append(Setup(f"cam_wrap_encode --codec {WRAP_CODECS[codec]}", "cam_wrap_encode",
                            (*PROGRAMS["cam_wrap_encode"].args[:-1], WRAP_CODECS[codec])))
    return setups + [
        Setup("cam_scale_encode H.265 4096x4096", "cam_scale_encode",
              ("-e", "h265", "-W", "640", "-H", "480", "-w", "4096", "-h", "4096", "-c", "1", "-o", "out.h265"),
              stream=CODEC_FILES["h265"]),
        Setup("cam_scale_encode 4K H.264 camera", "cam_scale_encode",
              ("-W", "3840", "-H", "2160", "-w", "3840", "-h", "2160", "-c", "5", "-o", "out.h264"),
              stream=CODEC_FILES["h264"]),
        Setup("cam_encode_resize 1080p video file as the camera", "cam_encode_resize",
              ("-w", "1920", "-h", "1080", "-c", "20"), env=(("KESTRUM_SOURCE", "file:{clip}"),)),
        Setup("cam_display Y4M display", "cam_display", PROGRAMS["cam_display"].args, env=Y4M_DISPLAY),
        Setup("cam_motion_detect", "cam_motion_detect", PROGRAMS["cam_motion_detect"].args),
        Setup("cam_motion_detect Y4M view", "cam_motion_detect", PROGRAMS["cam_motion_detect"].args, env=Y4M_VIEW),
    ]


SWEEP_SETUPS = sweep_setups()
SWEEP_TOP = 1 << 30
SWEEP_STEP = 32 << 20
# The sweep also looks closely just above the floor, where the platform's own start meets the limit.
SWEEP_NEAR_FLOOR = (0, 2 << 20, 4 << 20, 8 << 20, 16 << 20, 24 << 20)
# The whole sweep (every limit, twice) runs where DEMO_MEMORY_SWEEP=full; otherwise a sample of it: a
# few limits per configuration, drawn from the seed.
FULL_SWEEP = os.environ.get("DEMO_MEMORY_SWEEP") == "full"
SAMPLE_LIMITS = 2
# The dynamic loader's own refusal, when not even the program's libraries fit.
LOADER_LINE = re.compile(r"error while loading shared libraries|cannot (allocate|map)", re.I)
# A line that says memory ran out: the platform's, the codec library's own, or the program's own for a
# worker thread that the system could not make (EAGAIN, 11: no room for its stack).
MEMORY_LINE = re.compile(r"memory|^x26[45] \[error\]: malloc of size \d+ failed|pthread_create \w+ fail.* 11$",
                         re.I | re.M)
MEMORY_STDERR = (CODEC_LIBRARY_LINE, r"^kestrum: .*memory")

_measured = {}
_measured_lock = threading.Lock()


def measured_once(key, measure):
    """What `measure` finds, found once per run of the tests for each `key`."""
    with _measured_lock:
        if key not in _measured:
            _measured[key] = measure()
        return _measured[key]


def start_need(name):
    """The least address space (bytes, to 256 KiB) in which `name` starts and prints its usage text,
    measured in this run of the tests: the loader's floor, below which nothing of the program runs."""

    def bisect():
        low, high = 16 << 20, 4 << 30
        while high - low > 256 << 10:
            middle = (low + high) // 2
            started = subprocess.run([*prlimit("as", middle), *build_command(name, "-?")],
                                     capture_output=True).returncode == 0
            low, high = (low, middle) if started else (middle, high)
        return high

    return measured_once(("floor", name), bisect)


def clip_1080p(base):
    """A short 1080p clip for the video file camera, made once per run of the tests in `base`."""

    def make():
        path = base / "clip-1080p.mp4"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30",
                        "-frames:v", "10", "-c:v", "libx264", "-preset", "ultrafast", str(path)], check=True)
        return path

    return measured_once("clip", make)


def sweep_limits(setup, rng):
    """The address-space limits of `setup`: from the program's floor up to 1 GiB, closely just above the
    floor and then every SWEEP_STEP, each twice; or, for the sample, SAMPLE_LIMITS of them."""
    floor = start_need(setup.program)
    limits = sorted({floor + d for d in SWEEP_NEAR_FLOOR} | set(range(floor, SWEEP_TOP + 1, SWEEP_STEP)))
    return [l for l in limits for _ in range(2)] if FULL_SWEEP else sorted(rng.sample(limits, SAMPLE_LIMITS))


def address_space_run(setup, limit, work):
    """One run of `setup` under an address-space limit: it ends in order, with exit status 0, or 1 and a
    line that names memory, or the loader's 127 where not even the libraries fit; no file cut short."""
    program = PROGRAMS[setup.program]
    clip = clip_1080p(work.parent.parent) if any("{clip}" in v for _, v in setup.env) else None
    env = {k: v.format(work=work, clip=clip) for k, v in setup.env}
    run = launch(program, work, setup.args, env=env, launcher=prlimit("as", limit), stop=under_way(program))
    if run.returncode == 127 and not run.trace and LOADER_LINE.search(run.stderr):
        return []
    problems = ended_in_order(run, program, stderr_allowed=MEMORY_STDERR)
    if run.returncode != 0 and not MEMORY_LINE.search(run.stdout + run.stderr):
        problems.append(f"exit status {run.returncode} and no line names memory")
    problems += sweep_files_problems(setup, run, work)
    return [f"address space {limit / (1 << 20):.2f} MiB: {p}" for p in problems] + \
        ([f"stdout (end):\n{run.stdout[-1500:]}"] if problems else [])


def sweep_files_problems(setup, run, work):
    """What the run wrote holds whole packs or frames only; a file it never got to write may be missing."""
    if setup.stream:
        name, demuxer, codec = setup.stream
        written = work / name
        if not written.exists() and not pack_lengths(run):
            return []
        return stream_file_problems(written, run, demuxer=demuxer, codec=codec)
    display = work / "display.y4m"
    if setup.program == "cam_display" and display.exists():
        return files_problems(PROGRAMS[setup.program], run, work, display)
    saved = saved_file(work / "root")
    if setup.program == "cam_wrap_encode" and saved.exists():
        return raw_frames_problems(saved, WRAP_FRAME)
    view = work / "view.y4m"
    if setup.env == Y4M_VIEW and view.exists():
        return y4m_file_problems(view)[0]
    return []


def address_space_sweep(setup, work):
    """The sweep (or its sample) of one configuration; the limits come from this run's measurements."""
    rng = random.Random(f"{SIGNAL_SEED}:{setup.name}")
    problems = []
    for i, limit in enumerate(sweep_limits(setup, rng)):
        run_dir = workdir(work, str(i))
        found = address_space_run(setup, limit, run_dir)
        # A run that passed leaves nothing behind; a failed one keeps its folder, named in its problems.
        if found:
            problems += [*found[:-1], f"kept in {run_dir}", found[-1]]
        else:
            shutil.rmtree(run_dir, ignore_errors=True)
    return problems


# ---- RLIMIT_NOFILE ----

NOFILE_LEVELS = (5, 8, 16)


def descriptor_limit(program, limit, work):
    """Ends in order, or fails with a line that says what failed (a descriptor the platform could not
    open, its trace perhaps)."""
    run = launch(program, work, launcher=prlimit("nofile", limit), stop=under_way(program))
    # A trace that could not be opened leaves no calls to judge the run by.
    problems = ended_in_order(run, program, stderr_allowed=(r"^kestrum: ",), trace_whole=bool(run.trace))
    report = EXIT_REPORT_STATUS.search(run.stdout)
    failed = run.returncode != 0 or not report or report.group(1) != "0"
    if failed and TOO_MANY_FILES not in run.stdout + run.stderr:
        problems.append(f"the run failed (exit status {run.returncode}) and no line says \"{TOO_MANY_FILES}\"")
    return problems


# ---- SIGTERM and SIGHUP at random moments ----

SIGNAL_RUNS = 8


def signals_at_random_moments(program, signo, work):
    rng = random.Random(f"{SIGNAL_SEED}:{program.name}:{signo}")
    normal, timeline = normal_timeline(program, workdir(work, "normal"))
    problems = []
    for i in range(SIGNAL_RUNS):
        plan = make_plan(rng, program, timeline, [], signo)
        run, sent, _ = run_with_signals(program, plan, workdir(work, str(i)))
        found, _ = signal_run_problems(run, sent, plan, program, names(main_calls(normal)))
        # The first failed run in full, the others in a line each.
        if found:
            problems.append(f"{plan}: {'; '.join(found)}" if problems else
                            describe(run, found, f"{plan}; DEMO_SIGNAL_SEED={SIGNAL_SEED}"))
    return problems


# ---- Codecs that refuse a picture size ----

CODEC_REFUSALS = {"cam_scale_encode": (("-e", "h265", "-w", "8192", "-h", "16", "-c", "1"), (8192, 16)),
                  "cam_wrap_encode": (("-r", "0", "-w", "16", "-h", "8192", "-W", "16", "-H", "8192"), (16, 8192))}


def codec_refusal(program, work):
    """The channel's creation fails with one platform line naming the codec and the size; every get
    then fails with its line until SIGINT."""
    args, (width, height) = CODEC_REFUSALS[program.name]
    run = launch(program, work, args, stop=under_way(program))
    problems = ended_in_order(run, program)
    lines = [l for l in run.log() if l.function == "QM_MPI_VENC_CreateChn"]
    if not (len(lines) == 1 and lines[0].level == 2 and re.search(r"x265|hevc|h\.?265", lines[0].text, re.I)
            and re.search(rf"\b{width}\s*x\s*{height}\b", lines[0].text)):
        problems.append(f"the platform's lines on the creation: {[(l.level, l.text) for l in lines]}, expected one "
                        f"at level 2 naming the codec and {width}x{height}")
    if all(c["status"] == 0 for c in run.calls("QM_MPI_VENC_CreateChn")):
        problems.append("the encoder channel was created")
    failed_gets = sum(1 for c in run.calls("QM_MPI_VENC_GetStream") if c["status"] != 0)
    get_lines = run.plain_stdout().count("QM_MPI_VENC_GetStream fail")
    if not failed_gets or get_lines != failed_gets:
        problems.append(f"{failed_gets} failed get(s), {get_lines} line(s) on them")
    return problems


# ---- Codecs whose footprint does not fit the address space ----

# (program, arguments, address space above its start need in MiB, the encoder's size): libx265 at
# 4096x4096 with a few hundred MiB left, where it crashed in its open, and at 1080p just above the
# loader's floor, where it waited forever for worker threads it could not start.
CODEC_MEMORY = [("cam_scale_encode", ("-W", "640", "-H", "480", "-e", "h265", "-w", "4096", "-h", "4096", "-c", "1"),
                 96, (4096, 4096)),
                ("cam_encode_resize", ("-e", "h265", "-c", "20"), 16, (1920, 1080)),
                ("cam_encode_resize", ("-e", "h265", "-c", "20"), 64, (1920, 1080))]
VENC_NOMEM = 0xA004800C


def codec_memory(program, args, extra_mb, size, work):
    """The channel's creation is refused with the no-memory status and one line saying how much the
    encoder needs; the codec is never started, and the run ends in order."""
    limit = start_need(program.name) + (extra_mb << 20)
    run = launch(program, work, args, launcher=prlimit("as", limit), stop=under_way(program))
    problems = ended_in_order(run, program)
    creations = [c["status"] & 0xFFFFFFFF for c in run.calls("QM_MPI_VENC_CreateChn")]
    if creations != [VENC_NOMEM]:
        problems.append(f"QM_MPI_VENC_CreateChn statuses {[hex(c) for c in creations]}, expected [{VENC_NOMEM:#x}]")
    needs = re.compile(rf"^VENC channel 0: not enough memory for an H\.265 encoder of {size[0]}x{size[1]} "
                       r"\(needs about \d+ MB\)$")
    lines = [(l.level, l.text) for l in run.log() if l.function == "QM_MPI_VENC_CreateChn"]
    if len(lines) != 1 or lines[0][0] != 2 or not needs.match(lines[0][1]):
        problems.append(f"the platform's lines on the creation: {lines}, expected one at level 2 saying how much "
                        f"memory the encoder needs")
    return [f"address space {limit >> 20} MiB: {p}" for p in problems]


# ---- Standard output through a pipe ----

def pipe_killed(program, work, streams=5):
    """Killed once the trace shows `streams` streams released, the program has written each one's line
    into the pipe already: standard output is line-buffered."""
    tmp, trace_path, env = program_env(work, FAST)
    proc = subprocess.Popen(build_command(program.name, *LONG_ARGS[program.name]), env=env, cwd=tmp,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    received = []
    reader = threading.Thread(target=lambda: received.append(proc.stdout.read()))
    reader.start()
    released = 0
    deadline = time.monotonic() + BOUND * TIMEOUT_SCALE
    while proc.poll() is None and time.monotonic() < deadline:
        released = sum(1 for c in read_trace(trace_path, garbage=[]) if c["call"] == program.release_call)
        if released >= streams:
            proc.kill()
            break
        time.sleep(0.002)
    else:
        proc.kill()
    proc.wait()
    reader.join()
    if proc.returncode != -signal.SIGKILL or released < streams:
        return [f"ended with {proc.returncode} after {released} stream(s), before it could be killed after {streams}"]
    lines = len(pack_lengths(Run([], proc.returncode, received[0].decode(errors="replace"), "")))
    return [] if lines >= released else [f"{lines} per-frame line(s) came through the pipe, {released} streams "
                                         f"were released"]


# ---- Standard output that takes nothing more, or fails ----

# What makes the worker write a line per pass where its results alone do not.
STALL_SETTINGS = {"cam_display": {"KESTRUM_FAULTS": "QM_MPI_VI_GetChnFrame=-1"}}


def fill(fd):
    """Writes into the pipe behind the non-blocking `fd` until it takes nothing more."""
    while True:
        try:
            os.write(fd, b"x" * 4096)
        except BlockingIOError:
            return


def stdout_stalled(program, work):
    """Standard output a pipe that nobody reads, full while the worker writes its lines: SIGINT still
    ends the run in order. The lines that found the pipe full are lost, which the exit status says."""
    settings = STALL_SETTINGS.get(program.name, {})
    tmp, trace_path, env = program_env(work, {**FAST, **settings})
    read_end, write_end = os.pipe()
    # An open file of its own on the same pipe: the program's standard output stays blocking.
    filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
    proc = subprocess.Popen(build_command(program.name, *LONG_ARGS[program.name]), env=env, cwd=tmp,
                            stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        def gets():
            return sum(1 for c in read_trace(trace_path, garbage=[]) if c["call"] == program.get_call)

        deadline = time.monotonic() + BOUND * TIMEOUT_SCALE
        while proc.poll() is None and gets() < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        fill(filler)
        # The worker's next line finds the pipe full: it waits in its write and takes nothing more.
        seen, since = gets(), time.monotonic()
        while proc.poll() is None and time.monotonic() < deadline:
            count = gets()
            if count != seen:
                seen, since = count, time.monotonic()
            elif time.monotonic() - since >= 2.5 * TIMEOUT_SCALE:
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=BOUND * TIMEOUT_SCALE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return [f"SIGINT did not end the run within {BOUND}s while standard output took nothing more"]
        stderr = proc.stderr.read().decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(filler)
        os.close(read_end)
    run = Run([], proc.returncode, "", stderr, read_trace(trace_path, garbage=[]))
    faults = settings.get("KESTRUM_FAULTS", "")
    return ended_in_order(run, program, faulted={faults.split("=")[0]}, stdout_seen=False, stdout_lost=True)


def stdout_full(program, work):
    """Standard output on a full device: every line is lost, and the exit status says so."""
    run = launch(program, work, launcher=("sh", "-c", 'exec "$0" "$@" >/dev/full'), stop=under_way(program))
    return ended_in_order(run, program, stdout_seen=False, stdout_lost=True)


# ---- A step of the worker's pass that fails at once ----

# (programs, situation, arguments (None: the short run's), settings): the worker's get or release fails
# at once on every pass, or the pipeline delivers nothing.
FAILING_STEPS = [
    (("cam_display",), "camera channel that does not exist", ("-w", "320", "-h", "240", "-I", "5"), {}),
    (("cam_display",), "release fails", None, {"KESTRUM_FAULTS": "QM_MPI_VI_ReleaseChnFrame=1"}),
    (("cam_motion_detect",), "get fails", None, {"KESTRUM_FAULTS": "QM_MPI_IVS_GetResults=-1"}),
    (("cam_motion_detect",), "release fails", None, {"KESTRUM_FAULTS": "QM_MPI_IVS_ReleaseResults=-1"}),
    (("cam_wrap_encode",), "encoder refuses the codec",
     ("-w", "320", "-h", "240", "-W", "320", "-H", "240", "-L", "128", "--codec", "0"), {}),
    (ENCODERS, "get fails", None, {"KESTRUM_FAULTS": "QM_MPI_VENC_GetStream=-1"}),
    (ENCODERS, "release fails", None, {"KESTRUM_FAULTS": "QM_MPI_VENC_ReleaseStream=-1"}),
]
# Seconds such a run lasts, and the failed calls it may make meanwhile: one a wait bound (half a second
# at least) at most, where a retry at once makes tens of thousands.
FAILING_STEP_SECONDS = 3
FAILING_STEP_CALLS = 60


def seconds_after_start(seconds):
    """True `seconds` after the run's first platform call: its SIGINT handler is installed by then."""
    started = None

    def ready(trace):
        nonlocal started
        if trace and started is None:
            started = time.monotonic()
        return started is not None and time.monotonic() - started >= seconds

    return ready


def failing_step(program, args, settings, work):
    faults = settings.get("KESTRUM_FAULTS", "")
    run = launch(program, work, args, env=settings, stop=seconds_after_start(FAILING_STEP_SECONDS * TIMEOUT_SCALE))
    problems = ended_in_order(run, program, faulted={faults.split("=")[0]})
    failed = sum(1 for c in run.trace if c["call"] in (program.get_call, program.release_call) and c["status"] != 0)
    if not 1 <= failed <= FAILING_STEP_CALLS * TIMEOUT_SCALE:
        problems.append(f"{failed} failed get(s) and release(s) in {FAILING_STEP_SECONDS}s: expected 1 to "
                        f"{FAILING_STEP_CALLS}")
    return problems


# ---- A frame count that ends cam_wrap_encode ----

def loop_count(program, count, work):
    run = launch(program, work, ("-w", "320", "-h", "240", "-W", "320", "-H", "240", "-r", "0", "--codec", "8",
                                 "--loop_count", count), timeout=BOUND)
    problems = ended_in_order(run, program, signals=())
    streams = ok_count(run.trace, "QM_MPI_VENC_GetStream")
    if streams != count:
        problems.append(f"{streams} stream(s) taken, expected {count}")
    if "test running exit:0\n" not in run.stdout:
        problems.append("no exit report with run status 0")
    return problems


# ---- Exit statuses ----

BINDERS = ("cam_encode_resize", "cam_motion_detect", "cam_scale_encode", "cam_wrap_encode")
WRAP_ARGS = ("-w", "320", "-h", "240", "-W", "320", "-H", "240", "-L", "128")
# (programs, situation, arguments (None: the short run's), platform faults or settings, exit status)
EXIT_STATUSES = [
    (ALL, "-?", ("-?",), "", 0),
    (("cam_wrap_encode",), "--help", ("--help",), "", 0),
    (ALL, "unrecognised option", ("-x",), "", 2),
    (ALL, "missing value", ("-w",), "", 2),
    (("cam_encode_resize", "cam_scale_encode"), "invalid codec name", ("-e", "h263"), "", 2),
    *[(("cam_wrap_encode",), f"option without effect {' '.join(args)}", args, "", 2)
      for args in [("-c", "5"), ("-d", "x"), ("-n", "1"), ("--aiq",), ("--pixel_format",), ("--device_name", "x"),
                   ("--camera_num", "1")]],
    (("cam_wrap_encode",), "ambiguous long option --w", ("--w", "320"), "", 2),
    (tuple(p for p in ALL if p != "cam_scale_encode"), "platform start fails", None, "QM_MPI_SYS_Init=-1", 1),
    # Its teardown runs on: the stop of the encoder's reception is refused as "not initialised".
    (("cam_scale_encode",), "platform start fails", None, "QM_MPI_SYS_Init=-1", 0x10),
    (BINDERS, "bind fails", None, "QM_MPI_SYS_Bind=0xA0028003", 1),
    (("cam_scale_encode",), "output file cannot be opened", ("-o", "no/such/dir/out.h264"), "", 1),
    (("cam_scale_encode",), "write of the stream file fails", ("-w", "160", "-h", "120", "-o", "/dev/full"), "", 1),
    (ALL, "nonzero run status", None, "QM_MPI_VI_DisableDev=0xA0088012", 1),
    # A set-up step that fails: the run goes on, and its exit status says that it did not do its job.
    (("cam_scale_encode",), "camera channel refused", ("-W", "1", "-H", "1", "-w", "320", "-h", "240"), "", 1),
    (("cam_wrap_encode",), "encoder refuses the codec", (*WRAP_ARGS, "--codec", "0"), "", 1),
    (("cam_display",), "display layer of size 0", ("-w", "0", "-h", "0"), "", 1),
    (("cam_display",), "display layer that does not exist", ("-w", "320", "-h", "240", "-l", "-1"), "", 1),
    (("cam_motion_detect",), "detector refuses the size", ("-w", "1", "-h", "1"), "", 1),
    (("cam_display",), "Y4M display on a full device", None, {"KESTRUM_DISPLAY": "y4m:/dev/full"}, 1),
    (("cam_display",), "Y4M display in no folder", None, {"KESTRUM_DISPLAY": "y4m:/nonexistent/d.y4m"}, 1),
    (("cam_encode_resize", "cam_scale_encode"), "failed stop of the reception", ("-w", "160", "-h", "120", "-c", "0"),
     "QM_MPI_VENC_StopRecvFrame=0xA0048009", 9),
    (("cam_encode_resize", "cam_scale_encode"), "failed stop of the reception, low byte 0",
     ("-w", "160", "-h", "120", "-c", "0"), "QM_MPI_VENC_StopRecvFrame=0xA0048100", 1),
]


def exit_status_of(program, args, faults, expected, work):
    settings = faults if isinstance(faults, dict) else {"KESTRUM_FAULTS": faults} if faults else {}
    faults = settings.get("KESTRUM_FAULTS", "")
    run = launch(program, work, args, env=settings, stop=under_way(program))
    problems = [] if run.returncode == expected else [f"exit status {run.returncode}, expected {expected}"]
    if run.trace:
        problems += ended_in_order(run, program, faulted={faults.split("=")[0]})
    elif faults:
        problems.append("no platform call")
    return problems


# ---- The table ----

def cases():
    table = []

    def add(condition, programs, check, skip=""):
        table.extend(Case(condition, name, functools.partial(check, PROGRAMS[name]), skip) for name in programs)

    # The longest cases first, so that the pool does not end on them.
    for signo in (signal.SIGTERM, signal.SIGHUP):
        add(f"{signo.name} at random moments", ALL, functools.partial(signals_at_random_moments, signo=signo))
    for which in CLOSED:
        add(f"closed {which}", ALL, functools.partial(closed_descriptors, which=which))
    for setting in FIFO_SETTINGS:
        for peer in (False, True):
            add(f"FIFO {'with' if peer else 'without'} its peer at {setting}", ALL,
                functools.partial(fifo_at_setting, setting=setting, with_peer=peer))
    for peer in (False, True):
        add(f"FIFO {'with' if peer else 'without'} a reader at -o", ["cam_scale_encode"],
            functools.partial(fifo_at_output, with_reader=peer))
        add(f"FIFO {'with' if peer else 'without'} a reader at the saved file", ["cam_wrap_encode"],
            functools.partial(fifo_at_saved_file, with_reader=peer))
    for kind, (make, _) in UNSAFE_ROOTS.items():
        add(f"root is {kind}", ALL, functools.partial(unsafe_root, kind=kind),
            "another user's folder is made by chown, as root" if make is folder_of_nobody and os.geteuid() else "")
    for kind in DEFAULT_ROOTS:
        add(f"default root: {kind}", ["cam_wrap_encode"], functools.partial(default_root, kind=kind))
    add("two runs sharing a root", ["cam_wrap_encode"], two_runs_sharing_a_root)
    add("full file system at -o", ["cam_scale_encode"], full_output_file)
    add("full file system at the Y4M display", ["cam_display"], full_display_file)
    add("full file system at the detector's view", ["cam_motion_detect"], full_view_file)
    add("full file system at the saved file", ["cam_wrap_encode"], full_saved_file)
    add("full file system at the trace", ALL, full_trace)
    add("RLIMIT_FSIZE at -o", ["cam_scale_encode"], file_size_limit_output)
    add("RLIMIT_FSIZE at the trace and the display", ALL, file_size_limit_trace)
    add("RLIMIT_FSIZE at the timeline", ALL, file_size_limit_timeline)
    for setup in SWEEP_SETUPS:
        table.append(Case(f"RLIMIT_AS {'sweep' if FULL_SWEEP else 'sample'}", setup.name,
                          functools.partial(address_space_sweep, setup),
                          "sanitizers reserve terabytes of address space: no limit leaves them room"
                          if SANITIZERS else ""))
    for limit in NOFILE_LEVELS:
        add(f"RLIMIT_NOFILE {limit}", ALL, functools.partial(descriptor_limit, limit=limit),
            "UBSan's check of an object's type probes its memory through a pipe: two descriptors more, "
            "which a program at its busiest does not leave below 16"
            if "undefined" in SANITIZERS and limit < 16 else "")
    add("codec refuses the size", list(CODEC_REFUSALS), codec_refusal)
    for name, args, extra, size in CODEC_MEMORY:
        add(f"H.265 at {size[0]}x{size[1]} in start + {extra} MiB", [name],
            functools.partial(codec_memory, args=args, extra_mb=extra, size=size),
            "sanitizers reserve terabytes of address space: no limit leaves them room" if SANITIZERS else "")
    add("stdout a pipe, killed", ENCODERS, pipe_killed)
    add("stdout a pipe that nobody reads, SIGINT", ALL, stdout_stalled)
    add("stdout on a full device", ALL, stdout_full)
    for programs, situation, args, settings in FAILING_STEPS:
        add(f"failing at once: {situation}", programs,
            functools.partial(failing_step, args=args, settings=settings))
    for count in (0, 1, 5):
        add(f"--loop_count {count}", ["cam_wrap_encode"], functools.partial(loop_count, count=count))
    for programs, situation, args, faults, expected in EXIT_STATUSES:
        add(f"exit status: {situation}", programs,
            functools.partial(exit_status_of, args=args, faults=faults, expected=expected))
    return table


CASES = cases()


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory):
    """Every selected case of the module, run at once on the pool: its problems, or what it raised."""
    selected = [item.callspec.params["case"] for item in request.session.items
                if item.module is sys.modules[__name__] and hasattr(item, "callspec")
                and "case" in item.callspec.params]
    runnable = [c for c in selected if not c.skip]
    base = tmp_path_factory.mktemp("os-faults")
    seconds = {}

    def timed(i, case):
        start = time.monotonic()
        try:
            return case.check(work=workdir(base, str(i)))
        finally:
            seconds[str(case)] = time.monotonic() - start

    results = run_all([functools.partial(timed, i, c) for i, c in enumerate(runnable)])
    slowest = sorted(seconds.items(), key=lambda item: -item[1])[:5]
    print(f"\nDEMO_SIGNAL_SEED={SIGNAL_SEED}; {len(runnable)} cases; the slowest: " +
          ", ".join(f"{name} {s:.1f}s" for name, s in slowest))
    yield {str(c): r for c, r in zip(runnable, results)}
    shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_condition_ends_the_run_in_order_and_leaves_whole_files(case, outcomes):
    if case.skip:
        pytest.skip(case.skip)
    result = outcomes[str(case)]
    if isinstance(result, BaseException):
        raise result
    assert not result, f"{case}:\n  " + "\n  ".join(result)
