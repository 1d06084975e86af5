#!/usr/bin/python3
"""A picture of a run's timeline (the file KESTRUM_TIMELINE=PATH writes): one row per thread, time
across in seconds from the first event, each frame's journey through the blocks drawn in one colour
(its slices, and a line joining them in order), and every dropped frame marked on the row of the
block that dropped it, its reason in the legend.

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
JOURNEY_COLOURMAP = "tab10"
FLOW_PHASES = ("s", "t", "f")
DRAWN = ("X", "i", "I") + FLOW_PHASES


class TimelineError(Exception):
    """What makes a file unreadable as a timeline, said in one line."""


@dataclass
class Slice:
    row: int
    start: float  # seconds from the first event
    length: float  # seconds
    name: str
    journey: object = None  # the journey of a frame's slice; None for a platform call


@dataclass
class Drop:
    row: int
    time: float  # seconds from the first event
    reason: str
    block: str  # the block that dropped it, which may be fed by the thread of the row
    seq: object = None


@dataclass
class Timeline:
    title: str
    rows: list  # thread names, top row first
    slices: list = field(default_factory=list)
    journeys: dict = field(default_factory=dict)  # journey id: its steps (time, row), in time order
    drops: list = field(default_factory=list)

    def end(self):
        """When the last slice ends or the last drop happens, in seconds from the first event."""
        ends = [s.start + s.length for s in self.slices] + [d.time for d in self.drops]
        ends += [t for steps in self.journeys.values() for t, _ in steps]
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


# ---- The events as rows, slices, journeys and drops ----

def check_event(line, event):
    """Each event an object with a phase; an event that is drawn has a number for its time, its
    process and its thread (and a complete event for its duration)."""
    where = f"line {line}: " if line is not None else ""
    if not isinstance(event, dict) or not isinstance(event.get("ph"), str):
        raise TimelineError(f"{where}an event is not an object with a \"ph\" phase")
    needed = ("ts", "pid", "tid") if event["ph"] in DRAWN else ()
    if event["ph"] == "X":
        needed += ("dur",)
    for key in ("ts", "dur", "pid", "tid"):
        value = event.get(key)
        if key in needed and key not in event:
            raise TimelineError(f"{where}a \"{event['ph']}\" event without \"{key}\"")
        if key in event and (not isinstance(value, (int, float)) or isinstance(value, bool)):
            raise TimelineError(f"{where}\"{key}\" is not a number: {value!r}")
    return event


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
    """The time of the first event, in microseconds."""
    return min((e["ts"] for e in events if "ts" in e and e["ph"] != "M"), default=0)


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
    file, then the others in the order frames pass them. Also the rows' labels (a name that two
    threads share gets each one's thread id)."""
    threads = {}
    for e in events:
        if e["ph"] in DRAWN or thread_of(e) in names:
            threads.setdefault(thread_of(e))
    stage = stage_of_threads(journeys)
    rows = {t: i for i, t in enumerate(sorted(threads, key=lambda t: (t in stage, stage.get(t, 0))))}
    shared = {name for name, count in Counter(names[t] for t in rows if t in names).items() if count > 1}
    labels = [f"{names[t]} ({t[1]})" if names.get(t) in shared else names.get(t, f"thread {t[1]}") for t in rows]
    return rows, labels


def read_slices(events, rows, origin):
    """Every complete event as a slice; a frame's slice carries its journey."""
    return [Slice(rows[thread_of(e)], seconds(e, origin), e["dur"] / 1e6, str(e.get("name", "")), journey_of(e))
            for e in events if e["ph"] == "X"]


def read_drops(events, rows, origin):
    drops = []
    for e in events:
        if e["ph"] in ("i", "I") and e.get("cat") == "drop":
            args = args_of(e)
            drops.append(Drop(rows[thread_of(e)], seconds(e, origin), str(args.get("reason", "unknown")),
                              str(args.get("block", "")), args.get("seq")))
    return drops


def read_timeline(path):
    """The timeline of a file, its times in seconds from its first event."""
    events = [check_event(line, e) for line, e in read_events(path)]
    if not any(e["ph"] in DRAWN for e in events):
        raise TimelineError("holds no slice, flow or drop to draw")
    names, process = name_threads(events)
    origin = origin_of(events)
    steps = journey_steps(events, origin)
    rows, labels = order_rows(events, names, steps)
    journeys = {j: [(time, rows[t]) for time, t in points] for j, points in steps.items()}
    return Timeline(title=process, rows=labels, slices=read_slices(events, rows, origin), journeys=journeys,
                    drops=read_drops(events, rows, origin))


def window(timeline, start, end):
    """What of the timeline shows between `start` and `end` seconds: the slices that overlap it,
    the journeys that pass through it or have a slice in it, the drops within it."""
    slices = [s for s in timeline.slices if s.start <= end and s.start + s.length >= start]
    shown = {s.journey for s in slices}
    journeys = {j: steps for j, steps in timeline.journeys.items()
                if j in shown or (steps[0][0] <= end and steps[-1][0] >= start)}
    return Timeline(title=timeline.title, rows=timeline.rows, slices=slices, journeys=journeys,
                    drops=[d for d in timeline.drops if start <= d.time <= end])


# ---- Drawing ----

def journey_colours(timeline, colourmap):
    """One colour per journey, taken in turn in the order the journeys begin, so that frames next
    to each other differ."""
    order = sorted(timeline.journeys, key=lambda j: timeline.journeys[j][0])
    return {j: colourmap(i % colourmap.N) for i, j in enumerate(order)}


def draw_slices(ax, timeline, colours):
    """Calls in grey behind, a frame's slices in its journey's colour in front."""
    for row in range(len(timeline.rows)):
        calls = [s for s in timeline.slices if s.row == row and s.journey is None]
        frames = [s for s in timeline.slices if s.row == row and s.journey in colours]
        ax.broken_barh([(s.start, s.length) for s in calls], (row - 0.4, 0.8), facecolors=CALL_COLOUR,
                       edgecolors=CALL_COLOUR, linewidth=0.3, zorder=1)
        frame_colours = [colours[s.journey] for s in frames]
        ax.broken_barh([(s.start, s.length) for s in frames], (row - 0.3, 0.6), facecolors=frame_colours,
                       edgecolors=frame_colours, linewidth=0.5, zorder=2)


def draw_journeys(ax, timeline, colours):
    from matplotlib.collections import LineCollection

    ax.add_collection(LineCollection(list(timeline.journeys.values()), colors=[colours[j] for j in timeline.journeys],
                                     linewidths=0.8, alpha=0.8, zorder=3))


def drop_label(reason, drops):
    """The legend's line for the drops of one reason: the blocks that gave it and how many, as in
    "dropped: queue full at VENC channel 0 (16)"."""
    blocks = ", ".join(sorted({d.block for d in drops if d.block}))
    return f"dropped: {reason}{' at ' + blocks if blocks else ''} ({len(drops)})"


def draw_drops(ax, timeline):
    """A mark per drop, on the row of the thread where it happened; the legend gives each reason,
    the blocks that dropped, and how many drops the picture holds."""
    reasons = sorted({d.reason for d in timeline.drops})
    for reason in reasons:
        drops = [d for d in timeline.drops if d.reason == reason]
        ax.scatter([d.time for d in drops], [d.row for d in drops], marker="v", s=40, edgecolors="black",
                   linewidths=0.5, zorder=4, color=DROP_COLOURS.get(reason, OTHER_DROP_COLOUR),
                   label=drop_label(reason, drops))
    if reasons:
        ax.legend(loc="upper right", fontsize=8, framealpha=0.9)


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


def draw(timeline, out, start, end):
    plt = load_pyplot()
    fig, ax = plt.subplots(figsize=(12, 1.5 + 0.45 * len(timeline.rows)), dpi=100)
    colours = journey_colours(timeline, plt.get_cmap(JOURNEY_COLOURMAP))
    draw_slices(ax, timeline, colours)
    draw_journeys(ax, timeline, colours)
    draw_drops(ax, timeline)
    ax.set_xlim(start, end)
    ax.set_ylim(len(timeline.rows) - 0.5, -0.5)
    ax.set_yticks(range(len(timeline.rows)), timeline.rows, fontsize=8)
    ax.set_xlabel("seconds from the first event")
    legend = "each colour one frame's journey, grey the platform calls"
    ax.set_title(f"{timeline.title}: {legend}" if timeline.title else legend, fontsize=10)
    ax.grid(True, axis="x", alpha=0.3)
    fig.tight_layout()
    try:
        fig.savefig(out, format="png")
    finally:
        plt.close(fig)


# ---- Main ----

def parse_options(argv):
    parser = argparse.ArgumentParser(prog="timeline.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("timeline", help="the file KESTRUM_TIMELINE wrote")
    parser.add_argument("-o", dest="out", required=True, help="the picture to write (PNG)")
    parser.add_argument("--from", dest="start", type=float, default=0.0, metavar="S",
                        help="seconds from the first event where the picture begins (default 0)")
    parser.add_argument("--to", dest="end", type=float, metavar="S",
                        help="seconds from the first event where it ends (default: the last event)")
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
