"""cam_wrap_encode on the stand-in: the settings its short and long options set, the wrap check, the
records it hands to the platform (byte for byte from the trace), the save-file request and the file
the platform writes for it, its own failure paths and its stop on Ctrl-C. What it does like every
program is in test_cam_every_program.py."""

import re

import pytest

from conftest import (RUN_FILE, after_calls, bind_point, main_calls, names, ok_count, record, record_bytes,
                      run_program, signed, word, worker_calls)
from outputs import frame_lines

PROGRAM = "cam_wrap_encode"

WRAP_REFUSED = "wrap mode buffer line must between [128, H]\n"
BIND_REFUSED = 0xA0028003  # SYS, illegal parameter
SMALL = ["-w", "320", "-h", "240", "-W", "320", "-H", "240"]


def report(width=1920, height=1080, max_w=2560, max_h=1440, output=0, cam=0, count=-1):
    return (f"#Resolution: {width}x{height}\n"
            f"#Sensor Max Resolution: {max_w}x{max_h}\n"
            f"#Output Path: {output}\n"
            f"#CameraIdx: {cam}\n\n"
            f"#Frame Count to save: {count}\n")


def run_setup(*args, faults="", **kwargs):
    """A run that sets everything up and ends at a refused bind, so that it needs no SIGINT."""
    table = ",".join(f for f in (faults, f"QM_MPI_SYS_Bind={BIND_REFUSED:#x}") if f)
    return run_program(PROGRAM, *args, env={"KESTRUM_FAULTS": table}, **kwargs)


def only(run, name):
    calls = run.calls(name)
    assert len(calls) == 1, f"{name}: {len(calls)} calls"
    return calls[0]


# ---- Options and settings ----

def settings_seen(run):
    """Every setting of a run, as its report and its platform calls show it."""
    m = re.match(r"#Resolution: (-?\d+)x(-?\d+)\n#Sensor Max Resolution: (-?\d+)x(-?\d+)\n"
                 r"#Output Path: (-?\d+)\n#CameraIdx: (-?\d+)\n\n#Frame Count to save: (-?\d+)\n", run.stdout)
    assert m, run.stdout
    width, height, max_w, max_h, output, cam, count = map(int, m.groups())
    wrap_call = run.calls("QM_MPI_VI_SetChnWrapBufAttr")
    de_breath = run.calls("QM_MPI_VENC_SetDeBreathEffect")
    if wrap_call:
        wrap = word(wrap_call[0], 0, 4)
    else:
        wrap = "refused" if WRAP_REFUSED in run.stdout else "off"
    return dict(
        width=width, height=height, max_w=max_w, max_h=max_h, output=output, cam=cam, count=count,
        wrap=wrap,
        chn=only(run, "QM_MPI_VI_SetChnAttr")["args"][1],
        save_on=word(only(run, "QM_MPI_VI_ChnSaveFile"), 0, 0),
        codec=word(only(run, "QM_MPI_VENC_CreateChn"), 0, 0),
        recv=word(only(run, "QM_MPI_VENC_StartRecvFrame"), 0, 0),
        de_breath=word(de_breath[0], 0, 8) if de_breath else 0,
    )


DEFAULTS = dict(width=1920, height=1080, max_w=2560, max_h=1440, output=0, cam=0, count=-1, wrap="refused",
                chn=0, save_on=0, codec=12, recv=-1, de_breath=0)


@pytest.mark.parametrize("args,changed", [
    ([], {}),
    (["-I", "0", "-w", "1920", "-h", "1080", "-W", "2560", "-H", "1440", "-o", "1", "-r", "1", "-L", "720"],
     dict(output=1, save_on=1, wrap=720)),
    (["--loop_count", "10"], dict(count=10, recv=10)),
    (["--codec", "8"], dict(codec=8)),
    (["--codec=8"], dict(codec=8)),
    (["--codec", "7"], dict(codec=7)),
    (["--wid", "1280"], dict(width=1280)),
    (["--maxW=3000", "--maxH", "2000"], dict(max_w=3000, max_h=2000)),
    (["--width=640", "--height", "480", "--wrap_l", "200"], dict(width=640, height=480, wrap=200)),
    (["-o", "abc"], {}),
    (["--output_path", "1"], dict(output=1, save_on=1)),
    (["--wrap", "0"], dict(wrap="off")),
    (["-w", "640", "-w", "800"], dict(width=800)),
    (["stream.bin", "-w", "640", "other"], dict(width=640)),
    (["--de_breath", "5"], dict(de_breath=5)),
    (["--camid", "2"], dict(cam=2, chn=2)),
    (["--loop_count", "99999999999"], dict(count=2147483647, recv=2147483647)),
], ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_option_sets_its_setting(args, changed):
    run = run_setup(*args)
    assert run.returncode == 1, "ended by its refused bind"
    assert settings_seen(run) == {**DEFAULTS, **changed}


# ---- The wrap check ----

@pytest.mark.parametrize("line,passes", [(127, False), (128, True), (1080, True), (1081, False), (-1, False)])
def test_wrap_line_count_must_lie_between_128_and_the_capture_height(line, passes):
    run = run_setup("-h", "1080", "-L", line)
    venc_wrap = only(run, "QM_MPI_VENC_SetChnBufWrapAttr")
    if passes:
        size = 1920 * line * 3 // 2
        assert f"set channel wrap line: {line}, wrapBuffSize = {size}\n" in run.stdout
        assert WRAP_REFUSED not in run.stdout
        assert record_bytes(only(run, "QM_MPI_VI_SetChnWrapBufAttr"), 0) == record(12, {0: 1, 4: line, 8: size})
        assert only(run, "QM_MPI_VI_SetChnWrapBufAttr")["status"] == 0, "the platform takes the band"
        assert only(run, "QM_MPI_VI_EnableChn")["status"] == 0
        assert "vi dev:0 channle: 0 enable success\n" in run.stdout
        assert record_bytes(venc_wrap, 0) == record(12, {0: 1})
    else:
        assert WRAP_REFUSED in run.stdout
        assert "set channel wrap line" not in run.stdout
        assert run.calls("QM_MPI_VI_SetChnWrapBufAttr") == []
        assert run.calls("QM_MPI_VI_EnableChn") == [], "the channel stays disabled"
        assert record_bytes(venc_wrap, 0) == record(12, {})
    # Save-file request, encoder and bind follow either way.
    assert run.call_names()[-5:-1] == ["QM_MPI_VENC_SetChnBufWrapAttr", "QM_MPI_VENC_SetChnRefBufShareAttr",
                                       "QM_MPI_VENC_StartRecvFrame", "QM_MPI_SYS_Bind"]


def test_wrap_switched_off_enables_the_channel_without_a_band():
    run = run_setup("-r", "0", "-L", "720")
    assert WRAP_REFUSED not in run.stdout and "set channel wrap line" not in run.stdout
    assert run.calls("QM_MPI_VI_SetChnWrapBufAttr") == []
    assert "vi dev:0 channle: 0 enable success\n" in run.stdout
    assert record_bytes(only(run, "QM_MPI_VENC_SetChnBufWrapAttr"), 0) == record(12, {})


# ---- The records, byte for byte ----

@pytest.mark.parametrize("args,max_w,max_h", [
    ([], 2560, 1440),
    (["-w", "1920", "-W", "1280"], 1920, 1440),
    (["-w", "1280", "-W", "2560"], 2560, 1440),
    (["-h", "1080", "-H", "720"], 2560, 1080),
    (["-w", "2560", "-h", "1440"], 2560, 1440),
])
def test_camera_channel_record_takes_the_larger_of_capture_and_sensor_sizes(args, max_w, max_h):
    run = run_setup(*args)
    settings = settings_seen(run)
    chn = only(run, "QM_MPI_VI_SetChnAttr")
    assert chn["args"] == [0, 0]
    assert record_bytes(chn, 0) == record(136, {0: settings["width"], 4: settings["height"], 48: 3, 60: 4,
                                              100: max_w, 104: max_h})


@pytest.mark.parametrize("args,words", [
    ([], {0: 12, 4: 2560, 8: 1440, 20: 2560 * 1440 * 3 // 2, 32: 1920, 36: 1080, 40: 1920, 44: 1080}),
    (["--codec", "8", "-w", "640", "-h", "480", "-W", "1280", "-H", "720"],
     {0: 8, 4: 1280, 8: 720, 20: 1280 * 720 * 3 // 2, 32: 640, 36: 480, 40: 640, 44: 480}),
    # The buffer size's product passes 2^31: halved unsigned, it stays positive.
    (["-W", "30000", "-H", "30000"], {0: 12, 4: 30000, 8: 30000, 20: (30000 * 30000 * 3 % 2**32) >> 1,
                                      32: 1920, 36: 1080, 40: 1920, 44: 1080}),
])
def test_encoder_channel_record(args, words):
    run = run_setup(*args)
    create = only(run, "QM_MPI_VENC_CreateChn")
    assert create["args"] == [0]
    assert record_bytes(create, 0) == record(136, {**words, 48: 5, 80: 1, 84: 60, 104: 10240, 128: 1})
    # Word 12 and the picture size are read back from the camera channel record.
    camera = record_bytes(only(run, "QM_MPI_VI_SetChnAttr"), 0)
    assert record_bytes(create, 0)[12:16] == camera[8:12]
    assert record_bytes(create, 0)[32:40] == camera[0:8]


def test_encoder_settings_come_between_creation_and_receiving():
    run = run_setup("-L", "720", "--de_breath", "5", "--loop_count", "300")
    venc = [c for c in run.trace if c["call"].startswith("QM_MPI_VENC_")]
    assert [c["call"] for c in venc] == ["QM_MPI_VENC_CreateChn", "QM_MPI_VENC_SetChnBufWrapAttr",
                                         "QM_MPI_VENC_SetChnRefBufShareAttr", "QM_MPI_VENC_SetDeBreathEffect",
                                         "QM_MPI_VENC_StartRecvFrame"]
    assert all(c["args"] == [0] for c in venc)
    assert [record_bytes(c, 0) for c in venc[1:]] == [
        record(12, {0: 1}), record(4, {}), record(12, {0: 1, 8: 5}), record(4, {0: 300})]


def test_no_de_breath_request_without_a_setting():
    run = run_setup("-L", "720")
    assert run.calls("QM_MPI_VENC_SetDeBreathEffect") == []
    assert record_bytes(only(run, "QM_MPI_VENC_StartRecvFrame"), 0) == record(4, {0: -1})


@pytest.mark.parametrize("args,on,cam", [([], 0, 0), (["-o", "1", "-I", "1"], 1, 1), (["-I", "2"], 0, 2)])
def test_save_file_request_names_channel_0_and_a_file_with_the_camera_index(args, on, cam):
    run = run_setup(*args)
    save = only(run, "QM_MPI_VI_ChnSaveFile")
    assert save["args"] == [0, 0]
    raw = record_bytes(save, 0)
    assert len(raw) == 516
    assert int.from_bytes(raw[0:4], "little") == on
    assert raw[4:4 + 11] == b"/userdata/\0"
    name = f"venc_wrap_{cam}.bin".encode() + b"\0"
    assert raw[260:260 + len(name)] == name


# ---- The save-file request on the platform ----

def test_saved_file_holds_the_camera_frames_under_the_root(tmp_path):
    run_program(PROGRAM, *SMALL, "-L", "128", "-o", "1", workdir=tmp_path, stop=after_calls("QM_MPI_VENC_GetStream", 5))
    saved = tmp_path / "root" / "userdata" / "venc_wrap_0.bin"
    frame = 320 * 240 * 3 // 2
    data = saved.read_bytes()
    assert len(data) > 0 and len(data) % frame == 0, "whole raw NV12 frames of the channel"
    frames = [data[i:i + frame] for i in range(0, len(data), frame)]
    assert all(any(f) for f in frames), "pictures, not zeroes"
    if len(frames) > 1:
        assert frames[0] != frames[1], "the pattern moves from frame to frame"
    assert sorted(p.name for p in tmp_path.iterdir() if not RUN_FILE.match(p.name)) == ["root"], \
        "the program itself writes no file"


def test_save_file_request_for_an_unused_channel_0_makes_an_empty_file(tmp_path):
    run_setup("-I", "1", "-o", "1", workdir=tmp_path)
    assert (tmp_path / "root" / "userdata" / "venc_wrap_1.bin").read_bytes() == b""


def test_save_file_request_switched_off_writes_nothing(tmp_path):
    run_setup("-r", "0", "-o", "0", workdir=tmp_path)
    assert not (tmp_path / "root" / "userdata").exists()


# ---- Failure paths ----

def test_bad_platform_setting_fails_the_start():
    run = run_program(PROGRAM, env={"KESTRUM_FPS": "fast"})
    assert run.returncode == 1
    assert run.stdout.endswith("qm mpi sys init fail!test running exit:-1\n")
    assert "KESTRUM_FPS" in run.stderr


def test_refused_channel_attributes_leave_the_channel_disabled_and_the_run_goes_on():
    status = 0xA0088003
    run = run_setup("-L", "720", faults=f"QM_MPI_VI_SetChnAttr={status:#x}")
    assert f"ERROR: VI set channel attribute fail, ret={signed(status)}\n" in run.stdout
    assert "set channel wrap line" not in run.stdout and WRAP_REFUSED not in run.stdout
    assert run.calls("QM_MPI_VI_SetChnWrapBufAttr") == [] and run.calls("QM_MPI_VI_EnableChn") == []
    assert record_bytes(only(run, "QM_MPI_VENC_SetChnBufWrapAttr"), 0) == record(12, {})
    assert run.calls("QM_MPI_VI_ChnSaveFile") and run.calls("QM_MPI_SYS_Bind")


def test_refused_channel_enable_is_printed_and_the_run_goes_on():
    status = 0xA008800A
    run = run_setup("-r", "0", faults=f"QM_MPI_VI_EnableChn={status:#x}")
    assert f"ERROR: create VI error! ret={signed(status)}\n" in run.stdout
    assert "enable success" not in run.stdout
    assert run.calls("QM_MPI_VENC_CreateChn") and run.calls("QM_MPI_SYS_Bind")


def test_refused_bind_goes_straight_to_the_exit_report():
    run = run_setup("-L", "720")
    assert run.returncode == 1
    assert run.stdout.endswith(f"bind 0 ch venc failed\ntest running exit:{signed(BIND_REFUSED)}\n")
    assert "vi_venc_wrap" not in run.stdout, "no worker"
    names = run.call_names()
    assert names[-2:] == ["QM_MPI_SYS_Bind", "QM_MPI_SYS_Exit"], "nothing is torn down but the platform"
    bind = only(run, "QM_MPI_SYS_Bind")
    assert [record_bytes(bind, 0), record_bytes(bind, 1)] == [bind_point(8, 0, 0), bind_point(4, 0, 0)]


# ---- Whole runs ----

SETUP_CALLS = [
    "QM_MPI_SYS_Init", "QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
    "QM_MPI_VI_EnableDev", "QM_MPI_VI_SetDevBindPipe", "QM_MPI_VI_SetChnAttr", "QM_MPI_VI_SetChnWrapBufAttr",
    "QM_MPI_VI_EnableChn", "QM_MPI_VI_ChnSaveFile", "QM_MPI_VENC_CreateChn", "QM_MPI_VENC_SetChnBufWrapAttr",
    "QM_MPI_VENC_SetChnRefBufShareAttr", "QM_MPI_VENC_SetDeBreathEffect", "QM_MPI_VENC_StartRecvFrame",
    "QM_MPI_SYS_Bind",
]
# No unbind, no encoder stop or destruction.
TEARDOWN_CALLS = ["QM_MPI_VI_DisableChn", "QM_MPI_VI_DisableDev", "QM_MPI_SYS_Exit"]


def test_wrap_run_streams_until_sigint_and_tears_down_the_camera_only(tmp_path):
    run = run_program(PROGRAM, *SMALL, "-I", "1", "-L", "240", "-o", "1", "--de_breath", "3", workdir=tmp_path,
                      stop=after_calls("QM_MPI_VENC_GetStream", 10))
    assert run.returncode == 0
    assert run.stderr == "signal 2\n"
    assert run.stdout.startswith(report(320, 240, 320, 240, 1, 1) + "vi_dev_init\n"
                                 "set channel wrap line: 240, wrapBuffSize = 115200\n"
                                 "vi dev:0 channle: 1 enable success\n========vi_venc_wrap========\n")
    frames = frame_lines(run)
    assert len(frames) >= 10
    assert [f.loop_count for f in frames] == list(range(len(frames))), "loopCount counts every stream"
    assert all(f.length > 0 for f in frames)
    # The platform's line on saved frames it dropped (a busy machine) may follow.
    assert run.program_stdout().endswith("QM_MPI_VI_DisableChn 0\nQM_MPI_VI_DisableDev 0\ntest running exit:0\n")
    assert not [l for l in run.log() if l.function in ("main", "vi_venc_wrap")], "printf and puts only"

    assert names(main_calls(run)) == SETUP_CALLS + TEARDOWN_CALLS
    assert set(names(worker_calls(run))) == {"QM_MPI_VENC_GetStream", "QM_MPI_VENC_ReleaseStream"}, \
        "output setting 1, yet no pack is written: the output stream is never opened"
    assert all(c["args"] == [0, -1] for c in run.calls("QM_MPI_VENC_GetStream"))
    assert len(run.calls("QM_MPI_VENC_ReleaseStream")) == len(frames)
    assert [c["args"] for c in run.calls("QM_MPI_VI_DisableChn")] == [[0, 1]]
    assert [c["call"] for c in run.trace if c["status"] != 0] == \
        ["QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable"], "a fresh device; everything else succeeds"


def after_the_last_stream(gets, budget):
    """The gets after the one that obtained the budget's last stream (all of them for budget 0)."""
    taken = [i for i, c in enumerate(gets) if c["status"] == 0]
    return gets[taken[budget - 1] + 1:] if budget else gets


# The encoder is told to receive N frames, while the loop ends only after more than N streams: after
# the N-th, the platform's get without bound gives up once a second, and Ctrl-C ends the run. No flood:
# each failed get waited its second. (A get may also fail before the N-th stream, where a loaded
# machine keeps the encoder from its first picture for a second.)
@pytest.mark.parametrize("budget", [5, 1, 0])
def test_frame_budget_is_what_the_encoder_receives_and_the_run_waits_for_ctrl_c_after_it(budget):
    def waiting(trace):
        gets = [c for c in trace if c["call"] == "QM_MPI_VENC_GetStream"]
        return ok_count(gets, "QM_MPI_VENC_GetStream") >= budget and len(after_the_last_stream(gets, budget)) >= 2

    run = run_program(PROGRAM, *SMALL, "-L", "128", "--loop_count", budget, stop=waiting)
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    assert record_bytes(only(run, "QM_MPI_VENC_StartRecvFrame"), 0) == record(4, {0: budget})
    gets = run.calls("QM_MPI_VENC_GetStream")
    assert ok_count(gets, "QM_MPI_VENC_GetStream") == budget
    waited = after_the_last_stream(gets, budget)
    assert waited and all(c["status"] != 0 and c["dur_ns"] >= 1_000_000_000 for c in waited), \
        "each get after the last stream waited its second, and failed"
    assert [f.loop_count for f in frame_lines(run)] == list(range(budget))
    no_data = f"QM_MPI_VENC_GetStream fail {waited[-1]['status'] & 0xFFFFFFFF:x}\n"
    assert run.stdout.endswith(no_data * len(waited) +
                               "QM_MPI_VI_DisableChn 0\nQM_MPI_VI_DisableDev 0\ntest running exit:0\n")


def test_default_run_with_its_channel_disabled_still_stops_on_sigint():
    run = run_program(PROGRAM, stop=after_calls("QM_MPI_VENC_GetStream", 1, ok_only=False))
    assert run.returncode == 1  # the run goes on, but its camera channel was not set up
    assert run.stderr == "signal 2\nexit status 1: wrap line check failed (0 outside [128, 1080]) in vi_chn_wrap_init\n"
    assert WRAP_REFUSED in run.stdout and "enable success" not in run.stdout
    failed = [c for c in run.calls("QM_MPI_VENC_GetStream")]
    assert failed and all(c["status"] != 0 for c in failed)
    assert f"QM_MPI_VENC_GetStream fail {failed[0]['status'] & 0xFFFFFFFF:x}\n" in run.stdout
    assert not frame_lines(run)
    disable_chn = only(run, "QM_MPI_VI_DisableChn")["status"] & 0xFFFFFFFF
    assert run.stdout.endswith(f"QM_MPI_VI_DisableChn {disable_chn:x}\nQM_MPI_VI_DisableDev 0\n"
                               "test running exit:0\n")


def test_encoder_without_its_wrap_setting_refuses_the_camera_band_and_still_stops_on_sigint():
    run = run_program(PROGRAM, *SMALL, "-L", "128",
                      env={"KESTRUM_FAULTS": "QM_MPI_VENC_SetChnBufWrapAttr=0xA0048009"},
                      stop=after_calls("QM_MPI_VENC_GetStream", 1, ok_only=False))
    assert run.returncode == 1  # the run goes on, but its encoder was not set up
    assert "vi dev:0 channle: 0 enable success\n" in run.stdout
    assert any("camera wrap buffer" in l.text and "refused" in l.text for l in run.log() if l.level == 2)
    assert all(c["status"] != 0 for c in run.calls("QM_MPI_VENC_GetStream"))
    assert not frame_lines(run)
    assert run.stdout.endswith("QM_MPI_VI_DisableChn 0\nQM_MPI_VI_DisableDev 0\ntest running exit:0\n")
