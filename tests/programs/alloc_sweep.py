"""The allocation sweep: every allocation that a program or the stand-in makes in a short run, failed
in turn, in two modes: that allocation alone (N), or it and every allocation after it, whoever makes
it (N+: memory that has run out). The preloaded shim (tests/tools/alloc_fail_shim.cpp) makes them
fail and reports which failed, and where a crash or a library's own exit happened.

The rule of each run: no crash (death by a signal); no hang that needs SIGKILL (SIGINT, then bounded
waits); a run that failed names memory in its output; exit status 0 only for a run that did its job.
Failures inside a third-party library (a crash or an exit there, a stall of its threads) are outside
the rule: they are counted apart, by library and kind, with their share of the runs.

    scripts/alloc-sweep.sh    every allocation of every configuration, both modes (this file's main)
    test_alloc_sweep.py       a seeded sample, in the test command
"""

import argparse
import itertools
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

from conftest import (BIN_DIR, RUNNER, TIMEOUT_SCALE, OutputDrain, Run, build_command, handles_sigint, ok_count,
                      program_env, read_trace)
from outputs import raw_frames_problems, stream_file_problems, y4m_file_problems
from robustness import EXIT_REPORT_STATUS, PROGRAMS, build_sanitizers, expected_exit_status, run_all, workdir

SHIM = BIN_DIR.parent / "lib" / "liballoc_fail_shim.so"
# The sensor's own rate: a run's allocations are then much the same from run to run (as fast as the
# pipeline takes frames, a run ended by SIGINT makes as many more as frames pass before it comes).
PACE = {"KESTRUM_FPS": "30"}
# Seconds without progress (after its first platform call, without a new result) before a run that has
# not shown its results gets SIGINT, and seconds from its launch before it gets it anyway; then seconds
# for it to end after each SIGINT, before SIGKILL.
PATIENCE = 10
LONGEST = 120
END_WAIT = 20
SIGINTS = 2
# A failed run's output must say that memory ran out.
MEMORY = re.compile(r"memory", re.I)
# The libraries of the C and C++ runtime: where a crash happens in them, the first frame outside them
# tells whose it is.
RUNTIME = re.compile(r"^(libc\.so|libc-|libstdc\+\+\.so|libgcc_s\.so|libm\.so|ld-linux|libpthread\.so|\?)")
WRAP_FRAME = 320 * 240 * 3 // 2  # a camera frame of cam_wrap_encode's run, as the platform saves it
PROGRESS_EVERY = 500


@dataclass(frozen=True)
class Setup:
    """One configuration of the sweep: a program, its arguments, its settings and the file it writes."""
    name: str
    program: str
    args: tuple
    env: tuple = ()                # (setting, value) pairs; "{work}" stands for the run's folder
    stream: tuple | None = None    # (file name, demuxer, codec) of its stream file


def setups():
    scale = ("-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "5")
    return [
        Setup("cam_encode_resize", "cam_encode_resize", PROGRAMS["cam_encode_resize"].args),
        Setup("cam_scale_encode -e h264", "cam_scale_encode", ("-e", "h264", *scale, "-o", "out.h264"),
              stream=("out.h264", "h264", "h264")),
        Setup("cam_scale_encode -e h265", "cam_scale_encode", ("-e", "h265", *scale, "-o", "out.h265"),
              stream=("out.h265", "hevc", "h265")),
        Setup("cam_scale_encode -e mjpeg", "cam_scale_encode", ("-e", "mjpeg", *scale, "-o", "out.mjpeg"),
              stream=("out.mjpeg", "mjpeg", "mjpeg")),
        Setup("cam_wrap_encode", "cam_wrap_encode", PROGRAMS["cam_wrap_encode"].args),
        Setup("cam_display", "cam_display", PROGRAMS["cam_display"].args,
              env=(("KESTRUM_DISPLAY", "y4m:{work}/display.y4m"),)),
        Setup("cam_motion_detect", "cam_motion_detect", PROGRAMS["cam_motion_detect"].args),
    ]


SETUPS = {s.name: s for s in setups()}
MODES = ("N", "N+")


def unusable_here():
    """Why the sweep cannot run in this build, or an empty string."""
    if build_sanitizers():
        return "the shim calls glibc's allocator, which a sanitizer's own allocator does not mix with"
    if RUNNER:
        return "the shim is preloaded into the program, not into its emulator"
    if not SHIM.exists():
        return f"{SHIM} is not built"
    return ""


# ---- One run ----

@dataclass
class Shim:
    """What the shim reported of a run."""
    failed: list | None = None    # frames of the allocation that failed first
    signal: tuple | None = None   # (signal number, frames) of a crash
    exit: tuple | None = None     # (status, frames) of an exit() called by another library
    thread: tuple | None = None   # (error, frames) of a thread that another library could not start
    allocations: int | None = None


def read_shim_report(path):
    shim = Shim()
    if not path.exists():
        return shim
    for line in path.read_text(errors="replace").splitlines():
        what, _, frames = line.partition(":")
        words = what.split()
        if words[:1] == ["failed"] and shim.failed is None:
            shim.failed = frames.split()
        elif words[:1] == ["signal"] and shim.signal is None:
            shim.signal = (int(words[1]), frames.split())
        elif words[:1] == ["exit"] and shim.exit is None:
            shim.exit = (int(words[1]), frames.split())
        elif words[:1] == ["thread"] and shim.thread is None:
            shim.thread = (int(words[1]), frames.split())
        elif words[:1] == ["allocations"]:
            shim.allocations = int(words[1].rstrip(","))
    return shim


def first_outside_runtime(frames):
    """(object, offset) of the first frame outside the C and C++ runtime, or None."""
    for frame in frames:
        name, _, offset = frame.rpartition("+")
        if not RUNTIME.match(name):
            return name, int(offset, 16)
    return None


def owner(frames):
    """The object of the first frame outside the C and C++ runtime."""
    first = first_outside_runtime(frames)
    return first[0] if first else "the runtime"


def is_ours(name, program):
    return name == program or name.startswith(("libkestrum.so", "libdemo_common.so"))


_object_paths = {}
_symbols = {}


def object_path(name, program):
    """The file of an object the shim names by its base name: the program, the stand-in, or a library
    the program loads."""
    if program not in _object_paths:
        paths = {program: BIN_DIR / program, "libkestrum.so": BIN_DIR.parent / "lib" / "libkestrum.so"}
        listing = subprocess.run(["ldd", str(BIN_DIR / program)], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "=>":
                # The shim names a library by its file's name (libavcodec.so.59.37.100), ldd by its soname.
                paths[Path(parts[2]).name] = paths[Path(parts[2]).resolve().name] = Path(parts[2])
        _object_paths[program] = paths
    return _object_paths[program].get(name)


def function_at(name, offset, program):
    """The function at `offset` of an object: from its debug lines where it has them (ours), else its
    nearest exported symbol below (a library's)."""
    path = object_path(name, program)
    if path is None:
        return f"+{offset:#x}"
    if is_ours(name, program):
        out = subprocess.run(["addr2line", "-f", "-C", "-e", str(path), f"{offset - 1:#x}"], capture_output=True,
                             text=True).stdout.split("\n")
        return out[0].split("(")[0] if out and out[0] != "??" else f"+{offset:#x}"
    if path not in _symbols:
        listing = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True).stdout
        _symbols[path] = sorted((int(f[0], 16), f[2].split("@")[0]) for f in map(str.split, listing.splitlines())
                                if len(f) == 3 and f[1] in "TtWi")
    below = [s for s in _symbols[path] if s[0] <= offset]
    return below[-1][1] if below else f"+{offset:#x}"


def place(frames, program):
    """Where a run's frames lead: the library (or our object) and function of the first frame outside
    the C and C++ runtime."""
    first = first_outside_runtime(frames)
    return f"{first[0]} {function_at(*first, program)}" if first else "the runtime"


@dataclass
class Outcome:
    """How one run ended: `kind` one of KINDS; `where` the third-party library for those outside the rule."""
    setup: str
    mode: str
    n: int
    kind: str
    detail: str = ""
    where: str = ""                # third-party: the library and function where it happened
    folder: Path | None = None
    seconds: float = 0.0

    def label(self):
        return f"{self.setup} ALLOC_FAIL={self.n}{'+' if self.mode == 'N+' else ''}"


# Within the rule, then against it, then outside it.
PASSED = ("did its job", "failed, said memory", "nothing failed")
BROKEN = ("crash", "hang", "failed, said nothing of memory", "exit 0, job not done")
THIRD_PARTY = "third-party"
KINDS = (*PASSED, *BROKEN, THIRD_PARTY)


def launch(setup, work, shim=None):
    """Runs `setup` in `work` with the shim preloaded and set by `shim` (ALLOC_FAIL, ...: nothing fails
    without); SIGINT once its worker has its results, three of its gets in a row have failed, it has
    made no progress for PATIENCE seconds or run for LONGEST, then again after END_WAIT; SIGKILL after
    END_WAIT more. Returns the run, whether it needed SIGKILL, and the shim's report."""
    program = PROGRAMS[setup.program]
    report = work / "shim-report.txt"
    env = {**PACE, **{k: v.format(work=work) for k, v in setup.env}, **(shim or {}),
           "LD_PRELOAD": str(SHIM), "ALLOC_REPORT": str(report)}
    tmp, trace_path, full_env = program_env(work, env)
    argv = build_command(program.name, *setup.args)
    proc = subprocess.Popen(argv, env=full_env, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="backslashreplace")
    drain = OutputDrain(proc)
    launched = time.monotonic()
    progressed = None  # when the run last made progress: its first platform call, then each new result
    results = 0
    while proc.poll() is None:
        trace = read_trace(trace_path, garbage=[])
        gets = [c for c in trace if c["call"] == program.get_call]
        ok = ok_count(gets, program.get_call)
        now = time.monotonic()
        if trace and (progressed is None or ok != results):
            progressed, results = now, ok
        # A slow run (a loaded machine, where even loading the libraries can take seconds, and a get may
        # time out while a codec opens) goes on; one that stalls, or whose gets keep failing, gets SIGINT.
        stalled = progressed is not None and now - progressed >= PATIENCE * TIMEOUT_SCALE
        failing = len(gets) >= 3 and all(c["status"] != 0 for c in gets[-3:])
        ready = (program.results is not None and ok >= program.results) or failing or stalled or \
            now - launched >= LONGEST * TIMEOUT_SCALE
        if ready and handles_sigint(proc.pid):
            break
        time.sleep(0.02)
    killed = False
    output = None
    for _ in range(SIGINTS):
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            output = drain.wait(timeout=END_WAIT * TIMEOUT_SCALE)
            break
        except subprocess.TimeoutExpired:
            continue
    if output is None:
        proc.kill()
        killed = True
        output = drain.wait()
    stdout, stderr = output
    run = Run(argv, proc.returncode, stdout, stderr, read_trace(trace_path, garbage=[]), trace_path=trace_path)
    return run, killed, read_shim_report(report)


def required_results(setup, normal):
    """The results a run must have to have done its job: the program's count where SIGINT ends it, the
    normal run's where its frame budget does."""
    program = PROGRAMS[setup.program]
    return program.results if program.results is not None else ok_count(normal.trace, program.get_call)


def job_problems(setup, run, work, results):
    """What keeps a run from having done its job: its exit report, a failed set-up step, too few
    results, a file that does not hold every result whole."""
    program = PROGRAMS[setup.program]
    problems = []
    report = EXIT_REPORT_STATUS.search(run.stdout)
    if not report or report.group(1) != "0":
        problems.append("no exit report with run status 0")
    if expected_exit_status(run, program) != 0:
        problems.append("a set-up step failed, or the worker did not start")
    got = ok_count(run.trace, program.get_call)
    if got < results:
        problems.append(f"{got} result(s), expected {results}")
    if setup.stream:
        name, demuxer, codec = setup.stream
        problems += stream_file_problems(work / name, run, demuxer=demuxer, codec=codec)
    elif setup.program == "cam_wrap_encode":
        problems += raw_frames_problems(work / "root" / "userdata" / "venc_wrap_0.bin", WRAP_FRAME)
    elif setup.program == "cam_display":
        problems += y4m_file_problems(work / "display.y4m")[0]
    return problems


def judge(setup, mode, n, run, killed, shim, work, results):
    """The run's outcome under the rule."""
    program = setup.program
    outcome = lambda kind, detail="", where="": Outcome(setup.name, mode, n, kind, detail, where, work)
    if shim.signal and not is_ours(owner(shim.signal[1]), program):
        return outcome(THIRD_PARTY, signal.Signals(shim.signal[0]).name, place(shim.signal[1], program))
    if shim.exit:
        return outcome(THIRD_PARTY, f"exit({shim.exit[0]})", place(shim.exit[1], program))
    if killed:
        # A library that waits for a thread it could not start (libx265's worker pool) stalls.
        if shim.thread:
            return outcome(THIRD_PARTY, "stall", place(shim.thread[1], program))
        return outcome("hang", "did not end after SIGINT")
    if run.returncode < 0:
        where = place(shim.signal[1], program) if shim.signal else "an unknown place"
        return outcome("crash", f"signal {-run.returncode} in {where}")
    if run.returncode != 0:
        if MEMORY.search(run.stdout + run.stderr):
            return outcome("failed, said memory")
        return outcome("failed, said nothing of memory", f"exit status {run.returncode}")
    problems = job_problems(setup, run, work, results)
    if problems:
        return outcome("exit 0, job not done", "; ".join(problems))
    # This run made fewer allocations than the one that counted them.
    return outcome("did its job" if shim.failed else "nothing failed")


def run_once(setup, mode, n, work, results):
    start = time.monotonic()
    run, killed, shim = launch(setup, work, {"ALLOC_FAIL": f"{n}{'+' if mode == 'N+' else ''}"})
    outcome = judge(setup, mode, n, run, killed, shim, work, results)
    outcome.seconds = time.monotonic() - start
    # Outside the rule, or within it: nothing to look at.
    if outcome.kind in PASSED or outcome.kind == THIRD_PARTY:
        shutil.rmtree(work, ignore_errors=True)
    else:
        # Kept for a look: the whole output beside the trace and the shim's report.
        (work / "stdout.txt").write_text(run.stdout + "".join(l + "\n" for l in run.summary))
        (work / "stderr.txt").write_text(run.stderr)
    return outcome


def count_allocations(setup, work):
    """A run without a failure: the number of allocations of ours, and the results it had. It must
    have done its job."""
    run, killed, shim = launch(setup, work)
    results = required_results(setup, run)
    problems = [] if not killed and run.returncode == 0 else [f"exit status {run.returncode}, killed {killed}"]
    problems += job_problems(setup, run, work, results)
    if problems or not shim.allocations:
        raise AssertionError(f"{setup.name}: the run without a failed allocation did not do its job: {problems}; "
                             f"{shim.allocations} allocation(s) counted\nstdout (end):\n{run.stdout[-2000:]}\n"
                             f"stderr:\n{run.stderr[-2000:]}")
    shutil.rmtree(work, ignore_errors=True)
    return shim.allocations, results


@dataclass
class Plan:
    """The runs of a sweep, or of its sample: (setup, mode, N) each, with each setup's counts."""
    runs: list = field(default_factory=list)
    allocations: dict = field(default_factory=dict)
    results: dict = field(default_factory=dict)


def plan_runs(names, base, sample=None, seed=0):
    """Every N from 1 to the allocations of a run without a failure, in both modes; or `sample` of
    each, drawn from `seed`."""
    plan = Plan()
    per_setup = []
    counted = run_all([lambda i=i, s=s: count_allocations(SETUPS[s], workdir(base, f"count-{i}"))
                       for i, s in enumerate(names)])
    for name, got in zip(names, counted):
        if isinstance(got, BaseException):
            raise got
        plan.allocations[name], plan.results[name] = got
        rng = random.Random(f"{seed}:{name}")
        runs = []
        for mode in MODES:
            ns = range(1, got[0] + 1)
            chosen = sorted(rng.sample(ns, min(sample, len(ns)))) if sample else ns
            runs += [(name, mode, n) for n in chosen]
        per_setup.append(runs)
    # Taken in turn from each configuration, so that the long ones do not come last.
    plan.runs = [r for turn in itertools.zip_longest(*per_setup) for r in turn if r]
    return plan


def sweep(plan, base, jobs=None, progress=False):
    """Runs the plan's runs on the pool; their outcomes, in the plan's order. With `progress`, a line
    on standard error every PROGRESS_EVERY runs."""
    work = [workdir(base, f"{i}") for i in range(len(plan.runs))]
    done = Counter()
    lock = threading.Lock()
    start = time.monotonic()

    def run(i, r):
        outcome = run_once(SETUPS[r[0]], r[1], r[2], work[i], plan.results[r[0]])
        with lock:
            done[outcome.kind in BROKEN] += 1
            finished = sum(done.values())
            if progress and finished % PROGRESS_EVERY == 0:
                print(f"{finished} of {len(plan.runs)} runs, {done[True]} against the rule, "
                      f"{(time.monotonic() - start) / 60:.0f} minutes", file=sys.stderr, flush=True)
        return outcome

    outcomes = run_all([lambda i=i, r=r: run(i, r) for i, r in enumerate(plan.runs)], jobs)
    for (name, mode, n), o in zip(plan.runs, outcomes):
        if isinstance(o, BaseException):
            raise o
    return outcomes


# ---- The whole sweep ----

def table(plan, outcomes, seconds):
    """The sweep's figures: runs and outcomes per configuration and mode, then the third-party failures
    by library and kind, with their share of the runs."""
    lines = []
    header = ["configuration", "mode", "allocations", "runs", *KINDS]
    rows = []
    for name in plan.allocations:
        for mode in MODES:
            mine = [o for o in outcomes if o.setup == name and o.mode == mode]
            kinds = Counter(o.kind for o in mine)
            rows.append([name, mode, str(plan.allocations[name]), str(len(mine)), *(str(kinds[k]) for k in KINDS)])
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, *rows]:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    total = len(outcomes)
    third = Counter((o.where, o.detail, o.setup, o.mode) for o in outcomes if o.kind == THIRD_PARTY)
    lines.append("")
    lines.append(f"{total} runs in {seconds / 60:.1f} minutes; third-party failures: "
                 f"{sum(third.values())} ({100 * sum(third.values()) / max(total, 1):.1f}%)")
    for (where, what, setup, mode), count in sorted(third.items()):
        share = 100 * count / max(1, sum(1 for o in outcomes if o.setup == setup and o.mode == mode))
        lines.append(f"  {what} in {where}: {count} run(s) of {setup} {mode} ({share:.1f}% of them)")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", choices=list(SETUPS), help="a configuration (repeatable)")
    parser.add_argument("--sample", type=int, help="this many N per configuration and mode, not every one")
    parser.add_argument("--seed", type=int, default=time.time_ns() % 1_000_000, help="the sample's seed")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1), help="runs at once")
    parser.add_argument("--base", type=Path, default=BIN_DIR.parent / "tests" / "alloc-sweep",
                        help="the runs' folders (those against the rule are kept)")
    options = parser.parse_args()
    if reason := unusable_here():
        sys.exit(f"alloc-sweep: {reason}")
    names = options.only or list(SETUPS)
    shutil.rmtree(options.base, ignore_errors=True)
    start = time.monotonic()
    plan = plan_runs(names, options.base, options.sample, options.seed)
    print(f"seed {options.seed}; " + ", ".join(f"{n}: {plan.allocations[n]} allocations" for n in names), flush=True)
    outcomes = sweep(plan, options.base, options.jobs, progress=True)
    print(table(plan, outcomes, time.monotonic() - start))
    broken = [o for o in outcomes if o.kind in BROKEN]
    for o in broken:
        print(f"{o.kind}: {o.label()}: {o.detail} (kept in {o.folder})")
    if not broken:
        shutil.rmtree(options.base, ignore_errors=True)
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
