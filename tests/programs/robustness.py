"""What the fault sweep, the signal runs, the leak runs and the operating-system faults share: one
short normal run of every program, the stop condition that ends a run that would go on until Ctrl-C,
the checks that a run ended in order and with the exit status that tells how, runs that get a signal
at a random moment, and a pool that makes many runs at once."""

import os
import re
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from conftest import (BIN_DIR, REPO, TIMEOUT_SCALE, Run, accounting_problems, after_calls, build_command,
                      main_calls, names, ok_count, program_env, read_trace, run_program, shim_env, start_drained,
                      worker_calls)

# Each block's module id, as a failure status of its calls carries it.
MODULE_IDS = {"SYS": 2, "MB": 3, "VENC": 4, "VPSS": 6, "VI": 8, "VO": 15, "IVS": 21}
ERR_CODE_NOT_PERM = 9

EXIT_REPORT = "test running exit:"
EXIT_REPORT_STATUS = re.compile(r"test running exit:(-?\d+)")
UNRELEASED = re.compile(r"not released by the program: (\d+) ")
WRITE_FAILED = re.compile(r"^(\[\d+\]\[[^\]]*\] )?write .* fail: ", re.M)
# The platform's line on a file of its own (a saved channel, the trace, the timeline, a Y4M file, a
# graph) that could not be written in full, or was given up; its shut-down then fails.
OUTPUT_FAILED = re.compile(r"^kestrum: .*(cannot be written|cannot be made|given up: )", re.M)
WORKER_NOT_STARTED = re.compile(r"pthread_create \w+ fail|the stream worker is not started")
# cam_wrap_encode's own check of its wrap line count, a set-up step that fails without a platform call.
WRAP_REFUSED = "wrap mode buffer line must between [128, H]\n"
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:|==\d+==")
# The line of a program whose standard output could not take every line.
STDOUT_LOST = r"^standard output: "
# The last line of a program whose exit status is not the one its own run status gives: the status,
# and the first step that failed while the run went on.
EXIT_STATUS_LINE = re.compile(r"^exit status (\d+): (.+) failed \((.*)\) in (\w+)$")


@dataclass(frozen=True)
class Program:
    name: str
    args: tuple              # a short normal run that makes every call of the program's main path
    get_call: str            # the worker's get; each result it lends is released in the same pass
    release_call: str
    results: int | None      # SIGINT once the worker has this many; None: the frame budget ends the run
    stop_call: str | None = None  # when this call fails at teardown, main returns its status at once
    write_fail_exit: bool = False   # exits with 1 when a pack could not be written to its stream file


PROGRAMS = {p.name: p for p in [
    # -c 100: the budget ends the run right after the resolution change at frame 100.
    Program("cam_encode_resize", ("-w", "320", "-h", "240", "-c", "100"), "QM_MPI_VENC_GetStream",
            "QM_MPI_VENC_ReleaseStream", None, "QM_MPI_VENC_StopRecvFrame"),
    Program("cam_motion_detect", ("-w", "320", "-h", "240"), "QM_MPI_IVS_GetResults",
            "QM_MPI_IVS_ReleaseResults", 5),
    # The stream goes to a file, so that each pack's memory block is looked up and written.
    Program("cam_scale_encode", ("-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "5", "-o", "out.h264"),
            "QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream", None, "QM_MPI_VENC_StopRecvFrame",
            write_fail_exit=True),
    # Wrap mode on with a valid line count, the de-breath call and the save-file request. With a
    # frame count the encoder would stop receiving before the loop's budget ends it, so SIGINT ends it.
    Program("cam_wrap_encode", ("-w", "320", "-h", "240", "-W", "320", "-H", "240", "-L", "128", "--de_breath", "5",
                                "-o", "1", "--codec", "8"),
            "QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream", 5),
    Program("cam_display", ("-w", "320", "-h", "240"), "QM_MPI_VI_GetChnFrame", "QM_MPI_VI_ReleaseChnFrame", 5),
]}

# Frames as fast as the programs take them, so that short runs stay short.
FAST = {"KESTRUM_FPS": "400"}


def program_names():
    """Every program of the source tree; each must have its entry above."""
    return sorted(d.name for d in (REPO / "apps").iterdir() if (d / "CMakeLists.txt").exists())


def build_sanitizers():
    """The sanitizers the programs under test were built with (the build's DEMO_SANITIZE)."""
    cache = BIN_DIR.parent / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("DEMO_SANITIZE:"):
                return {s for s in line.split("=", 1)[1].split(",") if s}
    return set()


def fault_status(call):
    """A failure status in the scheme of the call's block, with a nonzero low byte."""
    block = call.split("_")[2]
    return 0xA0000000 | MODULE_IDS[block] << 16 | 4 << 13 | ERR_CODE_NOT_PERM


def until_results(program, patience_s=15, count=None):
    """Stop condition of a run that may go on until Ctrl-C: SIGINT once the worker has its results
    (`count` of them, or the program's number), once three of its gets have failed (a faulted
    pipeline may deliver nothing), or `patience_s` after the program's first platform call (its
    SIGINT handler is installed by then, however long a loaded machine takes to start it). A run
    that then still does not end is a hang."""
    count = program.results if count is None else count
    started = None

    def ready(trace):
        nonlocal started
        if not trace:
            return False
        started = started or time.monotonic()
        gets = [c for c in trace if c["call"] == program.get_call]
        ok = ok_count(gets, program.get_call)
        enough = count is not None and ok >= count
        return enough or len(gets) - ok >= 3 or time.monotonic() - started >= patience_s

    return ready


def run_normal(program, workdir, **kwargs):
    """A short normal run: ended by its budget, or by SIGINT once the worker has had its results."""
    stop = None if program.results is None else after_calls(program.get_call, program.results)
    return run_program(program.name, *program.args, env=FAST, stop=stop, workdir=workdir, **kwargs)


def run_short(program, workdir, env=None, **kwargs):
    """One short run of `program` on the stand-in, ended by its budget or by SIGINT."""
    return run_program(program.name, *program.args, env={**FAST, **(env or {})}, stop=until_results(program),
                       workdir=workdir, **kwargs)


def unreleased_gets(run, program):
    """Results that the worker obtained and did not hand back before its next get or its end."""
    held = {}
    missed = []
    for c in run.trace:
        if c["call"] == program.get_call:
            if held.get(c["thread"]):
                missed.append(held[c["thread"]])
            held[c["thread"]] = c if c["status"] == 0 else None
        elif c["call"] == program.release_call:
            held[c["thread"]] = None
    return missed + [c for c in held.values() if c]


def signal_line(signo):
    """The line that the programs' handler writes to standard error for a signal."""
    return f"signal {int(signo)}\n"


# main's calls that only ask how the camera device stands (a nonzero status is an answer), and those
# of its teardown; every other call of main sets the pipeline up.
QUERIES = {"QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable"}
TEARDOWN = {"QM_MPI_SYS_UnBind", "QM_MPI_VI_DisableChn", "QM_MPI_VI_DisableDev", "QM_MPI_VPSS_StopGrp",
            "QM_MPI_VPSS_DestroyGrp", "QM_MPI_VENC_StopRecvFrame", "QM_MPI_VENC_DestroyChn", "QM_MPI_VO_DisableChn",
            "QM_MPI_VO_DisableLayer", "QM_MPI_VO_Disable", "QM_MPI_VO_UnBindLayer", "QM_MPI_VO_CloseFd",
            "QM_MPI_IVS_DestroyChn"}


def expected_exit_status(run, program):
    """1 for a run that failed: the platform did not start, a set-up step or a bind of main failed (also
    cam_wrap_encode's wrap line check), the worker did not start or could not bind again at a resolution
    change, the stream file was left incomplete, the platform's shut-down failed (a file it wrote is
    incomplete: its trace may not show it), or the exit report carries a nonzero run status; else 0."""
    main_failed = any(c["status"] != 0 for c in main_calls(run) if c["call"] not in QUERIES | TEARDOWN)
    rebind_failed = any(c["call"] == "QM_MPI_SYS_Bind" and c["status"] != 0 for c in worker_calls(run))
    write_failed = program.write_fail_exit and WRITE_FAILED.search(run.stdout)
    report = EXIT_REPORT_STATUS.search(run.stdout)
    failed = (main_failed or rebind_failed or write_failed or OUTPUT_FAILED.search(run.stderr) or
              WORKER_NOT_STARTED.search(run.stdout) or WRAP_REFUSED in run.stdout)
    return 1 if failed or (report and int(report.group(1)) != 0) else 0


def exit_status(run, program):
    """The exit status that tells the truth about how a run ended: the low byte of a failed stop of the
    encoder's reception (1 where that byte is 0), which ends main at once; else expected_exit_status."""
    failed_stop = next((c for c in run.calls(program.stop_call) if c["status"] != 0), None) \
        if program.stop_call else None
    if failed_stop:
        return failed_stop["status"] & 0xFF or 1
    return expected_exit_status(run, program)


def ended_in_order(run, program, faulted=(), signals=(signal.SIGINT,), stderr_allowed=(), stdout_seen=True,
                   trace_whole=True, stdout_lost=False):
    """Problems with how a run ended; an empty list for a run that ended in order. `faulted` names the
    calls that the fault table made fail; `signals` those whose handler's line may stand on standard
    error, and `stderr_allowed` patterns of further lines that may. A run whose standard output went
    nowhere (`stdout_seen` false) or whose trace was cut short (`trace_whole` false) is judged on what
    is left; one whose standard output lost lines (`stdout_lost`) says so in one line on standard error
    and exits with 1 where it would exit with 0."""
    problems = []
    if run.returncode < 0:
        problems.append(f"killed by signal {-run.returncode}")
    if stdout_lost:
        stderr_allowed = (*stderr_allowed, STDOUT_LOST)
        if not re.search(STDOUT_LOST, run.stderr, re.M):
            problems.append("no line on standard error says that standard output lost lines")
    problems += exit_status_line_problems(run, program, stdout_seen)
    allowed = {signal_line(s) for s in signals}
    stray = "".join(l for l in run.stderr.splitlines(keepends=True)
                    if l not in allowed and not EXIT_STATUS_LINE.match(l.rstrip("\n"))
                    and not any(re.search(p, l) for p in stderr_allowed))
    if stray:
        kind = "sanitizer report" if SANITIZER_REPORT.search(stray) else "unexpected standard error"
        problems.append(f"{kind}:\n{stray[-4000:]}")
    if run.trace_garbage:
        problems.append(f"{len(run.trace_garbage)} line(s) of the trace are not calls, first {run.trace_garbage[0]!r}")
    if unaccounted := accounting_problems(run.summary):
        problems.append(f"the exit summary loses frames: {unaccounted}")

    calls = run.call_names()
    stopped = program.stop_call and any(c["status"] != 0 for c in run.calls(program.stop_call))
    if stopped:
        # Main returns the failed stop's status at once: no exit report, no platform shut-down.
        if EXIT_REPORT in run.stdout or "QM_MPI_SYS_Exit" in calls:
            problems.append("exit report or platform shut-down after the failed stop")
    else:
        if stdout_seen and run.stdout.count(EXIT_REPORT) != 1:
            problems.append(f"{run.stdout.count(EXIT_REPORT)} exit reports")
        if trace_whole and (not calls or calls[-1] != "QM_MPI_SYS_Exit"):
            problems.append(f"last platform call {calls[-1] if calls else None}, not QM_MPI_SYS_Exit")
    expected = exit_status(run, program) or int(stdout_lost)
    if run.returncode >= 0 and run.returncode != expected:
        problems.append(f"exit status {run.returncode}, expected {expected}")
    if not trace_whole:
        return problems

    missed = unreleased_gets(run, program)
    if missed:
        problems.append(f"{len(missed)} result(s) of {program.get_call} not released in their pass, "
                        f"first at call {missed[0]['n']}")
    failed_releases = [c for c in run.calls(program.release_call) if c["status"] != 0]
    if failed_releases and program.release_call not in faulted:
        problems.append(f"{len(failed_releases)} failed {program.release_call}, first at call {failed_releases[0]['n']}")
    # The platform lists at its shut-down what is still lent: exactly what a failed release kept.
    shut_down = any(c["status"] == 0 for c in run.calls("QM_MPI_SYS_Exit"))
    reported = sum(int(n) for n in UNRELEASED.findall(run.stdout))
    if stdout_seen and reported != (len(failed_releases) if shut_down else 0):
        problems.append(f"the platform reports {reported} unreleased buffer(s) at its shut-down, after "
                        f"{len(failed_releases)} failed release(s)")
    return problems


def own_exit_status(run, program):
    """The exit status that a run's own status gives: that of its exit report (0 for run status 0, else
    1), or that of a failed stop of the encoder's reception; None where its standard output does not
    tell."""
    failed_stop = next((c for c in run.calls(program.stop_call) if c["status"] != 0), None) \
        if program.stop_call else None
    if failed_stop:
        return failed_stop["status"] & 0xFF
    report = EXIT_REPORT_STATUS.search(run.stdout)
    return None if report is None else int(int(report.group(1)) != 0)


def exit_status_line_problems(run, program, stdout_seen=True):
    """A run whose exit status is not the one its own status gives ends standard error with one line
    that names the status and the step that failed; no other run writes that line."""
    lines = run.stderr.splitlines()
    found = [l for l in lines if EXIT_STATUS_LINE.match(l)]
    problems = []
    if len(found) > 1 or (found and lines[-1] != found[0]):
        problems.append(f"the exit status line is not the last line of standard error, once: {found}")
    if found and int(EXIT_STATUS_LINE.match(found[0]).group(1)) != run.returncode:
        problems.append(f"\"{found[0]}\" for exit status {run.returncode}")
    own = own_exit_status(run, program) if stdout_seen else None
    if own is None or run.returncode < 0:
        return problems
    # A run that lost lines of its standard output exits with 1 for that alone, which its own line tells.
    lost_only = own == 0 and re.search(STDOUT_LOST, run.stderr, re.M)
    if found and run.returncode == own:
        problems.append(f"\"{found[0]}\", yet the exit status {run.returncode} is the run's own")
    if not found and run.returncode != own and not lost_only:
        problems.append(f"exit status {run.returncode} where the run's own status gives {own}, and no line says why")
    return problems


def describe(run, problems, note=""):
    """A failed run for a test's message: its command line, `note`, its problems, where its whole output
    is kept and the end of its standard output."""
    kept = f"\n  whole output: {', '.join(map(str, run.kept))}" if run.kept else ""
    return (f"{' '.join(map(str, run.args[1:]))} {note}\n  " + "\n  ".join(problems) + kept +
            f"\n  stdout (end):\n{run.stdout[-1500:]}")


# Operations before which the preloaded shim can raise SIGINT from inside the program.
SETUP_POINTS = ["QM_MPI_SYS_Init", "QM_MPI_VI_EnableDev", "QM_MPI_VI_EnableChn", "QM_MPI_SYS_Bind"]
TEARDOWN_POINTS = ["QM_MPI_SYS_UnBind", "QM_MPI_VI_DisableChn", "QM_MPI_VI_DisableDev", "QM_MPI_SYS_Exit"]

# Bound of a run that gets signals, before it counts as a hang; sanitizer builds run several times slower.
SIGNAL_RUN_BOUND = (120 if build_sanitizers() else 60) * TIMEOUT_SCALE
# ThreadSanitizer takes a program's asynchronous signals itself and hands them to the program's
# handler at its own interception points; on a loaded machine it can lose one (the handler never runs,
# the process neither ends nor dies; seen about once in a few hundred runs, never in the other builds).
# Its runs get one more signal of the plan's kind when they have not ended this many seconds after the
# last one; the check of the signal lines already allows a lost one among two. The other builds get
# exactly the plan's signals.
LOST_SIGNAL_GRACE = 20 * TIMEOUT_SCALE if "thread" in build_sanitizers() else None
# The random moments of the signal runs: the seed is printed, and DEMO_SIGNAL_SEED=N repeats a sequence.
SIGNAL_SEED = int(os.environ.get("DEMO_SIGNAL_SEED", time.time_ns() % 1_000_000))


@dataclass
class Plan:
    """When one run gets its signals (`signo`). From outside: at `delays` (seconds) from the `anchor`:
    the program's launch, the return of its first platform call (its handler is installed by then), or
    the moment its worker has had its results. From inside: `raised` SIGINTs just before the program's
    first call of `point`."""
    delays: list = field(default_factory=list)
    anchor: str = "launch"
    point: str | None = None
    raised: int = 0
    signo: int = signal.SIGINT

    def __str__(self):
        name = signal.Signals(self.signo).name
        outside = f"{name} {[round(d * 1000) for d in self.delays]} ms after {self.anchor}" if self.delays else ""
        inside = f"{self.raised} SIGINT before {self.point}" if self.point else ""
        return "; ".join(filter(None, [outside, inside]))


@dataclass
class Timeline:
    """When a normal run made its first platform call, began streaming and ended (seconds from its
    launch)."""
    platform: float
    streaming: float
    end: float


def make_plan(rng, program, timeline, points, signo=signal.SIGINT):
    """A random plan: a moment of the start-up (before or after the handler is installed), of the
    set-up, of the streaming, or around the end of a run that its budget ends; or a set-up or
    teardown step of the program (`points`; SIGINT only). Once or twice, the second signal up to 40 ms
    after the first."""
    twice = rng.random() < 0.5
    setup = timeline.streaming - timeline.platform
    windows = [("launch", 0.0, 1.5 * timeline.platform), ("platform", 0.0, setup),
               ("platform", setup, setup + 1.0)]
    if program.results is None:
        windows.append(("platform", timeline.end - timeline.platform - 0.1, timeline.end - timeline.platform))
    if rng.random() < 0.6 or not points:
        anchor, low, high = rng.choice(windows)
        first = rng.uniform(low, high)
        return Plan([first, first + rng.uniform(0, 0.04)] if twice else [first], anchor, signo=signo)
    point = rng.choice(points)
    if point in TEARDOWN_POINTS and program.results is not None:
        # The teardown of a program without a frame budget begins only after a SIGINT from outside.
        return Plan([0.0], "results", point, 2 if twice else 1)
    return Plan([], "launch", point, 2 if twice else 1)


def phase_of(trace, program):
    """Where a run was when a signal was sent, as far as its trace so far tells."""
    gets = [c["n"] for c in trace if c["call"] == program.get_call]
    if not trace:
        return "start-up"
    if not gets:
        return "set-up"
    main = trace[0]["thread"]
    return "teardown" if any(c["thread"] == main and c["n"] > gets[0] for c in trace) else "streaming"


def run_with_signals(program, plan, work):
    """Runs `program` with the signals of `plan`; returns the run, the number of signals sent from
    outside and the phase that the first of them met."""
    env = {**FAST}
    if plan.point:
        env.update(shim_env(SHIM_SIGINT_BEFORE=plan.point, SHIM_SIGINTS=str(plan.raised)))
    tmp, trace_path, full_env = program_env(work, env)
    argv = build_command(program.name, *program.args)
    proc, drain = start_drained(argv, trace_path, env=full_env, cwd=tmp)
    start = time.monotonic()
    sent = 0
    phase = None
    for i, delay in enumerate(plan.delays):
        if i == 0 and plan.anchor == "platform":
            while proc.poll() is None and not (trace_path.exists() and trace_path.stat().st_size):
                time.sleep(0.001)
            start = time.monotonic()
        elif i == 0 and plan.anchor == "results":
            while proc.poll() is None and ok_count(read_trace(trace_path), program.get_call) < program.results:
                time.sleep(0.01)
            start = time.monotonic()
        time.sleep(max(0.0, start + delay - time.monotonic()))
        if proc.poll() is not None:
            break
        proc.send_signal(plan.signo)
        if proc.returncode is not None:
            break  # it had ended already: nothing was sent
        sent += 1
        phase = phase or phase_of(read_trace(trace_path), program)
    output = None
    if sent and LOST_SIGNAL_GRACE:
        try:
            # The program's output keeps draining all along, so a full pipe is not taken for a lost
            # signal; a timed-out wait loses nothing when called again.
            output = drain.wait(timeout=LOST_SIGNAL_GRACE)
        except subprocess.TimeoutExpired:
            proc.send_signal(plan.signo)
            sent += 1
    if output is None:
        try:
            output = drain.wait(timeout=SIGNAL_RUN_BOUND)
        except subprocess.TimeoutExpired:
            proc.kill()
            stdout, stderr = drain.wait()
            output = stdout, stderr + f"\n(did not end within {SIGNAL_RUN_BOUND}s)\n"
    stdout, stderr = output
    if plan.point:
        phase = "set-up" if plan.point in SETUP_POINTS else "teardown"
    run = Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path), kept=drain.kept)
    return run, sent, phase or "after the end"


def normal_timeline(program, work):
    """A normal run, SIGINT once the worker has its results where no budget ends it, with the moment
    its worker's first get returned."""
    tmp, trace_path, full_env = program_env(work, FAST)
    argv = build_command(program.name, *program.args)
    proc, drain = start_drained(argv, trace_path, env=full_env, cwd=tmp)
    start = time.monotonic()
    platform = streaming = None
    deadline = start + SIGNAL_RUN_BOUND
    while proc.poll() is None and time.monotonic() < deadline:
        trace = read_trace(trace_path)
        if platform is None and trace:
            platform = time.monotonic() - start
        if streaming is None and any(c["call"] == program.get_call for c in trace):
            streaming = time.monotonic() - start
        if program.results is not None and ok_count(trace, program.get_call) >= program.results:
            proc.send_signal(signal.SIGINT)
            break
        time.sleep(0.005)
    stdout, stderr = drain.wait(timeout=SIGNAL_RUN_BOUND)
    end = time.monotonic() - start
    run = Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path), kept=drain.kept)
    assert ended_in_order(run, program) == [], describe(run, ended_in_order(run, program))
    # A short run on a loaded machine may start streaming and end between two looks at its trace.
    streaming = end if streaming is None else streaming
    return run, Timeline(end if platform is None else platform, streaming, end)


def signal_run_problems(run, sent, plan, program, normal_main):
    """Problems of one run of a plan, and the kind of its end; `normal_main` names main's calls in a
    normal run."""
    if run.returncode == -plan.signo:
        # The default action: the handler was not there yet, so neither was the platform.
        problems = [] if not run.trace and not run.stderr else \
            [f"killed by {signal.Signals(plan.signo).name} after the handler was installed"]
        return problems, "default action"
    problems = ended_in_order(run, program, signals=(plan.signo,))
    lines = run.stderr.count(signal_line(plan.signo))
    lowest = plan.raised + (0 if program.results is None else min(sent, 1))
    if not lowest <= lines <= plan.raised + sent:
        problems.append(f"{lines} signal lines after {sent} signal(s) sent and {plan.raised} raised")
    if names(main_calls(run)) != normal_main:
        problems.append(f"main's calls differ from a normal run's:\n    {names(main_calls(run))}\n    {normal_main}")
    return problems, "handled" if lines else "ended by its budget first"


def run_all(jobs, workers=None):
    """Runs the callables of `jobs` on a pool of threads (each mostly waits for its child process);
    returns their results in order. An exception of a job is returned in its place."""
    workers = workers or min(8, os.cpu_count() or 1)

    def guarded(job):
        try:
            return job()
        except BaseException as e:  # noqa: B902 - pytest.fail raises an OutcomeException
            return e

    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(guarded, jobs))


def workdir(base: Path, name):
    path = base / name
    path.mkdir(parents=True, exist_ok=True)
    return path
