"""cam_display on the stand-in: its settings report, the display path's records and calls, each
failing step of its set-up and teardown, the relay of every camera frame, the frames that reach a Y4M
display, and the stop on Ctrl-C. What it does like every program is in test_cam_every_program.py."""

import re
import struct
import subprocess

import pytest

from conftest import (after_calls, build_command, hex32, main_calls, names, record_bytes, run_program, signed, word,
                      worker_calls)
from outputs import read_y4m

CAMERA_SETUP = ["QM_MPI_SYS_Init", "QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
                "QM_MPI_VI_EnableDev", "QM_MPI_VI_SetDevBindPipe", "QM_MPI_VI_SetChnAttr", "QM_MPI_VI_EnableChn"]
VO_INIT = ["QM_MPI_VO_BindLayer", "QM_MPI_VO_SetPubAttr", "QM_MPI_VO_Enable", "QM_MPI_VO_SetLayerAttr",
           "QM_MPI_VO_SetLayerSpliceMode", "QM_MPI_VO_EnableLayer", "QM_MPI_VO_SetChnAttr", "QM_MPI_VO_EnableChn"]
CAMERA_TEARDOWN = ["QM_MPI_VI_DisableChn", "QM_MPI_VI_DisableDev"]
MAIN_END = ["QM_MPI_VI_DisableChn 0", "QM_MPI_VI_DisableDev 0", "test running exit:0"]
VO_DEINIT = ["QM_MPI_VO_DisableChn", "QM_MPI_VO_DisableLayer", "QM_MPI_VO_Disable", "QM_MPI_VO_UnBindLayer",
             "QM_MPI_VO_CloseFd"]

FAULT = 0xA00F8063  # a status no call of the stand-in returns by itself
LOG_PREFIX = re.compile(r"^\[(\d+)\]\[([^:\]]*):\d+\] ")


def status(module, code):
    """A status of the stand-in's scheme, as the trace holds it (signed)."""
    return signed(0xA0000000 | module << 16 | 4 << 13 | code)


VO_NOT_ENABLED = status(15, 10)
VI_NO_DATA = status(8, 14)


def program_stdout(run):
    """Standard output without the platform's own log lines, each program log line as its text."""
    out = []
    for line in run.stdout.split("\n"):
        m = LOG_PREFIX.match(line)
        if m and m.group(2).startswith("QM_MPI_"):
            continue
        out.append(LOG_PREFIX.sub("", line))
    return "\n".join(out)


def lines_of(run, function):
    return [l.text for l in run.log() if l.function == function]


def relay(frames, *args, env=None, workdir=None):
    """cam_display with `args`, stopped once the worker has released `frames` frames."""
    return run_program("cam_display", *args, env=env, workdir=workdir,
                       stop=after_calls("QM_MPI_VI_ReleaseChnFrame", frames))


@pytest.mark.parametrize("args, width, height, cam, layer", [
    ([], 1024, 600, 0, 0),
    (["-w", "320", "-h", "240", "-I", "2", "-l", "1", "-d", "0"], 320, 240, 2, 1),
    (["-w", "1920", "-h", "1080", "-w", "640", "-h", "360"], 640, 360, 0, 0),
], ids=["defaults", "every option", "a later repetition wins"])
def test_run_reports_builds_the_display_path_relays_and_ends_in_order(args, width, height, cam, layer):
    run = relay(5, *args)
    assert run.returncode == 0
    assert run.stderr == "signal 2\n"
    assert program_stdout(run) == (
        f"#Resolution: {width}x{height}\n#CameraIdx: {cam}\n\n#Vo Layer: {layer}\n\n#Vo Devices: 0\n\n"
        "vi_dev_init\n"
        f"Create vo [dev: 0, layer: {layer}, chn: 0] success!\n"
        "========GetMediaBuffer0========\n"
        "QM_MPI_VI_DisableChn 0\n"
        "QM_MPI_VI_DisableDev 0\n"
        f"Destroy vo [dev: 0, layer: {layer}, chn: 0] success!\n"
        "test running exit:0\n")
    assert lines_of(run, "vo_init") == [f"Create vo [dev: 0, layer: {layer}, chn: 0] success!"]
    assert lines_of(run, "main") == MAIN_END
    assert all(l.level == 2 for l in run.log() if not l.function.startswith("QM_MPI_"))

    # Main sets up, relays nothing itself, and takes everything down after the worker's last call.
    assert names(main_calls(run)) == CAMERA_SETUP + VO_INIT + CAMERA_TEARDOWN + VO_DEINIT + ["QM_MPI_SYS_Exit"]
    setup_end = max(c["n"] for c in run.trace if c["call"] == "QM_MPI_VO_EnableChn")
    teardown_start = min(c["n"] for c in run.trace if c["call"] == "QM_MPI_VI_DisableChn")
    assert all(setup_end < c["n"] < teardown_start for c in worker_calls(run))
    queries = ("QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable")
    assert all(c["status"] == 0 for c in main_calls(run) if c["call"] not in queries)

    # Camera channel and display path at the capture size, camera calls on the camera index.
    vi_attr = run.calls("QM_MPI_VI_SetChnAttr")[0]
    assert vi_attr["args"] == [0, cam]
    assert (word(vi_attr, 0, 0), word(vi_attr, 0, 4), word(vi_attr, 0, 32)) == (width, height, 2)
    calls = {c["call"]: c for c in run.trace if c["call"].startswith("QM_MPI_VO_")}
    assert calls["QM_MPI_VO_BindLayer"]["args"] == [layer, 0, 1]
    assert calls["QM_MPI_VO_SetPubAttr"]["args"] == [0]
    assert record_bytes(calls["QM_MPI_VO_SetPubAttr"], 0) == struct.pack("<3i", 0, 0x20000, 48) + bytes(52)
    assert calls["QM_MPI_VO_Enable"]["args"] == [0]
    assert calls["QM_MPI_VO_SetLayerAttr"]["args"] == [layer]
    assert record_bytes(calls["QM_MPI_VO_SetLayerAttr"], 0) == struct.pack(
        "<12i", 0, 0, width, height, width, height, 25, 0x10006, 0, 0, 1, 0)
    assert calls["QM_MPI_VO_SetLayerSpliceMode"]["args"] == [layer, 1]
    assert calls["QM_MPI_VO_EnableLayer"]["args"] == [layer]
    assert calls["QM_MPI_VO_SetChnAttr"]["args"] == [layer, 0]
    assert record_bytes(calls["QM_MPI_VO_SetChnAttr"], 0) == struct.pack(
        "<13i", 1, 0, 0, width, height, 0, 255, 0, 0, 0, 0, 0, 0)
    assert calls["QM_MPI_VO_EnableChn"]["args"] == [layer, 0]
    assert [calls[name]["args"] for name in VO_DEINIT] == [[layer, 0], [layer], [0], [layer, 0], []]
    for c in worker_calls(run):
        expected = {"QM_MPI_VI_GetChnFrame": [0, cam, 1000], "QM_MPI_VO_SendFrame": [layer, 0, -1],
                    "QM_MPI_VI_ReleaseChnFrame": [0, cam]}[c["call"]]
        assert c["args"] == expected


def test_every_frame_obtained_is_sent_and_released_once_in_the_same_pass():
    run = relay(40, "-w", "320", "-h", "240", "-I", "1")
    work = worker_calls(run)
    relayed = []
    i = 0
    while i < len(work):
        get = work[i]
        assert get["call"] == "QM_MPI_VI_GetChnFrame"
        if get["status"] != 0:
            i += 1
            continue
        send, release = work[i + 1], work[i + 2]
        assert (send["call"], send["status"]) == ("QM_MPI_VO_SendFrame", 0)
        assert (release["call"], release["status"]) == ("QM_MPI_VI_ReleaseChnFrame", 0)
        # The frame record goes on unchanged from the get that filled it to the send and the release.
        assert get["recs"][0] == send["recs"][0] == release["recs"][0]
        relayed.append(send)
        i += 3
    assert len(relayed) >= 40
    handles = [word(s, 0, 40) for s in relayed]
    assert len(set(handles)) == len(handles), "each frame's block is sent and released once"
    sequences = [word(s, 0, 44) for s in relayed]
    assert sequences == sorted(sequences) and len(set(sequences)) == len(sequences)
    shown = [l.text for l in run.log() if l.function == "QM_MPI_VO_DisableLayer"]
    assert shown == [f"VO layer 0: {len(relayed)} frames reached its output, 0 of them were never shown"]


def pattern_frames(width, height, sequences):
    """The camera's test-pattern frames with these numbers, as I420."""
    out = subprocess.run(build_command("test_pattern_frame", width, height, 2, *sequences), check=True,
                         capture_output=True).stdout
    size = width * height * 3 // 2
    return [out[i * size:(i + 1) * size] for i in range(len(sequences))]


def test_y4m_display_holds_every_frame_sent_at_the_capture_size_with_the_camera_pixels(tmp_path):
    path = tmp_path / "display.y4m"
    run = relay(12, "-w", "320", "-h", "240", env={"KESTRUM_DISPLAY": f"y4m:{path}"}, workdir=tmp_path)
    assert run.returncode == 0
    y4m = read_y4m(path)
    assert y4m.header == "YUV4MPEG2 W320 H240 F25:1 Ip A1:1 C420jpeg"
    sent = [c for c in run.calls("QM_MPI_VO_SendFrame") if c["status"] == 0]
    assert len(y4m.frames) == len(sent) >= 12
    sequences = [word(c, 0, 44) for c in sent]
    expected = pattern_frames(320, 240, sequences)
    for seq, got, want in zip(sequences, y4m.frames, expected):
        assert got == want, f"frame {seq} differs from the camera's"


FAILING_STEP_LINES = {name: f"{name} failed, ret = {FAULT:x}" for name in VO_INIT + VO_DEINIT}


@pytest.mark.parametrize("failing", VO_INIT)
def test_failing_vo_init_step_ends_vo_init_and_the_worker_still_relays(failing):
    run = relay(4, "-w", "320", "-h", "240", env={"KESTRUM_FAULTS": f"{failing}=0x{FAULT:x}"})
    assert run.returncode == 1  # the run goes on, but the display was not set up
    vo_setup = [c for c in names(main_calls(run))[len(CAMERA_SETUP):] if c.startswith("QM_MPI_VO_")]
    sends = run.calls("QM_MPI_VO_SendFrame")
    if failing == "QM_MPI_VO_SetLayerSpliceMode":
        # Its status is not examined: the layer is enabled next and the path comes up.
        assert vo_setup[:len(VO_INIT)] == VO_INIT
        assert lines_of(run, "vo_init") == ["Create vo [dev: 0, layer: 0, chn: 0] success!"]
        assert all(c["status"] == 0 for c in sends)
        assert lines_of(run, "vo_deinit") == ["Destroy vo [dev: 0, layer: 0, chn: 0] success!"]
        return
    step = VO_INIT.index(failing)
    # No later step, nothing undone, no success line.
    assert vo_setup[:step + 1] == VO_INIT[:step + 1]
    assert lines_of(run, "vo_init") == [FAILING_STEP_LINES[failing]]
    # The worker relays all the same; the display refuses each frame and each is released.
    assert sends and all(c["status"] == VO_NOT_ENABLED for c in sends)
    assert len(run.calls("QM_MPI_VI_ReleaseChnFrame")) == len(sends)
    assert all(c["status"] == 0 for c in run.calls("QM_MPI_VI_ReleaseChnFrame"))
    # The teardown stops at the channel that never came up; the run status is the camera's.
    assert vo_setup[step + 1:] == ["QM_MPI_VO_DisableChn"]
    assert lines_of(run, "vo_deinit") == [f"QM_MPI_VO_DisableChn failed, ret = {hex32(VO_NOT_ENABLED)}"]
    assert lines_of(run, "main") == MAIN_END


@pytest.mark.parametrize("failing", VO_DEINIT)
def test_failing_vo_deinit_step_ends_vo_deinit(failing):
    run = relay(2, "-w", "320", "-h", "240", env={"KESTRUM_FAULTS": f"{failing}=0x{FAULT:x}"})
    assert run.returncode == 0
    step = VO_DEINIT.index(failing)
    teardown = names(main_calls(run))[len(CAMERA_SETUP) + len(VO_INIT):]
    assert teardown == CAMERA_TEARDOWN + VO_DEINIT[:step + 1] + ["QM_MPI_SYS_Exit"]
    if failing == "QM_MPI_VO_CloseFd":
        assert lines_of(run, "vo_deinit") == ["Destroy vo [dev: 0, layer: 0, chn: 0] success!"]
    else:
        assert lines_of(run, "vo_deinit") == [FAILING_STEP_LINES[failing]]
    assert lines_of(run, "main") == MAIN_END


def test_camera_that_delivers_nothing_times_out_once_per_attempt_until_ctrl_c():
    # "abc" reads as 0: the camera channel and the layer refuse that width, and the run goes on.
    run = run_program("cam_display", "-w", "abc", "-h", "240",
                      stop=after_calls("QM_MPI_VI_GetChnFrame", 2, ok_only=False))
    assert run.returncode == 1  # the run goes on, but neither camera channel nor display was set up
    assert run.stderr == "signal 2\nexit status 1: QM_MPI_VI_SetChnAttr failed (a0088003) in vi_chn_init\n"
    assert run.stdout.startswith("#Resolution: 0x240\n")
    assert word(run.calls("QM_MPI_VI_SetChnAttr")[0], 0, 0) == 0
    layer_attr = run.calls("QM_MPI_VO_SetLayerAttr")[0]
    assert (word(layer_attr, 0, 8), word(layer_attr, 0, 16)) == (0, 0)
    assert lines_of(run, "vo_init") == [f"QM_MPI_VO_SetLayerAttr failed, ret = {hex32(layer_attr['status'])}"]
    gets = run.calls("QM_MPI_VI_GetChnFrame")
    assert len(gets) >= 2 and all(c["status"] == VI_NO_DATA for c in gets)
    assert lines_of(run, "GetMediaBuffer0") == [f"QM_MPI_VI_GetChnFrame timeout {hex32(VI_NO_DATA)}"] * len(gets)
    assert not run.calls("QM_MPI_VO_SendFrame") and not run.calls("QM_MPI_VI_ReleaseChnFrame")
    # The teardown runs in full, each step as far as it goes.
    assert names(main_calls(run))[-len(CAMERA_TEARDOWN) - 2:] == \
        CAMERA_TEARDOWN + ["QM_MPI_VO_DisableChn", "QM_MPI_SYS_Exit"]
    channel_off = run.calls("QM_MPI_VI_DisableChn")[0]["status"]
    assert channel_off != 0, "the channel never came up"
    assert lines_of(run, "main") == [f"QM_MPI_VI_DisableChn {hex32(channel_off)}"] + MAIN_END[1:]

