#!/usr/bin/env python3
"""The engine's stages in one order: a file of one stage (a folder of src/) includes only
headers of its own stage or of stages before it.

usage: stage_order.py SRC_DIR STAGE...   (the stages first to last)
Prints every include that runs against the order and every folder the order does not
name, and exits 1 when there is any.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"]+)"', re.MULTILINE)


def faults(src: pathlib.Path, order: list[str]) -> list[str]:
    rank = {stage: i for i, stage in enumerate(order)}
    found = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rank:
            found.append(f"{folder.name}/ is no stage of the order; place it there")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
                continue
            for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
                stage = match.group(1)
                name = path.relative_to(src)
                if stage not in rank:
                    if (src / stage).is_dir():
                        found.append(f"{name} includes {stage}/{match.group(2)}, of no stage")
                    continue
                if rank[stage] > rank[folder.name]:
                    found.append(f"{name} includes {stage}/{match.group(2)}, a later stage")
    return found


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    found = faults(pathlib.Path(sys.argv[1]), sys.argv[2:])
    for line in found:
        print(line)
    if not found:
        print("stages in order: " + " < ".join(sys.argv[2:]))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
