#!/usr/bin/python3
"""A picture of a run's timeline (the file KESTRUM_TIMELINE=PATH writes): one row per thread, time
across in seconds from the run's start, each frame's journey through the blocks drawn in one colour
(its slices, and a line joining them in order), the platform calls in grey and the failed ones in red,
the live source's opening and reconnect attempts, every dropped frame marked on the row of the block
that dropped it (its reason in the legend; drops at one instant as one mark with their count), and
the depth of each queue as a row of its own beside the block it feeds, so that a block that does not
take its frames shows. Zoomed in far enough, the frames' numbers are written at their slices.

    scripts/timeline.py timeline.json -o timeline.png
    scripts/timeline.py timeline.json -o start.png --from 0 --to 1.5

The file may lack its closing bracket, and its last line may be cut short, as a run killed before
it finished leaves it: everything before the cut is drawn. A file that cannot be read, or that is not
a trace-event file, is refused with one line on standard error and exit status 1.
"""

import argparse
import json
import math
import sys
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

# Where a drop is marked, and how: one colour per reason the stand-in gives.
DROP_COLOURS = {
    "queue full": "#d62728",
    "decimated": "#7f7f7f",
    "missed tick": "#ff7f0e",
    "refused": "#9467bd",
    "source lost": "#8c564b",
    "out of memory": "#000000",
    "failed": "#17becf",
    "no result": "#bcbd22",
    "not bound": "#1f77b4",
}
OTHER_DROP_COLOUR = "#e377c2"
CALL_COLOUR = "#d9d9d9"
FAILED_COLOUR = "#a50026"
SOURCE_COLOUR = "#a6761d"
BACK_COLOUR = "#1a9850"
QUEUE_COLOUR = "#4c72b0"
JOURNEY_COLOURMAP = "tab10"
FLOW_PHASES = ("s", "t", "f")
DRAWN = ("X", "i", "I") + FLOW_PHASES
# The picture's plotting area is about this wide, in pixels: marks closer than MARK_PIXELS stack, and a
# number is written only where it has room.
AXIS_PIXELS = 1000
ROW_INCHES = 0.45
MARK_PIXELS = 6
DIGIT_PIXELS = 5


class TimelineError(Exception):
    """What makes a file unreadable as a timeline, said in one line."""


@dataclass
class Slice:
    row: int
    start: float  # seconds from the run's start
    length: float  # seconds
    name: str
    journey: object = None  # the journey of a frame's slice; None for a platform call
    kind: str = "call"  # "call", "frame" or "source" (the live source's opening and reconnect attempts)
    failed: bool = False
    status: str = ""  # a failed call's status, by its name when it has one
    seq: object = None  # the frame's number, for a frame's slice


@dataclass
class Drop:
    row: int
    time: float  # seconds from the run's start
    reason: str
    block: str  # the block that dropped it, which may be fed by the thread of the row
    seq: object = None


@dataclass
class Mark:
    """An instant that is not a drop: the live source back, or the end of the timeline."""
    row: int
    time: float
    name: str  # "source back", "timeline end"
    text: str  # what it says: the attempt, or why the timeline ends


@dataclass
class Queue:
    row: int
    name: str  # "VENC channel 0"
    depths: list  # (time, depth) at each change, in time order


@dataclass
class Timeline:
    title: str
    rows: list  # row labels, top row first: the threads', and the queues'
    slices: list = field(default_factory=list)
    journeys: dict = field(default_factory=dict)  # journey id: its steps (time, row), in time order
    drops: list = field(default_factory=list)
    queues: list = field(default_factory=list)
    marks: list = field(default_factory=list)
    from_start: bool = False  # times count from the run's start the file gives, else from its first event

    def end(self):
        """When the last slice ends or the last drop happens, in seconds from the run's start."""
        ends = [s.start + s.length for s in self.slices] + [d.time for d in self.drops]
        ends += [t for steps in self.journeys.values() for t, _ in steps]
        ends += [m.time for m in self.marks] + [q.depths[-1][0] for q in self.queues if q.depths]
        return max(ends, default=0.0)


# ---- Reading the file ----

def read_events(path):
    """The events of a trace-event file, each with the number of the line it starts on: the JSON
    array form (closing bracket optional, last line possibly cut short) or the object form with
    "traceEvents"."""
    try:
        text = Path(path).read_bytes().decode("utf-8", errors="replace")
    except OSError as e:
        raise TimelineError(f"cannot read: {e.strerror}") from None
    start = skip_blanks(text, 0)
    if text.startswith("[", start):
        return read_array(text, start + 1)
    if text.startswith("{", start):
        return read_object_form(text)
    raise TimelineError("not a trace-event file: it begins with neither '[' nor '{'")


def skip_blanks(text, pos):
    while pos < len(text) and text[pos] in " \t\r\n":
        pos += 1
    return pos


class LineCounter:
    """The line number of a place in the text, counted on from the place asked before (places are
    asked in order), so that a long file is read in one pass."""

    def __init__(self, text):
        self.text, self.pos, self.line = text, 0, 1

    def __call__(self, pos):
        self.line += self.text.count("\n", self.pos, pos)
        self.pos = pos
        return self.line


def read_array(text, pos):
    """The events of the array form from `pos`, just after its '['. A comma may follow the last
    event, and the file may end without ']'; a value that does not parse is taken for a cut when
    nothing but its own line follows it."""
    decoder = json.JSONDecoder()
    line_of = LineCounter(text)
    events = []
    while True:
        pos = skip_blanks(text, pos)
        if pos == len(text):
            return events
        if text[pos] == "]":
            after = skip_blanks(text, pos + 1)
            if after != len(text):
                raise TimelineError(f"line {line_of(after)}: text after the closing ']'")
            return events
        try:
            event, end = decoder.raw_decode(text, pos)
        except json.JSONDecodeError as e:
            if "\n" not in text[pos:].strip():
                return events  # the last line, cut short
            raise TimelineError(f"line {line_of(pos)}: not JSON: {e.msg}") from None
        events.append((line_of(pos), event))
        pos = skip_blanks(text, end)
        if text.startswith(",", pos):
            pos += 1
        elif pos < len(text) and text[pos] != "]":
            raise TimelineError(f"line {line_of(pos)}: ',' or ']' expected after an event")


def read_object_form(text):
    try:
        whole = json.loads(text)
    except json.JSONDecodeError as e:
        raise TimelineError(f"line {e.lineno}: not JSON: {e.msg}") from None
    events = whole.get("traceEvents") if isinstance(whole, dict) else None
    if not isinstance(events, list):
        raise TimelineError("not a trace-event file: an object without a \"traceEvents\" array")
    return [(None, event) for event in events]


# ---- The events as rows, slices, journeys, drops and queues ----

def check_event(line, event):
    """Each event an object with a phase; an event that is drawn has a number for its time, its
    process and its thread (and a complete event for its duration); a counter, for its time."""
    where = f"line {line}: " if line is not None else ""
    if not isinstance(event, dict) or not isinstance(event.get("ph"), str):
        raise TimelineError(f"{where}an event is not an object with a \"ph\" phase")
    needed = ("ts", "pid", "tid") if event["ph"] in DRAWN else ("ts",) if event["ph"] == "C" else ()
    if event["ph"] == "X":
        needed += ("dur",)
    for key in ("ts", "dur", "pid", "tid"):
        value = event.get(key)
        if key in needed and key not in event:
            raise TimelineError(f"{where}a \"{event['ph']}\" event without \"{key}\"")
        if key in event and not is_number(value):
            raise TimelineError(f"{where}\"{key}\" is not a number: {value!r}")
    return event


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def thread_of(event):
    return event.get("pid"), event.get("tid")


def name_threads(events):
    """{(pid, tid): name} from the thread_name metadata, and the process's name (or "")."""
    names = {}
    process = ""
    for e in events:
        name = e.get("args", {}).get("name") if isinstance(e.get("args"), dict) else None
        if e["ph"] != "M" or not isinstance(name, str):
            continue
        if e.get("name") == "thread_name":
            names[thread_of(e)] = name
        elif e.get("name") == "process_name":
            process = name
    return names, process


def args_of(event):
    args = event.get("args")
    return args if isinstance(args, dict) else {}


def journey_of(event):
    """The journey a frame's slice or a flow step belongs to; None for any other event."""
    if event["ph"] in FLOW_PHASES:
        journey = event.get("id")
    else:
        journey = args_of(event).get("journey") if event["ph"] == "X" and event.get("cat") == "frame" else None
    return journey if isinstance(journey, (int, str)) and not isinstance(journey, bool) else None


def origin_of(events):
    """The time the picture counts from, in microseconds: the run's start where the file gives it
    (the process's run_start_ts, which the call trace's t_s counts from), else its first event; and
    whether it is the run's start."""
    first = min((e["ts"] for e in events if "ts" in e and e["ph"] != "M"), default=0)
    starts = [args_of(e).get("run_start_ts") for e in events if e["ph"] == "M" and e.get("name") == "process_name"]
    start = next((s for s in starts if is_number(s) and s <= first), None)
    return (first, False) if start is None else (start, True)


def seconds(event, origin):
    return (event["ts"] - origin) / 1e6


def journey_steps(events, origin):
    """{journey id: its steps (time, thread) in time order}: the steps of its flow and the starts of
    its slices, which a sound file makes one and the same."""
    steps = {}
    for e in events:
        journey = journey_of(e)
        if journey is not None:
            steps.setdefault(journey, set()).add((seconds(e, origin), thread_of(e)))
    return {j: sorted(points) for j, points in steps.items()}


def stage_of_threads(journeys):
    """{thread: how far along the journeys it comes, on average}, so that rows can follow a frame's
    way through the pipeline: camera, scaler, encoder, then the program's worker."""
    places = {}
    for steps in journeys.values():
        for place, thread in enumerate(dict.fromkeys(t for _, t in steps)):
            places.setdefault(thread, []).append(place)
    return {t: sum(p) / len(p) for t, p in places.items()}


def order_rows(events, names, journeys):
    """Each thread's row: first those that carry no journey (main) in the order they appear in the
    file, then the others in the order frames pass them. Also the rows' labels: a thread that made
    platform calls is labelled with its number, the one the call trace gives it; another whose name
    a second thread shares, with its id."""
    threads = {}
    for e in events:
        if e["ph"] in DRAWN or thread_of(e) in names:
            threads.setdefault(thread_of(e))
    stage = stage_of_threads(journeys)
    rows = {t: i for i, t in enumerate(sorted(threads, key=lambda t: (t in stage, stage.get(t, 0))))}
    calling = {thread_of(e) for e in events if e["ph"] == "X" and e.get("cat") == "call"}
    shared = {name for name, count in Counter(names[t] for t in rows if t in names).items() if count > 1}

    def label(t):
        name = names.get(t, f"thread {t[1]}")
        if t in calling and name != f"thread {t[1]}":
            return f"{name} (thread {t[1]})"
        return f"{name} ({t[1]})" if name in shared else name

    return rows, [label(t) for t in rows]


def queue_depths(events, origin):
    """{queue: its depths (time, depth) in time order} from the counters "queue NAME"."""
    queues = {}
    for e in events:
        depth = args_of(e).get("depth")
        if e["ph"] == "C" and str(e.get("name", "")).startswith("queue ") and is_number(depth):
            queues.setdefault(e["name"][len("queue "):], []).append((seconds(e, origin), depth))
    return {q: sorted(points) for q, points in queues.items()}


def place_queues(labels, names, rows, queues):
    """Where each row goes once the queues have theirs: (the rows' new places, the labels, the
    queues' rows). A queue stands beside the block it holds frames for: above the row of the thread
    it feeds ("VENC channel 0"), below the row of the block whose results it holds for the program
    ("VENC channel 0 streams"), at the end when no thread is named so."""
    by_name = {}
    for thread, row in sorted(rows.items(), key=lambda item: item[1]):
        by_name.setdefault(names.get(thread), row)
    above, below, last = {}, {}, []
    for queue in sorted(queues):
        owner = next((n for n in sorted(by_name, key=lambda n: -len(n or "")) if n and
                      (queue == n or queue.startswith(n + " "))), None)
        if owner is None:
            last.append(queue)
        else:
            (above if queue == owner else below).setdefault(by_name[owner], []).append(queue)
    order = []
    for row in range(len(labels)):
        order += [("queue", q) for q in above.get(row, [])] + [("thread", row)]
        order += [("queue", q) for q in below.get(row, [])]
    order += [("queue", q) for q in last]
    moved = {row: place for place, (kind, row) in enumerate(order) if kind == "thread"}
    queue_rows = {q: place for place, (kind, q) in enumerate(order) if kind == "queue"}
    new_labels = [labels[key] if kind == "thread" else queue_label(key, queues[key]) for kind, key in order]
    return moved, new_labels, queue_rows


def queue_label(name, depths):
    return f"queue {name} (0 to {max((d for _, d in depths), default=0)})"


def failure_of(event):
    """A failed call's or attempt's status as the picture tells it, or None when it did not fail: the
    file marks a failure by its colour (cname "terrible")."""
    if event.get("cname") != "terrible":
        return None
    args = args_of(event)
    status = args.get("status")
    name = args.get("status_name") or (f"0x{status & 0xFFFFFFFF:08x}" if is_number(status) else "")
    return str(name or args.get("result", "failed"))


def read_slices(events, rows, origin):
    """Every complete event as a slice: a frame's carries its journey and number, a call's or a
    source's whether it failed."""
    slices = []
    for e in events:
        if e["ph"] != "X":
            continue
        journey, failure = journey_of(e), failure_of(e)
        kind = "frame" if journey is not None else "source" if e.get("cat") == "source" else "call"
        slices.append(Slice(rows[thread_of(e)], seconds(e, origin), e["dur"] / 1e6, str(e.get("name", "")), journey,
                            kind, failure is not None, failure or "",
                            args_of(e).get("seq") if journey is not None else None))
    return slices


def read_drops(events, rows, origin):
    drops = []
    for e in events:
        if e["ph"] in ("i", "I") and e.get("cat") == "drop":
            args = args_of(e)
            drops.append(Drop(rows[thread_of(e)], seconds(e, origin), str(args.get("reason", "unknown")),
                              str(args.get("block", "")), args.get("seq")))
    return drops


def read_marks(events, rows, origin):
    """The live source's returns, and where the timeline ends and why."""
    marks = []
    for e in events:
        if e["ph"] in ("i", "I") and e.get("cat") in ("source", "timeline"):
            args = args_of(e)
            text = f"attempt {args['attempt']}" if "attempt" in args else str(args.get("reason", ""))
            marks.append(Mark(rows[thread_of(e)], seconds(e, origin), str(e.get("name", "")), text))
    return marks


def read_timeline(path):
    """The timeline of a file, its times in seconds from the run's start (else from its first event)."""
    events = [check_event(line, e) for line, e in read_events(path)]
    if not any(e["ph"] in DRAWN for e in events):
        raise TimelineError("holds no slice, flow or drop to draw")
    names, process = name_threads(events)
    origin, from_start = origin_of(events)
    steps = journey_steps(events, origin)
    thread_rows, labels = order_rows(events, names, steps)
    depths = queue_depths(events, origin)
    moved, labels, queue_rows = place_queues(labels, names, thread_rows, depths)
    rows = {t: moved[r] for t, r in thread_rows.items()}
    journeys = {j: [(time, rows[t]) for time, t in points] for j, points in steps.items()}
    return Timeline(title=process, rows=labels, slices=read_slices(events, rows, origin), journeys=journeys,
                    drops=read_drops(events, rows, origin),
                    queues=[Queue(queue_rows[q], q, points) for q, points in depths.items()],
                    marks=read_marks(events, rows, origin), from_start=from_start)


def window(timeline, start, end):
    """What of the timeline shows between `start` and `end` seconds: the slices that overlap it,
    the journeys that pass through it or have a slice in it, the drops and marks within it, and each
    queue's depth from the one it had at `start` on."""
    slices = [s for s in timeline.slices if s.start <= end and s.start + s.length >= start]
    shown = {s.journey for s in slices}
    journeys = {j: steps for j, steps in timeline.journeys.items()
                if j in shown or (steps[0][0] <= end and steps[-1][0] >= start)}
    queues = []
    for q in timeline.queues:
        before = [(start, d) for t, d in q.depths if t < start][-1:]
        queues.append(Queue(q.row, q.name, before + [(t, d) for t, d in q.depths if start <= t <= end]))
    return Timeline(title=timeline.title, rows=timeline.rows, slices=slices, journeys=journeys,
                    drops=[d for d in timeline.drops if start <= d.time <= end], queues=queues,
                    marks=[m for m in timeline.marks if start <= m.time <= end], from_start=timeline.from_start)


def stacked(drops, start, end):
    """The drops as marks: those of one reason on one row closer than MARK_PIXELS to the first of
    them make one mark. Each mark: (its first drop, how many)."""
    room = (end - start) * MARK_PIXELS / AXIS_PIXELS
    marks = []
    for d in sorted(drops, key=lambda d: (d.row, d.reason, d.time)):
        first, count = marks[-1] if marks else (None, 0)
        if first and (first.row, first.reason) == (d.row, d.reason) and d.time - first.time <= room:
            marks[-1] = (first, count + 1)
        else:
            marks.append((d, 1))
    return marks


def readable(points, start, end):
    """Of `points` (time, text) on one row, those whose text can be written without running into
    the last one written; none where more than one in ten could not be, the row being too dense to
    read (a picture zoomed in far enough has room for every one)."""
    scale = AXIS_PIXELS / (end - start)
    chosen, free_from = [], -math.inf
    for time, text in sorted(points):
        if time >= free_from:
            chosen.append((time, text))
            free_from = time + (len(text) + 1) * DIGIT_PIXELS / scale
    return chosen if 10 * len(chosen) >= 9 * len(points) else []


# ---- Drawing ----

def journey_colours(timeline, colourmap):
    """One colour per journey, taken in turn in the order the journeys begin, so that frames next
    to each other differ."""
    order = sorted(timeline.journeys, key=lambda j: timeline.journeys[j][0])
    return {j: colourmap(i % colourmap.N) for i, j in enumerate(order)}


def slice_colour(s, colours):
    if s.failed:
        return FAILED_COLOUR
    return colours.get(s.journey, CALL_COLOUR) if s.kind == "frame" else SOURCE_COLOUR if s.kind == "source" \
        else CALL_COLOUR


def draw_slices(ax, timeline, colours, start, end):
    """Calls (and the source's attempts) behind, in grey, red where they failed, a failed one never
    narrower than MARK_PIXELS / 2, so that it shows at any scale; a frame's slices in its journey's
    colour in front."""
    narrowest = (end - start) * MARK_PIXELS / 2 / AXIS_PIXELS
    for row in range(len(timeline.rows)):
        for kind, height, zorder in (("call", 0.8, 1), ("source", 0.8, 1), ("frame", 0.6, 2)):
            shown = [s for s in timeline.slices if s.row == row and s.kind == kind and
                     (kind != "frame" or s.journey in colours)]
            for failed in (False, True):
                group = [s for s in shown if s.failed == failed]
                if not group:
                    continue
                fill = [slice_colour(s, colours) for s in group]
                spans = [(s.start, max(s.length, narrowest) if failed else s.length) for s in group]
                ax.broken_barh(spans, (row - height / 2, height), facecolors=fill, edgecolors=fill, linewidth=0.5,
                               zorder=zorder + failed)


def draw_frame_numbers(ax, timeline, start, end):
    """Each frame's number above its slices and beside its drop, on the rows where they can be read."""
    for row in range(len(timeline.rows)):
        frames = [(s.start, str(s.seq)) for s in timeline.slices if s.row == row and s.kind == "frame" and
                  s.seq is not None and s.start >= start]
        for time, text in readable(frames, start, end):
            ax.text(time, row - 0.31, text, fontsize=6, va="bottom", ha="left", zorder=5)


def draw_journeys(ax, timeline, colours):
    from matplotlib.collections import LineCollection

    ax.add_collection(LineCollection(list(timeline.journeys.values()), colors=[colours[j] for j in timeline.journeys],
                                     linewidths=0.8, alpha=0.8, zorder=3))


def draw_queues(ax, timeline, end):
    """Each queue's depth on its row: empty at the row's foot, its deepest at its head."""
    for q in timeline.queues:
        if not q.depths:
            continue
        deepest = max(1, max(d for _, d in q.depths))
        times = [t for t, _ in q.depths] + [max(end, q.depths[-1][0])]
        heights = [q.row + 0.4 - 0.8 * d / deepest for _, d in q.depths]
        heights.append(heights[-1])
        ax.fill_between(times, q.row + 0.4, heights, step="post", color=QUEUE_COLOUR, alpha=0.45, linewidth=0,
                        zorder=1)
        ax.step(times, heights, where="post", color=QUEUE_COLOUR, linewidth=0.8, zorder=2)


def drop_label(reason, drops):
    """The legend's line for the drops of one reason: the blocks that gave it and how many, as in
    "dropped: queue full at VENC channel 0 (16)"."""
    blocks = ", ".join(sorted({d.block for d in drops if d.block}))
    return f"dropped: {reason}{' at ' + blocks if blocks else ''} ({len(drops)})"


def draw_drops(ax, timeline, start, end):
    """A mark per drop, on the row of the thread where it happened, drops at one instant stacked into
    one mark with their count beside it, a lone drop's frame number where it can be read; the
    legend gives each reason, the blocks that dropped, and how many drops the picture holds."""
    marks = stacked(timeline.drops, start, end)
    for reason in sorted({d.reason for d in timeline.drops}):
        drops = [d for d in timeline.drops if d.reason == reason]
        shown = [(d, n) for d, n in marks if d.reason == reason]
        ax.scatter([d.time for d, _ in shown], [d.row for d, _ in shown], marker="v", s=40, edgecolors="black",
                   linewidths=0.5, zorder=4, color=DROP_COLOURS.get(reason, OTHER_DROP_COLOUR),
                   label=drop_label(reason, drops))
    for d, n in marks:
        if n > 1:
            ax.annotate(f"×{n}", (d.time, d.row), xytext=(4, 2), textcoords="offset points", fontsize=7,
                        fontweight="bold", zorder=5)
    for row in {d.row for d, _ in marks}:
        lone = [(d.time, str(d.seq)) for d, n in marks if d.row == row and n == 1 and d.seq is not None]
        for time, text in readable(lone, start, end):
            ax.annotate(text, (time, row), xytext=(4, -8), textcoords="offset points", fontsize=6, zorder=5)


def failed_label(slices):
    """The legend's line for the failed calls: their statuses and how many."""
    statuses = sorted({s.status for s in slices})
    shown = ", ".join(statuses[:3]) + (", ..." if len(statuses) > 3 else "")
    return f"failed: {shown} ({len(slices)})"


def draw_marks(ax, timeline):
    """The live source's returns as marks on their row, the timeline's end as a line across."""
    back = [m for m in timeline.marks if m.name == "source back"]
    if back:
        ax.scatter([m.time for m in back], [m.row for m in back], marker="^", s=50, color=BACK_COLOUR,
                   edgecolors="black", linewidths=0.5, zorder=4, label=f"source back ({len(back)})")
    for m in timeline.marks:
        if m.name == "timeline end":
            ax.axvline(m.time, color="black", linestyle=":", linewidth=1, zorder=0, label=f"timeline end: {m.text}")


def draw_legend(ax, timeline):
    from matplotlib.patches import Patch

    handles, labels = ax.get_legend_handles_labels()
    failed = [s for s in timeline.slices if s.failed]
    if failed:
        handles.append(Patch(color=FAILED_COLOUR))
        labels.append(failed_label(failed))
    if any(s.kind == "source" for s in timeline.slices):
        handles.append(Patch(color=SOURCE_COLOUR))
        labels.append("live source: opening, reconnect attempts")
    if timeline.queues:
        handles.append(Patch(color=QUEUE_COLOUR, alpha=0.45))
        labels.append("queue depth")
    if handles:
        # Below the time axis and its label, where it hides no row: half an inch below the rows.
        rows_inches = ROW_INCHES * len(timeline.rows)
        ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(0, -0.5 / rows_inches), ncol=2, fontsize=8,
                  frameon=False)


def load_pyplot():
    """matplotlib's pyplot, drawing into files only."""
    try:
        import matplotlib
    except ImportError:
        sys.exit("timeline.py: matplotlib is missing (Debian's python3-matplotlib, which scripts/install-deps.sh "
                 "installs)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def picture(plt, timeline, start, end):
    """The figure of `timeline` from `start` to `end` seconds, and its one plot."""
    fig, ax = plt.subplots(figsize=(12, 1.5 + ROW_INCHES * len(timeline.rows)), dpi=100)
    colours = journey_colours(timeline, plt.get_cmap(JOURNEY_COLOURMAP))
    draw_queues(ax, timeline, end)
    draw_slices(ax, timeline, colours, start, end)
    draw_journeys(ax, timeline, colours)
    draw_frame_numbers(ax, timeline, start, end)
    draw_drops(ax, timeline, start, end)
    draw_marks(ax, timeline)
    draw_legend(ax, timeline)
    ax.set_xlim(start, end)
    ax.set_ylim(len(timeline.rows) - 0.5, -0.5)
    ax.set_yticks(range(len(timeline.rows)), timeline.rows, fontsize=8)
    ax.set_xlabel("seconds from the run's start" if timeline.from_start else "seconds from the first event")
    legend = "each colour one frame's journey, grey the platform calls, red those that failed"
    ax.set_title(f"{timeline.title}: {legend}" if timeline.title else legend, fontsize=10)
    ax.grid(True, axis="x", alpha=0.3)
    fig.tight_layout()
    return fig, ax


def draw(timeline, out, start, end):
    plt = load_pyplot()
    fig, _ = picture(plt, timeline, start, end)
    try:
        fig.savefig(out, format="png", bbox_inches="tight")
    finally:
        plt.close(fig)


# ---- Main ----

def parse_options(argv):
    parser = argparse.ArgumentParser(prog="timeline.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("timeline", help="the file KESTRUM_TIMELINE wrote")
    parser.add_argument("-o", dest="out", required=True, help="the picture to write (PNG)")
    parser.add_argument("--from", dest="start", type=float, default=0.0, metavar="S",
                        help="seconds from the run's start where the picture begins (default 0)")
    parser.add_argument("--to", dest="end", type=float, metavar="S",
                        help="seconds from the run's start where it ends (default: the last event)")
    options = parser.parse_args(argv)
    if not all(math.isfinite(s) for s in (options.start, options.end) if s is not None):
        parser.error("--from and --to take a number of seconds")
    if options.end is not None and options.end <= options.start:
        parser.error("--to must be later than --from")
    return options


def main(argv=None):
    options = parse_options(argv)
    try:
        timeline = read_timeline(options.timeline)
    except TimelineError as e:
        sys.exit(f"timeline.py: {options.timeline}: {e}")
    end = options.end if options.end is not None else max(timeline.end(), options.start + 1e-3)
    try:
        draw(window(timeline, options.start, end), options.out, options.start, end)
    except OSError as e:
        sys.exit(f"timeline.py: {options.out}: cannot write: {e.strerror}")


if __name__ == "__main__":
    main()
