"""SIGINT at random moments, once and twice, over many runs of every program: during the start-up and
the set-up, while streaming and during the teardown. Every run must end either with the handler's
line for each signal it received and an orderly teardown (main makes the calls of a normal run, in
the same order, and writes its exit report), or by the default action of SIGINT when the signal came
before the handler was installed. The moments come from a seeded generator; the seed is printed, and
DEMO_SIGNAL_SEED=N repeats a sequence."""

import random
from collections import Counter

import pytest

from conftest import main_calls, names
from robustness import (PROGRAMS, SETUP_POINTS, SIGNAL_SEED, TEARDOWN_POINTS, describe, make_plan, normal_timeline,
                        program_names, run_all, run_with_signals, signal_run_problems, workdir)

RUNS = 30


@pytest.mark.parametrize("name", program_names())
def test_sigint_at_random_moments_ends_each_run_in_order(name, tmp_path):
    program = PROGRAMS[name]
    rng = random.Random(f"{SIGNAL_SEED}:{name}")
    print(f"\n{name}: DEMO_SIGNAL_SEED={SIGNAL_SEED}")

    normal, timeline = normal_timeline(program, workdir(tmp_path, "normal"))
    normal_main = names(main_calls(normal))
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
        problems, end = signal_run_problems(run, sent, plan, program, normal_main)
        ends[f"{end} ({phase}, {'twice' if len(plan.delays) + plan.raised > 1 else 'once'})"] += 1
        if problems:
            failures.append(describe(run, problems, f"{plan}; DEMO_SIGNAL_SEED={SIGNAL_SEED}"))
    print(f"{name}: normal run: first platform call after {timeline.platform:.2f}s, streaming after "
          f"{timeline.streaming:.2f}s, end after {timeline.end:.2f}s; "
          f"{RUNS} runs, {RUNS - len(failures)} in order:\n  " +
          "\n  ".join(f"{n} {end}" for end, n in sorted(ends.items())))
    assert not failures, f"{len(failures)} of {RUNS} runs did not end in order:\n\n" + "\n\n".join(failures)
