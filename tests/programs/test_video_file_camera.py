"""A video file as the camera (KESTRUM_SOURCE=file:PATH): the programs see its pictures in order, at
the channel's size, from its start again after its end; a file that cannot be used stops the platform
at QM_MPI_SYS_Init with one line that names the file and the reason; a turn the file asks for is made
as players make it, and told, as is a picture shape unlike the channel's."""

import subprocess

import pytest

from conftest import after_calls, run_program, word
from outputs import read_y4m

CLIP_FRAMES = 5
LUMA_STEP = 40  # picture k of the clip is flat grey of luma k * LUMA_STEP


STEPS = f"color=c=black:s=64x48:r=10,format=yuv420p,geq=lum='mod(N,{CLIP_FRAMES})*{LUMA_STEP}':cb=128:cr=128"


def make_clip(path, frames, video, graph=STEPS):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", str(frames), *video,
                    str(path)], check=True)
    return path


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clip") / "steps.mp4", CLIP_FRAMES, ["-c:v", "libx264", "-qp", "0"])


@pytest.fixture(scope="module")
def one_key_frame_ts(tmp_path_factory):
    """An MPEG-TS as libx264 makes it by default: one key frame, B-frames; the steps repeated."""
    return make_clip(tmp_path_factory.mktemp("clip") / "steps.ts", 4 * CLIP_FRAMES, ["-c:v", "libx264"])


@pytest.mark.parametrize("file", ["clip", "one_key_frame_ts"])
def test_displayed_frames_are_the_files_pictures_in_order_scaled_and_looped(file, request, tmp_path):
    clip = request.getfixturevalue(file)
    frames = 2 * (CLIP_FRAMES if file == "clip" else 4 * CLIP_FRAMES) + 2  # two passes and a bit
    display = tmp_path / "display.y4m"
    run = run_program("cam_display", "-w", "320", "-h", "240", workdir=tmp_path,
                      env={"KESTRUM_SOURCE": f"file:{clip}", "KESTRUM_DISPLAY": f"y4m:{display}"},
                      stop=after_calls("QM_MPI_VI_ReleaseChnFrame", frames))
    assert run.returncode == 0
    y4m = read_y4m(display)
    assert (y4m.width, y4m.height) == (320, 240)
    sent = [c for c in run.calls("QM_MPI_VO_SendFrame") if c["status"] == 0]
    assert len(y4m.frames) == len(sent) >= frames
    sequences = [word(c, 0, 44) for c in sent]
    pictures = [clip_picture(frame[:y4m.width * y4m.height]) for frame in y4m.frames]
    assert None not in pictures, f"a frame that is none of the clip's pictures: {pictures}"
    # The file plays every picture in order whatever the sequence numbers are; a missed tick of a
    # loaded machine leaves a gap in them, not in the file. So only frames of consecutive sequence
    # numbers must hold consecutive pictures.
    steps = [(b - a) % CLIP_FRAMES for a, b, s, t in zip(pictures, pictures[1:], sequences, sequences[1:])
             if t == s + 1]
    assert steps and set(steps) == {1}, f"pictures {pictures} at sequence numbers {sequences}"
    assert any(b < a for a, b in zip(pictures, pictures[1:])), "the file never started again"


def clip_picture(luma):
    """Which of the clip's flat pictures `luma` is, or None."""
    k, rest = divmod(round(sum(luma) / len(luma)), LUMA_STEP)
    if rest > LUMA_STEP // 2:
        k, rest = k + 1, rest - LUMA_STEP
    return k if abs(rest) <= 2 and 0 <= k < CLIP_FRAMES else None


def test_encoder_program_runs_its_frame_budget_on_the_file(clip, tmp_path):
    run = run_program("cam_encode_resize", "-w", "320", "-h", "240", "-c", "20", workdir=tmp_path,
                      env={"KESTRUM_SOURCE": f"file:{clip}"})
    assert run.returncode == 0
    loops = [int(t.split()[1].removeprefix("loopCount:")) for t in run.log_texts() if t.startswith("chn:0, loopCount:")]
    assert loops == list(range(21))  # the program's budget counts from 0 to -c


@pytest.mark.parametrize("name, content, reason", [
    ("missing.mp4", None, "cannot open it: No such file or directory"),
    ("notes.mp4", b"not a video\n", "cannot open it: Invalid data found when processing input"),
], ids=["missing", "not a video"])
def test_a_file_that_cannot_be_used_stops_the_platform_at_init(tmp_path, name, content, reason):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    run = run_program("cam_encode_resize", "-c", "5", workdir=tmp_path, env={"KESTRUM_SOURCE": f"file:{path}"})
    assert run.stderr == f'kestrum: KESTRUM_SOURCE="file:{path}" cannot be used: {reason}\n'
    assert "qm mpi sys init fail!" in run.plain_stdout()
    assert run.calls("QM_MPI_SYS_Init")[0]["status"] != 0


@pytest.fixture(scope="module")
def bars(tmp_path_factory):
    """Colour bars, stored losslessly, and copies of them whose "rotate" tag asks players to turn them:
    a picture that reads differently under every turn."""
    folder = tmp_path_factory.mktemp("bars")
    plain = make_clip(folder / "bars.mp4", 10, ["-c:v", "libx264", "-qp", "0"], "smptebars=size=320x180:rate=10")
    for degrees in (90, 180, 270, 45):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(plain), "-c", "copy", "-metadata:s:v:0",
                        f"rotate={degrees}", str(folder / f"bars{degrees}.mp4")], check=True)
    return folder


def player_picture(path, width, height, turned=True):
    """The luma of the file's first picture as ffmpeg shows it (turned as the file asks, or as stored),
    at this size."""
    return subprocess.run(["ffmpeg", "-loglevel", "error", *([] if turned else ["-noautorotate"]), "-i", str(path),
                           "-frames:v", "1", "-sws_flags", "bilinear", "-vf", f"scale={width}:{height}", "-f", "rawvideo",
                           "-pix_fmt", "yuv420p", "-"], capture_output=True, check=True).stdout[:width * height]


SHOWN = "its 320x180 pictures are given {}, as players show them: {}"


@pytest.mark.parametrize("name, size, init_line, channel_line", [
    ("bars.mp4", (320, 180), None, None),
    ("bars90.mp4", (180, 320), SHOWN.format("a quarter turn counter-clockwise", "180x320"), None),
    ("bars180.mp4", (320, 180), SHOWN.format("a half turn", "320x180"), None),
    ("bars270.mp4", (180, 320), SHOWN.format("a quarter turn clockwise", "180x320"), None),
    ("bars45.mp4", (320, 180), "its pictures ask for a turn of 315 degrees clockwise, which the camera does not make "
                               "(quarter turns only): they come as they are stored", None),
    ("bars90.mp4", (320, 180), SHOWN.format("a quarter turn counter-clockwise", "180x320"),
     "the video file's 180x320 pictures (9:16) are stretched to the channel's 320x180 (16:9)"),
    ("bars.mp4", (320, 320), None, "the video file's 320x180 pictures (16:9) are stretched to the channel's 320x320 (1:1)"),
], ids=["upright", "tagged 90", "tagged 180", "tagged 270", "tagged 45", "turned, other shape", "other shape"])
def test_a_turn_the_file_asks_for_is_made_as_players_make_it_and_said_with_a_shape_unlike_the_channels(
        bars, name, size, init_line, channel_line, tmp_path):
    """Catches pictures left as stored (or turned the wrong way) where a player turns them, and a
    turn or a stretched picture that no line tells of."""
    display = tmp_path / "display.y4m"
    path = bars / name
    run = run_program("cam_display", "-w", size[0], "-h", size[1], workdir=tmp_path,
                      env={"KESTRUM_SOURCE": f"file:{path}", "KESTRUM_DISPLAY": f"y4m:{display}"},
                      stop=after_calls("QM_MPI_VO_SendFrame", 3))
    assert run.returncode == 0
    said = [(l.level, l.function, l.text) for l in run.log() if "video file" in l.text]
    expected = ([(3, "QM_MPI_SYS_Init", f'video file "{path}": {init_line}')] if init_line else []) + \
               ([(3, "VI", f"VI channel 0: {channel_line}")] if channel_line else [])
    assert said == expected
    y4m = read_y4m(display)
    shown = y4m.frames[0][:y4m.width * y4m.height]
    # A turn of other than quarters is not made: such pictures come as stored.
    player = player_picture(path, *size, turned="45" not in name)
    assert sum(abs(a - b) for a, b in zip(shown, player)) / len(shown) < 1.0
