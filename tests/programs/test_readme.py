"""Every command of README.md, run as the README shows it, so that the README cannot drift from the
programs. Each ```sh block runs with bash in one scratch folder shared by the blocks in order (a later
block may use a file an earlier one made), with the built programs on PATH. An HTML comment just
before a block says how to run it:
  <!-- readme-test: sigint-after=N -->  the block runs until Ctrl-C: SIGINT after N seconds
  <!-- readme-test: syntax-only -->     the block builds or tests the whole project: each script it
                                        names must exist, be executable and parse (bash -n)"""

import os
import re
import signal
import subprocess

import pytest

from conftest import BIN_DIR, REPO

BLOCK = re.compile(r"(?:<!-- readme-test: ([^>]*?) -->\n)?```sh\n(.*?)```", re.S)
BUDGET_SECONDS = 60


def readme_blocks():
    text = (REPO / "README.md").read_text()
    blocks = []
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start(2))
        blocks.append(pytest.param(m.group(1) or "", m.group(2), id=f"line {line}"))
    return blocks


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("readme")


def readme_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["PATH"] = f"{BIN_DIR}:{env.get('PATH', '/usr/bin:/bin')}"
    return env


def run_block(script, cwd, sigint_after=None):
    proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=readme_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    if sigint_after is not None:
        try:
            proc.wait(timeout=sigint_after)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=BUDGET_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"did not end within {BUDGET_SECONDS}s:\n{script}\n{out[-2000:]}\n{err[-2000:]}")
    return proc.returncode, out, err


def check_syntax_only(script):
    for line in script.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        command = line.split()[0]
        path = REPO / command
        assert path.is_file() and os.access(path, os.X_OK), f"{command} is not an executable of the project"
        subprocess.run(["bash", "-n", str(path)], check=True)


def test_readme_has_runnable_blocks():
    assert len(readme_blocks()) >= 10


@pytest.mark.parametrize("how, script", readme_blocks())
def test_readme_command_runs(how, script, scratch):
    if how == "syntax-only":
        check_syntax_only(script)
        return
    m = re.fullmatch(r"sigint-after=(\d+)", how)
    assert how == "" or m, f"unknown readme-test marker: {how}"
    code, out, err = run_block(script, scratch, int(m.group(1)) if m else None)
    assert code == 0, f"exit {code}:\n{script}\nstdout:\n{out[-3000:]}\nstderr:\n{err[-3000:]}"
