"""What every program does alike, as one table keyed by program: its usage text and the exit status of
a command line it cannot read, its settings report, a platform that does not start, teardown steps
that fail, a worker that cannot start, SIGINT during the set-up and, for the encoders, a failed stop
of the encoder's reception. In every run of the table, and in a normal run of each program, every
log line of the program's own names the line of its main.cpp that wrote it."""

import re
from dataclasses import dataclass, field

import pytest

import test_cam_display as cam_display
import test_cam_encode_resize as cam_encode_resize
import test_cam_motion_detect as cam_motion_detect
import test_cam_scale_encode as cam_scale_encode
import test_cam_wrap_encode as cam_wrap_encode
from conftest import after_calls, main_calls, main_lines, names, ok_count, run_program, shim_env, signed, worker_calls
from log_sites import log_site_problems
from robustness import FAST, PROGRAMS, ended_in_order, program_names, run_normal

# main's last lines after a teardown in which every step succeeded.
NORMAL_END = ["QM_MPI_VI_DisableChn 0", "QM_MPI_VI_DisableDev 0", "test running exit:0"]
PLATFORM_DOWN = {"KESTRUM_FAULTS": "QM_MPI_SYS_Init=0xA0028010"}
ARGV0 = "./demo/{}"


@dataclass(frozen=True)
class FailedStart:
    """A run whose QM_MPI_SYS_Init fails: its standard output (the report, then main's lines), the
    calls it makes, the statuses of some of them, the exit status and the files it leaves. Most
    programs go straight to the exit report."""
    report: str
    lines: tuple = ("qm mpi sys init fail!", "test running exit:-1")
    calls: tuple = ("QM_MPI_SYS_Init", "QM_MPI_SYS_Exit")
    status: int = 1
    args: tuple = ()
    statuses: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)


@dataclass(frozen=True)
class FailedTeardown:
    """Teardown steps that fail: main's lines and the exit status."""
    faults: str
    lines: list
    status: int


@dataclass(frozen=True)
class FailedStop:
    """A failed stop of the encoder's reception, which ends main with an exit status of its own."""
    faults: str
    args: tuple
    status: int
    sigint: bool = False  # the run has no budget: SIGINT once three gets have failed


@dataclass(frozen=True)
class Row:
    usage: str               # the usage text, {argv0} where it names the program as invoked
    usage_cases: list        # (arguments, exit status, standard error) beyond those of every program
    reports: list            # (arguments, settings report)
    failed_start: FailedStart
    args: tuple              # the arguments of the table's other runs
    setup: list              # main's calls that set the pipeline up, with `args`
    teardown: list           # and take it down
    failed_teardown: FailedTeardown
    until: int | None = None  # SIGINT once the worker has released this many results; None: a budget ends the run
    banner: str = "========GetMediaBuffer0========"  # the worker's first line
    worker_failure: str = "pthread_create GetMediaBuffer0 fail 11"  # main's line when its worker cannot start
    # Steps that fail while the run goes on: (faults, the last line of standard error, the arguments of
    # the run where they are not the row's); the run's exit report says 0, its exit status 1.
    failed_steps: tuple = ()
    setup_sigint_point: str = "QM_MPI_SYS_Bind"  # a late step of the set-up, for a SIGINT just before it
    normal_log: tuple = ()   # (function, text pattern) that lines of a short normal run match, beside main's
    invalid_codecs: tuple = ()
    failed_stops: tuple = ()
    logs: bool = True        # the program logs with QM_LOG; False: it prints every line


# Asked for, the usage text ends the program with 0; a command line it cannot read ends it with 2.
EVERY_USAGE_CASE = [(["-?"], 0, ""), (["-x"], 2, "{argv0}: invalid option -- 'x'\n"),
                    (["-w"], 2, "{argv0}: option requires an argument -- 'w'\n")]

DISPLAY_REPORT = "#Resolution: 1024x600\n#CameraIdx: 0\n\n#Vo Layer: 0\n\n#Vo Devices: 0\n\n"
MOTION_REPORT = "#Resolution: 1920x1080\n#CameraIdx: 0\n\n"

ROWS = {
    "cam_display": Row(
        usage=("usage example:\n"
               "\t{argv0} cam_display  -w 1024 -h 600 -I 0 -l 0 -d 0\n"
               "\t-w | --width: VI width, Default:1920\n"
               "\t-h | --heght: VI height, Default:1080\n"
               "\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath\n"
               "\t-l | --layer: Vo layer, Default 0. "
               "\t-d | --device: Vo device, Default 0. "),
        usage_cases=[(["-w", "640", "-q", "1"], 2, "{argv0}: invalid option -- 'q'\n")],
        reports=[((), DISPLAY_REPORT)],
        failed_start=FailedStart(DISPLAY_REPORT),
        args=("-w", "320", "-h", "240"), until=2,
        setup=cam_display.CAMERA_SETUP + cam_display.VO_INIT,
        teardown=cam_display.CAMERA_TEARDOWN + cam_display.VO_DEINIT + ["QM_MPI_SYS_Exit"],
        worker_failure="pthread_create GetMediaBuffer0 failed: 11",
        failed_steps=(("QM_MPI_VO_BindLayer=0xA00F8003", "QM_MPI_VO_BindLayer failed (a00f8003) in vo_init"),
                      # The first step that failed is the one named.
                      ("QM_MPI_VI_SetDevBindPipe=0xA0088003,QM_MPI_VO_SetPubAttr=0xA00F8003",
                       "QM_MPI_VI_SetDevBindPipe failed (a0088003) in vi_dev_init")),
        # No bind: the display path is the last step, and the camera channel's enable a late one.
        setup_sigint_point="QM_MPI_VI_EnableChn",
        failed_teardown=FailedTeardown(
            "QM_MPI_VI_DisableChn=0xA008800A,QM_MPI_VI_DisableDev=0xA0088012",
            ["QM_MPI_VI_DisableChn a008800a", "QM_MPI_VI_DisableDev a0088012",
             f"test running exit:{signed(0xA0088012)}"], 1),
        normal_log=(("vo_init", r"Create vo \[dev: 0, layer: 0, chn: 0\] success!"),
                    ("vo_deinit", r"Destroy vo \[dev: 0, layer: 0, chn: 0\] success!"))),

    "cam_encode_resize": Row(
        usage=("usage example:\n"
               "\t{argv0} -I 0 -w 1920 -h 1080 -o /tmp/venc.h264\n"
               "\t-w | --width: VI width, Default:1920\n"
               "\t-h | --heght: VI height, Default:1080\n"
               "\t-c | --frame_cnt: frame number of output, Default:150\n"
               "\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath\n"
               "\t-e | --encode: encode type, Default:h264, Value:h264, h265, mjpeg\n"),
        usage_cases=[(["-w", "640", "-?"], 0, ""),
                     (["-c", "5", "-w"], 2, "{argv0}: option requires an argument -- 'w'\n"),
                     (["-o", "/tmp/venc.h264"], 2, "{argv0}: invalid option -- 'o'\n"),
                     (["--width", "1280"], 2, "{argv0}: invalid option -- '-'\n")],
        reports=[((), cam_encode_resize.report()),
                 (("-e", "h265", "-e", "mjpeg", "-c", "0"), cam_encode_resize.report(codec="MJPEG", budget=0)),
                 (("-w", "abc", "-h", "+720x", "-c", "0"), cam_encode_resize.report(size="0x720", budget=0)),
                 (("-c", "99999999999", "-c", "0", "-I", "-0", "stray", "-c", "0"),
                  cam_encode_resize.report(budget=0))],
        failed_start=FailedStart(cam_encode_resize.report()),
        args=("-c", "0"), setup=cam_encode_resize.MAIN_SETUP, teardown=cam_encode_resize.MAIN_TEARDOWN,
        failed_teardown=FailedTeardown(
            "QM_MPI_SYS_UnBind=0xA0028005,QM_MPI_VI_DisableChn=0xA008800A,QM_MPI_VENC_DestroyChn=0xA0048012,"
            "QM_MPI_VI_DisableDev=0xA0088012",
            ["QM_MPI_SYS_UnBind fail a0028005", "QM_MPI_VI_DisableChn a008800a", "QM_MPI_VENC_DestroyChn fail a0048012",
             "QM_MPI_VI_DisableDev a0088012", f"test running exit:{signed(0xA0088012)}"], 1),
        normal_log=(("GetMediaBuffer0", r"chn:0, loopCount:.*"),
                    ("GetMediaBuffer0", r"====QM_MPI_VI_SetChnAttr \d+ x \d+ success====")),
        failed_steps=(("QM_MPI_VENC_StartRecvFrame=0xA0048009",
                       "QM_MPI_VENC_StartRecvFrame failed (a0048009) in test_venc_init"),
                      # A resolution change that cannot bind again: the encoder is fed no more, and
                      # the budget is never reached.
                      ("QM_MPI_SYS_Bind#2+=-1", "QM_MPI_SYS_Bind failed (ffffffff) in GetMediaBuffer0",
                       ("-w", "64", "-h", "64", "-c", "150"))),
        invalid_codecs=(["-e", "H264"], ["-e", "h263"], ["-w", "640", "-e", "mjpg", "-x"]),
        failed_stops=(
            # The stop itself fails: the channel is neither destroyed nor the device disabled.
            FailedStop("QM_MPI_VENC_StopRecvFrame=0xA0048009", ("-c", "0"), 0x09),
            # The same while the camera still captures (its disable failed too): the process ends cleanly.
            FailedStop("QM_MPI_VI_DisableChn=0xA008800A,QM_MPI_VENC_StopRecvFrame=-1", ("-c", "0"), 0xFF),
            # No encoder channel at all: nothing examines the creation, and the stop then fails with "unexist".
            FailedStop("QM_MPI_VENC_CreateChn=0xA004800C", (), 0x05, sigint=True),
            # A status whose low eight bits are 0 would read as success: 1 instead.
            FailedStop("QM_MPI_VENC_StopRecvFrame=0xA0048100", ("-c", "0"), 1))),

    "cam_motion_detect": Row(
        usage=("usage example:\n"
               "\t{argv0} -I 0 -w 1920 -h 1080\n"
               "\t-w | --width: VI width, Default:1920\n"
               "\t-h | --heght: VI height, Default:1080\n"
               "\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath\n"),
        usage_cases=[(["-w", "640", "-q"], 2, "{argv0}: invalid option -- 'q'\n")],
        reports=[((), MOTION_REPORT)],
        failed_start=FailedStart(MOTION_REPORT),
        args=("-w", "320", "-h", "240"), until=2,
        setup=cam_motion_detect.MAIN_SETUP, teardown=cam_motion_detect.TEARDOWN,
        failed_steps=(("QM_MPI_VI_EnableChn=0xA008800A", "QM_MPI_VI_EnableChn failed (a008800a) in vi_chn_init"),),
        # The run status is the camera device's: a failed unbind or detector teardown leaves it at 0.
        failed_teardown=FailedTeardown(
            "QM_MPI_SYS_UnBind=0xA0028005,QM_MPI_IVS_DestroyChn=0xA0158012",
            ["QM_MPI_SYS_UnBind fail a0028005", "QM_MPI_IVS_DestroyChn fail a0158012", *NORMAL_END], 0)),

    "cam_scale_encode": Row(
        usage=("usage example:\n"
               "\t{argv0} -I 0 -W 1920 -H 1080 -w 1280 -h 720 -e h264 -o /tmp/venc.h264\n"
               "\t-W | --width: VI width, Default:1920\n"
               "\t-H | --heght: VI height, Default:1080\n"
               "\t-w | --disp_width: VPSS width, Default:1280\n"
               "\t-h | --disp_height: VPSS height, Default:720\n"
               "\t-c | --frame_cnt: frame number of output, Default:-1\n"
               "\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath\n"
               "\t-e | --encode: encode type, Default:h264, Value:h264, h265, mjpeg\n"
               "\t-o: output path, Default:NULL\n"),
        usage_cases=[(["-c", "5", "-W"], 2, "{argv0}: option requires an argument -- 'W'\n"),
                     (["-e", "h264", "-o"], 2, "{argv0}: option requires an argument -- 'o'\n"),
                     (["--width", "1280"], 2, "{argv0}: invalid option -- '-'\n")],
        reports=[((), cam_scale_encode.report()),
                 (("-e", "h265", "-e", "mjpeg", "-W", "abc", "-H", "720", "-w", "640", "-h", "360", "-I", "2",
                   "-c", "7", "-o", "x.mjpeg"),
                  cam_scale_encode.report(codec="MJPEG", vi="0x720", vpss="640x360", path="x.mjpeg", cam_idx=2,
                                          budget=7)),
                 (("-c", "99999999999", "-w", "-12"), cam_scale_encode.report(vpss="-12x720", budget=2147483647))],
        # Nothing of the platform is up, so every teardown call is refused as "not ready"; the refused
        # stop of the encoder's reception ends main with that status, before the exit report.
        failed_start=FailedStart(
            cam_scale_encode.report(path="out.h264"),
            ("qm mpi sys init fail!", "QM_MPI_SYS_UnBind fail a0028010", "QM_MPI_SYS_UnBind fail a0028010",
             "QM_MPI_VI_DisableChn a0088010"),
            ("QM_MPI_SYS_Init", *cam_scale_encode.TEARDOWN_TO_STOP), 0x10, args=("-o", "out.h264"),
            statuses={"QM_MPI_VENC_StopRecvFrame": signed(0xA0048010)},
            files={"out.h264": b""}),  # created, and left empty
        args=("-c", "0", "-o", "out.h264"), setup=cam_scale_encode.MAIN_SETUP, teardown=cam_scale_encode.MAIN_TEARDOWN,
        failed_teardown=FailedTeardown(
            "QM_MPI_SYS_UnBind#2=0xA0028005,QM_MPI_VI_DisableChn=0xA008800A,QM_MPI_VPSS_StopGrp=0xA0068009,"
            "QM_MPI_VPSS_DestroyGrp=0xA0068012,QM_MPI_VENC_DestroyChn=0xA0048012,QM_MPI_VI_DisableDev=0xA0088012",
            ["QM_MPI_SYS_UnBind fail a0028005", "QM_MPI_VI_DisableChn a008800a", "QM_MPI_VENC_DestroyChn fail a0048012",
             "QM_MPI_VI_DisableDev a0088012", f"test running exit:{signed(0xA0088012)}"], 1),
        normal_log=(("GetMediaBuffer0", r"chn:0, loopCount:.*"),),
        failed_steps=(("QM_MPI_VPSS_EnableChn=0xA0068009", "QM_MPI_VPSS_EnableChn failed (a0068009) in test_vpss_init"),),
        invalid_codecs=(["-e", "H264"], ["-e", "h263"], ["-W", "640", "-e", "vp8", "-x"]),
        failed_stops=(FailedStop("QM_MPI_VENC_StopRecvFrame=0xA0048009", ("-c", "0"), 0x09),)),

    "cam_wrap_encode": Row(
        usage=("usage example:\n"
               "\tNOTE: Only KQ7742 and KQ7749 support this demo.\n"
               "\t{argv0} -I 0 -w 1920 -h 1080 -W 2560 -H 1440 -o 1 -r 1 -L 720\n"
               "\t-w | --width: VI width, Default:2560\n"
               "\t-h | --height: VI height, Default:1440\n"
               "\t-W | --maxWidth: sensor output resolution max width, Default:2560\n"
               "\t-H | --maxHeight: sensor output resolution max height, Default:1440\n"
               "\t-c | --frame_cnt: frame number of output, Default:-1\n"
               "\t-I | --camid: camera ctx id, Default 0. 0:qmisp_mainpath,1:qmisp_selfpath,2:qmisp_bypasspath\n"
               "\t-o: output path, Default:0  0 or 1 /data/test_0.yuv\n"
               "\t-r: enable wrap mode, Default: 1\n"
               "\t-L: config wrap line, line cnt [128, maxHeight]\n"),
        usage_cases=[
            (["--help"], 0, ""),
            # Options that this program does not take, though its usage text or its option table may name them.
            (["-c", "10"], 2, ""),
            (["-C", "8"], 2, "{argv0}: invalid option -- 'C'\n"),
            (["-D", "5"], 2, "{argv0}: invalid option -- 'D'\n"),
            (["-l", "5"], 2, "{argv0}: invalid option -- 'l'\n"),
            (["--frame_cnt", "5"], 2, "{argv0}: unrecognized option '--frame_cnt'\n"),
            (["--aiq"], 2, ""),
            (["--aiq=1"], 2, ""),
            (["--pixel_format"], 2, ""),
            (["--device_name", "x"], 2, ""),
            (["--camera_num", "1"], 2, ""),
            (["-d", "x"], 2, ""),
            (["-n", "1"], 2, ""),
            (["-w", "640", "-c", "3", "-h", "480"], 2, ""),
            # Abbreviated long options, each one that two options begin with.
            (["--he=x"], 2, "{argv0}: option '--he=x' is ambiguous; possibilities: '--height' '--help'\n"),
            (["--max", "100"], 2, "{argv0}: option '--max' is ambiguous; possibilities: '--maxWidth' '--maxHeight'\n"),
            (["--wra", "0"], 2, "{argv0}: option '--wra' is ambiguous; possibilities: '--wrap' '--wrap_line'\n"),
            (["-w", "640", "--codec"], 2, "{argv0}: option '--codec' requires an argument\n")],
        reports=[((), cam_wrap_encode.report())],
        # The failure line has no line break: the exit report follows on the same line.
        failed_start=FailedStart(cam_wrap_encode.report(), ("qm mpi sys init fail!test running exit:-1",)),
        # The encoder receives two frames, and the loop waits for a third: SIGINT ends the run.
        args=(*cam_wrap_encode.SMALL, "-L", "128", "--de_breath", "3", "--loop_count", "2"), until=2,
        setup=cam_wrap_encode.SETUP_CALLS, teardown=cam_wrap_encode.TEARDOWN_CALLS,
        failed_steps=(("QM_MPI_VENC_SetDeBreathEffect=0xA0048003",
                       "QM_MPI_VENC_SetDeBreathEffect failed (a0048003) in venc_wrap_init"),
                      ("QM_MPI_VI_ChnSaveFile=0xA0088003", "QM_MPI_VI_ChnSaveFile failed (a0088003) in vi_chn_save_file"),
                      # A check of the program's own, with the values as given.
                      ("", "wrap line check failed (-1 outside [128, 240]) in vi_chn_wrap_init",
                       (*cam_wrap_encode.SMALL, "-L", "-1", "--loop_count", "2"))),
        failed_teardown=FailedTeardown(
            "QM_MPI_VI_DisableChn=0xA008800A,QM_MPI_VI_DisableDev=0xA0088012",
            ["QM_MPI_VI_DisableChn a008800a", "QM_MPI_VI_DisableDev a0088012",
             f"test running exit:{signed(0xA0088012)}"], 1),
        banner="========vi_venc_wrap========", worker_failure="pthread_create vi_venc_wrap fail, error 11",
        logs=False),
}


def test_every_program_has_its_row():
    assert sorted(ROWS) == program_names()


def each(cases_of, label):
    """The parameters (program, *case) of every row's cases, `cases_of(row)`, each named by its
    program and `label(case)`."""
    return [pytest.param(name, *case, id=f"{name} {label(case)}") for name, row in ROWS.items()
            for case in cases_of(row)]


def command_line(case):
    return " ".join(case[0]) or "(defaults)"


def log_problems(run, name):
    """Problems with the program's own log lines of a run (see log_sites); a program that prints every
    line writes none."""
    if ROWS[name].logs:
        return log_site_problems(run, name)
    return [f"a log line of its own: [{l.level}][{l.function}:{l.line}] {l.text}" for l in run.program_log()]


def run_row(name, *args, **kwargs):
    """A run of the program whose own log lines point where they must."""
    run = run_program(name, *args, **kwargs)
    assert log_problems(run, name) == []
    return run


def run_table(name, **kwargs):
    """A run with the row's arguments, stopped where no budget ends it."""
    row = ROWS[name]
    stop = after_calls(PROGRAMS[name].release_call, row.until) if row.until else None
    return run_row(name, *row.args, stop=stop, **kwargs)


def assert_main_lines(run, name, texts):
    """main's lines are these, each logged at level 2; a program that prints every line ends its
    standard output with them, but for the platform's own lines (logged at line 0), which its shut-down
    may add after them (a saved file that fell behind the camera, on a busy machine)."""
    if ROWS[name].logs:
        assert main_lines(run) == [(2, text) for text in texts]
    else:
        assert run.program_stdout().endswith("".join(f"{text}\n" for text in texts))


# ---- Usage text and settings report ----

@pytest.mark.parametrize("name, args, status, stderr", each(lambda row: EVERY_USAGE_CASE + row.usage_cases,
                                                              command_line))
def test_option_it_does_not_handle_prints_the_usage_text_and_nothing_else(name, args, status, stderr):
    argv0 = ARGV0.format(name)
    run = run_row(name, *args, argv0=argv0)
    assert (run.returncode, run.stdout, run.stderr) == (status, ROWS[name].usage.format(argv0=argv0),
                                                        stderr.format(argv0=argv0))
    assert run.trace == [], "no platform call"


@pytest.mark.parametrize("name, args", each(lambda row: [(args,) for args in row.invalid_codecs], command_line))
def test_codec_outside_the_table_ends_the_program_before_its_report(name, args):
    run = run_row(name, *args)
    assert (run.returncode, run.stdout, run.stderr, run.trace) == (2, "ERROR: Invalid encoder type.\n", "", [])


@pytest.mark.parametrize("name, args, report", each(lambda row: row.reports, command_line))
def test_report_shows_the_values_as_read(name, args, report):
    # A platform that does not start ends the run right after the report.
    run = run_row(name, *args, env=PLATFORM_DOWN)
    assert run.plain_stdout().startswith(report + "qm mpi sys init fail!")


# ---- Failures ----

@pytest.mark.parametrize("name", ROWS)
def test_failed_platform_start_ends_the_run_with_its_lines_and_status(name, tmp_path):
    case = ROWS[name].failed_start
    run = run_row(name, *case.args, env=PLATFORM_DOWN, workdir=tmp_path)
    assert (run.returncode, run.stderr) == (case.status, "")
    assert run.plain_stdout() == case.report + "".join(f"{line}\n" for line in case.lines)
    assert_main_lines(run, name, case.lines)
    assert run.call_names() == list(case.calls)
    assert {call: run.calls(call)[0]["status"] for call in case.statuses} == case.statuses
    assert {path: (tmp_path / path).read_bytes() for path in case.files} == case.files


@pytest.mark.parametrize("name", ROWS)
def test_failed_teardown_steps_are_logged_and_the_teardown_goes_on(name):
    row = ROWS[name]
    case = row.failed_teardown
    run = run_table(name, env={"KESTRUM_FAULTS": case.faults})
    assert (run.returncode, run.stderr) == (case.status, "signal 2\n" if row.until else "")
    assert names(main_calls(run)) == row.setup + row.teardown
    assert_main_lines(run, name, case.lines)
    assert "not released" not in run.stdout


# A worker whose thread cannot start (the shim fails it with EAGAIN): why, and the run's last line.
WORKER_START_CAUSE = "Resource temporarily unavailable (not enough memory, or the limit of threads reached)"
WORKER_START_FAILED = f"exit status 1: pthread_create failed ({WORKER_START_CAUSE}) in main\n"


@pytest.mark.parametrize("name", ROWS)
def test_worker_that_cannot_start_is_reported_and_not_joined(name):
    row = ROWS[name]
    run = run_table(name, env=shim_env(SHIM_FAIL_WORKER_START="1"))
    assert (run.returncode, run.stderr) == (1, WORKER_START_FAILED), "nothing ran"
    assert row.banner not in run.stdout
    assert run.call_names() == row.setup + row.teardown, "main's calls only"
    # The line after the failure's says why: EAGAIN with a stack that fits is memory or the thread limit.
    assert_main_lines(run, name, [row.worker_failure, f"pthread_create: {WORKER_START_CAUSE}", *NORMAL_END])


@pytest.mark.parametrize("name, faults, line, args", each(lambda row: [(*case, None)[:3] for case in row.failed_steps],
                                                         lambda case: case[0] or " ".join(case[2])))
def test_exit_status_that_the_exit_report_does_not_give_names_the_first_step_that_failed(name, faults, line, args):
    """A step that fails lets the run go on, and its exit report says 0; its exit status 1 is explained by
    the last line on standard error, which names the first step that failed."""
    row, get_call = ROWS[name], PROGRAMS[name].get_call

    def stop(trace):  # once the worker's gets have failed three times, or the pipeline runs after all
        gets = [c for c in trace if c["call"] == get_call]
        return len(gets) - ok_count(gets, get_call) >= 3 or ok_count(gets, get_call) >= 150

    run = run_row(name, *(args or row.args), env={"KESTRUM_FAULTS": faults}, stop=stop)
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == f"exit status 1: {line}"
    assert "test running exit:0\n" in run.plain_stdout()
    faulted = {entry.split("=")[0].split("#")[0] for entry in faults.split(",") if entry}
    assert ended_in_order(run, PROGRAMS[name], faulted=faulted) == []


@pytest.mark.parametrize("name", ROWS)
def test_stop_signal_after_the_last_line_adds_none_and_keeps_the_status(name):
    """SIGINT as the process exits, after main's last line (the exit status line of a worker that could
    not start): there is nothing left to stop, so no line follows it and the status stands."""
    run = run_table(name, env=shim_env(SHIM_FAIL_WORKER_START="1", SHIM_SIGINT_AT_EXIT="1"))
    assert (run.returncode, run.stderr) == (1, WORKER_START_FAILED)


@pytest.mark.parametrize("name", ROWS)
def test_exit_status_that_the_exit_report_gives_has_no_line_of_its_own(name):
    """A teardown whose camera device cannot be disabled: the exit report carries the status, and the exit
    status 1 needs no further word."""
    row = ROWS[name]
    run = run_table(name, env={"KESTRUM_FAULTS": "QM_MPI_VI_DisableDev=0xA0088012"})
    assert (run.returncode, run.stderr) == (1, "signal 2\n" if row.until else "")


@pytest.mark.parametrize("name", ROWS)
def test_sigint_during_set_up_still_starts_the_worker_which_leaves_at_once(name):
    row = ROWS[name]
    run = run_table(name, env=shim_env(SHIM_SIGINT_BEFORE=row.setup_sigint_point))
    assert (run.returncode, run.stderr) == (0, "signal 2\n")
    assert row.banner + "\n" in run.stdout
    assert worker_calls(run) == [], "the worker takes nothing from the platform"
    assert run.call_names() == row.setup + row.teardown
    assert_main_lines(run, name, NORMAL_END)


@pytest.mark.parametrize("name, case", each(lambda row: [(case,) for case in row.failed_stops],
                                             lambda case: case[0].faults))
def test_failed_stop_of_the_reception_ends_the_process_with_that_status(name, case):
    row, program = ROWS[name], PROGRAMS[name]
    stop = after_calls(program.get_call, 3, ok_only=False) if case.sigint else None
    run = run_row(name, *case.args, env={"KESTRUM_FAULTS": case.faults}, stop=stop)
    assert run.returncode == case.status
    assert names(main_calls(run)) == row.setup + row.teardown[:row.teardown.index(program.stop_call) + 1]
    assert (run.calls(program.stop_call)[0]["status"] & 0xFF or 1) == case.status
    assert "test running exit" not in run.stdout
    assert main_lines(run)[-1][1].startswith("QM_MPI_VI_DisableChn ")


# ---- Where the log lines point ----

@pytest.mark.parametrize("name", ROWS)
def test_log_lines_of_a_normal_run_point_at_the_line_that_wrote_them(name, tmp_path):
    row = ROWS[name]
    run = run_normal(PROGRAMS[name], tmp_path)
    assert log_problems(run, name) == []
    assert_main_lines(run, name, NORMAL_END)
    for function, text in row.normal_log:
        assert any(l.function == function and re.fullmatch(text, l.text) for l in run.program_log()), \
            f"no line of {function} like {text!r}"


# ---- The call trace's times and status names ----

@pytest.mark.parametrize("name", ROWS)
def test_trace_times_each_call_and_names_each_failing_platform_status(name, tmp_path):
    run = run_normal(PROGRAMS[name], tmp_path)
    # A thread's calls follow one another: each begins after the one before it has returned.
    for thread in {c["thread"] for c in run.trace}:
        calls = [c for c in run.trace if c["thread"] == thread]
        for before, after in zip(calls, calls[1:]):
            assert 0 <= before["dur_ns"] and before["ts_ns"] + before["dur_ns"] <= after["ts_ns"], (before, after)
    failed = [c for c in run.trace if c["status"] != 0 and c["call"] != "QM_MPI_MB_Handle2VirAddr"]
    assert failed, "a normal run asks for something not there yet (the camera device's attributes)"
    assert all(re.fullmatch(r"ERR_CODE_[A-Z_]+", c["status_name"]) for c in failed), failed
    assert not any("status_name" in c for c in run.trace if c not in failed)
    # Each call's start in seconds from the run's start, to the microsecond: one start for every line.
    starts = {c["ts_ns"] // 1000 - round(c["t_s"] * 1e6) for c in run.trace}
    assert max(starts) - min(starts) <= 1 and all(c["t_s"] >= 0 for c in run.trace), starts


# The keys of a trace line without its records: everything but "recs".
LINE_KEYS = {"n", "t_s", "thread", "call", "args", "status", "ts_ns", "dur_ns"}


def test_a_trace_without_records_tells_the_same_calls_in_short_lines(tmp_path):
    """KESTRUM_TRACE_RECORDS=0 leaves the records out: the same calls with the same arguments and
    statuses as with them, each line a few hundred characters at most."""
    program = PROGRAMS["cam_scale_encode"]
    for folder in ("full", "short"):
        (tmp_path / folder).mkdir()
    full = run_normal(program, tmp_path / "full")
    short = run_program(program.name, *program.args, env={**FAST, "KESTRUM_TRACE_RECORDS": "0"},
                        workdir=tmp_path / "short")
    assert short.returncode == full.returncode == 0, short.stderr
    assert all(set(c) - {"status_name"} == LINE_KEYS for c in short.trace), short.trace[:3]
    assert all(set(c) - {"status_name"} == LINE_KEYS | {"recs"} for c in full.trace), full.trace[:3]
    shape = lambda run: [(c["call"], c["args"], c["status"]) for c in main_calls(run)]
    assert shape(short) == shape(full)
    assert max(map(len, short.trace_path.read_text().splitlines())) < 300


@pytest.mark.parametrize("value", ["2", "no", "00"])
def test_records_setting_other_than_0_or_1_stops_the_start_with_one_line(value, tmp_path):
    program = PROGRAMS["cam_scale_encode"]
    run = run_program(program.name, *program.args, env={"KESTRUM_TRACE_RECORDS": value}, workdir=tmp_path)
    assert run.returncode != 0
    assert run.stderr == f'kestrum: KESTRUM_TRACE_RECORDS="{value}" is not valid: expected 0 or 1\n'
    assert (run.trace[0]["call"], run.trace[0]["status_name"]) == ("QM_MPI_SYS_Init", "ERR_CODE_BAD_CONFIG")
