"""scripts/timeline.py, the picture of a run's timeline: what it reads from a small hand-written file
(rows, frames' journeys, drops, times from the first event), that it reads the file a killed run
leaves (no closing bracket, the last line cut short) and refuses with one line and exit status 1 a
file that is not a timeline, and that the picture it writes is a PNG that a reader decodes; then a
real run's file. A test that passes removes what it wrote."""

import importlib.util
import shutil
import subprocess

import pytest
from PIL import Image

from conftest import REPO, ok_count, run_program

SCRIPT = REPO / "scripts" / "timeline.py"
_spec = importlib.util.spec_from_file_location("timeline", SCRIPT)
timeline = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(timeline)

# A short run: frame 0 captured, encoded, taken by the worker and released (journey 1); frame 1
# captured and dropped by the encoder (journey 2); then a missed camera tick, on the last line.
EVENTS = r"""{"ph":"M","name":"process_name","pid":100,"tid":100,"args":{"name":"cam_encode_resize"}}
{"ph":"M","name":"thread_name","pid":100,"tid":100,"args":{"name":"main"}}
{"ph":"X","cat":"call","name":"QM_MPI_SYS_Init","ts":1000000.000,"dur":500.250,"pid":100,"tid":100,"args":{"status":0}}
{"ph":"M","name":"thread_name","pid":100,"tid":101,"args":{"name":"VI capture 0/0"}}
{"ph":"X","cat":"frame","name":"capture","ts":1010000.000,"dur":2000,"pid":100,"tid":101,"args":{"seq":0,"width":640,"height":360,"journey":1}}
{"ph":"s","cat":"frame","name":"journey","id":1,"ts":1010000.000,"pid":100,"tid":101}
{"ph":"M","name":"thread_name","pid":100,"tid":102,"args":{"name":"VENC channel 0"}}
{"ph":"C","name":"queue VENC channel 0","ts":1012000.000,"pid":100,"tid":102,"args":{"depth":1}}
{"ph":"X","cat":"frame","name":"encode","ts":1012500.000,"dur":8000,"pid":100,"tid":102,"args":{"seq":0,"width":640,"height":360,"journey":1}}
{"ph":"t","cat":"frame","name":"journey","id":1,"ts":1012500.000,"pid":100,"tid":102}
{"ph":"M","name":"thread_name","pid":100,"tid":103,"args":{"name":"GetMediaBuffer0"}}
{"ph":"X","cat":"call","name":"QM_MPI_VENC_GetStream","ts":1020600.000,"dur":100,"pid":100,"tid":103,"args":{"status":0}}
{"ph":"X","cat":"frame","name":"QM_MPI_VENC_GetStream","ts":1020600.000,"dur":100,"pid":100,"tid":103,"args":{"seq":0,"journey":1}}
{"ph":"t","cat":"frame","name":"journey","id":1,"ts":1020600.000,"pid":100,"tid":103}
{"ph":"X","cat":"frame","name":"QM_MPI_VENC_ReleaseStream","ts":1021000.000,"dur":50,"pid":100,"tid":103,"args":{"seq":0,"journey":1}}
{"ph":"f","bp":"e","cat":"frame","name":"journey","id":1,"ts":1021000.000,"pid":100,"tid":103}
{"ph":"X","cat":"frame","name":"capture","ts":1043333.000,"dur":2000,"pid":100,"tid":101,"args":{"seq":1,"width":640,"height":360,"journey":2}}
{"ph":"s","cat":"frame","name":"journey","id":2,"ts":1043333.000,"pid":100,"tid":101}
{"ph":"i","s":"t","cat":"drop","name":"drop","ts":1045500.000,"pid":100,"tid":102,"args":{"reason":"queue full","seq":1,"block":"VENC channel 0"}}
{"ph":"i","s":"t","cat":"drop","name":"drop","ts":1076666.000,"pid":100,"tid":101,"args":{"reason":"missed tick","seq":2,"block":"VI capture 0/0"}}
""".splitlines()

ROWS = ["main", "VI capture 0/0", "VENC channel 0", "GetMediaBuffer0"]
JOURNEYS = {1: [(0.010, 1), (0.0125, 2), (0.0206, 3), (0.021, 3)], 2: [(0.043333, 1)]}
DROPS = [(2, 0.0455, "queue full", "VENC channel 0", 1), (1, 0.076666, "missed tick", "VI capture 0/0", 2)]


def array_file(lines, end="]\n"):
    """The array form as the platform writes it: '[', then each event on a line of its own followed by ','."""
    return "[\n" + "".join(f"{line},\n" for line in lines) + end


def drops_of(t):
    return [(d.row, pytest.approx(d.time), d.reason, d.block, d.seq) for d in t.drops]


def journeys_of(t):
    return {j: [(pytest.approx(time), row) for time, row in steps] for j, steps in t.journeys.items()}


def write(tmp_path, text, name="timeline.json"):
    path = tmp_path / name
    path.write_text(text)
    return path


def run_script(*args):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True)


def test_reads_rows_journeys_drops_and_times_from_the_first_event(tmp_path):
    t = timeline.read_timeline(write(tmp_path, array_file(EVENTS)))
    assert (t.title, t.rows) == ("cam_encode_resize", ROWS)
    assert journeys_of(t) == JOURNEYS
    assert drops_of(t) == DROPS
    # The platform calls stand apart from the frames' slices, which carry their journey.
    assert [(s.row, s.name, s.journey) for s in t.slices if s.journey is None] == [
        (0, "QM_MPI_SYS_Init", None), (3, "QM_MPI_VENC_GetStream", None)]
    init = t.slices[0]
    assert (init.start, init.length) == (0.0, pytest.approx(0.00050025))
    shutil.rmtree(tmp_path)


# How a file may end (and the object form): every event before a cut is read, the cut line is not.
ENDINGS = {
    "closed": (array_file(EVENTS), DROPS),
    "closed without a trailing comma": ("[\n" + ",\n".join(EVENTS) + "\n]\n", DROPS),
    "no closing bracket": (array_file(EVENTS, end=""), DROPS),
    "last line cut short": (array_file(EVENTS[:-1], end=EVENTS[-1][:40]), DROPS[:1]),
    "last line cut, line break kept": (array_file(EVENTS[:-1], end=EVENTS[-1][:40] + "\n"), DROPS[:1]),
    "object form": ('{"traceEvents":[' + ",\n".join(EVENTS) + '],"displayTimeUnit":"ms"}', DROPS),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_reads_what_a_killed_run_leaves_up_to_its_last_whole_event(ending, tmp_path):
    text, drops = ENDINGS[ending]
    t = timeline.read_timeline(write(tmp_path, text))
    assert (t.rows, journeys_of(t), drops_of(t)) == (ROWS, JOURNEYS, drops)
    shutil.rmtree(tmp_path)


def test_rows_follow_a_frame_s_way_and_tell_threads_apart():
    names = {(1, 1): "main", (1, 2): "VENC channel 0", (1, 3): "VI channel 0", (1, 4): "worker", (1, 5): "worker"}
    events = [{"ph": "M", "name": "thread_name", "pid": 1, "tid": tid, "args": {"name": name}}
              for (_, tid), name in names.items()]
    events += [{"ph": "X", "ts": 5, "dur": 1, "pid": 1, "tid": 9},
               {"ph": "C", "ts": 6, "pid": 1, "tid": 10, "args": {"depth": 1}},
               {"ph": "i", "ts": 7, "pid": 1, "tid": 11}]
    # Camera, encoder, then one of the two workers: the encoder was named first, the camera comes first.
    journeys = {1: [(0.1, (1, 3)), (0.2, (1, 2)), (0.3, (1, 5))], 2: [(0.4, (1, 3)), (0.5, (1, 2))]}
    assert timeline.name_threads(events) == (names, "")
    rows, labels = timeline.order_rows(events, names, journeys)
    # Threads without a journey first, in the order they appear; a counter alone makes no row.
    assert labels == ["main", "worker (4)", "thread 9", "thread 11", "VI channel 0", "VENC channel 0", "worker (5)"]
    assert rows[(1, 3)] == 4 and rows[(1, 5)] == 6


# A window: (start, end) and what shows in it: the slices (name, journey), the journeys, the drops.
WINDOWS = {
    # Between the capture's start and the encode's start journey 1 passes, with no step inside.
    "a journey passing through": ((0.011, 0.012), [("capture", 1)], [1], []),
    # The release's slice runs on after the last step of its journey.
    "a journey's last slice ending": ((0.02102, 0.03), [("QM_MPI_VENC_ReleaseStream", 1)], [1], []),
    "a frame and its drop": ((0.04, 0.05), [("capture", 2)], [2], ["queue full"]),
    "after the last event": ((1, 2), [], [], []),
}


@pytest.mark.parametrize("case", WINDOWS)
def test_a_window_keeps_what_overlaps_it_and_the_journeys_seen_in_it(case, tmp_path):
    (start, end), slices, journeys, drops = WINDOWS[case]
    w = timeline.window(timeline.read_timeline(write(tmp_path, array_file(EVENTS))), start, end)
    assert [(s.name, s.journey) for s in w.slices] == slices
    assert (list(w.journeys), [d.reason for d in w.drops], w.rows) == (journeys, drops, ROWS)
    shutil.rmtree(tmp_path)


def assert_png(path):
    """A PNG that decodes whole, of a size a page shows, not one flat colour."""
    with Image.open(path) as image:
        assert image.format == "PNG"
        image.load()
        width, height = image.size
        assert 600 <= width <= 4000 and 200 <= height <= 4000, image.size
        assert len(image.convert("RGB").getcolors(maxcolors=width * height)) > 2
    assert path.stat().st_size < 300 * 1024


@pytest.mark.parametrize("text, options", [(array_file(EVENTS), []),
                                           (ENDINGS["last line cut short"][0], ["--from", "0.011", "--to", "0.05"]),
                                           (array_file(EVENTS), ["--from", "5"])],
                         ids=["whole run", "window of a cut file", "window after the last event"])
def test_writes_a_png(text, options, tmp_path):
    out = tmp_path / "timeline.png"
    run = run_script(write(tmp_path, text), "-o", out, *options)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert_png(out)
    shutil.rmtree(tmp_path)


# Files that are no timeline: one line on standard error that says why, exit status 1, no picture.
BAD_FILES = {
    "empty": ("", "not a trace-event file"),
    "not JSON": ("GIF89a\x01\x00", "not a trace-event file"),
    "a line broken in the middle": (array_file(EVENTS[:2] + [EVENTS[2][:30]] + EVENTS[3:]), "line 4: not JSON"),
    "text after the closing bracket": (array_file(EVENTS) + "{}\n", "line 23: text after the closing ']'"),
    "an event that is no object": (array_file(EVENTS[:3] + ["42"]), "line 5: an event is not an object"),
    "a slice without its duration": (array_file(['{"ph":"X","ts":1,"pid":1,"tid":1}']), 'without "dur"'),
    "a time that is no number": (array_file(['{"ph":"i","ts":"1","pid":1,"tid":1}']), '"ts" is not a number'),
    "no thread": (array_file(['{"ph":"X","ts":1,"dur":1,"pid":1}']), 'without "tid"'),
    "names only": (array_file(EVENTS[:2]), "holds no slice, flow or drop to draw"),
    "an object without events": ('{"events":[]}', '"traceEvents"'),
}


@pytest.mark.parametrize("bad", BAD_FILES)
def test_refuses_a_file_that_is_no_timeline_in_one_line(bad, tmp_path):
    text, why = BAD_FILES[bad]
    path = write(tmp_path, text)
    run = run_script(path, "-o", tmp_path / "timeline.png")
    assert run.returncode == 1
    assert run.stderr.startswith(f"timeline.py: {path}: ") and run.stderr.count("\n") == 1, run.stderr
    assert why in run.stderr
    assert not (tmp_path / "timeline.png").exists()
    shutil.rmtree(tmp_path)


@pytest.mark.parametrize("target, why", [("missing.json", "cannot read: No such file or directory"),
                                         (".", "cannot read: Is a directory")])
def test_refuses_a_file_it_cannot_read(target, why, tmp_path):
    run = run_script(tmp_path / target, "-o", tmp_path / "timeline.png")
    assert (run.returncode, run.stderr) == (1, f"timeline.py: {tmp_path / target}: {why}\n")
    shutil.rmtree(tmp_path)


def test_a_picture_it_cannot_write_is_said_in_one_line(tmp_path):
    out = tmp_path / "no such folder" / "timeline.png"
    run = run_script(write(tmp_path, array_file(EVENTS)), "-o", out)
    assert (run.returncode, run.stderr) == (1, f"timeline.py: {out}: cannot write: No such file or directory\n")
    shutil.rmtree(tmp_path)


@pytest.mark.parametrize("options", [["--from", "2", "--to", "1"], ["--from", "1", "--to", "1"], ["--to", "inf"],
                                     ["--from", "nan"]])
def test_refuses_a_window_that_is_none(options, capsys):
    with pytest.raises(SystemExit) as stop:
        timeline.parse_options(["timeline.json", "-o", "timeline.png", *options])
    assert stop.value.code == 2 and "timeline.py: error: --" in capsys.readouterr().err


def test_a_real_run_reads_as_its_pipeline_and_draws(tmp_path):
    """cam_scale_encode with a camera far faster than its worker: the rows are its threads in a frame's
    order, each frame the program released went camera, scaler, encoder, worker, and every drop the
    file holds is read."""
    path = tmp_path / "timeline.json"
    run = run_program("cam_scale_encode", "-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "30", "-o",
                      "out.h264", env={"KESTRUM_FPS": "1000", "KESTRUM_TIMELINE": str(path)}, workdir=tmp_path)
    assert run.returncode == 0, run.stderr
    t = timeline.read_timeline(path)
    assert (t.title, t.rows) == ("cam_scale_encode",
                                 ["main", "VI channel 0", "VPSS group 0", "VENC channel 0", "GetMediaBuffer0"])
    released = [[row for _, row in steps] for steps in t.journeys.values() if steps[-1][1] == 4]
    assert len(released) == ok_count(run.trace, "QM_MPI_VENC_ReleaseStream") > 0
    # Captured, scaled, encoded, then got and released by the worker.
    assert all(rows == [1, 2, 3, 4, 4] for rows in released), released
    assert len(t.drops) == path.read_text().count('"cat":"drop"')
    assert ("queue full", "VENC channel 0") in {(d.reason, d.block) for d in t.drops}
    out = tmp_path / "timeline.png"
    picture = run_script(path, "-o", out)
    assert (picture.returncode, picture.stderr) == (0, "")
    assert_png(out)
    shutil.rmtree(tmp_path)
