"""Shared helpers of the program tests: run a demo as a child process on the stand-in platform,
stop it with SIGINT at a chosen moment, and read back its output, its log lines and its call trace."""

import contextlib
import io
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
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
                          r"|VPSS group \d+ channel \d+: frames in .*|VI source .*: frames received .*)$")
# A channel's figures in the summary: what came in, went out, was dropped (and why), and was still on
# its way at exit (and where).
FIGURES = re.compile(r"^(?P<name>[^:]*): frames in (?P<came>\d+), out (?P<out>\d+), dropped (?P<dropped>\d+)"
                     r"(?: \((?P<reasons>[^)]*)\))?, .*?(?:; at exit: (?P<flight>\d+) in flight \((?P<places>[^)]*)\))?$")


def accounting_problems(summary):
    """Every frame a channel took in went out, was dropped or was still on its way at exit; the
    reasons and the places add up to their totals."""
    problems = []
    for line in summary:
        m = FIGURES.match(line)
        if not m:
            continue
        came, out, dropped, flight = (int(m[k] or 0) for k in ("came", "out", "dropped", "flight"))
        parts = lambda text: sum(int(p.split(" ", 1)[0]) for p in text.split(", ")) if text else 0
        if came != out + dropped + flight or parts(m["reasons"]) != dropped or parts(m["places"]) != flight:
            problems.append(line)
    return problems


@dataclass
class LogLine:
    level: int
    function: str
    line: int
    text: str


@dataclass
class Run:
    args: list
    returncode: int
    stdout: str
    stderr: str
    trace: list = field(default_factory=list)
    summary: list = field(default_factory=list)
    trace_garbage: list = field(default_factory=list)  # lines of the trace that are not calls
    trace_path: Path | None = None
    kept: tuple = ()  # the files that hold its whole standard output and error (see output_paths)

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
                out.append(LogLine(int(m.group(1)), m.group(2), int(m.group(3)), m.group(4)))
        return out

    def program_log(self):
        """The program's own log lines; the platform writes its lines at line 0."""
        return [l for l in self.log() if l.line != 0]

    def program_stdout(self):
        """Standard output without the platform's own log lines (at line 0): the program's own lines,
        in order. The platform's shut-down may add lines after the program's last one."""
        return "".join(f"{l}\n" for l in self.stdout.splitlines()
                       if not ((m := LOG_LINE.match(l)) and m.group(3) == "0"))

    def log_texts(self):
        return [l.text for l in self.log()]

    def plain_stdout(self):
        """Standard output with every log line's "[level][function:line] " prefix removed."""
        return "\n".join(LOG_LINE.sub(r"\4", l) for l in self.stdout.split("\n"))

    def calls(self, name=None):
        return [c for c in self.trace if name is None or c["call"] == name]

    def call_names(self):
        return names(self.trace)


def parse_call(line):
    """The JSON record of one traced call, or None for a line that is not one."""
    try:
        call = json.loads(line)
    except ValueError:
        return None
    return call if isinstance(call, dict) and {"n", "call", "status"} <= call.keys() else None


def read_trace(path, garbage=None):
    """The calls of a trace file in call order. A line that is not a call's JSON record raises, unless
    `garbage` is a list: it is then put there."""
    calls = []
    if Path(path).exists():
        # A line the platform is still writing has no line break yet: it is read next time.
        for line in Path(path).read_bytes().decode(errors="replace").splitlines(keepends=True):
            if not (line.endswith("\n") and line.strip()):
                continue
            call = parse_call(line)
            if call is not None:
                calls.append(call)
            elif garbage is None:
                raise ValueError(f"{path}: a line of the trace is not a call: {line!r}")
            else:
                garbage.append(line)
    calls.sort(key=lambda c: c["n"])
    return calls


def word(call, rec, offset):
    """Little-endian signed 32-bit word at `offset` of record `rec` of a traced call."""
    raw = bytes.fromhex(call["recs"][rec])
    return int.from_bytes(raw[offset:offset + 4], "little", signed=True)


def record_bytes(call, rec):
    return bytes.fromhex(call["recs"][rec])


def record(size, words):
    """A record of `size` zero bytes but for the little-endian 32-bit `words` {offset: value}."""
    raw = bytearray(size)
    for offset, value in words.items():
        raw[offset:offset + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(raw)


def bind_point(module, dev, chn):
    """The record of one end of a bind."""
    return record(12, {0: module, 4: dev, 8: chn})


def signed(status):
    """A 32-bit status as the trace holds it and the programs print it with %d."""
    return status - (1 << 32) if status & 0x80000000 else status


def hex32(status):
    """A status as the programs print it with %x."""
    return f"{status & 0xFFFFFFFF:x}"


def names(calls):
    return [c["call"] for c in calls]


def ok_count(calls, name):
    """How many of `calls` are successful calls of `name`."""
    return sum(1 for c in calls if c["call"] == name and c["status"] == 0)


def main_thread(run):
    """The thread that started the platform: main's."""
    return next((c["thread"] for c in run.trace if c["call"] == "QM_MPI_SYS_Init"), None)


def main_calls(run):
    main = main_thread(run)
    return [c for c in run.trace if c["thread"] == main]


def worker_calls(run):
    """The calls of every other thread than main's: the program's worker."""
    main = main_thread(run)
    return [c for c in run.trace if c["thread"] != main]


def main_lines(run):
    """main's log lines, as (level, text)."""
    return [(l.level, l.text) for l in run.log() if l.function == "main"]


def after_calls(name, count=1, ok_only=True):
    """A stop condition: SIGINT once the trace holds `count` calls of `name` (successful ones)."""

    def ready(trace):
        calls = [c for c in trace if c["call"] == name]
        return (ok_count(calls, name) if ok_only else len(calls)) >= count

    return ready


def after_seconds(seconds):
    start = time.monotonic()
    return lambda trace: time.monotonic() - start >= seconds


def build_command(name, *args):
    """The command line of a program or tool of the build, through the emulator where there is one."""
    return [*RUNNER, str(BIN_DIR / name), *map(str, args)]


SHIM = BIN_DIR.parent / "lib" / "libprogram_test_shim.so"


def preload_env(library, **switches):
    """The environment of a run with `library` preloaded and its `switches` set."""
    # In a sanitizer build the preloaded library comes before the sanitizer's runtime, which is fine here.
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return {"LD_PRELOAD": str(library), "ASAN_OPTIONS": asan_options, **switches}


def shim_env(**switches):
    """The environment of a run with the test shim preloaded and its `switches` set (SHIM_...)."""
    return preload_env(SHIM, **switches)


PHASE_REPORTS = pytest.StashKey[dict]()

# What the test under way has run: its own folder and each program run's files (its command line, then
# the paths of its trace, standard output and standard error). None between tests, and while a fixture
# of a wider scope runs programs for several tests at once: their runs name their files themselves.
_test_runs = None


def note_run(command, *paths):
    """Counts a program run's files among what the test under way leaves behind when it fails."""
    if _test_runs is not None:
        _test_runs["runs"].append((" ".join(map(str, command)), paths))


def kept_files(folder, runs, most=12):
    """The failure message's lines on what a failed test kept: its folder and each run's files."""
    lines = [f"kept: {folder}"]
    for command, paths in runs[-most:]:
        lines.append(f"  {command}\n    " + "\n    ".join(str(p) for p in paths if Path(p).exists()))
    if len(runs) > most:
        lines.insert(1, f"  (the last {most} of its {len(runs)} program runs; every run's files are in the folder)")
    return "\n".join(lines)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, for `tmp_path` to read. A failure names the working folder
    it leaves behind (its own, or else the run's, which holds the folders its module shares) and the
    files of every program it ran, and adds a line for the test command's closing table to the file
    failures.txt of the run's folder."""
    report = (yield).get_result()
    item.stash.setdefault(PHASE_REPORTS, {})[report.when] = report
    if not report.failed:
        return
    basetemp = item.config.option.basetemp
    folder = getattr(item, "funcargs", {}).get("tmp_path")
    runs = _test_runs["runs"] if _test_runs is not None else []
    if not runs and (folder is None or not any(Path(folder).iterdir())):
        folder = basetemp  # the test wrote nothing of its own: its module's folders are there
    if folder:
        report.sections.append(("working folder", kept_files(folder, runs)))
    if basetemp and folder:
        # Its folder, and any other folder its programs wrote in (one its module shares).
        places = {str(folder)} | {str(Path(paths[0]).parent) for _, paths in runs
                                  if not Path(paths[0]).is_relative_to(folder)}
        with open(Path(basetemp) / "failures.txt", "a") as failures:
            failures.write(f"{item.nodeid}\t{' '.join(sorted(places))}\n")


@pytest.fixture
def tmp_path(tmp_path, request):
    """pytest's own working folder of the test, removed once the test has passed or been skipped (the
    fault sweep alone writes gigabytes); a failed test's folder stays for a look."""
    yield tmp_path
    reports = request.node.stash.get(PHASE_REPORTS, {})
    if reports and not any(r.failed for r in reports.values()):
        shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture(autouse=True)
def _runs_of_the_test(tmp_path):
    """Every test has its folder, where runs without a folder of their own go, and its list of runs."""
    global _test_runs
    _test_runs = {"folder": tmp_path, "runs": []}
    yield
    _test_runs = None


def pytest_sessionfinish(session, exitstatus):
    """A green run leaves nothing in the folder given by --basetemp (the build tree's), not even the
    folders its modules shared; pytest's own default folder keeps its usual last three runs."""
    basetemp = session.config.option.basetemp
    if exitstatus == 0 and basetemp:
        shutil.rmtree(basetemp, ignore_errors=True)


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


# The files a run of the tests writes beside the program's own: its trace, its standard output and error.
RUN_FILE = re.compile(r"^(trace-\d+\.jsonl|stdout-\d+\.txt|stderr-\d+\.txt)$")


def output_paths(trace_path):
    """Where a run keeps its whole standard output and standard error: beside its trace, with the trace's
    number (stdout-N.txt and stderr-N.txt beside trace-N.jsonl)."""
    number = Path(trace_path).stem.removeprefix("trace-")
    return Path(trace_path).with_name(f"stdout-{number}.txt"), Path(trace_path).with_name(f"stderr-{number}.txt")


def program_env(workdir, env=None):
    """A run's working directory, its trace path and its environment: the stand-in's defaults for the
    tests (no other KESTRUM_ setting of the caller's), then `env`."""
    tmp = Path(workdir)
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


def run_program(program, *args, workdir=None, **kwargs):
    """Runs a demo to its end (see run_in); in `workdir`, or in a folder of its own in the test's folder,
    which goes with it when the test passes (outside a test: one removed after the run)."""
    if workdir is not None:
        return run_in(workdir, program, *args, **kwargs)
    if _test_runs is not None:
        return run_in(tempfile.mkdtemp(prefix=f"{program}-", dir=_test_runs["folder"]), program, *args, **kwargs)
    with tempfile.TemporaryDirectory(prefix="demo-run-") as tmp:
        return run_in(tmp, program, *args, **kwargs)


def sigint_in(pid, mask, gone):
    """Whether SIGINT's bit is set in the signal mask `mask` ("SigCgt:", "ShdPnd:") of the process's
    status; `gone` where the process can no longer be looked at."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(mask):
                    return bool(int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1)
    except OSError:
        pass
    return gone


def handles_sigint(pid):
    """True once the process has a SIGINT handler of its own, or can no longer be looked at: a SIGINT
    before that would end it by the default action, however far a loaded machine has let it come."""
    return sigint_in(pid, "SigCgt:", gone=True)


def sigint_pending(pid):
    """True while a SIGINT sent to the process waits to be taken: a second one sent meanwhile would
    merge with it, as standard signals do, and the program would see one."""
    return sigint_in(pid, "ShdPnd:", gone=False)


def send_sigints(proc, count):
    """`count` SIGINTs, each once the one before it was taken (a loaded machine may leave a process
    unscheduled for longer than any fixed pause)."""
    for i in range(count):
        while i > 0 and proc.poll() is None and sigint_pending(proc.pid):
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.05)


class OutputDrain:
    """Reads a process's standard output and error as it writes them, as a terminal would: while a
    test watches the trace or times its signals, a full pipe never holds the program's writes up (and
    on a loaded machine, a pipe left full for seconds is a standard output that has stalled). With
    `keep` (two paths, see output_paths), every byte read also goes into those files at once, so that a
    run that fails, hangs or is killed leaves its whole output beside its trace."""

    def __init__(self, proc, keep=None):
        self.proc = proc
        self.kept = tuple(keep or ())
        self._text = {}
        streams = (("stdout", proc.stdout), ("stderr", proc.stderr))
        files = keep or (None, None)
        self._readers = [threading.Thread(target=self._read, args=(name, stream, path), daemon=True)
                         for (name, stream), path in zip(streams, files)]
        for reader in self._readers:
            reader.start()

    def _read(self, name, stream, path):
        # The bytes as they come, read below a text stream's decoding; decoded at the end as that
        # stream would have decoded them (its encoding, its errors, its line ends).
        raw = getattr(stream, "buffer", stream)
        read = getattr(raw, "read1", raw.read)
        received = bytearray()
        with stream, open(path, "wb") if path else contextlib.nullcontext() as kept:
            while chunk := read(65536):
                received += chunk
                if kept:
                    kept.write(chunk)
                    kept.flush()
        if raw is stream:
            self._text[name] = bytes(received)
        else:
            self._text[name] = io.TextIOWrapper(io.BytesIO(received), encoding=stream.encoding,
                                                errors=stream.errors).read()

    def wait(self, timeout=None):
        """(stdout, stderr) once the process has ended and closed both; subprocess.TimeoutExpired as
        communicate raises it, and like communicate, it can be called again after it."""
        deadline = None if timeout is None else time.monotonic() + timeout
        self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(None if deadline is None else max(0.0, deadline - time.monotonic()))
            if reader.is_alive():
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
        return self._text["stdout"], self._text["stderr"]


def start_drained(command, trace_path, **popen):
    """Starts a program with its standard output and error in pipes that an OutputDrain reads, and
    keeps into the files beside its trace (output_paths); returns the process and its drain."""
    kept = output_paths(trace_path)
    note_run(command, trace_path, *kept)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    return proc, OutputDrain(proc, keep=kept)


def run_in(workdir, program, *args, env=None, stop=None, sigints=1, timeout=60, argv0=None, launcher=(),
           trace_garbage=None, exe=None):
    """Runs a demo to its end in `workdir`. `stop` is a condition on the growing trace; once it holds,
    the run gets `sigints` SIGINTs, once the program handles SIGINT. Without `stop` the program must
    end by itself. `launcher` is a
    command line that runs the program (a tool such as valgrind, or one that sets its limits); `exe`
    the program's file where it is not the build tree's. Trace
    lines that are not calls fail the test, unless `trace_garbage` is a list that takes them."""
    tmp, trace_path, full_env = program_env(workdir, env)
    exe = str(exe or BIN_DIR / program)
    argv = [argv0 or exe, *map(str, args)]
    command = argv
    if RUNNER:
        full_env["QEMU_ARGV0"] = argv[0]  # the argv[0] that qemu-user hands the program
        command = [*RUNNER, exe, *map(str, args)]
    command = [*launcher, *command]
    proc, output = start_drained(command, trace_path, executable=command[0] if (launcher or RUNNER) else exe,
                                 env=full_env, cwd=tmp, errors="backslashreplace")
    timeout *= TIMEOUT_SCALE
    deadline = time.monotonic() + timeout
    try:
        if stop is not None:
            while proc.poll() is None and time.monotonic() < deadline:
                if stop(read_trace(trace_path, garbage=[])) and handles_sigint(proc.pid):
                    send_sigints(proc, sigints)
                    break
                time.sleep(0.02)
        stdout, stderr = output.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = output.wait()
        pytest.fail(f"{program} {' '.join(map(str, args))} did not end within {timeout}s (its whole output: "
                    f"{', '.join(map(str, output.kept))})\nstdout:\n{stdout[-3000:]}\nstderr:\n{stderr[-3000:]}")
    finally:
        if proc.poll() is None:  # a stop condition that raised: the program does not outlive the test
            proc.kill()
            output.wait()
    garbage = [] if trace_garbage is None else trace_garbage
    run = Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path, garbage), trace_garbage=garbage,
              trace_path=trace_path, kept=output.kept)
    if garbage and trace_garbage is None:
        pytest.fail(f"{program} {' '.join(map(str, args))}: {len(garbage)} line(s) of its trace are not calls, "
                    f"first {garbage[0]!r}")
    if unaccounted := accounting_problems(run.summary):
        pytest.fail(f"{program} {' '.join(map(str, args))}: the exit summary loses frames: {unaccounted}")
    return run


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
