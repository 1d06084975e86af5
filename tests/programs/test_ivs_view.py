"""The detector's view (KESTRUM_IVS_VIEW) of cam_motion_detect runs with scripted result sets. In a Y4M
file: one picture per set, in order, each the camera's own frame with every region of its set
outlined where the set says (cut at the picture's edges, nothing for an empty one) and the frame's
number at the bottom-left corner, read back in the digit font; the program's output unchanged. In a
window on an X server in memory: the outline on screen. Without a display a window cannot be
opened, and the detector's creation fails as the display's layer binding does. Values that cannot
be used are refused when the platform starts (a FIFO among them: test_os_faults.py)."""

import re

import pytest

from conftest import after_calls, run_program
from outputs import read_y4m
from test_cam_display import pattern_frames
from test_cam_display_window import SDL_WITHOUT_GL, find_window, screenshot

PROGRAM = "cam_motion_detect"

# The view's colours, BT.601 studio range: the regions' green (0x00FF00) and the number's yellow
# (0xFFFF00) on black.
GREEN = (144, 54, 34)
INK, PAPER = 210, 16
# The digit font, 3x5, one row per entry, bit 2 the left column.
GLYPHS = [(7, 5, 5, 5, 7), (2, 6, 2, 2, 7), (7, 1, 7, 4, 7), (7, 1, 7, 1, 7), (5, 5, 7, 1, 1),
          (7, 4, 7, 1, 7), (7, 4, 7, 5, 7), (7, 1, 1, 1, 1), (7, 5, 7, 5, 7), (7, 5, 7, 1, 7)]
REGION_LINE = re.compile(r"^(\d+): \[(-?\d+), (-?\d+), (-?\d+), (-?\d+)\]$")

WIDTH, HEIGHT = 480, 360
DOT = HEIGHT // 180  # the lines' width and the digits' dots, in pixels
# (result word, regions as left top right bottom), one set per analysed frame.
SETS = [
    (1, [(40, 30, 200, 150)]),
    (1, [(-1, 100, 60, 151), (300, 200, 481, 361)]),  # cut at the left edge; past the right and bottom
    (1, []),
    (1, [(100, 100, 100, 200), (250, 40, 240, 90), (-30, 5, -2, 50)]),  # empty, reversed, wholly outside
    (2, [(10, 60, 91, 111)]),  # a result word that is not "valid": its regions are drawn all the same
    (1, [(-5, -5, 1000, 1000)]),  # around the whole picture: its lines lie outside
    (1, [(333, 77, 334, 78), (201, 51, 262, 119)]),  # one pixel; odd corners
]


def script_text(sets):
    return "".join(f"{word}: " + "; ".join(" ".join(map(str, r)) for r in regions) + "\n" if regions else f"{word}\n"
                   for word, regions in sets)


def on_outline(region, x, y):
    left, top, right, bottom = region
    inside = left <= x < right and top <= y < bottom
    return inside and (x < left + DOT or x >= right - DOT or y < top + DOT or y >= bottom - DOT)


def outline_pixels(regions):
    """The pixels of the picture on the outline of any of the regions."""
    out = set()
    for left, top, right, bottom in regions:
        for y in range(max(top, 0), min(bottom, HEIGHT)):
            for x in range(max(left, 0), min(right, WIDTH)):
                if on_outline((left, top, right, bottom), x, y):
                    out.add((x, y))
    return out


def read_number(luma):
    """The number drawn at the bottom-left corner, and its box (x0, y0, x1, y1); the digits are
    matched dot by dot against the font, and the first place that matches no digit ends them."""
    top = HEIGHT - 2 * DOT - 7 * DOT
    digits = ""
    while True:
        x0 = 3 * DOT + len(digits) * 4 * DOT
        inked = [[luma[(top + DOT + row * DOT) * WIDTH + x0 + col * DOT] for col in range(3)] for row in range(5)]
        match = [d for d, glyph in enumerate(GLYPHS)
                 if all(inked[row][col] == (INK if glyph[row] & (4 >> col) else PAPER)
                        for row in range(5) for col in range(3))]
        if not match:
            break
        digits += str(match[0])
    return digits, (2 * DOT, top, 2 * DOT + (4 * len(digits) + 1) * DOT, top + 7 * DOT)


def view_problems(got, camera, regions):
    """How the view of one frame differs from the camera's frame with the regions' outlines and the
    number's box drawn over it (the box itself is read apart)."""
    luma_size, chroma_width = WIDTH * HEIGHT, WIDTH // 2
    chroma_size = chroma_width * (HEIGHT // 2)
    _, (bx0, by0, bx1, by1) = read_number(got)
    in_box = lambda x, y: bx0 <= x < bx1 and by0 <= y < by1  # noqa: E731
    want = bytearray(camera)
    painted, boxed = set(), set()
    for x, y in outline_pixels(regions):
        want[y * WIDTH + x] = GREEN[0]
        painted.add((x // 2, y // 2))
    for y in range(max(by0, 0), by1):
        for x in range(bx0, bx1):
            boxed.add((x // 2, y // 2))
    for cx, cy in painted:
        want[luma_size + cy * chroma_width + cx] = GREEN[1]
        want[luma_size + chroma_size + cy * chroma_width + cx] = GREEN[2]
    problems = [f"luma at {i % WIDTH},{i // WIDTH}: {got[i]}, expected {want[i]}"
                for i in range(luma_size) if got[i] != want[i] and not in_box(i % WIDTH, i // WIDTH)]
    for plane, name in ((luma_size, "U"), (luma_size + chroma_size, "V")):
        problems += [f"{name} at {i % chroma_width},{i // chroma_width}: {got[plane + i]}, expected {want[plane + i]}"
                     for i in range(chroma_size)
                     if got[plane + i] != want[plane + i] and (i % chroma_width, i // chroma_width) not in boxed]
    return problems[:5]


def test_y4m_view_shows_each_set_over_its_frame_with_the_frame_number(tmp_path):
    (tmp_path / "sets.script").write_text(script_text(SETS))
    view = tmp_path / "view.y4m"
    run = run_program(PROGRAM, "-w", WIDTH, "-h", HEIGHT, workdir=tmp_path,
                      env={"KESTRUM_IVS_SCRIPT": "sets.script", "KESTRUM_IVS_VIEW": f"y4m:{view.name}"},
                      stop=after_calls("QM_MPI_IVS_ReleaseResults", len(SETS)))
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    # The program prints what it prints without the view: the valid sets' regions, and no line of the view's.
    printed = [tuple(map(int, m.groups()[1:])) for m in map(REGION_LINE.match, run.stdout.splitlines()) if m]
    assert printed == [r for word, regions in SETS if word == 1 for r in regions]
    assert not [line for line in run.stdout.splitlines() if "view" in line]

    y4m = read_y4m(view)
    assert y4m.header == f"YUV4MPEG2 W{WIDTH} H{HEIGHT} F200:1 Ip A1:1 C420jpeg"  # the tests' camera rate
    assert len(y4m.frames) == len(SETS) == len(run.calls("QM_MPI_IVS_ReleaseResults"))
    numbers = [read_number(frame)[0] for frame in y4m.frames]
    assert all(numbers), numbers
    sequences = list(map(int, numbers))
    assert sequences == sorted(set(sequences)), "one picture per analysed frame, in order"
    # The number is the frame's own: outside what the view draws, each picture is the camera's frame
    # of that number, whose counter (top left) shows it too.
    for sequence, got, camera, (_, regions) in zip(sequences, y4m.frames, pattern_frames(WIDTH, HEIGHT, sequences),
                                                    SETS):
        assert not view_problems(got, camera, regions), (sequence, view_problems(got, camera, regions))


REFUSED = [
    ("none", 'expected "window" or "y4m:PATH"'),
    ("y4m:", 'expected "window" or "y4m:PATH"'),
    (" window", None),
    ("y4m:.", r'"\.": it is a directory'),
]


@pytest.mark.parametrize("value, reason", REFUSED, ids=[v for v, _ in REFUSED])
def test_value_that_cannot_be_used_stops_the_platform_at_its_start(value, reason):
    run = run_program(PROGRAM, "-w", "320", "-h", "240", env={"KESTRUM_IVS_VIEW": value})
    # A value with blanks around it is not repeated: blanks change how it reads, and what its shape hides.
    refusal = (rf'kestrum: KESTRUM_IVS_VIEW="{re.escape(value)}" is not valid: {reason}\n' if reason else
               'kestrum: KESTRUM_IVS_VIEW is not valid: its value has blanks around it\n')
    assert re.fullmatch(refusal, run.stderr), run.stderr
    assert "qm mpi sys init fail!" in run.stdout
    assert [c["call"] for c in run.trace[:1]] == ["QM_MPI_SYS_Init"] and run.trace[0]["status"] != 0


def test_window_without_a_display_fails_the_creation_as_the_display_does():
    # No X or Wayland display, and no SDL driver named: only drivers that show nothing are left.
    env = {"KESTRUM_IVS_VIEW": "window", "DISPLAY": "", "WAYLAND_DISPLAY": "", "SDL_VIDEODRIVER": ""}
    run = run_program(PROGRAM, "-w", "320", "-h", "240", env=env,
                      stop=after_calls("QM_MPI_IVS_GetResults", 1, ok_only=False))
    io_failure = 0xA0158014
    creations = run.calls("QM_MPI_IVS_CreateChn")
    assert [c["status"] & 0xFFFFFFFF for c in creations] == [io_failure]
    reasons = [line.text for line in run.log() if line.function == "QM_MPI_IVS_CreateChn"]
    assert len(reasons) == 1 and reasons[0].startswith("IVS channel 0 view: "), reasons
    assert f"ivs create failed:{io_failure:x}" in run.log_texts()


def test_window_shows_the_outline_on_screen(display, tmp_path):
    width, height, region = 640, 480, (100, 80, 400, 300)
    (tmp_path / "sets.script").write_text(script_text([(1, [region])] * 2000))
    title = f"{PROGRAM}: IVS channel 0, {width}x{height}"
    shot = []

    def shot_taken(trace):
        if len([c for c in trace if c["call"] == "QM_MPI_IVS_ReleaseResults"]) >= 20 and not shot:
            window = find_window(display, title)
            if window:
                shot.append(screenshot(display, window[0]))
        return bool(shot)

    env = {"KESTRUM_IVS_VIEW": "window", "DISPLAY": display, "KESTRUM_FPS": "20", "KESTRUM_IVS_SCRIPT": "sets.script",
           **SDL_WITHOUT_GL}
    run = run_program(PROGRAM, "-w", width, "-h", height, stop=shot_taken, timeout=90, workdir=tmp_path, env=env)
    assert shot, f"no window titled {title!r}\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}"
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    rgb = shot[0]
    assert len(rgb) == width * height * 3

    def pixel(x, y):
        return tuple(rgb[3 * (y * width + x):3 * (y * width + x) + 3])

    left, top, right, bottom = region
    edge = [(x, top) for x in range(left, right, 7)] + [(x, bottom - 1) for x in range(left, right, 7)] + \
           [(left, y) for y in range(top, bottom, 7)] + [(right - 1, y) for y in range(top, bottom, 7)]
    green = [p for p in edge if pixel(*p)[1] > 200 and pixel(*p)[0] < 60 and pixel(*p)[2] < 60]
    assert len(green) == len(edge), [(p, pixel(*p)) for p in edge if p not in green][:5]
    # Just inside the line the camera's picture shows, not the outline.
    inner = [(x, top + 4) for x in range(left + 4, right - 4, 7)]
    assert sum(pixel(*p)[1] > 200 and pixel(*p)[0] < 60 and pixel(*p)[2] < 60 for p in inner) < len(inner) // 4
