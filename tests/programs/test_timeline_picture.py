"""scripts/timeline.py, the picture of a run's timeline: what it reads from a small hand-written file
(rows of threads and queues, frames' journeys, drops, failed calls, times from the run's start), that
it reads the file a killed run leaves (no closing bracket, the last line cut short) and refuses with
one line and exit status 1 a file that is not a timeline, what the picture holds (queue depths,
failed calls in their colour, drops at one instant stacked with their count, frame numbers once
zoomed in) and that the PNG it writes decodes; then a real run's file. A test that passes removes
what it wrote."""

import importlib.util
import re
import shutil
import subprocess

import pytest
from PIL import Image

from conftest import REPO, ok_count, run_program

SCRIPT = REPO / "scripts" / "timeline.py"
_spec = importlib.util.spec_from_file_location("timeline", SCRIPT)
timeline = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(timeline)

# A short run, its threads numbered as the platform numbers them (main 1, the worker 2, the blocks from
# 1000001): a call that fails; frame 0 captured, queued for the encoder, encoded, taken by the worker
# and released (journey 1); frame 1 captured and dropped by the encoder (journey 2); then a missed
# camera tick, on the last line.
EVENTS = r"""{"ph":"M","name":"process_name","pid":100,"tid":100,"args":{"name":"cam_encode_resize"}}
{"ph":"M","name":"thread_name","pid":100,"tid":1,"args":{"name":"main"}}
{"ph":"X","cat":"call","name":"QM_MPI_SYS_Init","ts":1000000.000,"dur":500.250,"pid":100,"tid":1,"args":{"n":1,"args":[],"status":0}}
{"ph":"X","cat":"call","name":"QM_MPI_VI_GetDevAttr","ts":1000600.000,"dur":2.5,"pid":100,"tid":1,"cname":"terrible","args":{"n":2,"args":[0],"status":-1610055673,"status_name":"ERR_CODE_NOT_CONFIG"}}
{"ph":"M","name":"thread_name","pid":100,"tid":1000001,"args":{"name":"VI capture 0/0"}}
{"ph":"X","cat":"frame","name":"capture","ts":1010000.000,"dur":2000,"pid":100,"tid":1000001,"args":{"seq":0,"width":640,"height":360,"journey":1}}
{"ph":"s","cat":"frame","name":"journey","id":1,"ts":1010000.000,"pid":100,"tid":1000001}
{"ph":"M","name":"thread_name","pid":100,"tid":1000002,"args":{"name":"VENC channel 0"}}
{"ph":"C","name":"queue VENC channel 0","ts":1012000.000,"pid":100,"tid":1000002,"args":{"depth":1}}
{"ph":"C","name":"queue VENC channel 0","ts":1012400.000,"pid":100,"tid":1000002,"args":{"depth":0}}
{"ph":"X","cat":"frame","name":"encode","ts":1012500.000,"dur":8000,"pid":100,"tid":1000002,"args":{"seq":0,"width":640,"height":360,"journey":1}}
{"ph":"t","cat":"frame","name":"journey","id":1,"ts":1012500.000,"pid":100,"tid":1000002}
{"ph":"M","name":"thread_name","pid":100,"tid":2,"args":{"name":"GetMediaBuffer0"}}
{"ph":"X","cat":"call","name":"QM_MPI_VENC_GetStream","ts":1020600.000,"dur":100,"pid":100,"tid":2,"args":{"n":3,"status":0}}
{"ph":"X","cat":"frame","name":"QM_MPI_VENC_GetStream","ts":1020600.000,"dur":100,"pid":100,"tid":2,"args":{"seq":0,"journey":1}}
{"ph":"t","cat":"frame","name":"journey","id":1,"ts":1020600.000,"pid":100,"tid":2}
{"ph":"X","cat":"frame","name":"QM_MPI_VENC_ReleaseStream","ts":1021000.000,"dur":50,"pid":100,"tid":2,"args":{"seq":0,"journey":1}}
{"ph":"f","bp":"e","cat":"frame","name":"journey","id":1,"ts":1021000.000,"pid":100,"tid":2}
{"ph":"X","cat":"frame","name":"capture","ts":1043333.000,"dur":2000,"pid":100,"tid":1000001,"args":{"seq":1,"width":640,"height":360,"journey":2}}
{"ph":"s","cat":"frame","name":"journey","id":2,"ts":1043333.000,"pid":100,"tid":1000001}
{"ph":"i","s":"t","cat":"drop","name":"drop","ts":1045500.000,"pid":100,"tid":1000002,"args":{"reason":"queue full","seq":1,"block":"VENC channel 0"}}
{"ph":"i","s":"t","cat":"drop","name":"drop","ts":1076666.000,"pid":100,"tid":1000001,"args":{"reason":"missed tick","seq":2,"block":"VI capture 0/0"}}
""".splitlines()

# The queue in front of the encoder stands above the encoder's row; the threads that made calls are
# labelled with the number the call trace gives them.
ROWS = ["main (thread 1)", "VI capture 0/0", "queue VENC channel 0 (0 to 1)", "VENC channel 0",
        "GetMediaBuffer0 (thread 2)"]
JOURNEYS = {1: [(0.010, 1), (0.0125, 3), (0.0206, 4), (0.021, 4)], 2: [(0.043333, 1)]}
DROPS = [(3, 0.0455, "queue full", "VENC channel 0", 1), (1, 0.076666, "missed tick", "VI capture 0/0", 2)]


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


def test_reads_rows_journeys_drops_queues_and_failed_calls_with_times_from_the_first_event(tmp_path):
    t = timeline.read_timeline(write(tmp_path, array_file(EVENTS)))
    assert (t.title, t.rows, t.from_start) == ("cam_encode_resize", ROWS, False)
    assert journeys_of(t) == JOURNEYS
    assert drops_of(t) == DROPS
    # The platform calls stand apart from the frames' slices, which carry their journey and number; a
    # failed call is known by its colour, and told by its status's name.
    assert [(s.row, s.name, s.kind, s.failed, s.status) for s in t.slices if s.journey is None] == [
        (0, "QM_MPI_SYS_Init", "call", False, ""), (0, "QM_MPI_VI_GetDevAttr", "call", True, "ERR_CODE_NOT_CONFIG"),
        (4, "QM_MPI_VENC_GetStream", "call", False, "")]
    assert [(s.name, s.seq) for s in t.slices if s.journey == 1] == [
        ("capture", 0), ("encode", 0), ("QM_MPI_VENC_GetStream", 0), ("QM_MPI_VENC_ReleaseStream", 0)]
    init = t.slices[0]
    assert (init.start, init.length) == (0.0, pytest.approx(0.00050025))
    assert [(q.row, q.name, q.depths) for q in t.queues] == [
        (2, "VENC channel 0", [(pytest.approx(0.012), 1), (pytest.approx(0.0124), 0)])]
    shutil.rmtree(tmp_path)


def test_times_count_from_the_run_s_start_where_the_file_gives_it(tmp_path):
    """The call trace's t_s counts from the run's start, which the process's metadata gives: the
    picture counts from it too, so that a call is found at the time its trace line says."""
    started = EVENTS[0].replace('"cam_encode_resize"}', '"cam_encode_resize","run_start_ts":999000.000}')
    t = timeline.read_timeline(write(tmp_path, array_file([started] + EVENTS[1:])))
    assert t.from_start and t.slices[0].start == pytest.approx(0.001)
    assert journeys_of(t)[1][0] == (pytest.approx(0.011), 1)
    shutil.rmtree(tmp_path)


# The last event of a file the platform closed: where the timeline ends, and why.
END = ('{"ph":"i","s":"g","cat":"timeline","name":"timeline end","ts":1080000.000,"pid":100,"tid":1,'
       '"args":{"reason":"the program exited"}}')

# How a file may end (and the object form): every event before a cut is read, the cut line is not.
ENDINGS = {
    "closed": (array_file(EVENTS), DROPS),
    "closed without a trailing comma": ("[\n" + ",\n".join(EVENTS) + "\n]\n", DROPS),
    "no closing bracket": (array_file(EVENTS, end=""), DROPS),
    "last line cut short": (array_file(EVENTS[:-1], end=EVENTS[-1][:40]), DROPS[:1]),
    "last line cut, line break kept": (array_file(EVENTS[:-1], end=EVENTS[-1][:40] + "\n"), DROPS[:1]),
    "object form": ('{"traceEvents":[' + ",\n".join(EVENTS) + '],"displayTimeUnit":"ms"}', DROPS),
    "closed by the platform": (array_file(EVENTS, end=END + "\n]\n"), DROPS),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_reads_what_a_killed_run_leaves_up_to_its_last_whole_event(ending, tmp_path):
    text, drops = ENDINGS[ending]
    t = timeline.read_timeline(write(tmp_path, text))
    assert (t.rows, journeys_of(t), drops_of(t)) == (ROWS, JOURNEYS, drops)
    ended = ending == "closed by the platform"
    assert [(m.row, m.name, m.text) for m in t.marks] == ([(0, "timeline end", "the program exited")] if ended else [])
    shutil.rmtree(tmp_path)


def test_rows_follow_a_frame_s_way_and_tell_threads_apart():
    names = {(1, 1): "main", (1, 1000002): "VENC channel 0", (1, 1000001): "VI channel 0", (1, 2): "worker",
             (1, 3): "worker", (1, 1000003): "VO display", (1, 1000004): "VO display"}
    events = [{"ph": "M", "name": "thread_name", "pid": 1, "tid": tid, "args": {"name": name}}
              for (_, tid), name in names.items()]
    events += [{"ph": "X", "cat": "call", "ts": 4, "dur": 1, "pid": 1, "tid": tid} for tid in (1, 2, 3, 9)]
    events += [{"ph": "C", "ts": 6, "pid": 1, "tid": 10, "args": {"depth": 1}},
               {"ph": "i", "ts": 7, "pid": 1, "tid": 11}]
    # Camera, encoder, then one of the two workers: the encoder was named first, the camera comes first.
    journeys = {1: [(0.1, (1, 1000001)), (0.2, (1, 1000002)), (0.3, (1, 3))],
                2: [(0.4, (1, 1000001)), (0.5, (1, 1000002))]}
    assert timeline.name_threads(events) == (names, "")
    rows, labels = timeline.order_rows(events, names, journeys)
    # Threads without a journey first, in the order they appear; a counter alone makes no row. A thread
    # that made calls is labelled with its number in the call trace; two blocks of one name by their ids.
    assert labels == ["main (thread 1)", "worker (thread 2)", "VO display (1000003)", "VO display (1000004)",
                      "thread 9", "thread 11", "VI channel 0", "VENC channel 0", "worker (thread 3)"]
    assert rows[(1, 1000001)] == 6 and rows[(1, 3)] == 8


# Queues and the rows they go to, among the threads main, VPSS group 0, VENC channel 0 and the worker:
# a queue in front of the block it feeds, one of what a block made for the program after it, any
# other at the end.
QUEUES = {
    "feeds a block": (["VENC channel 0"], ["main", "VPSS group 0", "queue VENC channel 0", "VENC channel 0",
                                           "worker"]),
    "what a block made": (["VENC channel 0 streams"], ["main", "VPSS group 0", "VENC channel 0",
                                                       "queue VENC channel 0 streams", "worker"]),
    "both, and the scaler's": (["VENC channel 0 streams", "VPSS group 0", "VENC channel 0"],
                               ["main", "queue VPSS group 0", "VPSS group 0", "queue VENC channel 0",
                                "VENC channel 0", "queue VENC channel 0 streams", "worker"]),
    "a block without a thread": (["IVS channel 0 results"], ["main", "VPSS group 0", "VENC channel 0", "worker",
                                                             "queue IVS channel 0 results"]),
}


@pytest.mark.parametrize("case", QUEUES)
def test_each_queue_stands_beside_the_block_it_holds_frames_for(case):
    queues, expected = QUEUES[case]
    threads = {(1, 1): "main", (1, 1000001): "VPSS group 0", (1, 1000002): "VENC channel 0", (1, 2): "worker"}
    rows = {thread: row for row, thread in enumerate(threads)}
    moved, labels, queue_rows = timeline.place_queues(list(threads.values()), threads, rows,
                                                      {q: [(0.0, 1)] for q in queues})
    assert [re.sub(r" \(0 to 1\)$", "", label) for label in labels] == expected
    assert all(labels[moved[row]] == name for row, name in enumerate(threads.values()))
    assert all(labels[row].startswith(f"queue {q} ") for q, row in queue_rows.items())


# A window: (start, end) and what shows in it: the slices (name, journey), the journeys, the drops, and
# the queue's depths from the window's start on (the one it had then, and its changes within).
WINDOWS = {
    # Between the capture's start and the encode's start journey 1 passes, with no step inside.
    "a journey passing through": ((0.011, 0.012), [("capture", 1)], [1], [], [(0.012, 1)]),
    # The release's slice runs on after the last step of its journey.
    "a journey's last slice ending": ((0.02102, 0.03), [("QM_MPI_VENC_ReleaseStream", 1)], [1], [], [(0.02102, 0)]),
    "a frame and its drop": ((0.04, 0.05), [("capture", 2)], [2], ["queue full"], [(0.04, 0)]),
    "after the last event": ((1, 2), [], [], [], [(1, 0)]),
}


@pytest.mark.parametrize("case", WINDOWS)
def test_a_window_keeps_what_overlaps_it_and_the_journeys_seen_in_it(case, tmp_path):
    (start, end), slices, journeys, drops, depths = WINDOWS[case]
    w = timeline.window(timeline.read_timeline(write(tmp_path, array_file(EVENTS))), start, end)
    assert [(s.name, s.journey) for s in w.slices] == slices
    assert (list(w.journeys), [d.reason for d in w.drops], w.rows) == (journeys, drops, ROWS)
    assert w.queues[0].depths == [(pytest.approx(time), depth) for time, depth in depths]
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
    "text after the closing bracket": (array_file(EVENTS) + "{}\n",
                                       f"line {len(EVENTS) + 3}: text after the closing ']'"),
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


def dense_file(tmp_path):
    """A camera's 300 frames, one every 3.3 ms, and the encoder's drops: five within half a
    millisecond, one alone later."""
    lines = ['{"ph":"M","name":"thread_name","pid":1,"tid":1000001,"args":{"name":"VI channel 0"}}',
             '{"ph":"M","name":"thread_name","pid":1,"tid":1000002,"args":{"name":"VENC channel 0"}}']
    for seq in range(300):
        ts = 1e6 + seq * 3333.3
        lines.append(f'{{"ph":"X","cat":"frame","name":"capture","ts":{ts:.3f},"dur":1000,"pid":1,"tid":1000001,'
                     f'"args":{{"seq":{seq},"journey":{seq + 1}}}}}')
    for seq, ts in [(100, 1.5e6), (101, 1.5e6 + 100), (102, 1.5e6 + 200), (103, 1.5e6 + 300), (104, 1.5e6 + 400),
                    (1000, 1.8e6)]:
        lines.append(f'{{"ph":"i","s":"t","cat":"drop","name":"drop","ts":{ts:.3f},"pid":1,"tid":1000002,'
                     f'"args":{{"reason":"queue full","seq":{seq},"block":"VENC channel 0"}}}}')
    return write(tmp_path, array_file(lines))


def texts_drawn(t, start, end):
    """The texts the picture of `t` from `start` to `end` seconds writes on its plot."""
    plt = timeline.load_pyplot()
    fig, ax = timeline.picture(plt, timeline.window(t, start, end), start, end)
    texts = [text.get_text() for text in ax.texts]
    plt.close(fig)
    return texts


# A window of the dense file: the frame numbers written, and the drops' marks (first frame, count).
ZOOMS = {
    "the whole run: too dense for numbers; five drops in one mark": (
        (0, 1), [], [(100, 5), (1000, 1)], ["×5", "1000"]),
    "a tenth of a second: each frame's number": (
        (0.1, 0.2), [str(seq) for seq in range(31, 61)], [], []),
    "a millisecond about the drops: one mark each": (
        (0.4999, 0.5006), ["150"], [(seq, 1) for seq in range(100, 105)], [str(seq) for seq in range(100, 105)]),
}


@pytest.mark.parametrize("case", ZOOMS)
def test_frame_numbers_show_once_zoomed_in_and_drops_at_one_instant_stack(case, tmp_path):
    (start, end), numbers, marks, drop_texts = ZOOMS[case]
    t = timeline.read_timeline(dense_file(tmp_path))
    w = timeline.window(t, start, end)
    assert [(d.seq, n) for d, n in timeline.stacked(w.drops, start, end)] == marks
    frame_numbers = {str(seq) for seq in range(300)}
    texts = texts_drawn(t, start, end)
    assert sorted((x for x in texts if x in frame_numbers and x not in drop_texts), key=int) == numbers
    assert sorted(x for x in texts if x not in numbers) == sorted(drop_texts)
    shutil.rmtree(tmp_path)


def test_failed_calls_and_queues_are_drawn_in_their_colours_and_named_in_the_legend(tmp_path):
    from matplotlib.colors import to_rgba

    plt = timeline.load_pyplot()
    t = timeline.read_timeline(write(tmp_path, array_file(EVENTS)))
    fig, ax = timeline.picture(plt, t, 0, 0.08)
    colours = {tuple(c) for collection in ax.collections for c in collection.get_facecolors()}
    legend = [text.get_text() for text in ax.get_legend().get_texts()]
    plt.close(fig)
    assert to_rgba(timeline.FAILED_COLOUR) in colours
    assert to_rgba(timeline.QUEUE_COLOUR, 0.45) in colours
    assert "failed: ERR_CODE_NOT_CONFIG (1)" in legend and "queue depth" in legend
    shutil.rmtree(tmp_path)


def test_a_real_run_reads_as_its_pipeline_and_draws(tmp_path):
    """cam_scale_encode with a camera far faster than its worker: the rows are its threads in a frame's
    order, each queue beside the block it holds frames for, each frame the program released went
    camera, scaler, encoder, worker, and every drop the file holds is read."""
    path = tmp_path / "timeline.json"
    run = run_program("cam_scale_encode", "-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "30", "-o",
                      "out.h264", env={"KESTRUM_FPS": "1000", "KESTRUM_TIMELINE": str(path)}, workdir=tmp_path)
    assert run.returncode == 0, run.stderr
    t = timeline.read_timeline(path)
    assert t.title == "cam_scale_encode" and t.from_start
    threads = ["main (thread 1)", "VI channel 0", "VPSS group 0", "VENC channel 0", "GetMediaBuffer0 (thread 2)"]
    assert [row for row in t.rows if not row.startswith("queue ")] == threads
    row = {name: t.rows.index(name) for name in threads}
    queues = {q.name: q.row for q in t.queues}
    assert (queues["VPSS group 0"], queues["VENC channel 0"], queues["VENC channel 0 streams"]) == \
        (row["VPSS group 0"] - 1, row["VENC channel 0"] - 1, row["VENC channel 0"] + 1), t.rows
    released = [[r for _, r in steps] for steps in t.journeys.values() if steps[-1][1] == row[threads[-1]]]
    assert len(released) == ok_count(run.trace, "QM_MPI_VENC_ReleaseStream") > 0
    # Captured, scaled, encoded, then got and released by the worker.
    assert all(rows == [row[name] for name in threads[1:]] + [row[threads[-1]]] for rows in released), released
    assert len(t.drops) == path.read_text().count('"cat":"drop"')
    assert ("queue full", "VENC channel 0") in {(d.reason, d.block) for d in t.drops}
    out = tmp_path / "timeline.png"
    picture = run_script(path, "-o", out)
    assert (picture.returncode, picture.stderr) == (0, "")
    assert_png(out)
    shutil.rmtree(tmp_path)
