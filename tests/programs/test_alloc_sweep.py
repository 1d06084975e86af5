"""Allocations that fail, by the preloaded shim (tests/tools/alloc_fail_shim.cpp): a seeded sample of
the allocation sweep (alloc_sweep.py; the whole of it is scripts/alloc-sweep.sh), and the allocations
that a sweep once found mishandled, failed on purpose.

The sample fails SAMPLE allocations of ours per configuration and mode, drawn from the seed: each run
must end by the sweep's rule (no crash, no hang that needs SIGKILL, a failed run names memory, exit
status 0 only for a run that did its job); a failure inside a third-party library is outside it. The
seed is printed; DEMO_SIGNAL_SEED=N repeats a sample."""

import re

import pytest

from alloc_sweep import BROKEN, SETUPS, THIRD_PARTY, launch, plan_runs, sweep, unusable_here
from conftest import LOG_LINE
from robustness import PROGRAMS, SIGNAL_SEED, ended_in_order, run_all, workdir

pytestmark = pytest.mark.skipif(bool(unusable_here()), reason=unusable_here())

SAMPLE = 2


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """The sample's outcomes, every configuration's runs at once on the pool."""
    base = tmp_path_factory.mktemp("alloc-sweep")
    plan = plan_runs(list(SETUPS), base, SAMPLE, SIGNAL_SEED)
    outcomes = sweep(plan, base)
    print(f"\nDEMO_SIGNAL_SEED={SIGNAL_SEED}; {len(outcomes)} runs: " +
          ", ".join(f"{o.label()} {o.kind}" for o in outcomes))
    return outcomes


@pytest.mark.parametrize("name", list(SETUPS))
def test_failed_allocation_ends_the_run_by_the_rule(name, sample):
    mine = [o for o in sample if o.setup == name]
    broken = [f"{o.kind}: {o.label()}: {o.detail} (kept in {o.folder})" for o in mine if o.kind in BROKEN]
    assert not broken, f"DEMO_SIGNAL_SEED={SIGNAL_SEED}:\n  " + "\n  ".join(broken)
    third = [f"{o.label()}: {o.detail} in {o.where}" for o in mine if o.kind == THIRD_PARTY]
    if third:
        print(f"{name}: outside the rule: " + "; ".join(third))


# ---- The camera's source without memory ----

VI_SUMMARY = re.compile(r"^VI channel 0: frames in (\d+), out (\d+), dropped (\d+) \(([^)]*)\)")
NO_SOURCE = "VI channel 0: a frame is dropped: no memory for its source"


@pytest.mark.parametrize("fail", ["1", "1+"])
def test_test_pattern_without_memory_is_a_dropped_frame_and_tried_again_at_the_next_tick(fail, tmp_path):
    """The first allocation made for the camera's source fails (1), or every one does (1+): each tick
    without a source drops its frame for memory, with a line that says so; the next tick tries again,
    and once the source is made the camera captures as ever."""
    setup = SETUPS["cam_display"]
    run, killed, _ = launch(setup, workdir(tmp_path, "run"), {"ALLOC_FAIL": fail, "ALLOC_FAIL_IN": "open_frame_source"})
    assert not killed and ended_in_order(run, PROGRAMS["cam_display"]) == []
    lines = [LOG_LINE.match(l) for l in run.stdout.splitlines()]
    assert any(m and m.group(4).startswith(NO_SOURCE) for m in lines), run.stdout[-2000:]
    counts = next(m for m in map(VI_SUMMARY.match, run.summary) if m)
    out = int(counts.group(2))
    reasons = {r.split(" ", 1)[1]: int(r.split(" ", 1)[0]) for r in counts.group(4).split(", ")}
    # Other drops (missed ticks on a loaded machine) may come besides.
    if fail == "1":
        assert reasons.get("out of memory") == 1 and out > 0, counts.group(0)
    else:
        assert reasons.get("out of memory", 0) > 1 and out == 0, counts.group(0)


# ---- Platform threads that cannot start ----

# The calls that start a platform thread, by the module their status names.
THREAD_STARTS = {"QM_MPI_VI_EnableChn": 8, "QM_MPI_VI_ChnSaveFile": 8, "QM_MPI_VENC_StartRecvFrame": 4,
                 "QM_MPI_VPSS_StartGrp": 6, "QM_MPI_IVS_CreateChn": 21}
ERR_CODE_NOMEM = 12


def nomem(module):
    return 0xA0000000 | module << 16 | 4 << 13 | ERR_CODE_NOMEM


# One configuration of each program: its first.
PROGRAM_SETUPS = {s.program: s for s in reversed(SETUPS.values())}


def thread_start_problems(setup, work):
    """No thread of the platform starts: each call that starts one fails with its block's no-memory
    status and a line that names memory; the program sees its failed step, exits with status 1, and
    its run ends in order."""
    run, killed, _ = launch(setup, work, {"ALLOC_FAIL_THREADS": "1"})
    if killed:
        return ["did not end after SIGINT"]
    problems = ended_in_order(run, PROGRAMS[setup.program])
    starts = [c for c in run.trace if c["call"] in THREAD_STARTS]
    if not starts:
        problems.append("no call that starts a thread")
    for c in starts:
        if c["status"] & 0xFFFFFFFF != nomem(THREAD_STARTS[c["call"]]):
            problems.append(f"{c['call']} returned {c['status'] & 0xFFFFFFFF:#x}, not no memory")
        said = [l.text for l in run.log() if l.function == c["call"] and l.level == 2]
        if not any("memory" in text for text in said):
            problems.append(f"{c['call']}: no line names memory ({said})")
    if run.returncode != 1:
        problems.append(f"exit status {run.returncode}, expected 1")
    return problems


def test_platform_thread_that_cannot_start_fails_its_call_with_no_memory(tmp_path):
    names = sorted(PROGRAM_SETUPS)
    results = run_all([lambda n=n: thread_start_problems(PROGRAM_SETUPS[n], workdir(tmp_path, n)) for n in names])
    failures = {n: r for n, r in zip(names, results) if r}
    assert not failures, failures
