"""Real servers on 127.0.0.1 for the live camera tests: GStreamer's RTSP server, ffmpeg serving a
stream over HTTP, TCP, SRT, UDP or RTP, ffmpeg sending RTP through a relay that a test switches on and
off, Python's HTTP server serving files, an RTSP server that only redirects, and a listener that
accepts and never answers. Each is a
context manager that stops its server (and its threads) on the way out, whatever happened inside."""

import contextlib
import re
import select
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

RTSP_SERVER = Path(__file__).with_name("rtsp_server.py")
START_BOUND = 20  # seconds a server may take to start before the test fails


def free_port(kind=socket.SOCK_STREAM):
    """A port of 127.0.0.1 that nothing uses now (of TCP, or of UDP with SOCK_DGRAM)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, table):
    """True when a socket of /proc/net/TABLE (tcp: listening; udp: bound) has this local port."""
    for line in Path(f"/proc/net/{table}").read_text().splitlines()[1:]:
        fields = line.split()
        local_port = int(fields[1].split(":")[1], 16)
        if local_port == port and (table == "udp" or fields[3] == "0A"):
            return True
    return False


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def running(command, ready):
    """Runs a server until the block ends; `ready(proc)` says when it takes clients."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + START_BOUND
        while not ready(proc):
            if proc.poll() is not None or time.monotonic() > deadline:
                stop_process(proc)
                pytest.fail(f"server {command} did not start: {proc.stderr.read().decode(errors='replace')[-2000:]}")
            time.sleep(0.05)
        yield proc
    finally:
        stop_process(proc)
        proc.stdout.close()
        proc.stderr.close()


def said_ready(proc):
    """True once the server printed its "ready" line; never waits for it longer than a moment."""
    return bool(select.select([proc.stdout], [], [], 0.1)[0]) and proc.stdout.readline() == b"ready\n"


class RtspServer:
    """GStreamer's RTSP server with a moving ball, at rtsp://127.0.0.1:PORT/live; stop() and start()
    again on the same port, as a camera that is switched off and on."""

    def __init__(self, width=320, height=240, fps=30):
        self.port = free_port()
        self.url = f"rtsp://127.0.0.1:{self.port}/live"
        self.command = [sys.executable, str(RTSP_SERVER), str(self.port), str(width), str(height), str(fps)]
        self._stack = None

    def start(self):
        self._stack = contextlib.ExitStack()
        self._stack.enter_context(running(self.command, said_ready))

    def stop(self):
        if self._stack:
            self._stack.close()
            self._stack = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"]
MJPEG = ["-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p"]


def ffmpeg_sender(output_args, video, source):
    """The command line of an ffmpeg that sends its input in real time."""
    return ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", *source, *video, *output_args]


def lavfi(graph, fps=25):
    """ffmpeg's input arguments for a lavfi source, and a key frame a second when it is encoded."""
    return ["-f", "lavfi", "-i", graph, "-g", str(fps)]


@contextlib.contextmanager
def ffmpeg_stream(kind, directory, source=None, video=None):
    """ffmpeg serving (or sending) a stream of one kind; yields the name the camera reads it by.
    Kinds: http-ts, http-mjpeg (ffmpeg -listen 1), tcp-ts, srt-ts (ffmpeg listens), udp-ts (sent
    to a port the camera binds), rtp-sdp (the same, as RTP, named by its SDP file). `source`: ffmpeg's
    input arguments (a moving test picture by default); `video`: its encoder's."""
    source = source or lavfi("testsrc2=size=320x240:rate=25")
    video = video or (MJPEG if kind == "http-mjpeg" else H264)
    if kind in ("http-ts", "http-mjpeg", "tcp-ts"):
        port = free_port()
        url, served, muxer = {
            "http-ts": (f"http://127.0.0.1:{port}/live.ts", ["-listen", "1"], "mpegts"),
            "http-mjpeg": (f"http://127.0.0.1:{port}/live.mjpg", ["-listen", "1"], "mpjpeg"),
            "tcp-ts": (f"tcp://127.0.0.1:{port}", [], "mpegts"),
        }[kind]
        target = url + "?listen=1" if kind == "tcp-ts" else url
        command = ffmpeg_sender(["-f", muxer, *served, target], video, source)
        with running(command, lambda proc: listening(port, "tcp")):
            yield url
    elif kind == "srt-ts":
        port = free_port(socket.SOCK_DGRAM)
        command = ffmpeg_sender(["-f", "mpegts", f"srt://127.0.0.1:{port}?mode=listener"], video, source)
        with running(command, lambda proc: listening(port, "udp")):
            yield f"srt://127.0.0.1:{port}"
    elif kind == "udp-ts":
        port = free_port(socket.SOCK_DGRAM)
        command = ffmpeg_sender(["-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316"], video, source)
        with running(command, lambda proc: True):
            yield f"udp://127.0.0.1:{port}"
    elif kind == "rtp-sdp":
        port = free_port(socket.SOCK_DGRAM)
        sdp = Path(directory) / f"stream-{port}.sdp"
        command = ffmpeg_sender(["-f", "rtp", "-sdp_file", str(sdp), f"rtp://127.0.0.1:{port}"], video, source)
        try:
            with running(command, lambda proc: sdp.exists() and sdp.read_text().endswith("\n")):
                yield str(sdp)
        finally:
            sdp.unlink(missing_ok=True)
    else:
        raise ValueError(kind)


class RtpRelay:
    """Sends on to 127.0.0.1:`port`, from its `source_port`, each datagram that reaches its `listen_port`,
    while `on` is set: an RTP sender that a test switches on and off. `sent` counts what it sent on."""

    def __init__(self, port):
        self.port, self.on, self.sent = port, threading.Event(), 0
        self._inbox = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._inbox.bind(("127.0.0.1", 0))
        self._inbox.settimeout(0.1)
        self.listen_port = self._inbox.getsockname()[1]
        self._outbox = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._outbox.bind(("127.0.0.1", 0))
        self.source_port = self._outbox.getsockname()[1]
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._relay, daemon=True)
        self._thread.start()

    def _relay(self):
        while not self._done.is_set():
            try:
                packet = self._inbox.recv(65536)
            except socket.timeout:
                continue
            if self.on.is_set():
                self._outbox.sendto(packet, ("127.0.0.1", self.port))
                self.sent += 1

    def close(self):
        self._done.set()
        self._thread.join(timeout=5)
        self._inbox.close()
        self._outbox.close()


@contextlib.contextmanager
def rtp_sender(directory, port, source, on=True):
    """ffmpeg sending `source` (its input arguments) as RTP, through an RtpRelay (on from the start
    or not), to the camera's `port`; yields the relay, and the SDP file that names the stream at that
    port as `relay.sdp`."""
    relay = RtpRelay(port)
    if on:
        relay.on.set()
    written = Path(directory) / f"sender-{relay.listen_port}.sdp"
    command = ffmpeg_sender(["-f", "rtp", "-sdp_file", str(written), f"rtp://127.0.0.1:{relay.listen_port}"], H264,
                            source)
    try:
        with running(command, lambda proc: written.exists() and written.read_text().endswith("\n")):
            relay.sdp = Path(directory) / f"camera-{port}.sdp"
            relay.sdp.write_text(written.read_text().replace(f"m=video {relay.listen_port} ", f"m=video {port} "))
            yield relay
    finally:
        relay.close()


@contextlib.contextmanager
def http_files(directory):
    """Python's HTTP server serving the files of `directory` on 127.0.0.1; yields its base URL."""
    port = free_port()
    command = [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", str(directory)]
    with running(command, lambda proc: listening(port, "tcp")):
        yield f"http://127.0.0.1:{port}"


@contextlib.contextmanager
def rtsp_redirector(location):
    """An RTSP server on 127.0.0.1 that answers every request with "302 Moved" to `location`, where
    "{self}" stands for its own URL; yields that URL."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.settimeout(0.1)
    url = f"rtsp://127.0.0.1:{server.getsockname()[1]}/live"
    done = threading.Event()

    def answer(conn):
        with conn:
            conn.settimeout(5)
            request = b""
            try:
                while not done.is_set():
                    data = conn.recv(4096)
                    if not data:
                        return
                    request += data
                    while b"\r\n\r\n" in request:
                        head, request = request.split(b"\r\n\r\n", 1)
                        cseq = re.search(rb"(?im)^cseq:\s*(\d+)", head)
                        conn.sendall(b"RTSP/1.0 302 Moved\r\n" + (b"CSeq: " + cseq[1] + b"\r\n" if cseq else b"") +
                                     b"Location: " + location.replace("{self}", url).encode() + b"\r\n\r\n")
            except OSError:
                pass

    def accept_all():
        while not done.is_set():
            try:
                threading.Thread(target=answer, args=(server.accept()[0],), daemon=True).start()
            except (socket.timeout, OSError):
                pass

    thread = threading.Thread(target=accept_all, daemon=True)
    thread.start()
    try:
        yield url
    finally:
        done.set()
        thread.join(timeout=5)
        server.close()


@contextlib.contextmanager
def silent_listener(connected=None):
    """A TCP port of 127.0.0.1 that accepts every connection and never says a word; yields the port.
    `connected`, a threading.Event, is set at each connection accepted."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(0.1)
    accepted = []
    done = threading.Event()

    def accept_all():
        while not done.is_set():
            try:
                accepted.append(server.accept()[0])
                if connected:
                    connected.set()
            except (socket.timeout, OSError):
                pass

    thread = threading.Thread(target=accept_all, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1]
    finally:
        done.set()
        thread.join(timeout=5)
        for conn in accepted:
            conn.close()
        server.close()
