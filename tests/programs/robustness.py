"""What the fault sweep, the signal runs and the leak runs share: one short normal run of every
program, the stop condition that ends a run that would go on until Ctrl-C, the checks that a run
ended in order, and a pool that makes many runs at once."""

import os
import re
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from conftest import BIN_DIR, REPO, run_program

# Each block's module id, as a failure status of its calls carries it.
MODULE_IDS = {"SYS": 2, "MB": 3, "VENC": 4, "VPSS": 6, "VI": 8, "VO": 15, "IVS": 21}
ERR_CODE_NOT_PERM = 9

SIGNAL_LINE = "signal 2\n"
EXIT_REPORT = "test running exit:"
EXIT_REPORT_STATUS = re.compile(r"test running exit:(-?\d+)")
UNRELEASED = re.compile(r"not released by the program: (\d+) ")
WRITE_FAILED = re.compile(r"^(\[\d+\]\[[^\]]*\] )?write .* fail: ", re.M)
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:|==\d+==")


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


def until_results(program, patience_s=15):
    """Stop condition of a run that may go on until Ctrl-C: SIGINT once the worker has its results,
    once three of its gets have failed (a faulted pipeline may deliver nothing), or `patience_s`
    after the program's first platform call (its SIGINT handler is installed by then, however long
    a loaded machine takes to start it). A run that then still does not end is a hang."""
    started = None

    def ready(trace):
        nonlocal started
        if not trace:
            return False
        started = started or time.monotonic()
        gets = [c for c in trace if c["call"] == program.get_call]
        ok = sum(1 for c in gets if c["status"] == 0)
        enough = program.results is not None and ok >= program.results
        return enough or len(gets) - ok >= 3 or time.monotonic() - started >= patience_s

    return ready


def run_normal(program, workdir, **kwargs):
    """A short normal run: ended by its budget, or by SIGINT once the worker has had its results."""
    def has_results(trace):
        return sum(1 for c in trace if c["call"] == program.get_call and c["status"] == 0) >= program.results

    return run_program(program.name, *program.args, env=FAST, stop=None if program.results is None else has_results,
                       workdir=workdir, **kwargs)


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


def expected_exit_status(run, program):
    """1 for a run that failed: the platform did not start, main's bind failed, the stream file was
    left incomplete, or the exit report carries a nonzero run status; else 0."""
    main_failed = any(c["status"] != 0 for c in run.trace
                      if c["thread"] == 1 and c["call"] in ("QM_MPI_SYS_Init", "QM_MPI_SYS_Bind"))
    write_failed = program.write_fail_exit and WRITE_FAILED.search(run.stdout)
    report = EXIT_REPORT_STATUS.search(run.stdout)
    return 1 if main_failed or write_failed or (report and int(report.group(1)) != 0) else 0


def ended_in_order(run, program, faulted=()):
    """Problems with how a run ended; an empty list for a run that ended in order. `faulted` names the
    calls that the fault table made fail."""
    problems = []
    if run.returncode < 0:
        problems.append(f"killed by signal {-run.returncode}")
    stray = run.stderr.replace(SIGNAL_LINE, "")
    if stray:
        kind = "sanitizer report" if SANITIZER_REPORT.search(stray) else "unexpected standard error"
        problems.append(f"{kind}:\n{stray[-4000:]}")

    calls = run.call_names()
    failed_stop = next((c for c in run.calls(program.stop_call) if c["status"] != 0), None) \
        if program.stop_call else None
    if failed_stop:
        # Main returns the failed stop's status at once: no exit report, no platform shut-down.
        expected = failed_stop["status"] & 0xFF or 1
        if EXIT_REPORT in run.stdout or "QM_MPI_SYS_Exit" in calls:
            problems.append("exit report or platform shut-down after the failed stop")
    else:
        expected = expected_exit_status(run, program)
        if run.stdout.count(EXIT_REPORT) != 1:
            problems.append(f"{run.stdout.count(EXIT_REPORT)} exit reports")
        if not calls or calls[-1] != "QM_MPI_SYS_Exit":
            problems.append(f"last platform call {calls[-1] if calls else None}, not QM_MPI_SYS_Exit")
    if run.returncode >= 0 and run.returncode != expected:
        problems.append(f"exit status {run.returncode}, expected {expected}")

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
    if reported != (len(failed_releases) if shut_down else 0):
        problems.append(f"the platform reports {reported} unreleased buffer(s) at its shut-down, after "
                        f"{len(failed_releases)} failed release(s)")
    return problems


def describe(run, problems, note=""):
    """A failed run for a test's message: its command line, `note`, its problems, the end of its output."""
    return (f"{' '.join(map(str, run.args[1:]))} {note}\n  " + "\n  ".join(problems) +
            f"\n  stdout (end):\n{run.stdout[-1500:]}")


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
