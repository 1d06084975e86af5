"""Shared helpers of the program tests: run a demo as a child process on the stand-in platform,
stop it with SIGINT at a chosen moment, and read back its output, its log lines and its call trace."""

import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BIN_DIR = Path(os.environ.get("DEMO_BIN_DIR", REPO / "build" / "dev" / "bin"))
# Programs built for another architecture run through an emulator (DEMO_RUNNER, e.g. qemu-user),
# and every time-out of a run stretches by DEMO_TIMEOUT_SCALE.
RUNNER = shlex.split(os.environ.get("DEMO_RUNNER", ""))
TIMEOUT_SCALE = float(os.environ.get("DEMO_TIMEOUT_SCALE", "1"))

LOG_LINE = re.compile(r"^\[(\d+)\]\[([^:\]]*):(\d+)\] (.*)$")
# The platform's summary at exit: one line per channel of each block, on the frames it saw.
# A live camera adds one line for its source: frames received and kept, gaps and reconnects.
SUMMARY_LINE = re.compile(r"^\[5\]\[QM_MPI_SYS_Exit:\d+\] ((VI|VENC|IVS|VO) (channel|layer) \d+: frames in .*"
                          r"|VI source .*: frames received .*)$")


@dataclass
class LogLine:
    level: int
    function: str
    text: str


@dataclass
class Run:
    args: list
    returncode: int
    stdout: str
    stderr: str
    trace: list = field(default_factory=list)
    summary: list = field(default_factory=list)

    def __post_init__(self):
        # The summary's figures change from run to run: kept apart, so that stdout compares exactly.
        lines = self.stdout.split("\n")
        self.summary = [m.group(1) for m in map(SUMMARY_LINE.match, lines) if m]
        self.stdout = "\n".join(l for l in lines if not SUMMARY_LINE.match(l))

    def log(self):
        """The QM_LOG lines of standard output, in order."""
        out = []
        for line in self.stdout.splitlines():
            m = LOG_LINE.match(line)
            if m:
                out.append(LogLine(int(m.group(1)), m.group(2), m.group(4)))
        return out

    def log_texts(self):
        return [l.text for l in self.log()]

    def plain_stdout(self):
        """Standard output with every log line's "[level][function:line] " prefix removed."""
        return "\n".join(LOG_LINE.sub(r"\4", l) for l in self.stdout.split("\n"))

    def calls(self, name=None):
        return [c for c in self.trace if name is None or c["call"] == name]

    def call_names(self):
        return [c["call"] for c in self.trace]


def read_trace(path):
    calls = []
    if Path(path).exists():
        # A line the platform is still writing has no line break yet: it is read next time.
        for line in Path(path).read_text().splitlines(keepends=True):
            if line.endswith("\n") and line.strip():
                calls.append(json.loads(line))
    calls.sort(key=lambda c: c["n"])
    return calls


def word(call, rec, offset):
    """Little-endian signed 32-bit word at `offset` of record `rec` of a traced call."""
    raw = bytes.fromhex(call["recs"][rec])
    return int.from_bytes(raw[offset:offset + 4], "little", signed=True)


def record_bytes(call, rec):
    return bytes.fromhex(call["recs"][rec])


def after_calls(name, count=1, ok_only=True):
    """A stop condition: SIGINT once the trace holds `count` calls of `name` (successful ones)."""

    def ready(trace):
        return sum(1 for c in trace if c["call"] == name and (c["status"] == 0 or not ok_only)) >= count

    return ready


def after_seconds(seconds):
    start = time.monotonic()
    return lambda trace: time.monotonic() - start >= seconds


def build_command(name, *args):
    """The command line of a program or tool of the build, through the emulator where there is one."""
    return [*RUNNER, str(BIN_DIR / name), *map(str, args)]


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


def program_env(workdir=None, env=None):
    """A run's working directory, its trace path and its environment: the stand-in's defaults for the
    tests (no other KESTRUM_ setting of the caller's), then `env`."""
    tmp = Path(workdir or tempfile.mkdtemp(prefix="demo-run-"))
    trace_path = tmp / f"trace-{time.monotonic_ns()}.jsonl"
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_")}
    full_env.update({
        "KESTRUM_FPS": "200",
        "KESTRUM_TRACE": str(trace_path),
        "KESTRUM_ROOT": str(tmp / "root"),
        "KESTRUM_DISPLAY": "none",
    })
    full_env.update(env or {})
    return tmp, trace_path, full_env


def run_program(program, *args, env=None, stop=None, sigints=1, timeout=60, workdir=None, argv0=None,
                launcher=()):
    """Runs a demo to its end. `stop` is a condition on the growing trace; once it holds, the run
    gets `sigints` SIGINTs. Without `stop` the program must end by itself. `launcher` is a command
    line that runs the program (a tool such as valgrind)."""
    tmp, trace_path, full_env = program_env(workdir, env)
    exe = str(BIN_DIR / program)
    argv = [argv0 or exe, *map(str, args)]
    command = argv
    if RUNNER:
        full_env["QEMU_ARGV0"] = argv[0]  # the argv[0] that qemu-user hands the program
        command = build_command(program, *args)
    command = [*launcher, *command]
    proc = subprocess.Popen(command, executable=command[0] if (launcher or RUNNER) else exe, env=full_env,
                            cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    timeout *= TIMEOUT_SCALE
    deadline = time.monotonic() + timeout
    if stop is not None:
        while proc.poll() is None and time.monotonic() < deadline:
            if stop(read_trace(trace_path)):
                for i in range(sigints):
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.05)
                break
            time.sleep(0.02)
    try:
        stdout, stderr = proc.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        pytest.fail(f"{program} {' '.join(map(str, args))} did not end within {timeout}s\n"
                    f"stdout:\n{stdout[-3000:]}\nstderr:\n{stderr[-3000:]}")
    return Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path))


@pytest.fixture(scope="module")
def display():
    """The number of a fresh Xvfb display; skips only when no Xvfb can start here."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed (scripts/install-deps.sh installs it)")
    read_end, write_end = os.pipe()
    # -noreset: the server must not restart when its last client goes, or a client connecting just
    # then is turned away.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten",
                               "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    # The server writes its number and a line break once it takes clients; the pipe stays open
    # while it runs, since it fails should its write find the pipe closed.
    number = b""
    while not number.endswith(b"\n") and select.select([read_end], [], [], 15)[0]:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    if not number.endswith(b"\n"):
        server.kill()
        _, err = server.communicate()
        os.close(read_end)
        pytest.skip(f"Xvfb could not start: {err.decode(errors='replace').strip()[-500:]}")
    yield f":{number.decode().strip()}"
    server.terminate()
    server.wait(timeout=10)
    os.close(read_end)
