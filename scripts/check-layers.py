#!/usr/bin/env python3
"""Checks that every #include points down the layers: a folder includes only from its own
layer and the layers before it. The layers are read from the table in docs/architecture.md,
so the map and the check cannot drift apart; a folder of code the table does not name fails
too. The programs and tools on top of everything (main.cpp, fuzz/, bench/) and the test
support in tests/ stand outside the table."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTSIDE = {"fuzz", "bench", "tests"}
ROW = re.compile(r"^\| (\d+) \| `(\w+)/` \|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"(\w+)/')


def read_layers():
    layers = {}
    for line in (ROOT / "docs" / "architecture.md").read_text().splitlines():
        match = ROW.match(line)
        if match:
            layers[match.group(2)] = int(match.group(1))
    return layers


def code_folders():
    return sorted(path.name for path in ROOT.iterdir()
                  if path.is_dir() and not path.name.startswith(".")
                  and any(path.glob("*.cpp")) and path.name not in OUTSIDE
                  and not path.name.startswith("build"))


def main():
    layers = read_layers()
    faults = []
    for folder in code_folders():
        if folder not in layers:
            faults.append("%s/: not in the layer table of docs/architecture.md" % folder)
    for folder, layer in sorted(layers.items()):
        for path in sorted((ROOT / folder).glob("*.[ch]*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if target in layers and layers[target] > layer:
                    faults.append("%s/%s:%d: includes %s/ (layer %d) from layer %d" % (
                        folder, path.name, number, target, layers[target], layer))
    for fault in faults:
        print(fault)
    if not layers:
        print("no layer table found in docs/architecture.md")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
