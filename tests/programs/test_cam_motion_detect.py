"""cam_motion_detect on the stand-in platform: the detector channel record byte for byte, the lines
printed for each kind of result set (scripted through KESTRUM_IVS_SCRIPT), every set released once,
its own failure paths and the teardown order. What it does like every program is in
test_cam_every_program.py."""

import re

from conftest import (after_calls, bind_point, hex32, main_calls, names, record, record_bytes, run_program, signed,
                      word, worker_calls)

PROGRAM = "cam_motion_detect"

REGION_LINE = re.compile(r"^(\d+): \[(-?\d+), (-?\d+), (-?\d+), (-?\d+)\]$")

MAIN_SETUP = ["QM_MPI_SYS_Init", "QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
              "QM_MPI_VI_EnableDev", "QM_MPI_VI_SetDevBindPipe", "QM_MPI_VI_SetChnAttr", "QM_MPI_VI_EnableChn",
              "QM_MPI_IVS_CreateChn", "QM_MPI_SYS_Bind"]
TEARDOWN = ["QM_MPI_SYS_UnBind", "QM_MPI_IVS_DestroyChn", "QM_MPI_VI_DisableChn", "QM_MPI_VI_DisableDev",
            "QM_MPI_SYS_Exit"]

NO_DATA = 0xA015800E  # the detector's status for a get that ended without a result set


def expected_ivs_record(width, height):
    return record(912, {0: 3, 4: width, 8: height, 28: 30, 40: 1, 44: 5, 56: 1, 60: 1, 64: 7})


def worker_output(run):
    """Standard output between the worker's banner and the first teardown line."""
    lines = run.stdout.splitlines()
    start = lines.index("========GetMediaBuffer0========") + 1
    end = next(i for i, l in enumerate(lines) if "QM_MPI_VI_DisableChn" in l or "QM_MPI_SYS_UnBind fail" in l)
    return lines[start:end]


def get_fail_line(status):
    return f"QM_MPI_IVS_GetResults fail {hex32(status)}"


def without_log_prefix(lines):
    return [re.sub(r"^\[\d+\]\[[^\]]*\] ", "", l) for l in lines]


def test_default_run_reports_creates_binds_and_tears_down_in_order():
    run = run_program(PROGRAM, stop=after_calls("QM_MPI_IVS_ReleaseResults", 3))
    assert run.returncode == 0
    assert run.stdout.startswith("#Resolution: 1920x1080\n#CameraIdx: 0\n\nvi_dev_init\n")
    assert "bind VI channel 0 to IVS channel 0\n========GetMediaBuffer0========\n" in run.stdout
    assert run.stderr == "signal 2\n"

    create = run.calls("QM_MPI_IVS_CreateChn")[0]
    assert create["args"] == [0]
    assert record_bytes(create, 0) == expected_ivs_record(1920, 1080)
    bind = run.calls("QM_MPI_SYS_Bind")[0]
    assert [record_bytes(bind, 0), record_bytes(bind, 1)] == [bind_point(8, 0, 0), bind_point(21, 0, 0)]
    unbind = run.calls("QM_MPI_SYS_UnBind")[0]
    assert unbind["recs"] == bind["recs"]

    assert names(main_calls(run)) == MAIN_SETUP + TEARDOWN
    assert all(c["status"] == 0 for c in run.trace if c["call"] in TEARDOWN)
    assert set(names(worker_calls(run))) == {"QM_MPI_IVS_GetResults", "QM_MPI_IVS_ReleaseResults"}
    assert all(c["args"] == [0, -1] for c in run.calls("QM_MPI_IVS_GetResults"))

    log = run.log()
    assert [l.text for l in log[-3:]] == ["QM_MPI_VI_DisableChn 0", "QM_MPI_VI_DisableDev 0", "test running exit:0"]
    assert (log[-1].level, log[-1].function) == (2, "main")
    assert "not released by the program" not in run.stdout


def test_moving_pattern_is_reported_as_regions_inside_the_picture():
    run = run_program(PROGRAM, "-w", "640", "-h", "360", "-I", "2",
                      stop=after_calls("QM_MPI_IVS_ReleaseResults", 40))
    assert run.returncode == 0
    assert record_bytes(run.calls("QM_MPI_IVS_CreateChn")[0], 0) == expected_ivs_record(640, 360)
    assert word(run.calls("QM_MPI_SYS_Bind")[0], 0, 8) == 2
    assert run.calls("QM_MPI_VI_DisableChn")[0]["args"] == [0, 2]
    regions = [REGION_LINE.match(l) for l in worker_output(run) if not l.startswith("[")]
    assert regions and all(regions), worker_output(run)
    for m in regions:
        left, top, right, bottom = (int(v) for v in m.groups()[1:])
        assert 0 <= left < right <= 640 and 0 <= top < bottom <= 360, m.group(0)
    # The indices of each set count up from 0.
    indices = [int(m.group(1)) for m in regions]
    assert all(b in (0, a + 1) for a, b in zip(indices, indices[1:]))


SCRIPT = """\
# word 1 without entries, word 1 with three, words 2 and 0 with entries, word 1 with one
1
1: 10 20 30 40; 50 60 70 80; -1 -2 1920 1080
2: 1 2 3 4; 5 6 7 8
0: 9 10 11 12
1: 100 200 300 400
"""


def test_result_sets_print_only_valid_entries_and_every_set_is_released_once(tmp_path):
    script = tmp_path / "ivs.script"
    script.write_text(SCRIPT)
    run = run_program(PROGRAM, "-w", "640", "-h", "360",
                      env={"KESTRUM_IVS_SCRIPT": str(script), "KESTRUM_FAULTS": "QM_MPI_IVS_GetResults#3=-7"},
                      stop=after_calls("QM_MPI_IVS_ReleaseResults", 5), workdir=tmp_path)
    assert run.returncode == 0
    lines = without_log_prefix(worker_output(run))
    expected = ["0: [10, 20, 30, 40]", "1: [50, 60, 70, 80]", "2: [-1, -2, 1920, 1080]",
                get_fail_line(-7), "0: [100, 200, 300, 400]"]
    assert lines[:len(expected)] == expected
    # Once the script is used up, each get ends with no data after a second.
    assert set(lines[len(expected):]) <= {get_fail_line(NO_DATA)}

    worker = [c for c in worker_calls(run) if c["call"].startswith("QM_MPI_IVS_")]
    gets = [c for c in worker if c["call"] == "QM_MPI_IVS_GetResults"]
    assert [c["status"] for c in gets[:6]] == [0, 0, -7, 0, 0, 0]
    assert all(c["status"] == signed(NO_DATA) for c in gets[6:])
    # Each obtained set is released once, in the same pass; a failed get releases nothing.
    for call, after in zip(worker, worker[1:] + [None]):
        if call["call"] == "QM_MPI_IVS_GetResults":
            assert (after is not None and after["call"] == "QM_MPI_IVS_ReleaseResults") == (call["status"] == 0)
    releases = run.calls("QM_MPI_IVS_ReleaseResults")
    assert [word(c, 0, 0) for c in releases] == [1, 1, 2, 0, 1]
    assert all(c["status"] == 0 and c["args"] == [0] for c in releases)
    assert "not released by the program" not in run.stdout


def test_failed_bind_skips_the_worker_and_the_teardown():
    bind_status = 0xA0028009
    run = run_program(PROGRAM, env={"KESTRUM_FAULTS": f"QM_MPI_SYS_Bind={bind_status:#x}"})
    assert run.returncode == 1
    assert run.plain_stdout().endswith("bind VI channel 0 to IVS channel 0\nQM_MPI_SYS_Bind VI to IVS fail\n"
                                       f"test running exit:{signed(bind_status)}\n")
    assert "GetMediaBuffer0" not in run.stdout
    assert run.call_names()[-2:] == ["QM_MPI_SYS_Bind", "QM_MPI_SYS_Exit"]
    assert [l.level for l in run.log()] == [2, 2]


def test_failed_detector_creation_still_binds_and_the_loop_does_not_spin():
    create_status = 0xA0158003
    run = run_program(PROGRAM, "-w", "640", "-h", "360",
                      env={"KESTRUM_FAULTS": f"QM_MPI_IVS_CreateChn={create_status:#x}"},
                      stop=after_calls("QM_MPI_IVS_GetResults", 1, ok_only=False))
    assert run.returncode == 1  # the run goes on, but the detector was not set up
    log = run.log_texts()
    unexist = 0xA0158005
    assert log[0] == f"ivs create failed:{create_status:x}"
    assert run.calls("QM_MPI_SYS_Bind")[0]["status"] == 0
    # A get on the channel that was never created answers only after a second, so the worker
    # made one or two of them before it saw the stop.
    gets = run.calls("QM_MPI_IVS_GetResults")
    assert 1 <= len(gets) <= 2 and all(c["status"] == signed(unexist) for c in gets)
    assert log[1:1 + len(gets)] == [get_fail_line(unexist)] * len(gets)
    assert log[1 + len(gets):] == [f"QM_MPI_IVS_DestroyChn fail {unexist:x}", "QM_MPI_VI_DisableChn 0",
                                   "QM_MPI_VI_DisableDev 0", "test running exit:0"]
    assert run.calls("QM_MPI_IVS_ReleaseResults") == []

