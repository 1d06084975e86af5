"""cam_encode_resize as a process on the stand-in: the records it hands to the platform, the frame
budget, the resolution changes made by its worker, SIGINT while streaming, its failed bind and the
platform's summary at exit. What it does like every program is in test_cam_every_program.py."""

import re

from conftest import (after_calls, bind_point, main_calls, main_lines, names, ok_count, record, record_bytes,
                      run_program, signed, worker_calls)
from outputs import worker_frame_lines

PROGRAM = "cam_encode_resize"

RESOLUTIONS = [(1920, 1080), (1280, 720), (720, 576), (640, 480), (640, 360),
               (512, 288), (480, 320), (320, 240), (2304, 1296)]

H264, MJPEG, H265 = 8, 9, 12

MAIN_SETUP = ["QM_MPI_SYS_Init", "QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
              "QM_MPI_VI_EnableDev", "QM_MPI_VI_SetDevBindPipe", "QM_MPI_VI_SetChnAttr", "QM_MPI_VI_EnableChn",
              "QM_MPI_VENC_CreateChn", "QM_MPI_VENC_StartRecvFrame", "QM_MPI_SYS_Bind"]
MAIN_TEARDOWN = ["QM_MPI_SYS_UnBind", "QM_MPI_VI_DisableChn", "QM_MPI_VENC_StopRecvFrame",
                 "QM_MPI_VENC_DestroyChn", "QM_MPI_VI_DisableDev", "QM_MPI_SYS_Exit"]


def encoder_record(codec, width, height):
    return record(136, {0: codec, 4: 2304, 8: 1296, 20: 4478976, 24: 100, 32: width, 36: height,
                        40: width, 44: height, 48: 2, 80: 1, 84: 60, 104: 10240})


def camera_record(width, height):
    return record(136, {0: width, 4: height, 36: -1, 40: -1, 48: 2, 60: 4, 100: 2304, 104: 1296})


def change_encoder_record(codec, width, height):
    """The worker's own record: only the words a change writes."""
    return record(136, {0: codec, 4: 2304, 8: 1296, 32: width, 36: height, 40: width, 44: height,
                        80: 1, 84: 60, 104: 10240})


def change_camera_record(width, height):
    return record(136, {0: width, 4: height, 36: -1, 40: -1, 100: 2304, 104: 1296})


def bind_points(cam_idx):
    return [bind_point(8, 0, cam_idx), bind_point(4, 0, 0)]


def frame_lines(run):
    """(loopCount, seq) of each per-frame line."""
    return [(l.loop_count, l.seq) for l in worker_frame_lines(run)]


def report(codec="H264", size="1920x1080", cam_idx=0, budget=-1):
    return (f"#CodecName:{codec}\n#Resolution: {size}\n#CameraIdx: {cam_idx}\n\n"
            f"#Frame Count to save: {budget}\n")


# ---- Options ----

def test_out_of_range_budget_saturates_and_never_ends_the_run():
    run = run_program(PROGRAM, "-c", "99999999999", stop=after_calls("QM_MPI_VENC_GetStream", 2))
    assert run.stdout.startswith(report(budget=2147483647))
    assert run.stderr == "signal 2\n"


# ---- A whole run ----

def test_budget_zero_run_makes_its_calls_with_its_records_and_writes_its_lines():
    run = run_program(PROGRAM, "-w", "640", "-h", "480", "-e", "h265", "-I", "2", "-c", "0")
    assert (run.returncode, run.stderr) == (0, "")

    # Main: set-up, then nothing until the worker is joined, then the teardown.
    calls = main_calls(run)
    assert names(calls) == MAIN_SETUP + MAIN_TEARDOWN
    # A fresh camera device: not configured, not enabled; every other call succeeds.
    assert [c["call"] for c in calls if c["status"] != 0] == ["QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable"]
    by_name = {c["call"]: c for c in calls}
    assert by_name["QM_MPI_VI_SetChnAttr"]["args"] == [0, 2]
    assert record_bytes(by_name["QM_MPI_VI_SetChnAttr"], 0) == camera_record(640, 480)
    assert by_name["QM_MPI_VI_EnableChn"]["args"] == [0, 2]
    assert by_name["QM_MPI_VI_DisableChn"]["args"] == [0, 2]
    assert by_name["QM_MPI_VENC_CreateChn"]["args"] == [0]
    assert record_bytes(by_name["QM_MPI_VENC_CreateChn"], 0) == encoder_record(H265, 640, 480)
    assert record_bytes(by_name["QM_MPI_VENC_StartRecvFrame"], 0) == record(4, {0: -1})
    for name in ("QM_MPI_SYS_Bind", "QM_MPI_SYS_UnBind"):
        assert [record_bytes(by_name[name], i) for i in (0, 1)] == bind_points(2)
    for name in ("QM_MPI_VENC_StopRecvFrame", "QM_MPI_VENC_DestroyChn"):
        assert by_name[name]["args"] == [0]

    # The worker: the first stream ends the loop (1 > 0), logged and released first.
    assert ok_count(run.trace, "QM_MPI_VENC_GetStream") == 1
    assert all(c["args"] == [0, 500] for c in run.calls("QM_MPI_VENC_GetStream"))
    assert [c["status"] for c in run.calls("QM_MPI_VENC_ReleaseStream")] == [0]
    assert run.calls("QM_MPI_MB_Handle2VirAddr") == [], "the program writes no file"
    assert frame_lines(run) == [(0, 0)]

    changes = run.stdout.count("===change resolution===\n")  # only when the first get found nothing
    expected = (report(codec="H265", size="640x480", cam_idx=2, budget=0) +
                "vi_dev_init\n========test_venc_init========\n====QM_MPI_SYS_Bind vi0 to venc0====\n"
                "========GetMediaBuffer0========\n")
    assert run.stdout.startswith(expected)
    assert main_lines(run) == [(2, "QM_MPI_VI_DisableChn 0"), (2, "QM_MPI_VI_DisableDev 0"),
                               (2, "test running exit:0")]
    assert len(run.log()) == 1 + 3 + changes
    assert "not released" not in run.stdout


def test_budget_150_takes_exactly_151_streams_and_changes_the_size_at_100():
    run = run_program(PROGRAM, "-c", "150", timeout=120)
    assert (run.returncode, run.stderr) == (0, ""), "the budget ends the run without a signal"
    assert ok_count(run.trace, "QM_MPI_VENC_GetStream") == 151
    assert ok_count(run.trace, "QM_MPI_VENC_ReleaseStream") == 151
    # No stream is lost on the way: the sequence numbers run with the frame count.
    assert frame_lines(run) == [(n, n) for n in range(151)]

    # The change at count 100 comes between the 100th and the 101st frame line.
    lines = run.plain_stdout().split("\n")
    before_first = lines.index(next(l for l in lines if l.startswith("chn:0, loopCount:0 ")))
    early = lines[:before_first].count("===change resolution===")  # passes before the first frame
    at_99 = lines.index(next(l for l in lines if l.startswith("chn:0, loopCount:99 ")))
    width, height = RESOLUTIONS[early % 9]
    assert lines[at_99 + 1:at_99 + 3] == ["===change resolution===",
                                          f"====QM_MPI_VI_SetChnAttr {width} x {height} success===="]
    assert lines[at_99 + 3].startswith("chn:0, loopCount:100 ")
    assert main_lines(run)[-1] == (2, "test running exit:0")


def test_camera_paced_by_the_pipeline_keeps_feeding_across_the_changes():
    # At KESTRUM_FPS=0 the camera waits for room instead of dropping. A frame captured while a change
    # had the channel unbound once waited for a GetChnFrame that never comes, and the run stalled.
    run = run_program(PROGRAM, "-w", "320", "-h", "240", "-c", "5", env={"KESTRUM_FPS": "0"}, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert ok_count(run.trace, "QM_MPI_VENC_GetStream") == 6


# ---- Resolution changes ----

def test_changes_on_passes_without_a_frame_cycle_through_the_table_on_the_worker():
    # Every get fails, so every pass runs a change; the first change's unbind, camera attributes and
    # bind fail as well and the position still moves on. Camera index 1 throughout. The failed bind
    # left the encoder unfed for a while: the run failed, and says where.
    faults = ("QM_MPI_VENC_GetStream=0xA004800E,QM_MPI_SYS_UnBind#1=0xA0028005,"
              "QM_MPI_VI_SetChnAttr#2=0xA0088003,QM_MPI_SYS_Bind#2=0xA0028004")
    run = run_program(PROGRAM, "-I", "1", "-e", "mjpeg", env={"KESTRUM_FAULTS": faults},
                      stop=after_calls("QM_MPI_SYS_Bind", 12, ok_only=False))
    assert (run.returncode, run.stderr) == (1, "signal 2\nexit status 1: QM_MPI_SYS_Bind failed (a0028004) in "
                                               "GetMediaBuffer0\n")

    worker = worker_calls(run)
    assert len({c["thread"] for c in worker}) == 1
    # Main made no call while the worker ran.
    first, last = worker[0]["n"], worker[-1]["n"]
    assert not [c for c in main_calls(run) if first <= c["n"] <= last]

    # Each pass: the failed get, then unbind, encoder attributes, camera attributes, bind. A change
    # once begun runs to its end, also after the SIGINT.
    calls = names(worker)
    change = ["QM_MPI_VENC_GetStream", "QM_MPI_SYS_UnBind", "QM_MPI_VENC_SetChnAttr", "QM_MPI_VI_SetChnAttr",
              "QM_MPI_SYS_Bind"]
    passes = len(calls) // 5
    assert passes >= 11 and calls == change * passes
    for k in range(passes):
        unbind, venc_attr, vi_attr, bind = worker[5 * k + 1:5 * k + 5]
        width, height = RESOLUTIONS[k % 9]
        assert [record_bytes(unbind, i) for i in (0, 1)] == bind_points(1)
        assert [record_bytes(bind, i) for i in (0, 1)] == bind_points(1)
        assert venc_attr["args"] == [0] and record_bytes(venc_attr, 0) == change_encoder_record(MJPEG, width, height)
        assert vi_attr["args"] == [0, 1] and record_bytes(vi_attr, 0) == change_camera_record(width, height)
        assert venc_attr["status"] == 0, f"{width}x{height}"
        assert (unbind["status"], vi_attr["status"], bind["status"]) == ((signed(0xA0028005), signed(0xA0088003),
                                                                          signed(0xA0028004)) if k == 0 else (0, 0, 0))

    worker_lines = [(l.level, l.text) for l in run.log() if l.function == "GetMediaBuffer0"]
    expected = [(2, "QM_MPI_SYS_UnBind fail a0028005"), (5, "QM_MPI_VI_SetChnAttr 1920 x 1080 fail, ret: a0088003"),
                (2, "bind a0028004 ch venc failed")]
    expected += [(5, "====QM_MPI_VI_SetChnAttr {} x {} success====".format(*RESOLUTIONS[k % 9]))
                 for k in range(1, passes)]
    assert worker_lines == expected, "nothing reports the failed get; positions run 0..8 and start again"
    assert run.stdout.count("===change resolution===\n") == passes
    assert main_lines(run)[-1] == (2, "test running exit:0")

    # A failed get costs one pass, which pauses anyway: the change follows the get at once, where a
    # loop that waited out the rest of the get's half second would start each change 500 ms after its
    # get. One pass of the many that does not is enough to tell.
    gaps_ms = [(worker[5 * k + 1]["ts_ns"] - worker[5 * k]["ts_ns"]) / 1e6 for k in range(passes)]
    assert min(gaps_ms) < 500, gaps_ms


# ---- SIGINT ----

def test_sigint_while_streaming_ends_the_run_after_a_full_teardown():
    run = run_program(PROGRAM, stop=after_calls("QM_MPI_VENC_GetStream", 3))
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    assert run.stdout.startswith(report())
    assert ok_count(run.trace, "QM_MPI_VENC_GetStream") >= 3
    assert ok_count(run.trace, "QM_MPI_VENC_GetStream") == ok_count(run.trace, "QM_MPI_VENC_ReleaseStream")
    assert names(main_calls(run)) == MAIN_SETUP + MAIN_TEARDOWN
    assert main_lines(run) == [(2, "QM_MPI_VI_DisableChn 0"), (2, "QM_MPI_VI_DisableDev 0"),
                               (2, "test running exit:0")]
    assert "not released" not in run.stdout


# ---- Failures ----

def test_failed_bind_skips_worker_and_teardown_and_reports_its_status():
    run = run_program(PROGRAM, env={"KESTRUM_FAULTS": "QM_MPI_SYS_Bind#1=0xA0028004"})
    assert (run.returncode, run.stderr) == (1, "")
    assert run.call_names() == MAIN_SETUP + ["QM_MPI_SYS_Exit"]
    assert "GetMediaBuffer0" not in run.stdout
    assert main_lines(run) == [(2, "bind 0 ch venc failed"), (2, f"test running exit:{signed(0xA0028004)}")]


SUMMARY_FIGURES = r"frames in (\d+), out (\d+), dropped (\d+)(?: \([^)]*\))?, (\d+\.\d/s out|no rate)"
DELAY = r"(\d+\.\d) ms mean, (\d+\.\d) ms worst"
# A run past the pipeline's first second tells that second's drops and delays apart from the rest's.
PARTS = rf"(?:; first second: dropped (\d+)(?:, {DELAY})?; after it: dropped (\d+)(?:, {DELAY})?)?"
# Frames still on their way when the program stopped the pipeline, and where they were.
AT_EXIT = r"(?:; at exit: (\d+) in flight \([^)]*\))?"


def test_platform_summary_at_exit_counts_each_blocks_frames_and_the_stream_delay():
    run = run_program(PROGRAM, "-w", "320", "-h", "240", "-c", "30")
    assert run.returncode == 0
    assert len(run.summary) == 2, run.summary
    camera = re.fullmatch(rf"VI channel 0: {SUMMARY_FIGURES}{PARTS}{AT_EXIT}", run.summary[0])
    encoder = re.fullmatch(rf"VENC channel 0: {SUMMARY_FIGURES}, capture to output {DELAY}{PARTS}{AT_EXIT}",
                           run.summary[1])
    assert camera and encoder, run.summary
    captured, handed_on = int(camera[1]), int(camera[2])
    received, streams, dropped, in_flight = int(encoder[1]), int(encoder[2]), int(encoder[3]), int(encoder[13] or 0)
    assert captured >= handed_on >= received
    assert streams == ok_count(run.trace, "QM_MPI_VENC_GetStream") == 31
    # The encoder stops receiving once the program has its streams: what it still held is told apart.
    assert received == streams + dropped + in_flight
    assert float(encoder[5]) <= float(encoder[6])


def test_summary_tells_the_first_seconds_drops_and_delays_apart_from_the_rests():
    """Catches drops counted in both parts or in neither, and delays of one part told as the other's:
    the parts add up to the whole run's figures."""
    run = run_program(PROGRAM, "-w", "320", "-h", "240", "-c", "45", env={"KESTRUM_FPS": "30"})  # 1.5 s
    assert run.returncode == 0
    camera = re.fullmatch(rf"VI channel 0: {SUMMARY_FIGURES}{PARTS}{AT_EXIT}", run.summary[0])
    encoder = re.fullmatch(rf"VENC channel 0: {SUMMARY_FIGURES}, capture to output {DELAY}{PARTS}{AT_EXIT}",
                           run.summary[1])
    assert camera and encoder and camera[5] is not None and encoder[7] is not None, run.summary
    assert int(camera[3]) == int(camera[5]) + int(camera[8])
    dropped, mean, worst = int(encoder[3]), float(encoder[5]), float(encoder[6])
    first_dropped, first_mean, first_worst = int(encoder[7]), float(encoder[8]), float(encoder[9])
    after_dropped, after_mean, after_worst = int(encoder[10]), float(encoder[11]), float(encoder[12])
    assert dropped == first_dropped + after_dropped
    assert worst == max(first_worst, after_worst)
    # The whole run's mean lies between its parts' (each rounded to 0.1 ms).
    assert min(first_mean, after_mean) - 0.1 <= mean <= max(first_mean, after_mean) + 0.1
