"""Every platform call that a normal run of a program makes, failed in turn: its first call only,
then every call of it. Each faulted run must end in order: no crash, no sanitizer report, no hang
(runs that would go on until Ctrl-C get SIGINT), the exit status the program gives on that path,
and every frame, stream or result set that the program obtained handed back to the platform."""

import pytest

from robustness import (PROGRAMS, build_sanitizers, describe, ended_in_order, fault_status, program_names,
                        run_all, run_normal, run_short, workdir)

# Sanitizer builds run several times slower; their runs get more time before they count as a hang.
TIMEOUT = 120 if build_sanitizers() else 60


def faults_of(calls):
    """The fault tables of the sweep: each call failed at its first call, then at every call."""
    tables = []
    for call in calls:
        status = f"{fault_status(call):#x}"
        tables += [f"{call}#1={status}", f"{call}={status}"]
    return tables


@pytest.mark.parametrize("name", program_names())
def test_every_call_failed_once_and_always_ends_the_run_in_order(name, tmp_path):
    program = PROGRAMS[name]

    # The calls of a normal run, which must itself end in order.
    normal = run_normal(program, workdir(tmp_path, "normal"), timeout=TIMEOUT)
    assert ended_in_order(normal, program) == [], describe(normal, ended_in_order(normal, program))
    calls = sorted(set(normal.call_names()))

    tables = faults_of(calls)
    jobs = [lambda i=i, table=table: run_short(program, workdir(tmp_path, str(i)), env={"KESTRUM_FAULTS": table},
                                               timeout=TIMEOUT)
            for i, table in enumerate(tables)]
    failures = []
    for table, run in zip(tables, run_all(jobs)):
        if isinstance(run, BaseException):
            failures.append(f"KESTRUM_FAULTS={table}: {run}")
            continue
        problems = ended_in_order(run, program, faulted={table.split("=")[0].split("#")[0]})
        if problems:
            failures.append(describe(run, problems, f"KESTRUM_FAULTS={table}"))
    print(f"{name}: {len(tables)} faulted runs over {len(calls)} calls, {len(tables) - len(failures)} ended in order")
    assert not failures, f"{len(failures)} of {len(tables)} faulted runs did not end in order:\n\n" + \
        "\n\n".join(failures)
