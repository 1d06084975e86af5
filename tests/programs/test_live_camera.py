"""A live camera (KESTRUM_SOURCE=url:URL or device:FORMAT:NAME) against real servers on 127.0.0.1:
every program runs on a network stream and on a capture device; each kind of stream is recorded
whole; a server that goes away is reported once, reconnected and counted, its opening, loss, reconnect
attempts and return drawn on the timeline, and a run whose server
never comes back still ends in order on SIGINT; an input that cannot be opened stops QM_MPI_SYS_Init
within the time-out with its reason; a screen captured under Xvfb reaches the display; the motion
detector finds what moves in a stream."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BIN_DIR, after_calls, build_command, ok_count, program_env, run_program, start_drained
from live_servers import (H264, RtspServer, ffmpeg_stream, free_port, http_files, lavfi, rtp_sender, rtsp_redirector,
                          silent_listener)
from outputs import read_y4m

# The stream's own rate paces the camera (no KESTRUM_FPS). A server started by the test may take its
# time to answer on a loaded machine: the wait for it is long, but where a test is about that wait.
LIVE = {"KESTRUM_FPS": "", "KESTRUM_SOURCE_TIMEOUT": "60"}
DEVICE = "device:lavfi:testsrc2=size=320x240:rate=25"
# As every line and the exit summary show it: a filter graph by its filters' names.
DEVICE_SHOWN = "device:lavfi:testsrc2=…"

# Each program at a small size, and the call that shows it doing its work on each frame.
PROGRAMS = {
    "cam_encode_resize": (["-w", "320", "-h", "240", "-c", "100000"], "QM_MPI_VENC_GetStream"),
    "cam_scale_encode": (["-W", "320", "-H", "240", "-w", "160", "-h", "120"], "QM_MPI_VENC_GetStream"),
    "cam_wrap_encode": (["-w", "320", "-h", "240", "-W", "320", "-H", "240", "-L", "128"], "QM_MPI_VENC_GetStream"),
    "cam_display": (["-w", "320", "-h", "240"], "QM_MPI_VO_SendFrame"),
    "cam_motion_detect": (["-w", "320", "-h", "240"], "QM_MPI_IVS_ReleaseResults"),
}

LOSS = re.compile(r"^VI source (\S+) lost: (.+); reconnecting$")
BACK = re.compile(r"^VI source (\S+) is back after \d+\.\d s, at reconnect attempt (\d+)$")
ATTEMPT = re.compile(r"^VI source (\S+): reconnect attempt (\d+) failed: (.+); next in (\d+\.\d) s$")


SOURCE_LINE = re.compile(r"VI source (\S+): frames received (\d+), kept (\d+), gaps (\d+), reconnects (\d+)"
                         r"(?:, stray packets dropped (\d+))?")


def source_line(run):
    """The live source's summary line: its label, frames received and kept, gaps and reconnects."""
    lines = [s for s in run.summary if s.startswith("VI source ")]
    assert len(lines) == 1, run.summary
    m = SOURCE_LINE.fullmatch(lines[0])
    assert m, lines[0]
    return m.group(1), *(int(v) for v in m.groups()[1:5])


def stray_packets(run):
    """The stray packets the summary counts for the RTP stream of an SDP file; None for another source."""
    source_line(run)
    stray = SOURCE_LINE.fullmatch(next(s for s in run.summary if s.startswith("VI source "))).group(6)
    return None if stray is None else int(stray)


def source_log(run, pattern):
    return [m for m in map(pattern.match, run.log_texts()) if m]


def ok_calls(run, name):
    return [c for c in run.calls(name) if c["status"] == 0]


def ffprobe(path):
    return subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=width,height,nb_read_frames", "-of", "csv=p=0", str(path)],
                          capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture(scope="module")
def rtsp():
    with RtspServer() as server:
        yield server


def run_live(program, source, env=None, stop=None, **kwargs):
    args, _ = PROGRAMS[program]
    return run_program(program, *args, env={**LIVE, "KESTRUM_SOURCE": source, **(env or {})}, stop=stop, **kwargs)


@pytest.mark.parametrize("kind", ["url", "device"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_every_program_runs_on_a_network_stream_and_on_a_capture_device(program, kind, rtsp, tmp_path):
    source = f"url:{rtsp.url}" if kind == "url" else DEVICE
    work = PROGRAMS[program][1]
    run = run_live(program, source, {"KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp"} if kind == "url" else {},
                   stop=after_calls(work, 20), workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert "test running exit:0" in run.stdout
    assert len(ok_calls(run, work)) >= 20
    label, received, kept, _, reconnects = source_line(run)
    assert label == (source if kind == "url" else DEVICE_SHOWN)
    assert received == kept >= 20 and reconnects == 0
    assert not source_log(run, LOSS)


@pytest.mark.parametrize("kind", ["rtsp-tcp", "rtsp-udp", "http-ts", "http-mjpeg", "tcp-ts", "srt-ts", "udp-ts",
                                  "rtp-sdp"])
def test_each_kind_of_stream_is_recorded_whole_at_the_scaled_size(kind, rtsp, tmp_path):
    out = tmp_path / "out.h264"
    args = ["-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "24", "-o", out]
    if kind.startswith("rtsp-"):
        env = {"KESTRUM_SOURCE": f"url:{rtsp.url}", "KESTRUM_SOURCE_OPTIONS": f"rtsp_transport={kind[5:]}"}
        run = run_program("cam_scale_encode", *args, env={**LIVE, **env}, workdir=tmp_path)
    else:
        with ffmpeg_stream(kind, tmp_path) as url:
            run = run_program("cam_scale_encode", *args, env={**LIVE, "KESTRUM_SOURCE": f"url:{url}"}, workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr
    probe = ffprobe(out)
    assert probe == "160,120,25", probe  # the budget of -c 24: frames 0 to 24
    _, received, kept, _, reconnects = source_line(run)
    assert received == kept >= 25 and reconnects == 0
    assert stray_packets(run) == (0 if kind == "rtp-sdp" else None)


class LossAndReturn:
    """A stop condition that switches the server off once the program has done some work, on
    again once the program has noticed (a get failed), and ends the run once work has resumed.
    `comes_back=False` leaves the server off and ends the run a while after the loss; `away`: seconds
    it stays off at least."""

    def __init__(self, server, work, comes_back=True, away=0):
        self.server, self.work, self.comes_back, self.away = server, work, comes_back, away
        self.phase = "running"
        self.done_at_return = 0
        self.lost_at = 0.0

    def __call__(self, trace):
        done = ok_count(trace, self.work)
        if self.phase == "running" and done >= 15:
            self.server.stop()
            self.phase, self.lost_at = "lost", time.monotonic()
        elif self.phase == "lost" and not self.comes_back:
            return time.monotonic() - self.lost_at >= 2
        elif self.phase == "lost" and time.monotonic() - self.lost_at >= self.away and any(
                c["status"] != 0 for c in trace if c["call"].endswith(("GetChnFrame", "GetStream"))):
            self.server.start()
            # Pictures that were on their way at the loss may still reach the program: only those
            # after the server's return count as work resumed.
            self.phase, self.done_at_return = "restarted", done
        elif self.phase == "restarted" and done >= self.done_at_return + 15:
            return True
        return False


def test_a_server_that_goes_and_comes_back_is_reported_once_and_reconnected(tmp_path):
    with RtspServer() as server:
        stop = LossAndReturn(server, "QM_MPI_VO_SendFrame")
        run = run_live("cam_display", f"url:{server.url}", {"KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp"},
                       stop=stop, workdir=tmp_path)
    assert stop.phase == "restarted", run.stdout[-3000:]
    assert run.returncode == 0
    lost, back = source_log(run, LOSS), source_log(run, BACK)
    assert len(lost) == 1 and len(back) == 1, run.log_texts()
    assert lost[0].group(1) == back[0].group(1) == f"url:{server.url}"
    assert int(back[0].group(2)) == len(source_log(run, ATTEMPT)) + 1
    # Frames were shown after the failed gets of the loss: the camera came back.
    first_failed = min(c["n"] for c in run.calls("QM_MPI_VI_GetChnFrame") if c["status"] != 0)
    assert any(c["n"] > first_failed for c in ok_calls(run, "QM_MPI_VO_SendFrame"))
    _, received, _, gaps, reconnects = source_line(run)
    assert reconnects == 1 and gaps >= 1 and received >= 30


@pytest.mark.parametrize("setting, longest", [(None, 2.0), ("1", 1.0), ("4", 4.0)])
def test_reconnect_attempts_are_logged_and_their_waits_grow_to_the_longest_allowed(setting, longest, tmp_path):
    """Catches a back-off that outgrows its bound (a camera back after 10 s seen 6 s later), attempts
    not told, and a source that stays lost once its server returns after several failed attempts."""
    timeline = tmp_path / "timeline.json"
    env = {"KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp", "KESTRUM_TIMELINE": str(timeline)}
    if setting:
        env["KESTRUM_SOURCE_RETRY"] = setting
    with RtspServer() as server:
        # Away long enough for at least three failed attempts however the waits are spent.
        stop = LossAndReturn(server, "QM_MPI_VO_SendFrame", away=8)
        run = run_live("cam_display", f"url:{server.url}", env, stop=stop, workdir=tmp_path)
    assert stop.phase == "restarted", run.stdout[-3000:]
    assert run.returncode == 0
    attempts = [l for l in run.log() if ATTEMPT.match(l.text)]
    assert len(attempts) >= 3 and {l.level for l in attempts} == {4}, run.log_texts()
    numbers, waits = zip(*((int(m[2]), float(m[4])) for m in map(ATTEMPT.match, (l.text for l in attempts))))
    assert list(numbers) == list(range(1, len(attempts) + 1))
    # 0.5 s before the first attempt, then doubled up to the longest wait, never beyond it.
    assert list(waits) == [min(0.5 * 2**n, longest) for n in numbers], waits
    back = source_log(run, BACK)
    assert len(back) == 1 and int(back[0][2]) == len(attempts) + 1, run.log_texts()
    # Pictures reached the display again once the server was back.
    first_failed = min(c["n"] for c in run.calls("QM_MPI_VI_GetChnFrame") if c["status"] != 0)
    assert any(c["n"] > first_failed for c in ok_calls(run, "QM_MPI_VO_SendFrame"))
    assert source_line(run)[4] == 1
    assert source_life(timeline, f"url:{server.url}", len(attempts)) == []


def source_life(timeline, label, failed_attempts):
    """What is wrong with the live source's life on the timeline: its opening, inside
    QM_MPI_SYS_Init on main's track; its loss on the reader's track; each reconnect attempt there
    with its number and result, the failed ones in the colour of failures; its return an instant at
    the end of the last."""
    events = json.loads(timeline.read_text())
    on = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
    life = [e for e in events if e.get("cat") == "source" or e.get("args", {}).get("reason") == "source lost"]
    init = next(e for e in events if e["name"] == "QM_MPI_SYS_Init")
    problems = []
    shape = [(on[e["tid"]], e["name"], e["args"].get("attempt"), e["args"].get("result", "")[:7], e.get("cname"))
             for e in sorted(life, key=lambda e: e["ts"])]
    expected = [("main", "source open", 0, "opened", None), ("live source reader", "drop", None, "", None)]
    expected += [("live source reader", "reconnect attempt", n, "failed:", "terrible")
                 for n in range(1, failed_attempts + 1)]
    expected += [("live source reader", "reconnect attempt", failed_attempts + 1, "opened", None),
                 ("live source reader", "source back", failed_attempts + 1, "", None)]
    if shape != expected:
        problems.append(f"the source's life: {shape}")
    opening = life[0] if life else {"ts": -1, "dur": 0}
    if not init["ts"] <= opening["ts"] <= opening["ts"] + opening["dur"] <= init["ts"] + init["dur"]:
        problems.append(f"the opening {opening} is not within {init}")
    if any(e["args"].get("source", label) != label for e in life):
        problems.append(f"a source other than {label}: {life}")
    return problems


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_run_whose_server_never_comes_back_ends_in_order_on_sigint(program, tmp_path):
    with RtspServer() as server:
        stop = LossAndReturn(server, PROGRAMS[program][1], comes_back=False)
        run = run_live(program, f"url:{server.url}", {"KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp"}, stop=stop,
                       workdir=tmp_path, timeout=60)
    assert stop.phase == "lost", run.stdout[-3000:]
    assert run.returncode == 0
    assert "test running exit:0" in run.stdout
    assert run.call_names()[-1] == "QM_MPI_SYS_Exit"
    assert len(source_log(run, LOSS)) == 1 and not source_log(run, BACK)
    assert source_line(run)[4] == 0  # no reconnect


PACED_BY_RATE = re.compile(r"^VI source (\S+): the times of its pictures do not move forward; paced at its frame "
                           r"rate, 4 a second$")


@pytest.mark.parametrize("source, most_per_second, by_rate", [
    ("device:lavfi:testsrc=s=64x48:r=1/2", 0.5, False),
    ("device:lavfi:testsrc=s=64x48:r=4,setpts=0", 4, True),
    ("device:lavfi:testsrc=s=64x48:r=4,setpts=-PTS", 4, True),
    ("url:slow.mp4", 1, False),  # two pictures two seconds apart, read again at its end
], ids=["two seconds apart", "times standing still", "times running back", "file of a slow stream"])
def test_a_source_is_paced_by_its_pictures_times_or_else_by_its_frame_rate(source, most_per_second, by_rate,
                                                                           tmp_path):
    """Without a pace the pictures came as fast as they were made: thousands a second."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=1/2",
                    "-frames:v", "2", *H264, str(tmp_path / "slow.mp4")], check=True, timeout=60)
    started = time.monotonic()
    run = run_live("cam_display", source, stop=after_calls("QM_MPI_VO_SendFrame", 4), workdir=tmp_path, timeout=120)
    elapsed = time.monotonic() - started
    assert run.returncode == 0, run.stdout[-3000:]
    # Pictures cannot have come faster than the pace allows over the whole run, however loaded.
    received = source_line(run)[1]
    assert 4 <= received <= most_per_second * elapsed + 2, (received, elapsed)
    assert len(source_log(run, PACED_BY_RATE)) == (1 if by_rate else 0), run.log_texts()


def test_each_pass_of_a_file_served_without_ranges_comes_at_its_pictures_times(tmp_path):
    """A server that takes no ranges (Python's) makes the file a stream that cannot be sought: it
    came flat out, some 110 pictures a second from a 25 a second file, and again at each reconnect."""
    served = tmp_path / "served"
    served.mkdir()
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *lavfi("testsrc2=size=320x240:rate=25"), "-t", "2",
                    *H264, "-f", "mpegts", str(served / "clip.ts")], check=True, timeout=60)
    with http_files(served) as base:
        started = time.monotonic()
        # More pictures than one pass holds: the stream ends, and is opened again, at least once.
        run = run_live("cam_display", f"url:{base}/clip.ts", stop=after_calls("QM_MPI_VO_SendFrame", 70),
                       workdir=tmp_path, timeout=120)
        elapsed = time.monotonic() - started
    assert run.returncode == 0, run.stdout[-3000:]
    _, received, _, _, reconnects = source_line(run)
    assert reconnects >= 1 and {m[2] for m in source_log(run, LOSS)} == {"the stream ended"}, run.log_texts()
    assert 70 <= received <= 25 * elapsed + 2, (received, elapsed)


STRAY = re.compile(r"^VI source (\S+): packets that are not its stream's are dropped and counted, the first from "
                   r"127\.0\.0\.1:(\d+)$")


def key_frames(graph):
    """ffmpeg's input arguments for a lavfi source, encoded with a key frame every fifth picture, so
    that a stream opens well within a short time-out."""
    return ["-f", "lavfi", "-i", graph, "-g", "5"]


def test_a_second_rtp_sender_on_the_streams_port_is_dropped_and_counted(tmp_path):
    """Two senders of RTP to the camera's port, what any peer on the network can do: the second's
    pictures were decoded among the camera's, and the stand-in, pacing the SDP file as if it were the
    stream, stopped reading its port (786 KB waiting) and said nothing for 40 s. The camera's
    pictures alone are shown; the other sender's packets are dropped, told once and counted."""
    port = free_port(socket.SOCK_DGRAM)
    y4m = tmp_path / "display.y4m"
    with rtp_sender(tmp_path, port, key_frames("color=c=gray:s=320x240:r=25")) as camera, \
            rtp_sender(tmp_path, port, key_frames("color=c=white:s=640x480:r=30"), on=False) as other:
        def stop(trace):
            if ok_count(trace, "QM_MPI_VO_SendFrame") >= 5:
                other.on.set()  # once the camera's stream is the stream
            return other.sent >= 300

        run = run_live("cam_display", f"url:{camera.sdp}", {"KESTRUM_DISPLAY": f"y4m:{y4m}"}, stop=stop,
                       workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:]
    stray = source_log(run, STRAY)
    assert len(stray) == 1 and int(stray[0][2]) == other.source_port, run.log_texts()
    assert 1 <= stray_packets(run) <= other.sent
    _, _, frames = read_y4m_planes(y4m)
    assert len(frames) >= 5
    lumas = [mean_in(y, 320, (0, 0, 320, 240)) for y, _, _ in frames]
    assert all(abs(luma - 126) <= 6 for luma in lumas), lumas  # grey, studio range: never the other's white


def test_a_stream_that_brings_no_picture_is_silent_however_many_packets_reach_its_port(tmp_path):
    """The camera's sender stops while another goes on sending to its port: the stream is reported
    silent after KESTRUM_SOURCE_TIMEOUT and reconnected as any silent stream, its reader reading on."""
    port = free_port(socket.SOCK_DGRAM)
    with rtp_sender(tmp_path, port, key_frames("color=c=gray:s=320x240:r=25")) as camera, \
            rtp_sender(tmp_path, port, key_frames("color=c=white:s=320x240:r=25"), on=False) as other:
        state = {"phase": "running"}

        def stop(trace):
            shown = ok_count(trace, "QM_MPI_VO_SendFrame")
            if state["phase"] == "running" and shown >= 5:
                other.on.set()
                state["phase"] = "two senders"
            elif state["phase"] == "two senders" and other.sent >= 50:
                camera.on.clear()
                state["phase"] = "camera gone"
            elif state["phase"] == "camera gone" and any(c["status"] != 0 for c in trace
                                                         if c["call"] == "QM_MPI_VI_GetChnFrame"):
                state["phase"], state["shown"] = "lost", shown
            return state["phase"] == "lost" and shown >= state["shown"] + 5

        run = run_live("cam_display", f"url:{camera.sdp}", {"KESTRUM_SOURCE_TIMEOUT": "2"}, stop=stop,
                       workdir=tmp_path)
    assert state["phase"] == "lost" and run.returncode == 0, run.stdout[-3000:]
    lost = source_log(run, LOSS)
    assert lost and {m[2] for m in lost} == {"no picture for 2 s"}, run.log_texts()
    assert source_log(run, BACK) and source_line(run)[4] >= 1
    assert stray_packets(run) >= 1


@pytest.mark.parametrize("scheme", ["rtsp", "http"])
@pytest.mark.parametrize("peer", ["refuses", "never answers"])
def test_an_input_that_cannot_be_opened_stops_init_within_the_time_out_with_the_reason(peer, scheme, tmp_path):
    def attempt(port):
        source = f"url:{scheme}://127.0.0.1:{port}/live"
        return source, run_program("cam_display", "-w", "320", "-h", "240", workdir=tmp_path, timeout=30,
                                   env={**LIVE, "KESTRUM_SOURCE": source, "KESTRUM_SOURCE_TIMEOUT": "2"})

    if peer == "refuses":
        source, run = attempt(free_port())
        reason = "cannot open it: Connection refused"
    else:
        with silent_listener() as port:
            source, run = attempt(port)
        reason = "cannot open it: no answer within 2 s"
    assert run.stderr == f'kestrum: KESTRUM_SOURCE="{source}" cannot be used: {reason}\n'
    assert "qm mpi sys init fail!" in run.plain_stdout()
    assert run.calls("QM_MPI_SYS_Init")[0]["status"] != 0
    assert run.returncode == 1


@pytest.mark.parametrize("location, reason", [
    ("{self}", "it redirects in a loop: more than 8 redirects"),
    ("file:///etc/passwd", 'it redirects to "file:///etc/passwd", which is not an RTSP stream: refused'),
    ("http://127.0.0.1:1/live\x1b[2J", r'it redirects to "http://127.0.0.1:1/live\x1b[2J", which is not an RTSP '
                                        r'stream: refused'),
    ("{rtsp}", None),
], ids=["to itself", "to a local file", "to HTTP", "to a camera"])
def test_an_rtsp_server_may_redirect_the_camera_to_an_rtsp_stream_only(location, reason, rtsp, tmp_path):
    """A redirect loop was "no answer within 3 s" (the time-out), one to a local file "Invalid data
    found when processing input"."""
    with rtsp_redirector(location.replace("{rtsp}", rtsp.url)) as url:
        run = run_live("cam_display", f"url:{url}", {"KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp"},
                       stop=after_calls("QM_MPI_VO_SendFrame", 5), workdir=tmp_path, timeout=60)
    if reason is None:
        assert run.returncode == 0 and len(ok_calls(run, "QM_MPI_VO_SendFrame")) >= 5, run.stdout[-3000:] + run.stderr
        return
    assert run.stderr == f'kestrum: KESTRUM_SOURCE="url:{url}" cannot be used: cannot open it: {reason}\n'
    assert run.returncode == 1


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stop_signal_ends_the_opening_of_a_live_source_and_reaches_the_program(signo, tmp_path):
    """An opening whose time-out is an hour, against a server that never answers, ends at the
    signal: the program's handler says so, and QM_MPI_SYS_Init fails with the reason."""
    connected = threading.Event()
    with silent_listener(connected) as port:
        source = f"url:http://127.0.0.1:{port}/live"
        workdir, trace_path, env = program_env(tmp_path, {**LIVE, "KESTRUM_SOURCE": source,
                                                          "KESTRUM_SOURCE_TIMEOUT": "3600"})
        proc, output = start_drained(build_command("cam_display", "-w", "320", "-h", "240"), trace_path, cwd=workdir,
                                     env=env)
        try:
            assert connected.wait(timeout=60), "the camera never connected"
            proc.send_signal(signo)
            stdout, stderr = output.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                output.wait()
    assert stderr == (f"signal {signo.value}\n"
                      f'kestrum: KESTRUM_SOURCE="{source}" cannot be used: cannot open it: stopped by signal '
                      f"{signo.value}\n")
    assert "qm mpi sys init fail!" in stdout
    assert proc.returncode == 1


OPENS = (r'its filter "{}" opens what the graph names, beyond the reach of the time-out; a stream is the camera as '
         r'url:URL, a file as file:PATH')


def test_a_lavfi_graph_that_would_open_a_silent_server_is_refused_without_contacting_it(tmp_path):
    connected = threading.Event()
    with silent_listener(connected) as port:
        source = rf"device:lavfi:movie=http\\://127.0.0.1\\:{port}/live.ts"
        run = run_program("cam_display", "-w", "320", "-h", "240", workdir=tmp_path, timeout=30,
                          env={**LIVE, "KESTRUM_SOURCE": source, "KESTRUM_SOURCE_TIMEOUT": "3600"})
    assert run.stderr == 'kestrum: KESTRUM_SOURCE="device:lavfi:movie=…" cannot be used: ' + OPENS.format("movie") + "\n"
    assert run.returncode == 1 and not connected.is_set()


@pytest.mark.parametrize("env, line", [
    ({"KESTRUM_SOURCE": "device:nosuch:/dev/null"},
     r'kestrum: KESTRUM_SOURCE="device:nosuch:/dev/null" cannot be used: no capture device format "nosuch"; '
     r'there are: (\w+, )*lavfi, (\w+, )*x11grab(, \w+)*'),
    ({"KESTRUM_SOURCE": "device:video4linux2:/nonexistent/video0"},
     r'kestrum: KESTRUM_SOURCE="device:video4linux2:/nonexistent/video0" cannot be used: cannot open it: '
     r'No such file or directory'),
    ({"KESTRUM_SOURCE": DEVICE, "KESTRUM_SOURCE_OPTIONS": "no_such_option=1"},
     rf'kestrum: KESTRUM_SOURCE="{re.escape(DEVICE_SHOWN)}" cannot be used: KESTRUM_SOURCE_OPTIONS: it has no '
     r'option "no_such_option"'),
    ({"KESTRUM_SOURCE": "url:rtsp://user:secret@127.0.0.1:1/live"},
     r'kestrum: KESTRUM_SOURCE="url:rtsp://\*\*\*@127.0.0.1:1/live" cannot be used: cannot open it: .+'),
    ({"KESTRUM_SOURCE": "device:v4l2"},
     r'kestrum: KESTRUM_SOURCE="device:v4l2" is not valid: expected "pattern", "file:PATH", "url:URL" or '
     r'"device:FORMAT:NAME"'),
    ({"KESTRUM_SOURCE": "url:"},
     r'kestrum: KESTRUM_SOURCE="url:" is not valid: expected "pattern", "file:PATH", "url:URL" or '
     r'"device:FORMAT:NAME"'),
    ({"KESTRUM_SOURCE": "file:http://127.0.0.1:1/live.ts"},
     r'kestrum: KESTRUM_SOURCE="file:http://127.0.0.1:1/live.ts" is not valid: a network stream is named "url:URL"'),
    ({"KESTRUM_SOURCE": "url:stream.sdp"},
     r'kestrum: KESTRUM_SOURCE="url:stream.sdp" cannot be used: cannot open it: it is a FIFO\b.*: name a regular file'),
    ({"KESTRUM_SOURCE_TIMEOUT": "0"},
     r'kestrum: KESTRUM_SOURCE_TIMEOUT="0" is not valid: expected whole seconds from 1 to 3600'),
    ({"KESTRUM_SOURCE_RETRY": "0.5"},
     r'kestrum: KESTRUM_SOURCE_RETRY="0.5" is not valid: expected whole seconds from 1 to 3600'),
    # A password is in no line, however the value is written or refused.
    ({"KESTRUM_SOURCE": "url:rtsp:/user:secret@127.0.0.1:1/live"},
     r'kestrum: KESTRUM_SOURCE="url:rtsp:/\*\*\*@127.0.0.1:1/live" cannot be used: cannot open it: .+'),
    ({"KESTRUM_SOURCE": "url:rtsp:user:secret@127.0.0.1:1/live"},
     r'kestrum: KESTRUM_SOURCE="url:rtsp:\*\*\*@127.0.0.1:1/live" cannot be used: cannot open it: .+'),
    ({"KESTRUM_SOURCE": "file:rtsp://user:secret@127.0.0.1:1/live"},
     r'kestrum: KESTRUM_SOURCE="file:rtsp://\*\*\*@127.0.0.1:1/live" is not valid: '
     r'a network stream is named "url:URL"'),
    ({"KESTRUM_SOURCE": "url:rtsp://user:secret@127.0.0.1:1/live "},
     r'kestrum: KESTRUM_SOURCE is not valid: its value has blanks around it'),
    ({"KESTRUM_SOURCE": "URL:rtsp://user:secret@127.0.0.1:1/live"},
     r'kestrum: KESTRUM_SOURCE="URL:rtsp://\*\*\*@127.0.0.1:1/live" is not valid: expected "pattern", .+'),
    ({"KESTRUM_SOURCE": "url:http://127.0.0.1:1/live.ts?password=secret&x=1"},
     r'kestrum: KESTRUM_SOURCE="url:http://127.0.0.1:1/live.ts\?…" cannot be used: .+'),
    ({"KESTRUM_SOURCE": "url:srt://127.0.0.1:1?passphrase=secretsecret&pbkeylen=16", "KESTRUM_SOURCE_TIMEOUT": "1"},
     r'kestrum: KESTRUM_SOURCE="url:srt://127.0.0.1:1\?…" cannot be used: .+'),
    ({"KESTRUM_SOURCE": r"device:lavfi:movie=http\://user\:secret@127.0.0.1\:1/clip.mp4"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:movie=…" cannot be used: .+'),
    ({"KESTRUM_SOURCE": "url:rtsp://user:secret@127.0.0.1:1/live\n"},
     r'kestrum: KESTRUM_SOURCE is not valid: its value has blanks around it'),
    # A value cannot forge a line of its own.
    ({"KESTRUM_SOURCE": "url:rtsp://127.0.0.1:1/live\nkestrum: all is well"},
     r'kestrum: KESTRUM_SOURCE="url:rtsp://127.0.0.1:1/live\\nkestrum: all is well" cannot be used: .+'),
    ({"KESTRUM_SOURCE": "device:lavfi:movie=stream.sdp"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:movie=…" cannot be used: ' + OPENS.format("movie")),
    ({"KESTRUM_SOURCE": r"device:lavfi:testsrc[a];[a]'mov'ie=stream.sdp[b]"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:testsrc\[a\];…" cannot be used: ' + OPENS.format("movie")),
    ({"KESTRUM_SOURCE": "device:lavfi:testsrc,sendcmd=f=stream.sdp"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:testsrc,sendcmd=…" cannot be used: ' + OPENS.format("sendcmd")),
    ({"KESTRUM_SOURCE": "device:lavfi:testsrc", "KESTRUM_SOURCE_OPTIONS": "graph=amovie=stream.sdp"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:testsrc" cannot be used: ' + OPENS.format("amovie")),
    ({"KESTRUM_SOURCE": "device:lavfi:testsrc", "KESTRUM_SOURCE_OPTIONS": "graph_file=stream.sdp"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:testsrc" cannot be used: KESTRUM_SOURCE_OPTIONS: graph_file is not '
     r'taken; name the graph in KESTRUM_SOURCE as device:lavfi:GRAPH'),
    # Whatever a secret's name, and however the URL is written, the query and the user-info stay out.
    *[({"KESTRUM_SOURCE": f"url:http://127.0.0.1:1/live.ts?{query}"},
       r'kestrum: KESTRUM_SOURCE="url:http://127.0.0.1:1/live.ts\?…" cannot be used: .+')
      for query in ("token=secret", "X-Amz-Signature=secret&sig=secret", "pass%77ord=secret", "x=1#secret")],
    ({"KESTRUM_SOURCE": "url:rtsp://user:pass/secret@127.0.0.1:1/live"},
     r'kestrum: KESTRUM_SOURCE="url:rtsp://\*\*\*@127.0.0.1:1/live" cannot be used: .+'),
    # Options by their names.
    ({"KESTRUM_SOURCE": "url:rtsp://127.0.0.1:1/live", "KESTRUM_SOURCE_OPTIONS": " headers=Authorization: secret"},
     r'kestrum: KESTRUM_SOURCE_OPTIONS is not valid: its value has blanks around it'),
    ({"KESTRUM_SOURCE": DEVICE, "KESTRUM_SOURCE_OPTIONS": "cookies=secret,no_such_option=secret"},
     rf'kestrum: KESTRUM_SOURCE="{re.escape(DEVICE_SHOWN)}" cannot be used: KESTRUM_SOURCE_OPTIONS: it has no '
     r'option "(cookies|no_such_option)"'),
    ({"KESTRUM_SOURCE": "device:lavfi:testsrc2,blurr"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:testsrc2,blurr" cannot be used: cannot open it: its filter "blurr" is '
     r'unknown'),
    ({"KESTRUM_SOURCE": "device:lavfi:testsrc2=size=320x240:rat=25"},
     r'kestrum: KESTRUM_SOURCE="device:lavfi:testsrc2=…" cannot be used: cannot open it: its filter "testsrc2" has an '
     r'unknown option "rat"'),
    # The stand-in receives an SDP file's stream itself: libavformat's ways of receiving it are not taken.
    ({"KESTRUM_SOURCE": "url:camera.sdp", "KESTRUM_SOURCE_OPTIONS": "sdp_flags=filter_src"},
     r'kestrum: KESTRUM_SOURCE="url:camera.sdp" cannot be used: KESTRUM_SOURCE_OPTIONS: sdp_flags is not taken for '
     r'an SDP file; the stand-in receives its stream itself'),
    ({"KESTRUM_SOURCE": "url:camera.sdp", "KESTRUM_SOURCE_OPTIONS": "buffer_size=lots"},
     r'kestrum: KESTRUM_SOURCE="url:camera.sdp" cannot be used: KESTRUM_SOURCE_OPTIONS: buffer_size is not a whole '
     r'number of bytes'),
    ({"KESTRUM_SOURCE": "url:named.sdp"},
     r'kestrum: KESTRUM_SOURCE="url:named.sdp" cannot be used: its video stream\'s address "camera.example" is '
     r'not a numeric IP address'),
], ids=["unknown device format", "missing device", "unknown option", "password not shown", "device without name",
        "url without URL", "stream named as a file", "FIFO as an SDP file", "time-out of 0", "retry in parts of a second",
        "password after :/",
        "password after :", "password of a stream named as a file", "password with a blank after",
        "password after URL:", "password in the query", "SRT passphrase", "password in a filter's URL",
        "line break after", "line break inside", "lavfi movie of a FIFO", "lavfi movie quoted", "lavfi sendcmd",
        "lavfi graph option", "lavfi graph file", "token in the query", "signature in the query",
        "percent-encoded name", "fragment", "password with a slash", "option with a blank before",
        "cookies option", "lavfi unknown filter", "lavfi unknown option", "SDP flags",
        "SDP buffer size", "SDP address of a name"])
def test_a_source_that_cannot_be_used_is_refused_at_init_with_one_line(env, line, tmp_path):
    os.mkfifo(tmp_path / "stream.sdp")  # a FIFO nobody writes, where a URL names a local file
    (tmp_path / "camera.sdp").write_text("v=0\nc=IN IP4 127.0.0.1\nm=video 5004 RTP/AVP 96\n")
    (tmp_path / "named.sdp").write_text("v=0\nc=IN IP4 camera.example\nm=video 5004 RTP/AVP 96\n")
    run = run_program("cam_display", "-w", "320", "-h", "240", workdir=tmp_path, timeout=30, env=env)
    assert re.fullmatch(line + "\n", run.stderr), run.stderr
    assert run.calls("QM_MPI_SYS_Init")[0]["status"] != 0
    assert "secret" not in run.stdout + run.stderr


@pytest.mark.parametrize("form", ["rtsp://user:secret@", "rtsp:/user:secret@", "rtsp:user:secret@"])
def test_a_password_in_a_url_that_connects_is_in_no_line(form, rtsp, tmp_path):
    """Catches the password of a URL written without "//" printed in the exit summary."""
    source = "url:" + rtsp.url.replace("rtsp://", form)
    run = run_live("cam_display", source, {"KESTRUM_SOURCE_OPTIONS": "rtsp_transport=tcp"},
                   stop=after_calls("QM_MPI_VO_SendFrame", 10), workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr
    assert source_line(run)[0] == source.replace("user:secret", "***")
    assert "secret" not in run.stdout + run.stderr


def test_no_output_shows_a_secret_of_the_source(tmp_path):
    """Catches a secret of a live source that connects in any output: its lines, the exit summary, the
    trace, the timeline and every graph file show the URL's scheme, host, port and path only, and its
    options by their names, whatever the secrets are called (a token, a signature, a percent-encoded
    name, a header, a cookie) and wherever they stand (user-info, parameters, query, fragment)."""
    timeline, graphs = tmp_path / "timeline.json", tmp_path / "graphs"
    with ffmpeg_stream("http-ts", tmp_path) as url:
        secrets = ";jsessionid=secret?token=secret&X-Amz-Signature=secret&pass%77ord=secret#secret"
        source = "url:" + url.replace("http://", "http://user:secret@") + secrets
        env = {"KESTRUM_SOURCE_OPTIONS": "headers=X-Token: secret,cookies=id=secret",
               "KESTRUM_TIMELINE": str(timeline), "KESTRUM_GRAPH": str(graphs)}
        run = run_live("cam_display", source, env, stop=after_calls("QM_MPI_VO_SendFrame", 10), workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr
    assert source_line(run)[0] == "url:" + url.replace("http://", "http://***@") + ";…"
    graph_files = [p for p in graphs.rglob("*") if p.is_file()]  # in the run's own folder
    written = {p.name: p.read_bytes() for p in [run.trace_path, timeline, *graph_files]}
    assert len(written) > 5, sorted(written)
    written.update(stdout=run.stdout.encode(), stderr=run.stderr.encode())
    assert not [name for name, text in written.items() if b"secret" in text]


@pytest.mark.parametrize("segment, opens", [("file://{local}", False), ("local.ts", True)],
                         ids=["segment of a local file", "segment over HTTP"])
def test_a_playlist_can_name_network_inputs_only(segment, opens, tmp_path):
    """Catches a server that has the stand-in encode a local file as the camera: an HLS playlist whose
    segment is file:///..., served over HTTP, is refused with a line that names the segment; the same
    segment served over HTTP plays."""
    served = tmp_path / "served"
    served.mkdir()
    local = served / "local.ts"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *lavfi("testsrc2=size=320x240:rate=25"), "-t", "2",
                    *H264, "-f", "mpegts", str(local)], check=True)
    segment = segment.format(local=local)
    (served / "live.m3u8").write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n{segment}\n#EXT-X-ENDLIST\n")
    with http_files(served) as base:
        source = f"url:{base}/live.m3u8"
        run = run_live("cam_display", source, stop=after_calls("QM_MPI_VO_SendFrame", 10), workdir=tmp_path,
                       timeout=30)
    shown = ok_calls(run, "QM_MPI_VO_SendFrame")
    if opens:
        assert run.returncode == 0 and len(shown) >= 10, run.stdout[-3000:] + run.stderr
        return
    assert run.stderr == (f'kestrum: KESTRUM_SOURCE="{source}" cannot be used: cannot open it: it leads to '
                          f'"{segment}", which is not a network input: refused\n')
    assert run.returncode == 1 and not shown


def read_y4m_planes(path):
    """(width, height, [(Y, U, V) per frame]) of a 4:2:0 Y4M file."""
    y4m = read_y4m(path)
    luma, chroma = y4m.width * y4m.height, (y4m.width // 2) * (y4m.height // 2)
    return y4m.width, y4m.height, [(f[:luma], f[luma:luma + chroma], f[luma + chroma:]) for f in y4m.frames]


def mean_in(plane, width, box):
    left, top, right, bottom = box
    values = [plane[y * width + x] for y in range(top, bottom) for x in range(left, right)]
    return sum(values) / len(values)


# What x_paint_screen draws, quarter by quarter, as BT.601 studio-range Y, U, V.
SCREEN_QUARTERS = [(81, 90, 240), (145, 54, 34), (41, 240, 110), (235, 128, 128)]


def test_a_captured_screen_reaches_the_display(display, tmp_path):
    subprocess.run([str(BIN_DIR / "x_paint_screen")], env={"DISPLAY": display}, check=True, timeout=30)
    y4m = tmp_path / "display.y4m"
    run = run_program("cam_display", "-w", "320", "-h", "240", workdir=tmp_path,
                      env={**LIVE, "KESTRUM_SOURCE": f"device:x11grab:{display}", "KESTRUM_DISPLAY": f"y4m:{y4m}"},
                      stop=after_calls("QM_MPI_VO_SendFrame", 5))
    assert run.returncode == 0, run.stdout[-3000:]
    width, height, frames = read_y4m_planes(y4m)
    assert (width, height) == (320, 240) and len(frames) >= 5
    y, u, v = frames[-1]
    for quarter, expected in enumerate(SCREEN_QUARTERS):
        # The middle of each quarter, clear of its edges and of the pointer in the screen's middle.
        left, top = quarter % 2 * 160, quarter // 2 * 120
        box = (left + 40, top + 30, left + 120, top + 90)
        chroma_box = tuple(c // 2 for c in box)
        seen = (mean_in(y, 320, box), mean_in(u, 160, chroma_box), mean_in(v, 160, chroma_box))
        assert all(abs(a - b) <= 6 for a, b in zip(seen, expected)), (quarter, seen, expected)


def test_a_change_of_picture_size_mid_stream_is_followed(tmp_path):
    """A grey 320x240 picture for a second, then a white 160x120 one: every frame stays at the
    channel's size, and the small picture fills it."""
    clips = []
    for name, colour, size, seconds in [("grey", "gray", "320x240", 1), ("white", "white", "160x120", 4)]:
        clips.append(tmp_path / f"{name}.ts")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"color=c={colour}:s={size}:r=25",
                        "-t", str(seconds), *H264, "-g", "25", str(clips[-1])], check=True, timeout=60)
    playlist = tmp_path / "clips.txt"
    playlist.write_text("".join(f"file '{c}'\n" for c in clips))
    y4m = tmp_path / "display.y4m"
    with ffmpeg_stream("http-ts", tmp_path, source=["-f", "concat", "-safe", "0", "-i", str(playlist)],
                       video=["-c", "copy"]) as url:
        run = run_live("cam_display", f"url:{url}", {"KESTRUM_DISPLAY": f"y4m:{y4m}"},
                       stop=after_calls("QM_MPI_VO_SendFrame", 50), workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:]
    width, height, frames = read_y4m_planes(y4m)
    assert (width, height) == (320, 240)
    lumas = [(mean_in(y, 320, (0, 0, 320, 240)), mean_in(y, 320, (160, 120, 320, 240))) for y, _, _ in frames]
    assert abs(lumas[0][0] - 126) <= 6, lumas[0]  # grey, studio range
    assert all(abs(whole - 235) <= 6 and abs(corner - 235) <= 6 for whole, corner in lumas[-5:]), lumas[-5:]


def test_a_v4l2_capture_device_reaches_the_display(tmp_path):
    devices = sorted(Path("/dev").glob("video[0-9]*"))
    if not devices:
        pytest.skip("no V4L2 capture device here (/dev/video*); README: 'A webcam' shows how to try one")
    run = run_program("cam_display", "-w", "320", "-h", "240", workdir=tmp_path,
                      env={**LIVE, "KESTRUM_SOURCE": f"device:v4l2:{devices[0]}"},
                      stop=after_calls("QM_MPI_VO_SendFrame", 5))
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr
    assert len(ok_calls(run, "QM_MPI_VO_SendFrame")) >= 5


REGION_LINE = re.compile(r"^(\d+): \[(-?\d+), (-?\d+), (-?\d+), (-?\d+)\]$")
BOX_TOP, BOX_SIDE = 104, 32
# A white square crossing a grey picture from left to right, on one band of rows, losslessly coded.
MOVING_BOX = (f"color=c=gray:s=320x240:r=25[bg];color=c=white:s={BOX_SIDE}x{BOX_SIDE}:r=25[box];"
              f"[bg][box]overlay=x='mod(t*100,{320 - BOX_SIDE})':y={BOX_TOP}[out0]")


def test_the_motion_detector_finds_what_moves_in_a_live_stream(tmp_path):
    with ffmpeg_stream("http-ts", tmp_path, source=lavfi(MOVING_BOX), video=[*H264, "-qp", "0"]) as url:
        run = run_live("cam_motion_detect", f"url:{url}", stop=after_calls("QM_MPI_IVS_ReleaseResults", 40),
                       workdir=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:]
    regions = [tuple(int(v) for v in m.groups()[1:]) for m in map(REGION_LINE.match, run.plain_stdout().splitlines())
               if m]
    assert len(regions) >= 10, run.stdout[-3000:]
    # Every region is on the square's band of rows, and together they follow it across the picture.
    for left, top, right, bottom in regions:
        assert BOX_TOP - 16 <= top < bottom <= BOX_TOP + BOX_SIDE + 16, (left, top, right, bottom)
    assert max(r[2] for r in regions) - min(r[0] for r in regions) >= 100
