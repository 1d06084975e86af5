"""Each program's short normal run under valgrind's memcheck: no memory error, and no block definitely
or indirectly lost at exit. The leak lists of tests/valgrind.supp name only leaks that third-party
libraries make inside their own code. Valgrind cannot run a sanitizer build; those builds skip."""

import shutil

import pytest

from conftest import BIN_DIR, REPO, run_program
from robustness import PROGRAMS, build_sanitizers, describe, ended_in_order, program_names, until_results, workdir

VALGRIND = shutil.which("valgrind")
SUPPRESSIONS = REPO / "tests" / "valgrind.supp"
HOST_COMPAT = BIN_DIR.parent / "lib" / "libvalgrind_host_compat.so"
ERROR_EXIT = 99

pytestmark = [pytest.mark.skipif(VALGRIND is None, reason="valgrind is not installed"),
              pytest.mark.skipif(bool(build_sanitizers()), reason="valgrind cannot run a sanitizer build")]


def memcheck(log):
    return [VALGRIND, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", f"--error-exitcode={ERROR_EXIT}",
            f"--suppressions={SUPPRESSIONS}", "--num-callers=40", f"--log-file={log}"]


@pytest.mark.parametrize("name", program_names())
def test_short_run_has_no_memory_error_and_loses_nothing(name, tmp_path):
    program = PROGRAMS[name]
    log = tmp_path / "memcheck.log"
    # Valgrind runs one thread at a time: a slower camera leaves time to the rest of the pipeline.
    run = run_program(name, *program.args, env={"KESTRUM_FPS": "60", "LD_PRELOAD": str(HOST_COMPAT)},
                      stop=until_results(program, patience_s=120), workdir=workdir(tmp_path, "run"),
                      launcher=memcheck(log), timeout=600)
    report = log.read_text()
    assert run.returncode != ERROR_EXIT and "ERROR SUMMARY: 0 errors" in report, report[-20000:]
    assert ended_in_order(run, program) == [], describe(run, ended_in_order(run, program))
