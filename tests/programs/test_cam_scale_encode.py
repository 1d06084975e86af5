"""cam_scale_encode as a process on the stand-in: the scaler and encoder records byte for byte, the
stream file read back by ffprobe for each codec, the file after SIGINT, after a full device and over an
existing file, a file that cannot be opened and a failed bind, with the teardown order. What it does
like every program is in test_cam_every_program.py."""

import pytest

from conftest import (after_calls, bind_point, main_calls, main_lines, names, ok_count, record, record_bytes,
                      run_program)
from outputs import packs_problems, probe, worker_frame_lines

PROGRAM = "cam_scale_encode"

WIDE = "================================{}==================================\n"
SET_UP_LINES = ("vi_dev_init\n" + WIDE.format("vi_chn_init") + WIDE.format("test_vpss_init") +
                WIDE.format("test_venc_init") + "====QM_MPI_SYS_Bind vi0 to vpss0====\n")
SECOND_BIND_LINE = "====QM_MPI_SYS_Bind vpss0 to venc0====\n"

H264, MJPEG, H265 = 8, 9, 12

MAIN_SETUP = ["QM_MPI_SYS_Init", "QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
              "QM_MPI_VI_EnableDev", "QM_MPI_VI_SetDevBindPipe", "QM_MPI_VI_SetChnAttr", "QM_MPI_VI_EnableChn",
              "QM_MPI_VPSS_CreateGrp", "QM_MPI_VPSS_SetChnAttr", "QM_MPI_VPSS_EnableChn", "QM_MPI_VPSS_StartGrp",
              "QM_MPI_VENC_CreateChn", "QM_MPI_VENC_StartRecvFrame", "QM_MPI_SYS_Bind", "QM_MPI_SYS_Bind"]
TEARDOWN_TO_STOP = ["QM_MPI_SYS_UnBind", "QM_MPI_SYS_UnBind", "QM_MPI_VI_DisableChn", "QM_MPI_VPSS_StopGrp",
                    "QM_MPI_VPSS_DestroyGrp", "QM_MPI_VENC_StopRecvFrame"]
MAIN_TEARDOWN = TEARDOWN_TO_STOP + ["QM_MPI_VENC_DestroyChn", "QM_MPI_VI_DisableDev", "QM_MPI_SYS_Exit"]

CODEC_FILES = {"h264": ("out.h264", "h264", "h264"), "h265": ("out.h265", "hevc", "hevc"),
               "mjpeg": ("out.mjpeg", "mjpeg", "mjpeg")}


def camera_record(width, height):
    return record(136, {0: width, 4: height, 48: 2, 60: 4})


def group_record():
    return record(32, {0: 4096, 4: 4096, 16: -1, 20: -1})


def scaler_channel_record(width, height):
    return record(48, {4: width, 8: height, 28: -1, 32: -1})


def encoder_record(codec, width, height):
    return record(136, {0: codec, 20: width * height * 3 // 2, 32: width, 36: height, 40: width, 44: height,
                        48: 2, 80: 1, 84: 60, 104: 10240})


def report(codec="H264", vi="1920x1080", vpss="1280x720", path="(null)", cam_idx=0, budget=-1):
    return (f"#CodecName:{codec}\n#INPUT Resolution: {vi}\n#VPSS Resolution: {vpss}\n#Output Path: {path}\n"
            f"#CameraIdx: {cam_idx}\n\n#Frame Count to save: {budget}\n")


def frame_lengths(run):
    """The pack length of each per-frame line, in order."""
    lines = worker_frame_lines(run)
    assert [l.loop_count for l in lines] == list(range(len(lines))), "loopCount counts the frames"
    return [l.length for l in lines]


# ---- Whole runs ----

def test_run_hands_its_records_to_the_platform_byte_for_byte():
    run = run_program(PROGRAM, "-W", "1280", "-H", "720", "-w", "640", "-h", "360", "-e", "h265", "-I", "1",
                      "-c", "0")
    assert (run.returncode, run.stderr) == (0, "")

    calls = main_calls(run)
    assert names(calls) == MAIN_SETUP + MAIN_TEARDOWN
    assert [c["call"] for c in calls if c["status"] != 0] == ["QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable"]
    by_name = {}
    for c in calls:
        by_name.setdefault(c["call"], []).append(c)

    # The camera captures at -W x -H; scaler and encoder work at -w x -h.
    set_camera = by_name["QM_MPI_VI_SetChnAttr"][0]
    assert (set_camera["args"], record_bytes(set_camera, 0)) == ([0, 1], camera_record(1280, 720))
    assert by_name["QM_MPI_VI_EnableChn"][0]["args"] == [0, 1]
    assert by_name["QM_MPI_VI_DisableChn"][0]["args"] == [0, 1]
    create_group = by_name["QM_MPI_VPSS_CreateGrp"][0]
    assert (create_group["args"], record_bytes(create_group, 0)) == ([0], group_record())
    set_channel = by_name["QM_MPI_VPSS_SetChnAttr"][0]
    assert (set_channel["args"], record_bytes(set_channel, 0)) == ([0, 0], scaler_channel_record(640, 360))
    assert by_name["QM_MPI_VPSS_EnableChn"][0]["args"] == [0, 0]
    for name in ("QM_MPI_VPSS_StartGrp", "QM_MPI_VPSS_StopGrp", "QM_MPI_VPSS_DestroyGrp"):
        assert by_name[name][0]["args"] == [0]
    create_encoder = by_name["QM_MPI_VENC_CreateChn"][0]
    assert (create_encoder["args"], record_bytes(create_encoder, 0)) == ([0], encoder_record(H265, 640, 360))
    assert record_bytes(by_name["QM_MPI_VENC_StartRecvFrame"][0], 0) == record(4, {0: -1})

    # Camera to scaler, scaler to encoder; unbound the other way round.
    links = [[bind_point(8, 0, 1), bind_point(6, 0, 0)], [bind_point(6, 0, 0), bind_point(4, 0, 0)]]
    assert [[record_bytes(c, 0), record_bytes(c, 1)] for c in by_name["QM_MPI_SYS_Bind"]] == links
    assert [[record_bytes(c, 0), record_bytes(c, 1)] for c in by_name["QM_MPI_SYS_UnBind"]] == links[::-1]

    # Budget 0: the first stream ends the loop; nothing is written without -o.
    assert ok_count(run.trace, "QM_MPI_VENC_GetStream") == 1
    assert all(c["args"] == [0, -1] for c in run.calls("QM_MPI_VENC_GetStream"))
    assert run.calls("QM_MPI_MB_Handle2VirAddr") == []
    assert len(frame_lengths(run)) == 1
    assert run.stdout.startswith(report(codec="H265", vi="1280x720", vpss="640x360", cam_idx=1, budget=0) +
                                 SET_UP_LINES + SECOND_BIND_LINE + "========GetMediaBuffer0========\n")
    assert main_lines(run) == [(2, "QM_MPI_VI_DisableChn 0"), (2, "QM_MPI_VI_DisableDev 0"),
                               (2, "test running exit:0")]
    assert "not released" not in run.stdout


@pytest.mark.parametrize("codec, fps", [("h264", "200"), ("h265", "200"), ("mjpeg", "200"),
                                        # As fast as the pipeline takes frames: every block waits for room.
                                        ("h264", "0")])
def test_stream_file_is_read_back_by_a_real_decoder(workdir, codec, fps):
    name, codec_name, demuxer = CODEC_FILES[codec]
    budget = 9
    run = run_program(PROGRAM, "-w", "320", "-h", "240", "-e", codec, "-c", budget, "-o", name, workdir=workdir,
                      env={"KESTRUM_FPS": fps})
    assert (run.returncode, run.stderr) == (0, "")
    assert probe(workdir / name, demuxer) == (codec_name, 320, 240, budget + 1)
    lengths = frame_lengths(run)
    assert len(lengths) == budget + 1
    assert packs_problems((workdir / name).read_bytes(), lengths, codec) == []
    # One address per pack (the trace gives 1 for an address).
    assert [c["status"] for c in run.calls("QM_MPI_MB_Handle2VirAddr")] == [1] * (budget + 1)


def test_sigint_while_streaming_leaves_a_complete_file(workdir):
    run = run_program(PROGRAM, "-w", "640", "-h", "360", "-o", "live.h264", workdir=workdir,
                      stop=after_calls("QM_MPI_VENC_ReleaseStream", 12))
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    lengths = frame_lengths(run)
    assert len(lengths) >= 12
    assert probe(workdir / "live.h264", "h264") == ("h264", 640, 360, len(lengths))
    assert packs_problems((workdir / "live.h264").read_bytes(), lengths, "h264") == []
    assert names(main_calls(run)) == MAIN_SETUP + MAIN_TEARDOWN


def test_existing_file_is_truncated_and_holds_only_this_runs_stream(workdir):
    (workdir / "old.h264").write_bytes(b"\xab" * 1_000_000)
    run = run_program(PROGRAM, "-w", "320", "-h", "240", "-c", "2", "-o", "old.h264", workdir=workdir)
    assert run.returncode == 0
    lengths = frame_lengths(run)
    assert packs_problems((workdir / "old.h264").read_bytes(), lengths, "h264") == []
    assert probe(workdir / "old.h264", "h264") == ("h264", 320, 240, 3)


# ---- Failures ----

def test_output_file_that_cannot_be_opened_ends_the_run_before_any_platform_call(workdir):
    run = run_program(PROGRAM, "-o", "no/such/dir/out.h264", workdir=workdir)
    assert (run.returncode, run.stderr) == (1, "open file no/such/dir/out.h264: No such file or directory\n")
    assert run.stdout == report(path="no/such/dir/out.h264") + "ERROR: open file: no/such/dir/out.h264 fail, exit\n"
    assert run.trace == []


# A large pack fails in its write, a small one (a tiny JPEG) only in the flush: both name the cause.
@pytest.mark.parametrize("args", [["-w", "320", "-h", "240"], ["-w", "64", "-h", "64", "-e", "mjpeg"]])
def test_full_device_ends_the_run_with_one_line_a_full_teardown_and_status_1(args):
    run = run_program(PROGRAM, *args, "-o", "/dev/full")
    assert (run.returncode, run.stderr) == (
        1, "exit status 1: write /dev/full failed (No space left on device) in GetMediaBuffer0\n"), \
        "the failed write ends the run by itself"
    failures = [(l.level, l.function, l.text) for l in run.log() if "fail" in l.text]
    assert failures == [(2, "GetMediaBuffer0", "write /dev/full fail: No space left on device")]
    assert len(frame_lengths(run)) == 1, "the frame whose write failed is still logged and released"
    assert ok_count(run.trace, "QM_MPI_VENC_ReleaseStream") == 1
    assert names(main_calls(run)) == MAIN_SETUP + MAIN_TEARDOWN
    assert main_lines(run)[-1] == (2, "test running exit:0")


@pytest.mark.parametrize("faults, calls_before_teardown, lines", [
    ("QM_MPI_SYS_Bind#1=0xA0028003", MAIN_SETUP[:-1],
     ["bind 0 ch vpss failed", "QM_MPI_SYS_UnBind fail a0028005", "QM_MPI_SYS_UnBind fail a0028005"]),
    ("QM_MPI_SYS_Bind#2=0xA0028004", MAIN_SETUP, ["bind 1 ch venc failed", "QM_MPI_SYS_UnBind fail a0028005"]),
])
def test_failed_bind_runs_the_whole_teardown_without_a_worker(workdir, faults, calls_before_teardown, lines):
    run = run_program(PROGRAM, "-o", "out.h264", workdir=workdir, env={"KESTRUM_FAULTS": faults})
    status = faults.split("=")[1][2:].lower()
    assert (run.returncode, run.stderr) == (1, f"exit status 1: QM_MPI_SYS_Bind failed ({status}) in main\n"), \
        "a run without its pipeline failed, whatever the teardown says"
    assert "GetMediaBuffer0" not in run.stdout
    assert (workdir / "out.h264").read_bytes() == b"", "the file stays empty"
    assert names(main_calls(run)) == calls_before_teardown + MAIN_TEARDOWN
    assert [text for _, text in main_lines(run)] == lines + ["QM_MPI_VI_DisableChn 0", "QM_MPI_VI_DisableDev 0",
                                                             "test running exit:0"]
    assert run.stdout.startswith(report(path="out.h264") + SET_UP_LINES)
    assert (SECOND_BIND_LINE in run.stdout) == (len(calls_before_teardown) == len(MAIN_SETUP))

