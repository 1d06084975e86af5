"""cam_display in a real window, on an X server in memory (Xvfb): the window's title and place, two
screenshots that show the camera's moving test pattern, and a window closed by hand while frames
keep coming, also while the X server takes the program's messages late."""

import os
import re
import subprocess
from pathlib import Path

from conftest import BIN_DIR, build_command, preload_env, run_program, word

WIDTH, HEIGHT = 320, 240
TITLE = f"cam_display: VO layer 0, {WIDTH}x{HEIGHT}"

# Xvfb has no GPU: SDL draws in software, without loading Mesa, whose software driver leaves
# allocations behind when SDL unloads it (the leak checker of the sanitizer builds cannot even name
# it then). The leak checker also learns what SDL itself keeps until the process ends.
SDL_WITHOUT_GL = {
    "SDL_RENDER_DRIVER": "software",
    "SDL_FRAMEBUFFER_ACCELERATION": "0",
    "LSAN_OPTIONS": f"suppressions={Path(__file__).with_name('lsan_window.supp')}:print_suppressions=0",
}


def window_tree(display_name, walks=20):
    """xwininfo's tree of the screen's windows. A walk that meets a window destroyed after it was listed
    (the program's, just closed) fails with BadWindow: the tree is walked again."""
    for _ in range(walks):
        walk = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": display_name},
                              capture_output=True, text=True)
        if walk.returncode == 0:
            return walk.stdout
        if "BadWindow" not in walk.stderr:
            break
    raise AssertionError(f"xwininfo failed with status {walk.returncode}: {walk.stderr.strip()}")


def find_window(display_name, title):
    """(window id, geometry "WxH+X+Y") of the top-level window with this title, or None."""
    tree = window_tree(display_name)
    m = re.search(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + r'":.*?\s(\d+x\d+\+-?\d+\+-?\d+)\s', tree, re.M)
    return (m.group(1), m.group(2)) if m else None


def screenshot(display_name, window):
    """The window's pixels as raw 8-bit RGB."""
    return subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"],
                          env={**os.environ, "DISPLAY": display_name}, capture_output=True, check=True).stdout


def luma(rgb):
    """BT.601 studio-range luma of each pixel, as the camera's frames carry it."""
    return bytes(min(255, ((66 * rgb[i] + 129 * rgb[i + 1] + 25 * rgb[i + 2] + 128) >> 8) + 16)
                 for i in range(0, len(rgb), 3))


def pattern_luma(sequences):
    out = subprocess.run(build_command("test_pattern_frame", WIDTH, HEIGHT, 2, *sequences), check=True,
                         capture_output=True).stdout
    size = WIDTH * HEIGHT * 3 // 2
    return {s: out[i * size:i * size + WIDTH * HEIGHT] for i, s in enumerate(sequences)}


def mean_difference(a, b, step=3):
    return sum(abs(x - y) for x, y in zip(a[::step], b[::step])) / len(a[::step])


class WindowSession:
    """A stop condition for run_program that works the window while the program runs: a first
    screenshot once frames flow, a second one some frames later (`shots` of them); then the window
    is closed, and once it is gone and more frames have been sent the run is stopped."""

    def __init__(self, display_name, shots=2):
        self.display = display_name
        self.shot_count = shots
        self.window = None
        self.shots = []         # (index of the last send seen before the shot, pixels)
        self.close_asked = False
        self.gone = False
        self.closed_at = None   # sends seen after the window was gone

    def __call__(self, trace):
        if any(c["call"] == "QM_MPI_VO_BindLayer" and c["status"] != 0 for c in trace):
            return True  # no window will come; the program's output says why
        sends = [c for c in trace if c["call"] == "QM_MPI_VO_SendFrame" and c["status"] == 0]
        if self.window is None:
            self.window = find_window(self.display, TITLE) if sends else None
            return False
        if len(self.shots) < self.shot_count:
            if len(sends) >= 20 + 15 * len(self.shots):
                self.shots.append((len(sends) - 1, screenshot(self.display, self.window[0])))
            return False
        if not self.close_asked:
            subprocess.run(build_command("x_close_window", self.window[0]), check=True,
                           env={**os.environ, "DISPLAY": self.display})
            self.close_asked = True
            return False
        if not self.gone:
            self.gone = find_window(self.display, TITLE) is None
            return False
        if self.closed_at is None:
            self.closed_at = len(sends)  # this trace was read after the window was seen gone
        return len(sends) >= self.closed_at + 10


def test_window_shows_the_moving_test_pattern_and_survives_being_closed(display, tmp_path):
    session = WindowSession(display)
    env = {"KESTRUM_DISPLAY": "window", "DISPLAY": display, "KESTRUM_FPS": "20", **SDL_WITHOUT_GL}
    run = run_program("cam_display", "-w", WIDTH, "-h", HEIGHT, stop=session, timeout=90, workdir=tmp_path, env=env)
    assert session.window is not None, f"no window titled {TITLE!r}\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}"
    assert session.window[1] == f"{WIDTH}x{HEIGHT}+0+0", "the layer's display rectangle, at the origin"
    assert len(session.shots) == 2 and session.gone and session.closed_at is not None

    # Each screenshot is one of the frames sent around its time, shown 1:1.
    sends = [c for c in run.trace if c["call"] == "QM_MPI_VO_SendFrame" and c["status"] == 0]
    sequences = [word(c, 0, 44) for c in sends]
    # A shot takes a while on a busy machine (the sanitizer builds): frames up to three seconds later
    # at 20 fps may be on screen by the time it is taken.
    frames = pattern_luma(sequences[max(0, session.shots[0][0] - 10):session.shots[1][0] + 60])
    shown = []
    for _, rgb in session.shots:
        assert len(rgb) == WIDTH * HEIGHT * 3
        pixels = luma(rgb)
        best = min(frames, key=lambda s: mean_difference(pixels, frames[s]))
        assert mean_difference(pixels, frames[best], step=1) < 3, "the window shows a frame of the camera"
        shown.append((best, pixels))
    (first, shot1), (second, shot2) = shown
    assert second > first, "later frames follow"

    # Where the two frames differ (the objects and the counter moved) the screenshots differ;
    # where they agree (the background) the screenshots agree.
    moved = [i for i in range(WIDTH * HEIGHT) if frames[first][i] != frames[second][i]]
    still = [i for i in range(WIDTH * HEIGHT) if frames[first][i] == frames[second][i]]
    assert len(moved) > 1000
    assert sum(abs(shot1[i] - shot2[i]) > 16 for i in moved) > 0.9 * len(moved)
    assert sum(abs(shot1[i] - shot2[i]) <= 3 for i in still) > 0.99 * len(still)

    # Closed by hand: the program goes on, its frames go nowhere, Ctrl-C ends it in order.
    assert run.returncode == 0
    assert run.stderr == "signal 2\n"
    texts = run.log_texts()
    assert f'window "{TITLE}" closed: its frames go nowhere from now on' in texts
    counts = re.fullmatch(r"VO layer 0: (\d+) frames reached its output, (\d+) of them were never shown", texts[-3])
    assert counts and int(counts.group(1)) == len(sends)
    assert int(counts.group(2)) >= len(sends) - session.closed_at
    assert texts[-2:] == ["Destroy vo [dev: 0, layer: 0, chn: 0] success!", "test running exit:0"]


def test_window_closed_by_hand_while_the_x_server_takes_messages_late_ends_the_run_in_order(display, tmp_path):
    """The fault: waiting for events, SDL sent itself a message to the window being closed, over a
    second connection; a busy X server took it after the window was gone and refused it, and the
    refusal, read when SDL closed that connection at QM_MPI_VO_CloseFd, ended the process with status
    1 through Xlib's default error handler. Here every message reaches the server late."""
    session = WindowSession(display, shots=0)
    env = {"KESTRUM_DISPLAY": "window", "DISPLAY": display, "KESTRUM_FPS": "20", **SDL_WITHOUT_GL,
           **preload_env(BIN_DIR.parent / "lib" / "liblate_x_messages.so")}
    run = run_program("cam_display", "-w", WIDTH, "-h", HEIGHT, stop=session, timeout=90, workdir=tmp_path, env=env)
    assert session.gone, f"the window was not closed\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}"
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    assert run.call_names()[-2:] == ["QM_MPI_VO_CloseFd", "QM_MPI_SYS_Exit"]
