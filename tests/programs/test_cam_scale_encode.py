"""cam_scale_encode as a process on the stand-in: its options, usage and report texts, the scaler and
encoder records byte for byte, the stream file read back by ffprobe for each codec, the file after
SIGINT, after a full device and over an existing file, and every failure path with the teardown order."""

import os
import struct

import pytest

from conftest import BIN_DIR, after_calls, record_bytes, run_program
from outputs import FRAME_LINE, packs_problems, probe

PROGRAM = "cam_scale_encode"
SHIM = BIN_DIR.parent / "lib" / "libprogram_test_shim.so"

USAGE = (
    "usage example:\n"
    "\t{argv0} -I 0 -W 1920 -H 1080 -w 1280 -h 720 -e h264 -o /tmp/venc.h264\n"
    "\t-W | --width: VI width, Default:1920\n"
    "\t-H | --heght: VI height, Default:1080\n"
    "\t-w | --disp_width: VPSS width, Default:1280\n"
    "\t-h | --disp_height: VPSS height, Default:720\n"
    "\t-c | --frame_cnt: frame number of output, Default:-1\n"
    "\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath\n"
    "\t-e | --encode: encode type, Default:h264, Value:h264, h265, mjpeg\n"
    "\t-o: output path, Default:NULL\n"
)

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


def record(size, words):
    """A record of `size` bytes, zero but for the little-endian 32-bit words {offset: value}."""
    raw = bytearray(size)
    for offset, value in words.items():
        raw[offset:offset + 4] = struct.pack("<i", value)
    return bytes(raw)


def camera_record(width, height):
    return record(136, {0: width, 4: height, 48: 2, 60: 4})


def group_record():
    return record(32, {0: 4096, 4: 4096, 16: -1, 20: -1})


def scaler_channel_record(width, height):
    return record(48, {4: width, 8: height, 28: -1, 32: -1})


def encoder_record(codec, width, height):
    return record(136, {0: codec, 20: width * height * 3 // 2, 32: width, 36: height, 40: width, 44: height,
                        48: 2, 80: 1, 84: 60, 104: 10240})


def point(mod_id, dev, chn):
    return struct.pack("<iii", mod_id, dev, chn)


def report(codec="H264", vi="1920x1080", vpss="1280x720", path="(null)", cam_idx=0, budget=-1):
    return (f"#CodecName:{codec}\n#INPUT Resolution: {vi}\n#VPSS Resolution: {vpss}\n#Output Path: {path}\n"
            f"#CameraIdx: {cam_idx}\n\n#Frame Count to save: {budget}\n")


def signed(status):
    return status - (1 << 32) if status >= 1 << 31 else status


def main_calls(run):
    main = run.calls("QM_MPI_SYS_Init")[0]["thread"]
    return [c for c in run.trace if c["thread"] == main]


def main_lines(run):
    return [(l.level, l.text) for l in run.log() if l.function == "main"]


def frame_lengths(run):
    """The pack length of each per-frame line, in order; the lines come from the worker at level 5."""
    out = []
    for l in run.log():
        m = FRAME_LINE.match(l.text)
        if m:
            assert (l.level, l.function) == (5, "GetMediaBuffer0")
            assert int(m.group(1)) == len(out), "loopCount counts the frames"
            out.append(int(m.group(3)))
    return out


def ok_count(run, name):
    return sum(1 for c in run.calls(name) if c["status"] == 0)


def shim_env(**switches):
    env = {"LD_PRELOAD": str(SHIM), **switches}
    # Under the asan preset the preloaded shim comes before the sanitizer's runtime.
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    return env


# ---- Options and report ----

# Asked for, the usage text ends the program with 0; a command line it cannot read ends it with 2.
@pytest.mark.parametrize("args, status, stderr", [
    (["-?"], 0, ""),
    (["-x"], 2, "{argv0}: invalid option -- 'x'\n"),
    (["-c", "5", "-W"], 2, "{argv0}: option requires an argument -- 'W'\n"),
    (["-e", "h264", "-o"], 2, "{argv0}: option requires an argument -- 'o'\n"),
    (["--width", "1280"], 2, "{argv0}: invalid option -- '-'\n"),
])
def test_option_it_does_not_handle_prints_the_usage_text_and_nothing_else(args, status, stderr):
    run = run_program(PROGRAM, *args, argv0="./scale")
    assert (run.returncode, run.stdout, run.stderr) == (status, USAGE.format(argv0="./scale"),
                                                        stderr.format(argv0="./scale"))
    assert run.trace == []


@pytest.mark.parametrize("args", [["-e", "H264"], ["-e", "h263"], ["-W", "640", "-e", "vp8", "-x"]])
def test_codec_outside_the_table_ends_the_program_before_its_report(args):
    run = run_program(PROGRAM, *args)
    assert (run.returncode, run.stdout, run.stderr) == (2, "ERROR: Invalid encoder type.\n", "")
    assert run.trace == []


@pytest.mark.parametrize("args, expected", [
    ([], report()),
    (["-e", "h265", "-e", "mjpeg", "-W", "abc", "-H", "720", "-w", "640", "-h", "360", "-I", "2", "-c", "7",
      "-o", "x.mjpeg"],
     report(codec="MJPEG", vi="0x720", vpss="640x360", path="x.mjpeg", cam_idx=2, budget=7)),
    (["-c", "99999999999", "-w", "-12"], report(vpss="-12x720", budget=2147483647)),
])
def test_report_shows_the_values_as_read(args, expected):
    # A platform that does not start ends the run right after the report and the teardown.
    run = run_program(PROGRAM, *args, env={"KESTRUM_FAULTS": "QM_MPI_SYS_Init=0xA0028010"})
    assert run.stdout.startswith(expected + "[2][main:")


# ---- Whole runs ----

def test_run_hands_its_records_to_the_platform_byte_for_byte():
    run = run_program(PROGRAM, "-W", "1280", "-H", "720", "-w", "640", "-h", "360", "-e", "h265", "-I", "1",
                      "-c", "0")
    assert (run.returncode, run.stderr) == (0, "")

    calls = main_calls(run)
    assert [c["call"] for c in calls] == MAIN_SETUP + MAIN_TEARDOWN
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
    assert record_bytes(by_name["QM_MPI_VENC_StartRecvFrame"][0], 0) == struct.pack("<i", -1)

    # Camera to scaler, scaler to encoder; unbound the other way round.
    links = [[point(8, 0, 1), point(6, 0, 0)], [point(6, 0, 0), point(4, 0, 0)]]
    assert [[record_bytes(c, 0), record_bytes(c, 1)] for c in by_name["QM_MPI_SYS_Bind"]] == links
    assert [[record_bytes(c, 0), record_bytes(c, 1)] for c in by_name["QM_MPI_SYS_UnBind"]] == links[::-1]

    # Budget 0: the first stream ends the loop; nothing is written without -o.
    assert ok_count(run, "QM_MPI_VENC_GetStream") == 1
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
    assert [c["call"] for c in main_calls(run)] == MAIN_SETUP + MAIN_TEARDOWN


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
    assert (run.returncode, run.stderr) == (1, "")
    assert run.stdout == report(path="no/such/dir/out.h264") + "ERROR: open file: no/such/dir/out.h264 fail, exit\n"
    assert run.trace == []


# A large pack fails in its write, a small one (a tiny JPEG) only in the flush: both name the cause.
@pytest.mark.parametrize("args", [["-w", "320", "-h", "240"], ["-w", "64", "-h", "64", "-e", "mjpeg"]])
def test_full_device_ends_the_run_with_one_line_a_full_teardown_and_status_1(args):
    run = run_program(PROGRAM, *args, "-o", "/dev/full")
    assert (run.returncode, run.stderr) == (1, ""), "the failed write ends the run by itself"
    failures = [(l.level, l.function, l.text) for l in run.log() if "fail" in l.text]
    assert failures == [(2, "GetMediaBuffer0", "write /dev/full fail: No space left on device")]
    assert len(frame_lengths(run)) == 1, "the frame whose write failed is still logged and released"
    assert ok_count(run, "QM_MPI_VENC_ReleaseStream") == 1
    assert [c["call"] for c in main_calls(run)] == MAIN_SETUP + MAIN_TEARDOWN
    assert main_lines(run)[-1] == (2, "test running exit:0")


def test_failed_platform_start_still_runs_the_teardown_until_the_encoder_stop_fails(workdir):
    run = run_program(PROGRAM, "-o", "out.h264", workdir=workdir, env={"KESTRUM_FAULTS": "QM_MPI_SYS_Init=-1"})
    # Nothing of the platform is up, so every teardown call is refused as "not ready"; the refused stop
    # of the encoder's reception ends main with that status, before the exit report.
    assert (run.returncode, run.stderr) == (0x10, "")
    assert run.call_names() == ["QM_MPI_SYS_Init"] + TEARDOWN_TO_STOP
    assert run.calls("QM_MPI_VENC_StopRecvFrame")[0]["status"] == signed(0xA0048010)
    assert main_lines(run) == [(2, "qm mpi sys init fail!"), (2, "QM_MPI_SYS_UnBind fail a0028010"),
                               (2, "QM_MPI_SYS_UnBind fail a0028010"), (2, "QM_MPI_VI_DisableChn a0088010")]
    assert run.stdout.startswith(report(path="out.h264") + "[2][main:")
    assert (workdir / "out.h264").read_bytes() == b"", "created, and left empty"


@pytest.mark.parametrize("faults, calls_before_teardown, lines", [
    ("QM_MPI_SYS_Bind#1=0xA0028003", MAIN_SETUP[:-1],
     ["bind 0 ch vpss failed", "QM_MPI_SYS_UnBind fail a0028005", "QM_MPI_SYS_UnBind fail a0028005"]),
    ("QM_MPI_SYS_Bind#2=0xA0028004", MAIN_SETUP, ["bind 1 ch venc failed", "QM_MPI_SYS_UnBind fail a0028005"]),
])
def test_failed_bind_runs_the_whole_teardown_without_a_worker(workdir, faults, calls_before_teardown, lines):
    run = run_program(PROGRAM, "-o", "out.h264", workdir=workdir, env={"KESTRUM_FAULTS": faults})
    assert (run.returncode, run.stderr) == (1, ""), "a run without its pipeline failed, whatever the teardown says"
    assert "GetMediaBuffer0" not in run.stdout
    assert (workdir / "out.h264").read_bytes() == b"", "the file stays empty"
    assert [c["call"] for c in main_calls(run)] == calls_before_teardown + MAIN_TEARDOWN
    assert [text for _, text in main_lines(run)] == lines + ["QM_MPI_VI_DisableChn 0", "QM_MPI_VI_DisableDev 0",
                                                             "test running exit:0"]
    assert run.stdout.startswith(report(path="out.h264") + SET_UP_LINES)
    assert (SECOND_BIND_LINE in run.stdout) == (len(calls_before_teardown) == len(MAIN_SETUP))


def test_failed_teardown_steps_are_logged_and_the_teardown_goes_on():
    faults = ("QM_MPI_SYS_UnBind#2=0xA0028005,QM_MPI_VI_DisableChn=0xA008800A,QM_MPI_VPSS_StopGrp=0xA0068009,"
              "QM_MPI_VPSS_DestroyGrp=0xA0068012,QM_MPI_VENC_DestroyChn=0xA0048012,QM_MPI_VI_DisableDev=0xA0088012")
    run = run_program(PROGRAM, "-c", "0", env={"KESTRUM_FAULTS": faults})
    assert (run.returncode, run.stderr) == (1, ""), "the exit report carries a failure"
    assert [c["call"] for c in main_calls(run)] == MAIN_SETUP + MAIN_TEARDOWN
    assert main_lines(run) == [(2, "QM_MPI_SYS_UnBind fail a0028005"), (2, "QM_MPI_VI_DisableChn a008800a"),
                               (2, "QM_MPI_VENC_DestroyChn fail a0048012"), (2, "QM_MPI_VI_DisableDev a0088012"),
                               (2, f"test running exit:{signed(0xA0088012)}")]


def test_failed_stop_of_the_reception_ends_the_process_with_that_status():
    run = run_program(PROGRAM, "-c", "0", env={"KESTRUM_FAULTS": "QM_MPI_VENC_StopRecvFrame=0xA0048009"})
    assert run.returncode == 0x09
    assert [c["call"] for c in main_calls(run)] == MAIN_SETUP + TEARDOWN_TO_STOP
    assert "test running exit" not in run.stdout


def test_worker_that_cannot_start_is_reported_and_not_joined(workdir):
    run = run_program(PROGRAM, "-o", "out.h264", workdir=workdir, env=shim_env(SHIM_FAIL_WORKER_START="1"))
    assert (run.returncode, run.stderr) == (1, ""), "nothing ran"
    assert "GetMediaBuffer0====" not in run.stdout
    assert [c["call"] for c in run.trace] == MAIN_SETUP + MAIN_TEARDOWN
    assert main_lines(run) == [(2, "pthread_create GetMediaBuffer0 fail 11"), (2, "QM_MPI_VI_DisableChn 0"),
                               (2, "QM_MPI_VI_DisableDev 0"), (2, "test running exit:0")]


def test_sigint_during_set_up_still_starts_the_worker_which_leaves_at_once():
    run = run_program(PROGRAM, env=shim_env(SHIM_SIGINT_BEFORE_BIND="1"))
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    assert "========GetMediaBuffer0========\n" in run.stdout
    assert run.calls("QM_MPI_VENC_GetStream") == []
    assert [c["call"] for c in run.trace] == MAIN_SETUP + MAIN_TEARDOWN
