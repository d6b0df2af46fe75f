#!/usr/bin/env python3
"""Checks that the folders of brain_core/src include only what lies below them.

docs/layout.md writes the order down: each list that follows a comment such as
`<!-- layers: brain_core/src -->` names that folder's layers, top to bottom, one
line each. A line starts with the names of what sits on it, in backticks and
separated by commas: a folder as `name/`, a file of the folder itself as
`name.*` (its header and its source); what follows the names describes them.

    <!-- layers: brain_core/src -->
    - `mas/`: the memory engine
    - `wal/`, `hot_buffer.*`: the log, and what is kept of it in memory
    - `core/`: shared tools

Every `#include "..."` of a file under such a folder that names another file
under it must name one that sits on a lower line of that folder's list: an
include that climbs, or that joins two names of one line, fails, as do two
names that include each other. A file or folder on no line fails too, so a new
folder is placed before it is used. Includes are found as the compiler finds
them: beside the including file first, then from brain_core/src.

Usage: check_layers.py [--top]   (--top checks the list of brain_core/src alone,
not the lists of the folders inside it)
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYOUT = "docs/layout.md"
INCLUDE_ROOT = "brain_core/src"
TOP = "brain_core/src"
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".inc")

SECTION = re.compile(r"^\s*<!--\s*layers:\s*(\S+?)/?\s*-->\s*$")
LAYER_LINE = re.compile(r"^\s*[-*]\s+((?:`[^`]+`\s*,?\s*)+)")
NAME = re.compile(r"`([^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class LayoutError(Exception):
    pass


def read_layers(text):
    """Returns {folder: [[name, ...] per line, top first]} from the layout file."""
    sections = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = SECTION.match(lines[i])
        i += 1
        if not m:
            continue
        folder = m.group(1)
        if folder in sections:
            raise LayoutError(f"{LAYOUT}: two lists of layers for {folder}")
        while i < len(lines) and not lines[i].strip():
            i += 1
        layers = []
        while i < len(lines) and lines[i].strip():
            line = LAYER_LINE.match(lines[i])
            if not line:
                raise LayoutError(f"{LAYOUT}:{i + 1}: a line of the layers of {folder} names nothing in backticks")
            names = NAME.findall(line.group(1))
            for name in names:
                folder_name = name.endswith("/") and "/" not in name[:-1]
                file_name = name.endswith(".*") and "/" not in name
                if not (folder_name or file_name):
                    raise LayoutError(f"{LAYOUT}:{i + 1}: `{name}` is neither a folder (`name/`) nor a file (`name.*`) of {folder}")
            layers.append(names)
            i += 1
        if not layers:
            raise LayoutError(f"{LAYOUT}: the list of layers of {folder} is empty")
        sections[folder] = layers
    return sections


def unit_of(path, folder):
    """The name that `path` (relative to the repository) goes by in `folder`'s list."""
    rest = os.path.relpath(path, folder)
    head, _, tail = rest.partition("/")
    if tail:
        return head + "/"
    return head.split(".", 1)[0] + ".*"


def source_files(folder):
    found = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_ENDINGS):
                found.append(os.path.relpath(os.path.join(dirpath, name), ROOT))
    return found


def resolve(including, target):
    """The repository path an include names, or None when it is no file of the tree."""
    for base in (os.path.dirname(including), INCLUDE_ROOT):
        path = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def includes_of(files):
    """(file, line number, written include, repository path) for each include of the tree."""
    found = []
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    target = resolve(path, m.group(1))
                    if target:
                        found.append((path, number, m.group(1), target))
    return found


def check_folder(folder, layers, includes, files):
    """The faults of one folder's list: unplaced names, and includes that do not look down."""
    faults = []
    level = {}
    for index, names in enumerate(layers):
        for name in names:
            if name in level:
                faults.append(f"{LAYOUT}: `{name}` stands on two lines of the layers of {folder}")
            level[name] = index

    inside = [f for f in files if f.startswith(folder + "/")]
    present = {unit_of(f, folder) for f in inside}
    for name in sorted(present - level.keys()):
        faults.append(f"{folder}/{name}: on no line of the layers of {folder} in {LAYOUT}")
    for name in sorted(level.keys() - present):
        faults.append(f"{LAYOUT}: `{name}` in the layers of {folder} is not in {folder}/")

    def layer(name):
        return f"layer {level[name] + 1} of {folder} ({', '.join(layers[level[name]])})"

    arrows = {}
    for path, number, written, target in includes:
        if not path.startswith(folder + "/") or not target.startswith(folder + "/"):
            continue
        a, b = unit_of(path, folder), unit_of(target, folder)
        if a == b or a not in level or b not in level:
            continue
        arrows.setdefault((a, b), (path, number, written))
        if level[b] < level[a]:
            faults.append(f'{path}:{number}: #include "{written}" climbs from {a}, {layer(a)}, up to {b}, {layer(b)}')
        elif level[b] == level[a]:
            faults.append(f'{path}:{number}: #include "{written}" joins {a} and {b}, which share {layer(a)}')
    for (a, b), (path, number, written) in sorted(arrows.items()):
        if a < b and (b, a) in arrows:
            back = arrows[(b, a)]
            faults.append(f'{folder}/{a} and {folder}/{b} include each other: {path}:{number} #include "{written}", '
                          f'{back[0]}:{back[1]} #include "{back[2]}"')
    return faults


def main():
    parser = argparse.ArgumentParser(description="Checks that brain_core/src's folders include only the layers below them.")
    parser.add_argument("--top", action="store_true", help=f"check only the layers of {TOP}, not those inside it")
    args = parser.parse_args()

    try:
        with open(os.path.join(ROOT, LAYOUT), encoding="utf-8") as f:
            sections = read_layers(f.read())
        if TOP not in sections:
            raise LayoutError(f"{LAYOUT}: no list of layers for {TOP} (<!-- layers: {TOP} -->)")
    except (OSError, LayoutError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2

    files = source_files(TOP)
    includes = includes_of(files)
    folders = [TOP] if args.top else sorted(sections)
    faults = []
    for folder in folders:
        faults += check_folder(folder, sections[folder], includes, files)
    for fault in faults:
        print(fault, file=sys.stderr)
    checked = ", ".join(folders)
    if faults:
        print(f"check_layers: {len(faults)} fault(s) in the layers of {checked}", file=sys.stderr)
        return 1
    print(f"check_layers: {len(includes)} includes of {TOP} look down the layers of {checked}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
