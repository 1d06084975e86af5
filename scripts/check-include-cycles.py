#!/usr/bin/env python3
"""Fails when the stand-in's observability code (platform/src/observe/) or its outputs
(platform/src/output/) include each other in a circle. A file's header and source are one unit
(log.h and log.cpp are "log"): log.cpp including timeline.h while timeline.cpp includes log.h is a
circle. Prints each circle found, and exits 1 when there is one."""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "platform" / "src"
WATCHED = ("observe", "output")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def units():
    """{unit: set of header names it includes}, a unit being "folder/stem"."""
    found = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            unit = f"{path.parent.relative_to(SRC)}/{path.stem}"
            found.setdefault(unit, set()).update(INCLUDE.findall(path.read_text()))
    return found


def main():
    includes = units()
    by_header = {unit.split("/", 1)[1] + ".h": unit for unit in includes}
    edges = {u: {by_header[h] for h in hs if h in by_header and by_header[h] != u} for u, hs in includes.items()}
    # Strongly connected components (Tarjan), iterative enough for a tree this size.
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(u):
        index[u] = low[u] = len(index)
        stack.append(u)
        on_stack.add(u)
        for v in sorted(edges[u]):
            if v not in index:
                visit(v)
                low[u] = min(low[u], low[v])
            elif v in on_stack:
                low[u] = min(low[u], index[v])
        if low[u] == index[u]:
            component = []
            while True:
                v = stack.pop()
                on_stack.discard(v)
                component.append(v)
                if v == u:
                    break
            if len(component) > 1:
                circles.append(sorted(component))

    sys.setrecursionlimit(10000)
    for u in sorted(edges):
        if u not in index:
            visit(u)
    watched = [c for c in circles if any(u.split("/", 1)[0] in WATCHED for u in c)]
    for circle in watched:
        print("files that include each other in a circle: " + ", ".join(circle))
    return 1 if watched else 0


if __name__ == "__main__":
    sys.exit(main())
