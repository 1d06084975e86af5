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

import dataclasses
import errno
import fcntl
import functools
import json
import os
import pwd
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from conftest import (BIN_DIR, TIMEOUT_SCALE, OutputDrain, Run, after_calls, build_command, main_calls, names,
                      ok_count, program_env, read_trace, run_in)
from outputs import pack_lengths, raw_frames_problems, stream_file_problems, trace_file_problems, y4m_file_problems
from robustness import (EXIT_REPORT_STATUS, FAST, MODULE_IDS, PROGRAMS, SANITIZER_REPORT, SIGNAL_SEED, WRITE_FAILED,
                        build_sanitizers,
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

def launch(program, work, args=None, env=None, launcher=(), stop=None, timeout=BOUND, sigints=1, exe=None):
    """One run of `program` in `work` on the fast camera, with its short run's arguments unless `args`;
    its trace lines that are not calls are kept for the checks."""
    return run_in(work, program.name, *(program.args if args is None else args), env={**FAST, **(env or {})},
                  launcher=launcher, stop=stop, timeout=timeout, trace_garbage=[], sigints=sigints, exe=exe)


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
    comes (`received`) and, with a `quota`, stops reading after that many bytes while it keeps the FIFO
    open (a stalled reader); or a writer that writes nothing (opened for reading and writing, the only
    way to hold the writing end of a FIFO open without a reader)."""

    def __init__(self, path, reader, quota=None):
        self.path = path
        self.reader = reader
        self.quota = quota
        self.received = b""
        self.stalled_at = None  # when the quota was reached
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

    def stalled_for(self, seconds):
        """True once the reader has stopped reading for `seconds` (stretched by DEMO_TIMEOUT_SCALE)."""
        return self.stalled_at is not None and time.monotonic() - self.stalled_at >= seconds * TIMEOUT_SCALE

    def _read_all(self):
        while True:
            finishing = self._done.is_set()
            if self.quota is not None and len(self.received) >= self.quota:
                self.stalled_at = self.stalled_at or time.monotonic()
                if finishing:
                    return
                time.sleep(0.05)
                continue
            readable, _, _ = select.select([self._fd], [], [], 0.05)
            chunk = b""
            if readable:
                try:
                    chunk = os.read(self._fd, 1 << 16 if self.quota is None else self.quota - len(self.received))
                except BlockingIOError:
                    pass
            self.received += chunk
            if finishing and not chunk:
                return
            if readable and not chunk:
                time.sleep(0.01)  # no writer at the moment: the FIFO reads as ended


# More than any one trace line or timeline event: a file within this of its size limit has met it (a
# file that merely paused on a loaded machine has not).
WHOLE_LINE = 4096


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
    """A FIFO the platform would read from is refused at its start, in one line, whether or not a peer
    writes into it; the program then ends exactly as a run whose platform does not start. A FIFO it
    writes into is an output where someone reads it (fifo_output), and refused in one line where
    nobody does (fifo_without_reader)."""
    fifo = work / "fifo"
    os.mkfifo(fifo)
    form, written = FIFO_SETTINGS[setting]
    if written:
        return (fifo_output if with_peer else fifo_without_reader)(program, setting, fifo, work)
    with FifoPeer(fifo, reader=False) if with_peer else nullcontext():
        return refused_at_start_problems(program, work, {setting: form.format(fifo)},
                                         rf"^kestrum: {setting}=.*{re.escape(str(fifo))}.*regular file")


# The programs that open each output that is not opened at the platform's start: the display's file
# when its layer is enabled, the detector's view when its channel is created. No other program opens
# them, and runs as if they were not set.
OPENED_LATER_BY = {"KESTRUM_DISPLAY": "cam_display", "KESTRUM_IVS_VIEW": "cam_motion_detect"}
NOBODY_READS = "it is a FIFO that nobody reads"


def fifo_without_reader(program, setting, fifo, work):
    """Refused in one line where it is opened: at the platform's start (the trace, the timeline), or
    where the layer or channel opens it, which then fails, and the run with it."""
    env = {setting: FIFO_SETTINGS[setting][0].format(fifo)}
    if setting not in OPENED_LATER_BY:
        return refused_at_start_problems(program, work, env,
                                         rf"^kestrum: {setting}=.*{re.escape(str(fifo))}.*{NOBODY_READS}$")
    run = launch(program, work, env=env, stop=under_way(program))
    problems = ended_in_order(run, program)
    if OPENED_LATER_BY[setting] == program.name:
        problems += one_line_problems(run.stdout, fifo, NOBODY_READS, "standard output")
        problems += [] if run.returncode == 1 else [f"exit status {run.returncode}, expected 1"]
    return problems


def fifo_output(program, setting, fifo, work):
    """A FIFO with a reader is an output like a file: the run ends in order, and the reader gets whole
    lines, events or frames only."""
    env = {setting: FIFO_SETTINGS[setting][0].format(fifo)}
    with FifoPeer(fifo, reader=True) as reader:
        # The trace itself goes to the reader: the run is stopped once the reader has some of it.
        stop = (lambda _: len(reader.received) >= 16 << 10) if setting == "KESTRUM_TRACE" else under_way(program)
        run = launch(program, work, env=env, stop=stop)
    received = work / "received"
    received.write_bytes(reader.received)
    if setting == "KESTRUM_TRACE":
        garbage = []
        run = dataclasses.replace(run, trace=read_trace(received, garbage), trace_garbage=garbage)
        return ended_in_order(run, program) + trace_file_problems(received)
    problems = ended_in_order(run, program)
    if setting == "KESTRUM_TIMELINE":
        return problems + timeline_file_problems(received)
    if OPENED_LATER_BY[setting] != program.name:
        return problems + ([f"the FIFO's reader got {len(reader.received)} bytes"] if reader.received else [])
    y4m, frames = y4m_file_problems(received)
    shown_call = "QM_MPI_VO_SendFrame" if setting == "KESTRUM_DISPLAY" else program.get_call
    return problems + y4m + ([] if frames else [f"the FIFO's reader got no whole frame through {shown_call}"])


def waiting_for_a_fifo_partner(pid):
    """True while the process sleeps in the open of a FIFO, waiting for its other end; None where the
    kernel does not show where a process sleeps."""
    try:
        where = Path(f"/proc/{pid}/wchan").read_text().strip()
    except OSError:
        return False
    return None if where in ("", "0") else where == "wait_for_partner"


def start_waiting_in_open(program, args, work):
    """The program started with a FIFO at -o, once it waits in the open for the FIFO's reader, before
    its SIGINT handler is installed: (process, its output drain, trace path); None where it never
    waits there within the bound."""
    tmp, trace_path, env = program_env(work, FAST)
    # SIGINT's default action, as a terminal's Ctrl-C meets it: a test run in the background of a
    # shell inherits it ignored.
    proc = subprocess.Popen(["env", "--default-signal=INT", *build_command(program.name, *args)], env=env, cwd=tmp,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    drain = OutputDrain(proc)
    deadline = time.monotonic() + BOUND * TIMEOUT_SCALE
    while proc.poll() is None and time.monotonic() < deadline:
        waiting = waiting_for_a_fifo_partner(proc.pid)
        if waiting or (waiting is None and time.monotonic() > deadline - (BOUND - PATIENCE) * TIMEOUT_SCALE):
            return proc, drain, trace_path
        time.sleep(0.02)
    proc.kill()
    drain.wait()
    return None


def fifo_at_output(program, with_reader, work):
    """cam_scale_encode -o FIFO opens it as any file: it waits for a reader before anything of the
    platform, and before its SIGINT handler is there. Without one, Ctrl-C ends the wait by its default
    action; a reader that comes later gets the whole stream, as `cam_scale_encode -o f & ffplay f`."""
    fifo = work / "out.fifo"
    os.mkfifo(fifo)
    args = [*program.args[:program.args.index("-o") + 1], fifo.name]
    started = start_waiting_in_open(program, args, work)
    if started is None:
        return ["it never waited for the FIFO's reader"]
    proc, drain, trace_path = started
    if not with_reader:
        proc.send_signal(signal.SIGINT)
        stdout, stderr = drain.wait(timeout=BOUND * TIMEOUT_SCALE)
        problems = [] if stdout.endswith("#Frame Count to save: 5\n") else ["its last line is not the report's"]
        trace = read_trace(trace_path, garbage=[])
        if (proc.returncode, stderr, trace) != (-signal.SIGINT, "", []):
            problems.append(f"exit status {proc.returncode}, {len(trace)} platform call(s), standard error "
                            f"{stderr!r}; expected the end by SIGINT, none and nothing")
        return problems
    with FifoPeer(fifo, reader=True) as reader:
        ready = under_way(program)
        deadline = time.monotonic() + BOUND * TIMEOUT_SCALE
        while proc.poll() is None and time.monotonic() < deadline and not ready(read_trace(trace_path, garbage=[])):
            time.sleep(0.02)
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        stdout, stderr = drain.wait(timeout=BOUND * TIMEOUT_SCALE)
    run = Run(proc.args, proc.returncode, stdout, stderr, read_trace(trace_path, garbage=[]), trace_path=trace_path)
    received = work / "received.h264"
    received.write_bytes(reader.received)
    return ended_in_order(run, program) + stream_file_problems(received, run)


def waits_in_a_pipe_write(work, thread):
    """True while the thread named `thread` of the program that runs in `work` sleeps in a write to a
    pipe or FIFO (the kernel's pipe_write, or anon_pipe_write)."""
    for proc in Path("/proc").iterdir():
        try:
            if not proc.name.isdigit() or Path(os.readlink(proc / "cwd")) != work.resolve():
                continue
            for task in (proc / "task").iterdir():
                if (task / "comm").read_text().strip() == thread:
                    return "pipe_write" in (task / "wchan").read_text()
        except OSError:
            continue
    return False


def worker_stuck_in_write(work):
    """True once the worker waits in its write (a kernel that does not show it: see under_way)."""
    return lambda trace: waits_in_a_pipe_write(work, "GetMediaBuffer0")


def fifo_reader_stops(program, sigints, work):
    """cam_scale_encode -o FIFO whose reader stops reading: the worker waits in its write until the run
    is asked to end; once the FIFO has taken nothing for two seconds more (at once, after a second
    signal) it is no longer waited for. The run ends in order with 1, one line says what was lost."""
    fifo = work / "out.fifo"
    os.mkfifo(fifo)
    args = [*LONG_ARGS[program.name], "-o", fifo.name]
    # Open for reading and never read: the pipe fills, and the program's open does not wait.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        run = launch(program, work, args, stop=any_of(worker_stuck_in_write(work), under_way(program, NO_COUNT)),
                     sigints=sigints)
    finally:
        os.close(reader)
    problems = ended_in_order(run, program)
    if run.stderr.count("signal 2\n") != sigints:
        problems.append(f"standard error {run.stderr!r}")
    lines = [l for l in run.plain_stdout().splitlines() if WRITE_FAILED.match(l)]
    if len(lines) != 1 or not lines[0].startswith(f"write {fifo.name} fail: it took nothing more once the run "
                                                  "was asked to end; a pack of "):
        problems.append(f"the lines on the stalled output: {lines}")
    return problems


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


# ---- The platform's outputs against hostile targets, with two real users ----

@dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int

    def launcher(self):
        """A command line that runs a program as this user, with no group of root's."""
        return ("setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--")


_made_users = []


# The sanitizers' options that may name a suppressions file, which a sanitized program reads as it starts
# (ThreadSanitizer ends the run with status 66 when it cannot).
SUPPRESSING_OPTIONS = ("TSAN_OPTIONS", "LSAN_OPTIONS")


def reachable_build():
    """The programs, the stand-in's library and the sanitizers' suppressions files, copied into a folder
    that every user reaches: the build and source trees may lie in one closed to other users (a clone
    under /root), and the cases below run the programs as a user of their own. Made once for the module
    (its fixture removes it)."""
    def copy():
        base = Path(tempfile.mkdtemp(prefix="kestrum-two-users-build-"))
        base.chmod(0o755)
        for folder in ("bin", "lib", "suppressions"):
            (base / folder).mkdir(mode=0o755)
        for name in PROGRAMS:
            shutil.copy2(BIN_DIR / name, base / "bin" / name)
        for library in (BIN_DIR.parent / "lib").glob("*.so*"):
            shutil.copy2(library, base / "lib" / library.name, follow_symlinks=False)
        for option in SUPPRESSING_OPTIONS:
            for part in os.environ.get(option, "").split(":"):
                if suppressions := suppressions_file(part):
                    shutil.copy2(suppressions, base / "suppressions" / suppressions.name)
        return base

    return measured_once("reachable build", copy)


def suppressions_file(part):
    """The file that one of a sanitizer's options names (`suppressions=FILE`), or None for another."""
    key, _, value = part.partition("=")
    return Path(value) if key == "suppressions" else None


def reachable_options(build):
    """The sanitizers' options of this run, each suppressions file read from its copy in `build`."""
    options = {}
    for option in SUPPRESSING_OPTIONS:
        if value := os.environ.get(option):
            options[option] = ":".join(f"suppressions={build / 'suppressions' / suppressions.name}"
                                       if (suppressions := suppressions_file(part)) else part
                                       for part in value.split(":"))
    return options


def launch_as(user, program, work, env=None, **kwargs):
    """launch(), the program run as `user` from the copy that every user reaches."""
    build = reachable_build()
    env = {**reachable_options(build), **(env or {}), "LD_LIBRARY_PATH": str(build / "lib")}
    return launch(program, work, env=env, launcher=user.launcher(), exe=build / "bin" / program.name, **kwargs)


def two_users():
    """Two users of the tests' own (useradd): the first runs the programs, the other plants links and
    files where both may write. Made once for the module (its fixture removes them), or None where the
    tests do not run as root."""
    if os.geteuid() != 0:
        return None

    def make():
        made = []
        for tag in "ab":
            name = f"kestrum{os.getpid()}{tag}"
            # useradd waits for no lock of /etc/passwd that another process holds: it is asked again.
            for attempt in range(20):
                added = subprocess.run(["useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                                        name], capture_output=True, text=True)
                if added.returncode == 0:
                    break
                time.sleep(0.2 * (attempt + 1))
            else:
                raise RuntimeError(f"useradd {name}: {added.stderr.strip()}")
            entry = pwd.getpwnam(name)
            made.append(User(name, entry.pw_uid, entry.pw_gid))
            _made_users.append(name)
        return tuple(made)

    return measured_once("users", make)


def remove_users():
    if "reachable build" in _measured:
        shutil.rmtree(_measured.pop("reachable build"), ignore_errors=True)
    for name in _made_users:
        for attempt in range(20):
            if subprocess.run(["userdel", name], capture_output=True).returncode in (0, 6):  # 6: no such user
                break
            time.sleep(0.2 * (attempt + 1))
    _made_users.clear()


@contextmanager
def two_user_folders(user):
    """A working folder of `user`'s own and a sticky folder that every user may write in (as /tmp), in
    a folder under /tmp: the build tree's folders are closed to other users. Removed once the case
    found no problem (the caller clears `keep`)."""
    base = Path(tempfile.mkdtemp(prefix="kestrum-two-users-"))
    base.chmod(0o755)
    home, shared = base / "home", base / "shared"
    home.mkdir()
    os.chown(home, user.uid, user.gid)
    shared.mkdir()
    shared.chmod(0o1777)
    state = {"keep": True}
    try:
        yield home, shared, state
    finally:
        if not state["keep"]:
            shutil.rmtree(base, ignore_errors=True)


def owned_by(path, user):
    os.chown(path, user.uid, user.gid, follow_symlinks=False)
    return path


def user_folder(path, user):
    path.mkdir()
    return owned_by(path, user)


# Each output of the platform: how its setting names its file, and the program whose run writes it
# (each runs until SIGINT, long enough for a second run to start beside it, or for a reader to stall).
OUTPUTS = {"KESTRUM_TRACE": ("{}", "cam_display"), "KESTRUM_TIMELINE": ("{}", "cam_display"),
           "KESTRUM_DISPLAY": ("y4m:{}", "cam_display"), "KESTRUM_IVS_VIEW": ("y4m:{}", "cam_motion_detect")}
# Targets that are refused where the output is opened: how the target is made (from the shared folder,
# the running user's victim file, the running user and the other), and the reason the one line gives.
REFUSED_TARGETS = {
    "another user's link": (lambda shared, victim, user, other: owned_by(_link(shared / "out", victim), other),
                            "it is a symbolic link of another user"),
    "another user's file": (lambda shared, victim, user, other: owned_by(_file(shared / "out", "theirs"), other),
                            "it is a file of another user"),
    "a device": (lambda shared, victim, user, other: Path("/dev/zero"),
                 "it is a device other than /dev/null or a terminal"),
    "a FIFO without a reader": (lambda shared, victim, user, other: owned_by(_fifo(victim.parent / "out.fifo"), user),
                                NOBODY_READS),
}
HOSTILE_TARGETS = (*REFUSED_TARGETS, "a stalled reader", "a second writer")


def _link(path, target):
    path.symlink_to(target)
    return path


def _file(path, text):
    path.write_text(text)
    return path


def _fifo(path):
    os.mkfifo(path)
    return path


def written_file_problems(setting, path):
    """Problems of an output's file that must hold whole records of its kind only."""
    if setting == "KESTRUM_TRACE":
        return trace_file_problems(path)
    if setting == "KESTRUM_TIMELINE":
        return timeline_file_problems(path)
    return y4m_file_problems(path)[0]


def hostile_output(setting, target, work):
    """The output `setting` names a hostile target, in a run of the user whose files the target would
    harm: a link or a file that the other user planted in a shared folder, a device, a FIFO nobody
    reads, are refused in one line that names it and why, nothing is written through them, and the run
    ends with status 1; a reader that stops reading holds the run only until it is asked to end, two
    seconds more at most; a second run that names a file the first writes is refused, and the first's
    file stays whole."""
    users = two_users()
    if users is None:
        return ["not run as root: the two users are made by useradd"]
    user, other = users
    form, name = OUTPUTS[setting]
    program = PROGRAMS[name]
    with two_user_folders(user) as (home, shared, state):
        victim = owned_by(_file(home / "victim", "keep"), user)
        if target == "a stalled reader":
            problems = stalled_output(program, setting, user, home)
        elif target == "a second writer":
            problems = second_writer(program, setting, user, home)
        else:
            make, reason = REFUSED_TARGETS[target]
            path = make(shared, victim, user, other)
            run = launch_as(user, program, home, env={setting: form.format(path)}, stop=under_way(program))
            problems = refusal_problems(run, path, reason)
            if victim.read_text() != "keep":
                problems.append(f"the victim holds {victim.read_text()[:80]!r}")
        state["keep"] = bool(problems)
        return problems + ([f"kept in {home.parent}"] if problems else [])


def refusal_problems(run, path, reason):
    """The run names `path` and `reason` in one line, and ends with status 1."""
    problems = one_line_problems(run.stdout + run.stderr, path, reason, "the output")
    if run.returncode != 1:
        problems.append(f"exit status {run.returncode}, expected 1")
    if SANITIZER_REPORT.search(run.stderr):
        problems.append(f"sanitizer report:\n{run.stderr[-3000:]}")
    return problems


GIVEN_UP = "it took nothing for 2 s after the run was asked to end; given up: "


def stalled_output(program, setting, user, home):
    """A reader that stops reading (a FIFO, as a terminal paused with Ctrl-S): SIGINT still ends the run,
    the output is given up in one line, and the run's exit status says that it lost something."""
    fifo = owned_by(_fifo(home / "stalled"), user)
    with FifoPeer(fifo, reader=True, quota=16 << 10) as reader:
        run = launch_as(user, program, home, env={setting: OUTPUTS[setting][0].format(fifo)},
                        stop=lambda _: reader.stalled_for(2))
    problems = refusal_problems(run, fifo, GIVEN_UP)
    if setting != "KESTRUM_TRACE":
        problems += ended_in_order(run, program, stderr_allowed=(failure_line(fifo, GIVEN_UP),))
    return problems


def second_writer(program, setting, user, home):
    """A second run naming the file a first run writes is refused at its start; the first goes on, and
    its file holds its own whole records."""
    path = home / "shared-output"
    env = {setting: OUTPUTS[setting][0].format(path)}
    second = None

    def start_second(_):
        nonlocal second
        if second is None and path.exists() and path.stat().st_size >= 4096:
            second = launch_as(user, program, user_folder(home / "second", user), env=env, stop=under_way(program))
        return second is not None

    first = launch_as(user, program, home, env=env, stop=any_of(start_second, under_way(program, NO_COUNT)))
    if second is None:
        return [f"the first run wrote {path.stat().st_size if path.exists() else 0} bytes only"]
    problems = [f"second run: {p}" for p in refusal_problems(second, path, "it is being written by another run")]
    if first.returncode != 0:
        problems.append(f"first run: exit status {first.returncode}, expected 0")
    return problems + written_file_problems(setting, path)


# A graph folder that another user could have made, or could redirect, and the reason its refusal gives.
HOSTILE_GRAPH_FOLDERS = {
    "another user's link": (lambda shared, mine, other: owned_by(_link(shared / "graphs", mine), other),
                            "it is a symbolic link"),
    "another user's folder": (lambda shared, mine, other: owned_by(user_folder(shared / "graphs", other), other),
                              "it belongs to another user"),
}


def hostile_graph_folder(kind, work):
    """KESTRUM_GRAPH at a folder another user planted: refused at the platform's start, nothing written."""
    users = two_users()
    if users is None:
        return ["not run as root: the two users are made by useradd"]
    user, other = users
    make, reason = HOSTILE_GRAPH_FOLDERS[kind]
    program = PROGRAMS["cam_encode_resize"]
    with two_user_folders(user) as (home, shared, state):
        mine = user_folder(home / "mine", user)
        graphs = make(shared, mine, other)
        run = launch_as(user, program, home, env={"KESTRUM_GRAPH": str(graphs)})
        problems = refusal_problems(run, graphs, reason)
        written = [p.name for p in mine.iterdir()] + [p.name for p in graphs.iterdir() if not graphs.is_symlink()]
        problems += [f"written in the folder: {written}"] if written else []
        state["keep"] = bool(problems)
        return problems


def default_root_of_another_user(program, work):
    """A shared cache folder where another user made kestrum-root first: a program that never saves
    starts as usual, with no line; one that saves does so in a folder of its own beside it, mode 0700,
    with one line that names both; the other user's folder gets nothing."""
    users = two_users()
    if users is None:
        return ["not run as root: the two users are made by useradd"]
    user, other = users
    with two_user_folders(user) as (home, shared, state):
        theirs = user_folder(shared / "kestrum-root", other)
        env = {"KESTRUM_ROOT": "", "XDG_RUNTIME_DIR": "", "XDG_CACHE_HOME": str(shared), "HOME": str(home)}
        run = launch_as(user, program, home, env=env, stop=until_results(program, PATIENCE))
        problems = ended_in_order(run, program, stderr_allowed=(r"^kestrum: the default platform root ",))
        fallbacks = [p for p in shared.iterdir() if p.name.startswith("kestrum-root-")]
        lines = [l for l in run.stderr.splitlines() if l.startswith("kestrum: the default platform root ")]
        if program.name != "cam_wrap_encode":
            problems += [f"lines on the root: {lines}; folders made: {fallbacks}"] if lines or fallbacks else []
        elif len(fallbacks) != 1 or len(lines) != 1 or str(fallbacks[0]) not in lines[0] or str(theirs) not in lines[0]:
            problems.append(f"lines on the root: {lines}; folders made: {[p.name for p in fallbacks]}")
        else:
            if stat.S_IMODE(fallbacks[0].stat().st_mode) != 0o700 or fallbacks[0].stat().st_uid != user.uid:
                problems.append(f"{fallbacks[0]} is not the user's own with mode 700")
            problems += raw_frames_problems(saved_file(fallbacks[0]), WRAP_FRAME)
        problems += [f"written in the other user's folder: {list(theirs.iterdir())}"] if any(theirs.iterdir()) else []
        state["keep"] = bool(problems)
        return problems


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
    problems += ended_in_order(run, program, stderr_allowed=(failure_line(saved, NO_SPACE),))
    problems += one_line_problems(run.stdout + run.stderr, saved, NO_SPACE, "the output")
    return problems + ([] if size else ["no frame was saved"])


def full_trace(program, work):
    """The trace on a small file system. The run's stop cannot wait for calls in the trace, which
    ends when the file system is full: it comes once the trace has stopped growing."""
    with small_file_system(work / "fs", "32k") as fs:
        trace = fs / "trace.jsonl"
        run = launch(program, work, LONG_ARGS[program.name], env={"KESTRUM_TRACE": str(trace)},
                     stop=any_of(stalled(trace, (32 << 10) - WHOLE_LINE), under_way(program, NO_COUNT)))
        problems = trace_file_problems(trace)
    problems += ended_in_order(run, program, stderr_allowed=(failure_line(trace, NO_SPACE),), trace_whole=False)
    return problems + one_line_problems(run.stderr, trace, NO_SPACE)


def full_timeline(program, work):
    """The timeline on a small file system: it ends at its last whole event, told once, and the run
    goes on to its end, which fails."""
    with small_file_system(work / "fs", "64k") as fs:
        timeline = fs / "timeline.json"
        run = launch(program, work, LONG_ARGS[program.name], env={"KESTRUM_TIMELINE": str(timeline)},
                     stop=any_of(stalled(timeline, (64 << 10) - WHOLE_LINE), under_way(program, NO_COUNT)))
        problems = timeline_file_problems(timeline)
    problems += ended_in_order(run, program, stderr_allowed=(failure_line(timeline, NO_SPACE),))
    return problems + one_line_problems(run.stderr, timeline, NO_SPACE)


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
                 stop=any_of(stalled(trace, limit - WHOLE_LINE), under_way(program, NO_COUNT)))
    allowed = [failure_line(p, TOO_LARGE) for p in (trace, display, saved_file(work / "root"))]
    problems = ended_in_order(run, program, stderr_allowed=allowed, trace_whole=False)
    problems += trace_file_problems(trace) + one_line_problems(run.stderr, trace, TOO_LARGE)
    if program.name == "cam_display":
        y4m, frames = y4m_file_problems(display)
        problems += y4m + one_line_problems(run.stderr, display, TOO_LARGE) + display_count_problems(run, frames)
    if program.name == "cam_wrap_encode":
        problems += raw_frames_problems(saved_file(work / "root"), WRAP_FRAME)
    return problems


def timeline_file_problems(path):
    """A timeline holds whole events only: "[", then one event and its comma per line; a timeline that
    was closed (its run ended in order) ends with one last event without its comma and "]", and is
    then strict JSON."""
    lines = path.read_text(errors="replace").split("\n") if path.exists() else []
    if not lines or lines[0] != "[":
        return [f"{path.name} does not begin with a line \"[\""]
    if lines[-1] != "":
        return [f"{path.name} ends inside a line: {lines[-1][-80:]!r}"]
    if len(lines) > 3 and lines[-2] == "]":
        try:
            json.loads("\n".join(lines))
        except ValueError as e:
            return [f"{path.name} is closed, but not strict JSON: {e}"]
        lines = lines[:-3] + [lines[-3] + ",", ""]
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
                 stop=any_of(stalled(timeline, limit - WHOLE_LINE), under_way(program, NO_COUNT)))
    allowed = [failure_line(p, TOO_LARGE) for p in (timeline, trace, saved_file(work / "root"))]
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
# A line that says memory ran out: the platform's, the codec library's own, or the program's own (a
# worker thread with no room for its stack says so in the line after pthread_create's).
MEMORY_LINE = re.compile(r"memory|^x26[45] \[error\]: malloc of size \d+ failed", re.I | re.M)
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
# A frame budget that outlasts the stall: a run that its budget ended before its pipe was full, as a
# busy machine may let it, would have no line to lose.
STALL_BUDGET = ("-c", "1000000")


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
    args = (*LONG_ARGS[program.name], *(STALL_BUDGET if program.results is None else ()))
    proc = subprocess.Popen(build_command(program.name, *args), env=env, cwd=tmp, stdout=write_end,
                            stderr=subprocess.PIPE)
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


def stdout_read_slowly(program, work, page=4096, bite=8, pause=0.01):
    """Standard output a pipe of one page that its reader takes a few bytes at a time, so that it is
    never empty and never has room for a whole line: the writer fills each freed byte before a look
    can find room. A slow reader is not a stopped one: nothing is lost, and the run ends in order."""
    settings = STALL_SETTINGS.get(program.name, {})
    tmp, trace_path, env = program_env(work, {**FAST, **settings})
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, page)
    proc = subprocess.Popen(build_command(program.name, *LONG_ARGS[program.name]), env=env, cwd=tmp,
                            stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    received = bytearray()

    def read_slowly():
        with open(read_end, "rb", buffering=0) as pipe:
            while chunk := pipe.read(bite):
                received.extend(chunk)
                time.sleep(pause)

    reader = threading.Thread(target=read_slowly)
    reader.start()
    stop = under_way(program)
    deadline = time.monotonic() + BOUND * TIMEOUT_SCALE
    try:
        while proc.poll() is None and time.monotonic() < deadline:
            if stop(read_trace(trace_path, garbage=[])):
                proc.send_signal(signal.SIGINT)
                break
            time.sleep(0.02)
        stderr = proc.communicate(timeout=BOUND * TIMEOUT_SCALE)[1].decode(errors="replace")
        reader.join(timeout=BOUND * TIMEOUT_SCALE)
    except subprocess.TimeoutExpired:
        return [f"the run did not end within {BOUND}s while its reader took standard output slowly"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    stdout = received.decode(errors="replace")
    (tmp / "stdout.txt").write_text(stdout)
    run = Run([], proc.returncode, stdout, stderr, read_trace(trace_path, garbage=[]))
    faults = settings.get("KESTRUM_FAULTS", "")
    return ended_in_order(run, program, faulted={faults.split("=")[0]})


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
# Seconds such a run lasts.
FAILING_STEP_SECONDS = 3
# The least time between the starts of two passes of a worker whose get or release fails at once, in
# milliseconds: the get's wait bound where the loop waits it out (a second for a get without bound),
# else the pauses of the pass itself. A retry at once makes tens of thousands of failed calls a second.
RETRY_SPACING_MS = {"cam_display": 1000, "cam_motion_detect": 1000, "cam_wrap_encode": 1000,
                    "cam_encode_resize": 20, "cam_scale_encode": 10}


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
    """Every pass of the worker fails: one failed get or release a pass, and the passes no closer than
    the loop's spacing (the get's bound it waits out, or its own pauses)."""
    faults = settings.get("KESTRUM_FAULTS", "")
    run = launch(program, work, args, env=settings, stop=seconds_after_start(FAILING_STEP_SECONDS * TIMEOUT_SCALE))
    problems = ended_in_order(run, program, faulted={faults.split("=")[0]})
    failed = sum(1 for c in run.trace if c["call"] in (program.get_call, program.release_call) and c["status"] != 0)
    gets = run.calls(program.get_call)
    span_ms = (gets[-1]["ts_ns"] - gets[0]["ts_ns"]) / 1e6 if gets else 0
    # Each pass waits at least the spacing after its get began; one more for the first pass, one for a
    # start of the first get that the trace saw late.
    most = span_ms / RETRY_SPACING_MS[program.name] + 2
    if not 1 <= failed <= most:
        problems.append(f"{failed} failed get(s) and release(s) over {span_ms:.0f} ms: expected 1 to {most:.0f}")
    return problems


# ---- A frame count that the encoder receives ----

def failed_gets_after(program, count, failed=2):
    """True once the worker has had `count` streams and then `failed` failed gets."""

    def ready(trace):
        gets = [c for c in trace if c["call"] == program.get_call]
        taken = [i for i, c in enumerate(gets) if c["status"] == 0]
        if len(taken) < count:
            return False
        return len(gets) - (taken[count - 1] + 1 if count else 0) >= failed

    return ready


def loop_count(program, count, work):
    """--loop_count N: the encoder receives N frames and the loop waits for one more; the platform's get
    gives up once a second, and SIGINT ends the run in order."""
    run = launch(program, work, ("-w", "320", "-h", "240", "-W", "320", "-H", "240", "-r", "0", "--codec", "8",
                                 "--loop_count", count), stop=failed_gets_after(program, count))
    problems = ended_in_order(run, program)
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
        add(f"FIFO {'with a reader that comes later' if peer else 'without a reader'} at -o", ["cam_scale_encode"],
            functools.partial(fifo_at_output, with_reader=peer))
    for sigints in (1, 2):
        add(f"FIFO at -o whose reader stops reading, SIGINT {'twice' if sigints == 2 else 'once'}",
            ["cam_scale_encode"], functools.partial(fifo_reader_stops, sigints=sigints))
        add(f"FIFO {'with' if peer else 'without'} a reader at the saved file", ["cam_wrap_encode"],
            functools.partial(fifo_at_saved_file, with_reader=peer))
    for kind, (make, _) in UNSAFE_ROOTS.items():
        add(f"root is {kind}", ALL, functools.partial(unsafe_root, kind=kind),
            "another user's folder is made by chown, as root" if make is folder_of_nobody and os.geteuid() else "")
    for kind in DEFAULT_ROOTS:
        add(f"default root: {kind}", ["cam_wrap_encode"], functools.partial(default_root, kind=kind))
    add("two runs sharing a root", ["cam_wrap_encode"], two_runs_sharing_a_root)
    not_root = "two users are made by useradd, as root" if os.geteuid() else ""
    for setting, (_, name) in OUTPUTS.items():
        for target in HOSTILE_TARGETS:
            table.append(Case(f"{setting} at {target}", name, functools.partial(hostile_output, setting, target),
                              not_root))
    for kind in HOSTILE_GRAPH_FOLDERS:
        table.append(Case(f"KESTRUM_GRAPH at {kind}", "cam_encode_resize",
                          functools.partial(hostile_graph_folder, kind), not_root))
    add("default root made by another user", ["cam_encode_resize", "cam_wrap_encode"], default_root_of_another_user,
        not_root)
    add("full file system at -o", ["cam_scale_encode"], full_output_file)
    add("full file system at the Y4M display", ["cam_display"], full_display_file)
    add("full file system at the detector's view", ["cam_motion_detect"], full_view_file)
    add("full file system at the saved file", ["cam_wrap_encode"], full_saved_file)
    add("full file system at the trace", ALL, full_trace)
    add("full file system at the timeline", ALL, full_timeline)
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
    add("stdout a pipe read slowly", ALL, stdout_read_slowly)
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
    failed_before = request.session.testsfailed
    seconds = {}

    def timed(i, case):
        start = time.monotonic()
        work = workdir(base, str(i))
        try:
            problems = case.check(work=work)
            # A failed case names the folder of its runs: their traces and their whole output.
            return [*problems, f"kept: {work}"] if problems else problems
        finally:
            seconds[str(case)] = time.monotonic() - start

    results = run_all([functools.partial(timed, i, c) for i, c in enumerate(runnable)])
    slowest = sorted(seconds.items(), key=lambda item: -item[1])[:5]
    print(f"\nDEMO_SIGNAL_SEED={SIGNAL_SEED}; {len(runnable)} cases; the slowest: " +
          ", ".join(f"{name} {s:.1f}s" for name, s in slowest))
    yield {str(c): r for c, r in zip(runnable, results)}
    remove_users()
    # The cases' folders go once every case has passed; a failed one's explain it.
    if request.session.testsfailed == failed_before:
        shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_condition_ends_the_run_in_order_and_leaves_whole_files(case, outcomes):
    if case.skip:
        pytest.skip(case.skip)
    result = outcomes[str(case)]
    if isinstance(result, BaseException):
        raise result
    assert not result, f"{case}:\n  " + "\n  ".join(result)
