"""SIGINT at random moments, once and twice, over many runs of every program: during the start-up and
the set-up, while streaming and during the teardown. Every run must end either with the handler's
line for each signal it received and an orderly teardown (main makes the calls of a normal run, in
the same order, and writes its exit report), or by the default action of SIGINT when the signal came
before the handler was installed. The moments come from a seeded generator; the seed is printed, and
DEMO_SIGNAL_SEED=N repeats a sequence."""

import os
import random
import signal
import subprocess
import time
from collections import Counter
from dataclasses import dataclass, field

import pytest

from conftest import BIN_DIR, TIMEOUT_SCALE, Run, build_command, program_env, read_trace
from robustness import (FAST, PROGRAMS, SIGNAL_LINE, build_sanitizers, describe, ended_in_order, program_names,
                        run_all, workdir)

SHIM = BIN_DIR.parent / "lib" / "libprogram_test_shim.so"
# Operations before which the preloaded shim can raise SIGINT from inside the program.
SETUP_POINTS = ["QM_MPI_SYS_Init", "QM_MPI_VI_EnableDev", "QM_MPI_VI_EnableChn", "QM_MPI_SYS_Bind"]
TEARDOWN_POINTS = ["QM_MPI_SYS_UnBind", "QM_MPI_VI_DisableChn", "QM_MPI_VI_DisableDev", "QM_MPI_SYS_Exit"]

RUNS = 30
TIMEOUT = (120 if build_sanitizers() else 60) * TIMEOUT_SCALE
SEED = int(os.environ.get("DEMO_SIGNAL_SEED", time.time_ns() % 1_000_000))


@dataclass
class Plan:
    """When one run gets its SIGINTs. From outside: at `delays` (seconds) from the `anchor`: the
    program's launch, the return of its first platform call (its handler is installed by then), or
    the moment its worker has had its results. From inside: `raised` signals just before the
    program's first call of `point`."""
    delays: list = field(default_factory=list)
    anchor: str = "launch"
    point: str | None = None
    raised: int = 0

    def __str__(self):
        outside = f"SIGINT {[round(d * 1000) for d in self.delays]} ms after {self.anchor}" if self.delays else ""
        inside = f"{self.raised} SIGINT before {self.point}" if self.point else ""
        return "; ".join(filter(None, [outside, inside]))


@dataclass
class Timeline:
    """When a normal run made its first platform call, began streaming and ended (seconds from its
    launch)."""
    platform: float
    streaming: float
    end: float


def make_plan(rng, program, timeline, points):
    """A random plan: a moment of the start-up (before or after the handler is installed), of the
    set-up, of the streaming, or around the end of a run that its budget ends; or a set-up or
    teardown step of the program. Once or twice, the second signal up to 40 ms after the first."""
    twice = rng.random() < 0.5
    setup = timeline.streaming - timeline.platform
    windows = [("launch", 0.0, 1.5 * timeline.platform), ("platform", 0.0, setup),
               ("platform", setup, setup + 1.0)]
    if program.results is None:
        windows.append(("platform", timeline.end - timeline.platform - 0.1, timeline.end - timeline.platform))
    if rng.random() < 0.6 or not points:
        anchor, low, high = rng.choice(windows)
        first = rng.uniform(low, high)
        return Plan([first, first + rng.uniform(0, 0.04)] if twice else [first], anchor)
    point = rng.choice(points)
    if point in TEARDOWN_POINTS and program.results is not None:
        # The teardown of a program without a frame budget begins only after a SIGINT from outside.
        return Plan([0.0], "results", point, 2 if twice else 1)
    return Plan([], "launch", point, 2 if twice else 1)


def results_in(trace, program):
    return sum(1 for c in trace if c["call"] == program.get_call and c["status"] == 0)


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
        # In a sanitizer build the preloaded shim comes before the sanitizer's runtime, which is fine here.
        asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        env.update({"LD_PRELOAD": str(SHIM), "ASAN_OPTIONS": asan_options, "SHIM_SIGINT_BEFORE": plan.point,
                    "SHIM_SIGINTS": str(plan.raised)})
    tmp, trace_path, full_env = program_env(work, env)
    argv = build_command(program.name, *program.args)
    proc = subprocess.Popen(argv, env=full_env, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    start = time.monotonic()
    sent = 0
    phase = None
    for i, delay in enumerate(plan.delays):
        if i == 0 and plan.anchor == "platform":
            while proc.poll() is None and not (trace_path.exists() and trace_path.stat().st_size):
                time.sleep(0.001)
            start = time.monotonic()
        elif i == 0 and plan.anchor == "results":
            while proc.poll() is None and results_in(read_trace(trace_path), program) < program.results:
                time.sleep(0.01)
            start = time.monotonic()
        time.sleep(max(0.0, start + delay - time.monotonic()))
        if proc.poll() is not None:
            break
        proc.send_signal(signal.SIGINT)
        if proc.returncode is not None:
            break  # it had ended already: nothing was sent
        sent += 1
        phase = phase or phase_of(read_trace(trace_path), program)
    try:
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        stderr += f"\n(did not end within {TIMEOUT}s)\n"
    if plan.point:
        phase = "set-up" if plan.point in SETUP_POINTS else "teardown"
    return Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path)), sent, phase or "after the end"


def normal_timeline(program, work):
    """A normal run, SIGINT once the worker has its results where no budget ends it, with the moment
    its worker's first get returned."""
    tmp, trace_path, full_env = program_env(work, FAST)
    argv = build_command(program.name, *program.args)
    proc = subprocess.Popen(argv, env=full_env, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    start = time.monotonic()
    platform = streaming = None
    deadline = start + TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        trace = read_trace(trace_path)
        if platform is None and trace:
            platform = time.monotonic() - start
        if streaming is None and any(c["call"] == program.get_call for c in trace):
            streaming = time.monotonic() - start
        if program.results is not None and results_in(trace, program) >= program.results:
            proc.send_signal(signal.SIGINT)
            break
        time.sleep(0.005)
    stdout, stderr = proc.communicate(timeout=TIMEOUT)
    run = Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path))
    assert ended_in_order(run, program) == [], describe(run, ended_in_order(run, program))
    return run, Timeline(platform, streaming, time.monotonic() - start)


def main_calls(run):
    first = run.trace[0]["thread"] if run.trace else None
    return [c["call"] for c in run.trace if c["thread"] == first]


def check(run, sent, plan, program, normal_main):
    """Problems of one run, and the kind of its end."""
    if run.returncode == -signal.SIGINT:
        # The default action: the handler was not there yet, so neither was the platform.
        problems = [] if not run.trace and not run.stderr else ["killed by SIGINT after the handler was installed"]
        return problems, "default action"
    problems = ended_in_order(run, program)
    lines = run.stderr.count(SIGNAL_LINE)
    lowest = plan.raised + (0 if program.results is None else min(sent, 1))
    if not lowest <= lines <= plan.raised + sent:
        problems.append(f"{lines} signal lines after {sent} SIGINT(s) sent and {plan.raised} raised")
    if main_calls(run) != normal_main:
        problems.append(f"main's calls differ from a normal run's:\n    {main_calls(run)}\n    {normal_main}")
    return problems, "handled" if lines else "ended by its budget first"


@pytest.mark.parametrize("name", program_names())
def test_sigint_at_random_moments_ends_each_run_in_order(name, tmp_path):
    program = PROGRAMS[name]
    rng = random.Random(f"{SEED}:{name}")
    print(f"\n{name}: DEMO_SIGNAL_SEED={SEED}")

    normal, timeline = normal_timeline(program, workdir(tmp_path, "normal"))
    normal_main = main_calls(normal)
    points = [p for p in SETUP_POINTS + TEARDOWN_POINTS if p in normal_main]

    plans = [make_plan(rng, program, timeline, points) for _ in range(RUNS)]
    jobs = [lambda i=i, plan=plan: run_with_signals(program, plan, workdir(tmp_path, str(i)))
            for i, plan in enumerate(plans)]
    failures = []
    ends = Counter()
    for plan, result in zip(plans, run_all(jobs)):
        if isinstance(result, BaseException):
            failures.append(f"{plan}: {result!r}")
            continue
        run, sent, phase = result
        problems, end = check(run, sent, plan, program, normal_main)
        ends[f"{end} ({phase}, {'twice' if len(plan.delays) + plan.raised > 1 else 'once'})"] += 1
        if problems:
            failures.append(describe(run, problems, f"{plan}; DEMO_SIGNAL_SEED={SEED}"))
    print(f"{name}: normal run: first platform call after {timeline.platform:.2f}s, streaming after "
          f"{timeline.streaming:.2f}s, end after {timeline.end:.2f}s; "
          f"{RUNS} runs, {RUNS - len(failures)} in order:\n  " +
          "\n  ".join(f"{n} {end}" for end, n in sorted(ends.items())))
    assert not failures, f"{len(failures)} of {RUNS} runs did not end in order:\n\n" + "\n\n".join(failures)
