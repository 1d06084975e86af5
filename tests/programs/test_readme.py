"""Every command of README.md, run as the README shows it, so that the README cannot drift from the
programs. Each ```sh block runs with bash in one scratch folder shared by the blocks in order (a later
block may use a file an earlier one made), with the built programs on PATH and the repository's
scripts/ folder linked into it. An HTML comment just before a block says how to run it:
  <!-- readme-test: sigint-after=N -->  the block runs until Ctrl-C: SIGINT after N seconds
  <!-- readme-test: syntax-only -->     the block builds or tests the whole project: each script it
                                        names must exist, be executable and parse (bash -n)
Where a sentence of the README says what a block's run shows, CLAIMS holds it with a check of that run.
Each block's whole standard output and error go into block-LINE.stdout.txt and block-LINE.stderr.txt of
the scratch folder, which a failed run keeps."""

import json
import os
import re
import signal
import subprocess
from dataclasses import dataclass
from typing import Callable

import pytest

from conftest import BIN_DIR, REPO, OutputDrain, note_run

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
    folder = tmp_path_factory.mktemp("readme")
    # A block names the project's scripts as the README's reader does, from the repository's top folder.
    (folder / "scripts").symlink_to(REPO / "scripts")
    return folder


def readme_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUM_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["PATH"] = f"{BIN_DIR}:{env.get('PATH', '/usr/bin:/bin')}"
    return env


def run_block(script, cwd, kept, sigint_after=None):
    """Runs a block; its whole standard output and error also go into the two files `kept`."""
    proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=readme_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    output = OutputDrain(proc, keep=kept)
    if sigint_after is not None:
        try:
            proc.wait(timeout=sigint_after)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGINT)
    try:
        out, err = output.wait(timeout=BUDGET_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = output.wait()
        pytest.fail(f"did not end within {BUDGET_SECONDS}s (its whole output: {kept[0]}, {kept[1]}):\n{script}\n"
                    f"{out[-2000:]}\n{err[-2000:]}")
    return proc.returncode, out, err


@dataclass
class BlockRun:
    out: str
    err: str
    scratch: object  # the blocks' shared folder
    new_files: set  # names that the block added to it


@dataclass
class Claim:
    sentence: str  # as the README words it (line breaks and indents count as single blanks)
    block: str  # a part of the command of the block that shows it
    check: Callable[[BlockRun], None]


FRAME_LINE = re.compile(r"^\[5\]\[GetMediaBuffer0:\d+\] chn:0, loopCount:\d+ enc->seq:\d+ wd:\d+ pts=\d+ delay=\d+us$",
                        re.M)
REGION_LINE = re.compile(r"^(\d+): \[(\d+), (\d+), (\d+), (\d+)\]$", re.M)


def frame_lines_are(count):
    def check(run):
        assert len(FRAME_LINE.findall(run.out)) == count, run.out[-3000:]
    return check


def regions_are_numbered_per_set(run):
    numbers = [int(m.group(1)) for m in REGION_LINE.finditer(run.out)]
    assert numbers, f"no region line:\n{run.out[-3000:]}"
    # Each result set numbers its regions from 0: a number is 0 or one more than the line before's.
    assert all(n == 0 or (i > 0 and n == numbers[i - 1] + 1) for i, n in enumerate(numbers)), numbers
    for m in REGION_LINE.finditer(run.out):
        left, top, right, bottom = map(int, m.groups()[1:])
        assert left <= right and top <= bottom, m.group(0)


def nothing_written_but_frames_counted(run):
    assert not run.new_files, run.new_files
    m = re.search(r"VO layer 0: frames in (\d+), out (\d+),", run.out)
    assert m and int(m.group(2)) > 0, run.out[-3000:]


def channel_width_is_first_record_word(run):
    calls = [json.loads(l) for l in (run.scratch / "trace.jsonl").read_text().splitlines()]
    set_attr = next(c for c in calls if c["call"] == "QM_MPI_VI_SetChnAttr")
    assert set_attr["recs"][0][0:8] == (320).to_bytes(4, "little").hex(), set_attr


def exit_status_is(status):
    def check(run):
        assert f"exit status {status}\n" in run.out, run.out[-3000:]
    return check


def level_five_lines_hidden(run):
    assert "test running exit:0" in run.out and not re.search(r"^\[5\]", run.out, re.M), run.out[-3000:]


def lists_a_file(run):
    assert re.search(r"^-", run.out, re.M), run.out


def display_file_holds_frames(run):
    width, height, frames = run.out.strip().split(",")
    assert (width, height) == ("320", "240") and int(frames) > 0, run.out


def sensor_like_stream_takes_its_rate(run):
    plain, noisy = ((run.scratch / name).stat().st_size for name in ("plain.h264", "sensor-like.h264"))
    # 90 frames, three seconds at 10240 kbit/s: 3.84 MB, of which a sensor-like stream takes at least 70 %.
    assert plain < 1_000_000 and noisy > 0.7 * 3 * 10240 * 1000 / 8, (plain, noisy)


def names_every_thread(run):
    for thread in ("main", "GetMediaBuffer0", "VI channel 0", "VPSS group 0", "VENC channel 0"):
        assert f"'{thread}'" in run.out, run.out


def says_strict_json(run):
    assert "\nstrict JSON\n" in run.out, run.out[-3000:]


def trace_line_and_slice_agree(run):
    """The trace's line of a call and its slice on the timeline: one thread, one start, one call."""
    (thread, start_us, call, _), (tid, ts, name) = (line.split() for line in run.out.splitlines())
    assert (thread, call) == (tid, name) and abs(float(start_us) - float(ts)) < 0.001, run.out


def last_graph_drawn(run):
    files = [word for word in run.out.split() if word.endswith(".dot")]
    assert files[0] == "001-QM_MPI_VI_SetDevAttr.dot" and files[-1].endswith("-QM_MPI_SYS_Exit.dot"), files
    assert "pipeline.png" in run.new_files
    assert (run.scratch / "pipeline.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def pictures_drawn(*names):
    def check(run):
        assert set(names) <= run.new_files, run.new_files
    return check


CLAIMS = [
    Claim("(`-c 60`: 61 frames, two seconds at 30 frames a second)", "KESTRUM_FPS=30 cam_encode_resize -w 640 -h 360 -c 60",
          frame_lines_are(61)),
    Claim("one line per encoded frame, `chn:0, loopCount:N enc->seq:N wd:BYTES pts=US delay=USus`",
          "KESTRUM_FPS=100 cam_encode_resize -w 320 -h 240 -c 100", frame_lines_are(101)),
    Claim("(and it exits with status 1)", "KESTRUM_FAULTS='QM_MPI_SYS_Init=0xA0028003'", exit_status_is(1)),
    Claim("`KESTRUM_LOG_LEVEL=4` hides the level-5 lines (every encoded frame, the summary)",
          "KESTRUM_LOG_LEVEL=4 cam_encode_resize", level_five_lines_hidden),
    Claim("one line `N: [left, top, right, bottom]` per moving region of each result set, N numbering the "
          "set's regions from 0", "KESTRUM_FPS=30 cam_motion_detect", regions_are_numbered_per_set),
    Claim("Without a display (here taken away from the program) nothing is shown and nothing is written; the "
          "summary at exit still counts the frames that reached the display", "env -u DISPLAY -u WAYLAND_DISPLAY",
          nothing_written_but_frames_counted),
    Claim("`cam_wrap_encode -o 1` saves the camera's frames under it", "ls -l root/userdata/", lists_a_file),
    Claim("`recs[0][0:8]` of `QM_MPI_VI_SetChnAttr` is the channel width as four bytes",
          "KESTRUM_TRACE=trace.jsonl cam_encode_resize -w 320 -h 240", channel_width_is_first_record_word),
    Claim("The display into a file instead of a window", "ffprobe -v error -count_frames", display_file_holds_frames),
    Claim("It holds one track per thread", "KESTRUM_TIMELINE=timeline.json cam_scale_encode", names_every_thread),
    Claim("what each takes on disk (some 0.5 MB against 4 MB)", "KESTRUM_NOISE=3 cam_scale_encode",
          sensor_like_stream_takes_its_rate),
    Claim("the file is then strict JSON, which any JSON tool reads", "python3 -m json.tool timeline.json",
          says_strict_json),
    Claim("The tenth call of that run, in the trace and in the timeline", 'c["n"] == 10]\' calls.jsonl',
          trace_line_and_slice_agree),
    Claim("That run's last graph", 'dot -Tpng "$run"*-QM_MPI_SYS_Exit.dot', last_graph_drawn),
    Claim("In the first, the program takes streams too slowly", "-o slow-program-zoom.png",
          pictures_drawn("slow-program.json", "slow-program.png", "slow-program-zoom.png")),
]


def claims_of(script):
    return [c for c in CLAIMS if c.block in script]


def test_every_claim_is_in_the_readme_with_its_block():
    text = (REPO / "README.md").read_text()
    flat = " ".join(text.split())
    blocks = [p.values[1] for p in readme_blocks()]
    for claim in CLAIMS:
        assert claim.sentence in flat, f"the README no longer says: {claim.sentence}"
        assert sum(claim.block in b for b in blocks) == 1, f"no single block runs: {claim.block}"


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
def test_readme_command_runs(how, script, scratch, request):
    if how == "syntax-only":
        check_syntax_only(script)
        return
    m = re.fullmatch(r"sigint-after=(\d+)", how)
    assert how == "" or m, f"unknown readme-test marker: {how}"
    # Each block's whole output beside what the blocks write, named by the block's line.
    line = request.node.callspec.id.removeprefix("line ")
    kept = (scratch / f"block-{line}.stdout.txt", scratch / f"block-{line}.stderr.txt")
    note_run([f"README.md line {line}:", script.strip()], *kept)
    before = set(os.listdir(scratch))
    code, out, err = run_block(script, scratch, kept, int(m.group(1)) if m else None)
    assert code == 0, f"exit {code}:\n{script}\nstdout:\n{out[-3000:]}\nstderr:\n{err[-3000:]}"
    for claim in claims_of(script):
        claim.check(BlockRun(out, err, scratch, set(os.listdir(scratch)) - before - {k.name for k in kept}))
