"""Where a program's log lines point. Each line "[level][function:N] text" that a program writes names
line N of its own main.cpp, inside the function named, and that line makes the call which wrote it: a
DEMO_LOG whose level and format give that text, or the call of a shared step of demo_common, given
HERE as its place, one of whose log lines gives it. The platform's own lines stand at line 0 and are
not the program's."""

import ast
import functools
import re
from dataclasses import dataclass
from pathlib import Path

from conftest import REPO

COMMON = REPO / "common"
STRING = r'"(?:[^"\\]|\\.)*"'
# A format: string literals, and macros that stand for them, side by side.
FORMAT = rf"(?P<format>(?:\s*(?:{STRING}|[A-Z_][A-Z0-9_]*))+)\s*[,)]"
DEMO_LOG = re.compile(rf"\bDEMO_LOG\(\s*(?P<level>\w+)\s*,{FORMAT}")
DEMO_LOG_AT = re.compile(rf"\bDEMO_LOG_AT\(\s*[^,]+,\s*(?P<level>\w+)\s*,{FORMAT}")
# The call of a shared step that logs at the place its caller gives.
SHARED_STEP = re.compile(r"\b(\w+)\(\s*HERE\b")
# A shared step as demo_common's header declares it: its place first.
TAKES_SITE = re.compile(r"\b(\w+)\(LogSite site\b")
DEFINE = re.compile(rf"^#define (\w+) ({STRING})$", re.M)
CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?([diouxXsc%])")
CONVERTED = {"d": r"-?\d+", "i": r"-?\d+", "u": r"\d+", "o": "[0-7]+", "x": "[0-9a-f]+", "X": "[0-9A-F]+",
             "s": ".*", "c": ".", "%": "%"}


@dataclass(frozen=True)
class Source:
    path: Path
    lines: list
    functions: dict  # name: the numbers of its lines, from its head to its closing brace


@dataclass(frozen=True)
class Site:
    """A call on a line of the source that writes log lines: at `level`, with texts that `text` matches."""
    level: int
    text: re.Pattern


@functools.cache
def read_source(path):
    lines = path.read_text().splitlines()
    functions = {}
    for i, line in enumerate(lines):
        if line == "{":  # a function's body opens on a line of its own
            head = next(j for j in range(i - 1, -1, -1) if lines[j][:1] not in ("", " "))
            name = re.search(r"(\w+)\(", lines[head]).group(1)
            functions[name] = range(head + 1, lines.index("}", i) + 2)
    return Source(path, lines, functions)


def enclosing(source, number):
    return next((name for name, span in source.functions.items() if number in span), None)


@functools.cache
def macros():
    """The string macros of demo_common and of every program."""
    files = [*COMMON.glob("*.[ch]*"), *(REPO / "apps").glob("*/main.cpp")]
    return {m.group(1): m.group(2) for f in files for m in DEFINE.finditer(f.read_text())}


def string_of(tokens):
    """The text of string literals and macros side by side, as the compiler joins them."""
    parts = re.findall(rf"{STRING}|\w+", tokens)
    return "".join(ast.literal_eval(macros().get(p, p)) for p in parts)


@functools.cache
def levels():
    header = (COMMON / "demo_common.h").read_text()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"\b(LOG_LEVEL_\w+) = (\d+)", header)}


def text_pattern(format_text):
    """What a printf format writes, as a pattern; the log drops one line break at its end."""
    format_text = format_text.removesuffix("\n")
    out, at = [], 0
    for m in CONVERSION.finditer(format_text):
        out += [re.escape(format_text[at:m.start()]), CONVERTED[m.group(1)]]
        at = m.end()
    return re.compile("".join(out) + re.escape(format_text[at:]), re.S)


def call_at(source, number, pattern):
    """The call of `pattern` that begins on line `number`, read on across the lines of its arguments."""
    first = source.lines[number - 1]
    text = " ".join(source.lines[number - 1:number + 3])
    return next((m for m in pattern.finditer(text) if m.start() < len(first)), None)


def site_of(match):
    return Site(levels()[match.group("level")], text_pattern(string_of(match.group("format"))))


@functools.cache
def shared_step_sites(step):
    """The log lines of a shared step: the DEMO_LOG_AT calls of the file that defines it, but for those
    in the other shared steps of that file."""
    steps = set(TAKES_SITE.findall((COMMON / "demo_common.h").read_text()))
    for path in sorted(COMMON.glob("*.cpp")):
        source = read_source(path)
        if step in source.functions:
            others = [span for name, span in source.functions.items() if name in steps and name != step]
            return [site_of(m) for number in range(1, len(source.lines) + 1)
                    if not any(number in span for span in others)
                    for m in [call_at(source, number, DEMO_LOG_AT)] if m]
    raise LookupError(f"no file of {COMMON} defines {step}")


def sites_on(source, number):
    """The calls on line `number` that write log lines."""
    sites = []
    if m := call_at(source, number, DEMO_LOG):
        sites.append(site_of(m))
    for step in SHARED_STEP.findall(source.lines[number - 1]):
        sites += shared_step_sites(step)
    return sites


def log_site_problems(run, program):
    """Problems with where the program's log lines of a run point."""
    source = read_source(REPO / "apps" / program / "main.cpp")
    problems = []
    for l in run.program_log():
        where = f"[{l.level}][{l.function}:{l.line}] {l.text}"
        if not 0 < l.line <= len(source.lines):
            problems.append(f"{where}: main.cpp has {len(source.lines)} lines")
            continue
        code = source.lines[l.line - 1].strip()
        sites = sites_on(source, l.line)
        if not sites:
            problems.append(f"{where}: that line makes no call that logs: {code}")
        elif not any(enclosing(source, l.line) == l.function and s.level == l.level and s.text.fullmatch(l.text)
                     for s in sites):
            problems.append(f"{where}: that line ({code}, in {enclosing(source, l.line)}) does not write it")
    return problems
