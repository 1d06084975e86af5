"""Reading back what a run wrote: its per-frame lines, a stream file through a real decoder, raw and
Y4M frame files and the call trace, each checked to hold whole packs, frames or lines of its own and
nothing else."""

import json
import re
import subprocess
from dataclasses import dataclass

from conftest import LOG_LINE, ok_count, parse_call

# The encoders' per-frame line, as the programs write it (after the log prefix, where there is one).
FRAME_LINE = re.compile(r"^chn:0, loopCount:(\d+) enc->seq:(\d+) wd:(\d+) pts=(\d+) delay=(-?\d+)us$")
# Text that the programs and the platform write to standard output or error: none of it belongs in a
# data file.
CONSOLE_TEXT = re.compile(rb"loopCount:|test running exit|QM_MPI_|\nsignal \d+\n")
Y4M_FRAME = b"FRAME\n"


def probe(path, demuxer):
    """What a real decoder reads from the file: codec, size and the number of frames it decodes."""
    result = subprocess.run(["ffprobe", "-v", "error", "-f", demuxer, "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                             str(path)], capture_output=True, text=True, check=True)
    stream = json.loads(result.stdout)["streams"][0]
    return stream["codec_name"], stream["width"], stream["height"], int(stream["nb_read_frames"])


def decode_problems(path, demuxer, frames):
    """Problems of a real decoder with the file: what it said on standard error, and a number of
    decoded frames other than `frames`."""
    result = subprocess.run(["ffprobe", "-v", "error", "-f", demuxer, "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "json", str(path)],
                            capture_output=True, text=True)
    problems = [f"ffprobe: {result.stderr.strip()[-1000:]}"] if result.stderr.strip() or result.returncode else []
    streams = json.loads(result.stdout or "{}").get("streams") or [{}]
    decoded = int(streams[0].get("nb_read_frames") or 0)
    if decoded != frames:
        problems.append(f"ffprobe decodes {decoded} frame(s) of {path.name}, expected {frames}")
    return problems


def packs_problems(data, lengths, codec):
    """Problems with `data` being exactly these packs back to back, each a whole JPEG or starting with
    a start code."""
    if len(data) != sum(lengths):
        return [f"{len(data)} bytes, not the {sum(lengths)} of {len(lengths)} pack(s)"]
    problems = []
    at = 0
    for length in lengths:
        pack = data[at:at + length]
        if codec == "mjpeg" and not (pack[:2] == b"\xff\xd8" and pack[-2:] == b"\xff\xd9"):
            problems.append(f"no whole JPEG at {at}")
        elif codec != "mjpeg" and not (pack.startswith(b"\x00\x00\x00\x01") or pack.startswith(b"\x00\x00\x01")):
            problems.append(f"no start code at {at}")
        at += length
    return problems


@dataclass(frozen=True)
class FrameLine:
    loop_count: int
    seq: int
    length: int            # of the stream's pack
    level: int | None      # of the log line; None for a printed line
    function: str | None


def frame_lines(run):
    """The per-frame lines of an encoding run, in order."""
    out = []
    for line in run.stdout.split("\n"):
        logged = LOG_LINE.match(line)
        m = FRAME_LINE.match(logged.group(4) if logged else line)
        if m:
            out.append(FrameLine(int(m.group(1)), int(m.group(2)), int(m.group(3)),
                                 int(logged.group(1)) if logged else None, logged.group(2) if logged else None))
    return out


def worker_frame_lines(run):
    """The per-frame lines of a program whose worker logs them, each at level 5."""
    lines = frame_lines(run)
    assert all((l.level, l.function) == (5, "GetMediaBuffer0") for l in lines), lines
    return lines


def pack_lengths(run):
    """The pack length of each per-frame line of an encoding run, in order."""
    return [l.length for l in frame_lines(run)]


def console_text_problems(path):
    found = CONSOLE_TEXT.search(path.read_bytes()) if path.exists() else None
    return [f"{path.name} holds console text at byte {found.start()}: {found.group()!r}"] if found else []


def stream_file_problems(path, run, demuxer="h264", codec="h264", last_write_failed=False, stdout_seen=True):
    """Problems of a stream file that must hold the run's packs and nothing else: every pack the run
    logged (all but the last, whose write failed, when `last_write_failed`), back to back, each decoded
    without error. A run whose standard output went nowhere is held to its successful gets instead."""
    if not path.exists():
        return [f"{path.name} does not exist"]
    problems = console_text_problems(path)
    if stdout_seen:
        lengths = pack_lengths(run)
        written = lengths[:-1] if last_write_failed else lengths
        problems += packs_problems(path.read_bytes(), written, codec)
        frames = len(written)
    else:
        frames = ok_count(run.trace, "QM_MPI_VENC_GetStream")
    return problems + decode_problems(path, demuxer, frames) if frames else problems


def y4m_size(header):
    """(width, height) of a Y4M header line, or None where it is not one."""
    fields = dict((f[:1].decode(errors="replace"), f[1:].decode(errors="replace")) for f in header.split(b" ")[1:])
    if not header.startswith(b"YUV4MPEG2 ") or not (fields.get("W", "").isdigit() and fields.get("H", "").isdigit()):
        return None
    return int(fields["W"]), int(fields["H"])


def y4m_file_problems(path):
    """Problems of a Y4M file that must hold a header and whole frames only, and its number of frames."""
    if not path.exists():
        return [f"{path.name} does not exist"], 0
    header, _, rest = path.read_bytes().partition(b"\n")
    size = y4m_size(header)
    if size is None:
        return [f"{path.name} starts with {header[:60]!r}, not a Y4M header"], 0
    record = len(Y4M_FRAME) + size[0] * size[1] * 3 // 2
    frames, cut = divmod(len(rest), record)
    problems = [f"{path.name} ends in {cut} byte(s) of a frame"] if cut else []
    problems += [f"{path.name}: frame {i} does not start with FRAME"
                 for i in range(frames) if rest[i * record:i * record + len(Y4M_FRAME)] != Y4M_FRAME][:3]
    return problems + console_text_problems(path), frames


@dataclass(frozen=True)
class Y4mFile:
    header: str
    width: int
    height: int
    frames: list  # each frame's I420 picture


def read_y4m(path):
    """The header line and the pictures of a Y4M file, which must hold a header and whole frames only."""
    problems, _ = y4m_file_problems(path)
    assert not problems, problems
    header, _, rest = path.read_bytes().partition(b"\n")
    width, height = y4m_size(header)
    record = len(Y4M_FRAME) + width * height * 3 // 2
    frames = [rest[at + len(Y4M_FRAME):at + record] for at in range(0, len(rest), record)]
    return Y4mFile(header.decode(), width, height, frames)


def raw_frames_problems(path, frame_size):
    """Problems of a file that must hold whole raw frames of `frame_size` bytes only."""
    if not path.exists():
        return [f"{path.name} does not exist"]
    size = path.stat().st_size
    problems = [f"{path.name}: {size} bytes, not whole frames of {frame_size}"] if size % frame_size else []
    return problems + console_text_problems(path)


def trace_file_problems(path):
    """Problems of a trace file that must hold whole call lines only."""
    if not path.exists():
        return [f"{path.name} does not exist"]
    lines = path.read_bytes().decode(errors="replace").splitlines(keepends=True)
    problems = [f"{path.name} ends in a cut line {lines[-1][-80:]!r}"] if lines and not lines[-1].endswith("\n") else []
    foreign = [l for l in lines if l.endswith("\n") and parse_call(l) is None]
    if foreign:
        problems.append(f"{path.name}: {len(foreign)} line(s) that are not calls, first {foreign[0][:200]!r}")
    return problems
