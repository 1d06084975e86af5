#!/usr/bin/env python3
"""Fails when the stand-in writes a file, or makes a folder, anywhere but in its output module
(platform/src/output/), which holds the one policy for everything the stand-in writes: a call that
opens for writing (open, openat, creat, fopen with a writing mode, O_WRONLY, O_RDWR, O_CREAT...), or
that makes, renames, removes or cuts a file or folder. Prints each such call with its place, and
exits 1 when there is one."""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "platform" / "src"
MODULE = SRC / "output"
# A call of the C library's own (not a member, not another namespace's), "::open" as well as "open".
CALL = r"(?<![\w.>:])(?:::)?"
OPENS = re.compile(CALL + r"(open|openat|open64|openat64|creat)\s*\(")
STREAMS = re.compile(CALL + r"(fopen|freopen|fdopen|popen)\s*\(")
WRITE_FLAGS = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b")
READ_MODE = re.compile(r"\"r[be]*\"")
CHANGES = re.compile(CALL + r"(mkdir|mkdirat|mkdtemp|mkstemp|mkfifo|mknod|rename|renameat|link|linkat|"
                     r"symlink|symlinkat|unlink|unlinkat|rmdir|truncate|ftruncate|create_directory|"
                     r"create_directories)\s*\(")


def code_of(text):
    """The text without its comments and string contents beyond their quotes (flags stay visible)."""
    text = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group()), text, flags=re.S)
    return re.sub(r"//[^\n]*", lambda m: " " * len(m.group()), text)


def calls(path):
    """(line, text) of each call of `path` that writes a file or changes the file system."""
    code = code_of(path.read_text())
    found = []
    for pattern, writes in ((OPENS, WRITE_FLAGS.search), (STREAMS, lambda call: not READ_MODE.search(call))):
        for m in pattern.finditer(code):
            call = code[m.start():code.find(";", m.end())]
            if writes(call):
                found.append((code.count("\n", 0, m.start()) + 1, " ".join(call.split())[:120]))
    for m in CHANGES.finditer(code):
        found.append((code.count("\n", 0, m.start()) + 1, " ".join(code[m.start():m.end() + 40].split())))
    return found


def main():
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp") or MODULE in path.parents:
            continue
        problems += [f"{path.relative_to(SRC.parents[1])}:{line}: {text}" for line, text in calls(path)]
    for p in problems:
        print(f"writes outside the output module (platform/src/output/): {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
