#!/usr/bin/env python3
"""Checks that every folder uses only the folders below it.

The order is README.md's layout table, top to bottom. A source file may include
headers of its own folder and of folders further down; a test file (*_test.cc) may also
include the shared test helpers in tests/. A library defined in a folder's
CMakeLists.txt may link only libraries of its own folder or of folders further down.

    scripts/check_layers.py [SOURCE_DIR]

Prints each edge that points up and exits 1 when there is one.
"""
import os
import pathlib
import re
import subprocess
import sys

TABLE_HEAD = "| directory | what it holds | uses |"


def layers(readme):
    """The layer folders of README.md's layout table, top first."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    start = lines.index(TABLE_HEAD) + 2
    order = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        order.append(line.split("|")[1].strip().rstrip("/"))
    return order


def folder_of(path, order):
    """The layer folder holding `path` (the deepest one), or None."""
    best = None
    for folder in order:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def plain_git_env():
    """git as the tree alone has it: no user's or system's settings or excludes."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull)
    return env


def tracked_files(root):
    """The tree's files: what git tracks or would track, or every file outside a git checkout."""
    done = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                          cwd=root, capture_output=True, text=True, env=plain_git_env())
    if done.returncode != 0:
        return [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()]
    return [f for f in done.stdout.splitlines() if (root / f).is_file()]


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ADD_LIBRARY = re.compile(r"add_library\(\s*([A-Za-z0-9_]+)")
ADD_EXECUTABLE = re.compile(r"add_executable\(\s*([A-Za-z0-9_-]+)")
LINK = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_-]+)([^)]*)\)", re.S)


def include_faults(root, files, order):
    rank = {folder: i for i, folder in enumerate(order)}
    faults = []
    for name in files:
        if not name.endswith((".cc", ".h")):
            continue
        source = folder_of(name, order)
        if source is None:
            continue
        is_test = name.endswith("_test.cc")
        text = (root / name).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = folder_of(m.group(1), order)
            if target is None:
                if is_test and m.group(1).startswith("tests/"):
                    continue
                faults.append(f"{name}:{number}: {source}/ includes {m.group(1)} (not a folder below it)")
            elif rank[target] < rank[source]:
                faults.append(f"{name}:{number}: {source}/ includes {m.group(1)}, which is above it")
    return faults


def link_faults(root, order):
    rank = {folder: i for i, folder in enumerate(order)}
    home = {}
    texts = {}
    for folder in order:
        cmake = root / folder / "CMakeLists.txt"
        if not cmake.is_file():
            continue
        texts[folder] = cmake.read_text(encoding="utf-8")
        for pattern in (ADD_LIBRARY, ADD_EXECUTABLE):
            for m in pattern.finditer(texts[folder]):
                home[m.group(1)] = folder
    faults = []
    for folder, text in texts.items():
        for m in LINK.finditer(text):
            target, deps = m.group(1), m.group(2).split()
            source = home.get(target, folder)
            for dep in deps:
                if dep in home and rank[home[dep]] < rank[source]:
                    faults.append(f"{folder}/CMakeLists.txt: {target} ({source}/) links {dep} "
                                  f"({home[dep]}/), which is above it")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    order = layers(root / "README.md")
    missing = [f for f in order if not (root / f).is_dir()]
    faults = [f"README.md names {f}/, which does not exist" for f in missing]
    faults += include_faults(root, tracked_files(root), order)
    faults += link_faults(root, order)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} edge(s) point up; order: {' > '.join(order)}",
              file=sys.stderr)
        return 1
    print(f"check_layers: every include and link points down ({' > '.join(order)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
