"""The run's timeline (KESTRUM_TIMELINE=PATH) of real runs, read by consumers that nobody here wrote:
Python's json module and Chrome DevTools' trace engine (tests/tools/trace_engine, installed by
scripts/install-deps.sh), through the engine's own file loader, which takes strict JSON only. What
the engine finds must be the run: a named track for each thread, under the number the call trace
gives the thread; one call slice for each call of the run's trace with its number, status and times,
a failed one in a colour of its own; each block's slices of its frames, each frame the program got
and released as one flow from its capture on, a drop where a frame was dropped, the depths of the
queues. A run that ends in order leaves strict JSON, and so does one whose timeline reaches its
bound; a run killed by SIGKILL leaves a file the engine loads once its bracket is added. A test that
passes removes its folder."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import (REPO, TIMEOUT_SCALE, after_calls, build_command, main_thread, ok_count, program_env,
                      run_program)
from robustness import FAST, PROGRAMS

READER = REPO / "tests" / "tools" / "trace_engine"
INSTALL = "scripts/install-deps.sh"
DROP_REASONS = {"queue full", "decimated", "missed tick", "source lost", "out of memory", "refused", "failed",
                "no result", "not bound"}

# Each program's pipeline: its worker, the block threads and the work each does on a frame, and the
# journey of a frame the program gets, from its capture to its release.
PIPELINES = {
    "cam_scale_encode": ("GetMediaBuffer0", {"VI channel 0": "capture", "VPSS group 0": "scale", "VENC channel 0": "encode"},
                         ("capture", "scale", "encode", "QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream")),
    "cam_encode_resize": ("GetMediaBuffer0", {"VI channel 0": "capture", "VENC channel 0": "encode"},
                          ("capture", "encode", "QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream")),
    "cam_wrap_encode": ("vi_venc_wrap", {"VI channel 0": "capture", "VENC channel 0": "encode"},
                        ("capture", "encode", "QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream")),
    "cam_motion_detect": ("GetMediaBuffer0", {"VI channel 0": "capture", "IVS channel 0": "analyse"},
                          ("capture", "analyse", "QM_MPI_IVS_GetResults", "QM_MPI_IVS_ReleaseResults")),
    "cam_display": ("GetMediaBuffer0", {"VI channel 0": "capture"},
                    ("capture", "QM_MPI_VI_GetChnFrame", "show", "QM_MPI_VI_ReleaseChnFrame")),
}


def engine_view(path, cut=False):
    """What the trace engine found in the timeline at `path` (read_timeline.mjs): read by its own file
    loader, or, for a file a killed run `cut` short, with the closing bracket a viewer adds."""
    if not (READER / "node_modules" / "@paulirish" / "trace_engine").is_dir():
        pytest.fail(f"Chrome DevTools' trace engine is not installed in {READER}: run {INSTALL}", pytrace=False)
    out = subprocess.run(["node", str(READER / "read_timeline.mjs"), *(["--cut"] if cut else []), str(path)],
                         capture_output=True, text=True, timeout=120 * TIMEOUT_SCALE)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def strict_events(path):
    """The events of a timeline read as strict JSON, with its last event: the end, and why."""
    events = json.loads(path.read_text())
    assert isinstance(events, list) and events, path
    assert (events[-1]["name"], events[-1]["cat"], events[-1]["s"]) == ("timeline end", "timeline", "g")
    assert sum(e["name"] == "timeline end" for e in events) == 1
    return events


def micros_to_ns(value):
    return round(value * 1000)


def timeline_run(tmp_path, name, args=None, env=None):
    program = PROGRAMS[name]
    timeline = tmp_path / "timeline.json"
    stop = None if program.results is None else after_calls(program.release_call, program.results)
    run = run_program(name, *(args or program.args), env={**FAST, "KESTRUM_TIMELINE": str(timeline), **(env or {})},
                      stop=stop, workdir=tmp_path)
    return run, engine_view(timeline)


def drops_of(view):
    return [i for i in view["instants"] if i["cat"] == "drop"]


def complete_flows(view, journey):
    return [f for f in view["flows"] if len(f) == len(journey) and f[-1]["name"] == journey[-1]]


@pytest.mark.parametrize("name", list(PIPELINES))
def test_timeline_shows_threads_calls_block_work_and_each_frame_journey(tmp_path, name):
    run, view = timeline_run(tmp_path, name)
    assert run.returncode == 0, run.stderr
    worker, blocks, journey = PIPELINES[name]
    tid_of = {thread: int(tid) for tid, thread in view["threads"].items()}

    # The run ended in order: its file is strict JSON, and its last event says the program exited.
    events = strict_events(tmp_path / "timeline.json")
    assert events[-1]["args"] == {"reason": "the program exited"}

    # A track for main, for the worker under the name of its banner and log lines, and for each block;
    # main and the worker under their numbers in the call trace, the blocks' above them.
    assert f"========{worker}========\n" in run.stdout
    assert {"main", worker, *blocks} <= set(tid_of), view["threads"]
    assert tid_of["main"] == main_thread(run) == 1
    assert tid_of[worker] == next(c["thread"] for c in run.trace if c["call"] == program_get(name))
    assert all(tid_of[block] > len({c["thread"] for c in run.trace}) for block in blocks)

    # One call slice for each call of the run's trace: its number, on the track of the trace's thread;
    # its name, status (and the status's name), its start and duration. A failed call, and it alone,
    # has a colour of its own.
    calls = [s for s in view["slices"] if s["cat"] == "call"]
    assert sorted((c["n"], c["thread"], c["call"], c["status"], c.get("status_name"), c["ts_ns"], c["dur_ns"])
                  for c in run.trace) == \
        sorted((s["args"]["n"], s["tid"], s["name"], s["args"]["status"], s["args"].get("status_name"),
                micros_to_ns(s["ts"]), micros_to_ns(s["dur"])) for s in calls)
    assert any(s["args"]["status"] != 0 for s in calls), "each program's set-up asks a state that is not there yet"
    assert all((s.get("cname") == "terrible") == (s["args"]["status"] != 0) for s in calls
               if s["name"] != "QM_MPI_MB_Handle2VirAddr")

    # Each block's work on its frames, on its own track, with the frame's number and size.
    frames = [s for s in view["slices"] if s["cat"] == "frame"]
    for block, work in blocks.items():
        done = [s for s in frames if s["tid"] == tid_of[block]]
        assert done and {s["name"] for s in done} == {work}, block
        assert all(s["args"]["seq"] >= 0 and s["args"]["width"] > 0 and s["args"]["height"] > 0 for s in done)

    # Each frame the program released: one flow from its capture, through each block, to its Get and
    # its Release, on the tracks that did each step, in time order, all of the same frame.
    releases = ok_count(run.trace, journey[-1])
    flows = complete_flows(view, journey)
    assert releases > 0 and len(flows) == releases
    steps_at = {work: tid_of[block] for block, work in blocks.items()}
    for flow in flows:
        assert tuple(step["name"] for step in flow) == journey
        assert len({step["journey"] for step in flow}) == 1
        assert [step["ts"] for step in flow] == sorted(step["ts"] for step in flow)
        assert all(step["tid"] == steps_at.get(step["name"], tid_of[worker]) for step in flow), flow
    seqs = {}
    for s in frames:
        seqs.setdefault(s["args"]["journey"], set()).add(s["args"]["seq"])
    assert all(len(seqs[flow[0]["journey"]]) == 1 for flow in flows)

    # The depth of each queue the frames waited in, never below 0 nor above what a queue holds.
    counters = view["counters"]
    assert counters and all(c["name"].startswith("queue ") and 0 <= c["args"]["depth"] <= 16 for c in counters)


def program_get(name):
    return PROGRAMS[name].get_call


def test_frames_dropped_are_told_where_and_why_and_never_reach_the_program(tmp_path):
    """A camera at 1000 frames/s before a worker that takes at most 100 a second: most frames are
    dropped, and each drop is an instant on the block that dropped it."""
    run, view = timeline_run(tmp_path, "cam_scale_encode", ("-W", "320", "-H", "240", "-w", "160", "-h", "120",
                                                            "-c", "30", "-o", "out.h264"), {"KESTRUM_FPS": "1000"})
    assert run.returncode == 0, run.stderr
    drops = drops_of(view)
    assert drops and all(d["args"]["reason"] in DROP_REASONS for d in drops)
    named = {int(tid) for tid in view["threads"]}
    assert all(d["tid"] in named for d in drops)
    # What the encoder's queue dropped was never encoded, and the program never got it.
    frames = [s for s in view["slices"] if s["cat"] == "frame"]
    dropped = {d["args"]["seq"] for d in drops if d["args"]["block"] == "VENC channel 0"}
    assert dropped
    reached = {s["args"]["seq"] for s in frames if s["name"] in ("encode", "QM_MPI_VENC_GetStream")}
    assert not dropped & reached


def test_a_run_killed_by_sigkill_leaves_a_timeline_that_loads(tmp_path):
    program = PROGRAMS["cam_scale_encode"]
    timeline = tmp_path / "timeline.json"
    workdir, _, env = program_env(tmp_path, {**FAST, "KESTRUM_TIMELINE": str(timeline)})
    # No frame budget: the run goes on until it is killed.
    command = build_command(program.name, "-W", "320", "-H", "240", "-w", "160", "-h", "120")
    proc = subprocess.Popen(command, cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60 * TIMEOUT_SCALE
        while time.monotonic() < deadline and proc.poll() is None:
            if timeline.exists() and timeline.read_text(errors="replace").count('"ph":"f"') >= 5:
                break
            time.sleep(0.05)
        assert proc.poll() is None, "the run ended before it was killed"
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.kill()
        proc.wait()
    with pytest.raises(ValueError):
        json.loads(timeline.read_text())
    view = engine_view(timeline, cut=True)
    assert {"main", "VI channel 0", "VPSS group 0", "VENC channel 0"} <= set(view["threads"].values())
    assert len(complete_flows(view, PIPELINES["cam_scale_encode"][2])) >= 5
    assert not any(i["name"] == "timeline end" for i in view["instants"])


def test_a_program_that_ends_without_the_platform_s_exit_still_leaves_strict_json(tmp_path):
    """cam_scale_encode whose stop of the encoder's reception fails returns from main at once, without
    QM_MPI_SYS_Exit: the blocks' threads still run as the process exits, and nothing they write
    follows the array's bracket."""
    run, view = timeline_run(tmp_path, "cam_scale_encode",
                             env={"KESTRUM_FAULTS": "QM_MPI_VENC_StopRecvFrame=0xA0048009"})
    assert run.returncode == 9 and "QM_MPI_SYS_Exit" not in run.call_names(), run.stdout[-3000:]
    events = strict_events(tmp_path / "timeline.json")
    assert events[-1]["args"] == {"reason": "the program exited"}
    assert {"VI channel 0", "VPSS group 0", "VENC channel 0"} <= set(view["threads"].values())


def test_a_timeline_that_reaches_its_bound_is_closed_there_whole_and_the_run_goes_on(tmp_path):
    """KESTRUM_TIMELINE_MAX_MB=1: a camera at 1000 frames/s for four seconds fills the megabyte (about a
    kilobyte a frame), the file ends there as strict JSON within the bound, one line says so, and the
    run, and its call trace, go on to its end."""
    run, view = timeline_run(tmp_path, "cam_scale_encode", ("-W", "320", "-H", "240", "-w", "160", "-h", "120",
                                                            "-c", "400", "-o", "out.h264"),
                             {"KESTRUM_FPS": "1000", "KESTRUM_TIMELINE_MAX_MB": "1"})
    timeline = tmp_path / "timeline.json"
    assert run.returncode == 0, run.stderr
    assert run.stderr == (f'kestrum: KESTRUM_TIMELINE "{timeline}": it reached its bound of 1 MB '
                          "(KESTRUM_TIMELINE_MAX_MB) and is closed there; the run goes on\n")
    size = timeline.stat().st_size
    assert 1000000 < size <= 1 << 20
    events = strict_events(timeline)
    assert events[-1]["args"] == {"reason": "KESTRUM_TIMELINE_MAX_MB=1 reached"}
    assert timeline.read_text().endswith("}\n]\n"), "nothing follows the bracket"
    # The calls before the bound are there, those after it are not; the trace holds them all.
    numbers = sorted(s["args"]["n"] for s in view["slices"] if s["cat"] == "call")
    assert numbers and numbers[-1] < len(run.trace)
    assert run.trace[-1]["call"] == "QM_MPI_SYS_Exit" and ok_count(run.trace, "QM_MPI_VENC_ReleaseStream") == 401


EXPECTED_MB = 'kestrum: KESTRUM_TIMELINE_MAX_MB="{}" is not valid: expected whole megabytes from 1 to 1048576\n'


@pytest.mark.parametrize("value, line", [("0", EXPECTED_MB.format("0")),
                                         ("1048577", EXPECTED_MB.format("1048577")),
                                         ("1.5", EXPECTED_MB.format("1.5")),
                                         # A value with blanks around it is not repeated.
                                         (" 1", "kestrum: KESTRUM_TIMELINE_MAX_MB is not valid: its value has blanks "
                                                "around it\n")])
def test_a_bound_that_is_not_whole_megabytes_stops_the_start_with_one_line(tmp_path, value, line):
    timeline = tmp_path / "timeline.json"
    run = run_program("cam_scale_encode", *PROGRAMS["cam_scale_encode"].args,
                      env={"KESTRUM_TIMELINE": str(timeline), "KESTRUM_TIMELINE_MAX_MB": value}, workdir=tmp_path)
    assert run.returncode != 0
    assert run.stderr == line
    assert (run.trace[0]["call"], run.trace[0]["status_name"]) == ("QM_MPI_SYS_Init", "ERR_CODE_BAD_CONFIG")
