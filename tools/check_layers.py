#!/usr/bin/env python3
"""Checks the module layering of src/ against src/README.md and the build's DEPS.

A module may include only its own headers and those of the modules its zv_module DEPS list
directly, each of them in a lower layer; its tests (and the test helper headers beside them, those
that include GoogleTest or the test library) may also use their zv_tests DEPS and the test
library, which no module source may include. src/README.md lists every module once, in layer
order, with the modules it may use; the top CMakeLists.txt adds them in the same order. A module
named there with headers after it (`relay` (`relay/connector.hpp`, …)) is one whose sources may
include only those of its headers.

  check_layers.py --root <source tree> --manifest <build>/module_manifest.txt

The manifest is written by CMake (zv_layers_test in cmake/modules.cmake), one line a target:
  module <name> <folder under src> <deps...>
  tests <name> <deps...>
Prints one line a problem and exits 1 when there is any.
"""

import argparse
import re
import sys
from pathlib import Path

TEST_LIBRARY = "testing"
EVERY_LOWER = "every module of a lower layer"
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}
TEST_SOURCE = re.compile(r"_(test|smoke|stub)\.cpp$")
# A header that uses GoogleTest or the test library is a test helper.
TEST_HEADER = re.compile(r'^\s*#\s*include\s+[<"](gtest/|gmock/|testing/)', re.MULTILINE)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ROW = re.compile(r"^\|\s*([^|]*?)\s*\|\s*`([a-z_/]+)`\s*\|[^|]*\|\s*([^|]*?)\s*\|\s*$")
HEADER_NAME = re.compile(r"`([a-z_]+(?:/[a-z_]+)*\.(?:hpp|h|inc))`")
SUBDIR = re.compile(r"^\s*add_subdirectory\(\s*src/([a-z_/]+)\s*\)", re.MULTILINE)


class Module:
    def __init__(self, name, folder, deps):
        self.name = name
        self.folder = folder
        self.deps = deps
        self.test_deps = set()
        self.layer = None  # from the README; None for the test library
        self.may_use = None  # a set, or EVERY_LOWER
        self.only_headers = set()  # of other modules: the only ones of theirs it may include


def module_names(targets):
    return {t[3:] for t in targets if t.startswith("zv_")}


def read_manifest(path):
    modules, tests = {}, {}
    for line in Path(path).read_text().splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "module":
            modules[parts[1]] = Module(parts[1], parts[2], module_names(parts[3:]))
        elif parts[0] == "tests":
            tests[parts[1]] = module_names(parts[2:])
    for name, deps in tests.items():
        if name in modules:
            modules[name].test_deps = deps - {name}
    # Libraries that are not modules (generated tables, system packages) are not checked.
    for m in modules.values():
        m.deps &= modules.keys()
        m.test_deps &= modules.keys()
    return modules


def read_readme(path, problems):
    """The table rows of the README: [(name, layer or None, may_use, number, headers)] in their order."""
    rows = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        m = ROW.match(line)
        if not m:
            continue
        layer_text, name, use_text = m.groups()
        if layer_text == "tests":
            layer = None
        elif layer_text.isdigit():
            layer = int(layer_text)
        else:
            problems.append(f"src/README.md:{number}: layer of `{name}` is neither a number nor \"tests\"")
            continue
        if use_text == EVERY_LOWER:
            may_use = EVERY_LOWER
        else:
            may_use = set(re.findall(r"`([a-z_/]+)`", use_text))
        rows.append((name, layer, may_use, number, set(HEADER_NAME.findall(use_text))))
    return rows


def owner_of(include, by_folder):
    """The module whose folder holds the included path (the longest folder that matches)."""
    best = None
    for folder, module in by_folder.items():
        if include.startswith(folder + "/") and (best is None or len(folder) > len(best.folder)):
            best = module
    return best


def check(root, manifest):
    root = Path(root)
    src = root / "src"
    problems = []
    modules = read_manifest(manifest)
    by_folder = {m.folder: m for m in modules.values()}

    rows = read_readme(src / "README.md", problems)
    listed = {}
    last_layer = -1
    for name, layer, may_use, number, headers in rows:
        if name in listed:
            problems.append(f"src/README.md:{number}: `{name}` is listed twice")
            continue
        listed[name] = number
        if name not in modules:
            problems.append(f"src/README.md:{number}: `{name}` is not a module of the build")
            continue
        modules[name].layer = layer
        modules[name].may_use = may_use
        modules[name].only_headers = headers
        for h in sorted(headers):
            if not (src / h).is_file():
                problems.append(f"src/README.md:{number}: `{h}`, which `{name}` may include, does not exist")
        if layer is not None:
            if layer < last_layer:
                problems.append(f"src/README.md:{number}: `{name}` (layer {layer}) comes after layer {last_layer}")
            last_layer = max(last_layer, layer)
    for name in sorted(modules.keys() - listed.keys()):
        problems.append(f"src/README.md: module `{name}` is missing")

    added = [by_folder[f].name for f in SUBDIR.findall((root / "CMakeLists.txt").read_text()) if f in by_folder]
    in_readme = [name for name, *_ in rows if name in modules]
    if added != in_readme:
        problems.append("CMakeLists.txt adds the modules in another order than src/README.md lists them: "
                        + " ".join(added))

    for m in sorted(modules.values(), key=lambda m: m.name):
        if m.may_use is None:
            continue
        if m.may_use == EVERY_LOWER:
            allowed = {o.name for o in modules.values() if o.layer is not None and m.layer is not None and o.layer < m.layer}
            for dep in sorted(m.deps - allowed):
                problems.append(f"{m.folder}/CMakeLists.txt: zv_{m.name} depends on zv_{dep}, not of a lower layer")
        elif m.deps != m.may_use:
            problems.append(f"src/README.md:{listed[m.name]}: `{m.name}` may use {sorted(m.may_use)}, "
                            f"but its DEPS are {sorted(m.deps)}")
        for dep in sorted(m.deps):
            other = modules[dep]
            if dep == TEST_LIBRARY:
                problems.append(f"{m.folder}/CMakeLists.txt: zv_{m.name} links the test library")
            elif m.layer is not None and other.layer is not None and other.layer >= m.layer:
                problems.append(f"{m.folder}/CMakeLists.txt: zv_{m.name} (layer {m.layer}) depends on zv_{dep} "
                                f"(layer {other.layer})")

    sources, test_headers = [], set()
    for m in sorted(modules.values(), key=lambda m: m.name):
        folder = src / m.folder
        for path in sorted(p for p in folder.iterdir() if p.is_file() and p.suffix in SOURCE_SUFFIXES):
            text = path.read_text(errors="replace")
            is_test = bool(TEST_SOURCE.search(path.name))
            if m.name != TEST_LIBRARY and path.suffix != ".cpp" and TEST_HEADER.search(text):
                is_test = True
                test_headers.add(f"{m.folder}/{path.name}")
            sources.append((m, path, text, is_test))

    for m, path, text, is_test in sources:
        allowed = m.deps | (m.test_deps | {TEST_LIBRARY} if is_test else set())
        for match in INCLUDE.finditer(text):
            include = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{m.folder}/{path.name}:{line}"
            target = owner_of(include, by_folder)
            if target is None:
                if "/" in include:
                    problems.append(f"{where}: \"{include}\" is in no module")
                continue
            if not is_test and include in test_headers:
                problems.append(f"{where}: \"{include}\": only tests include a test header")
                continue
            if target is m:
                continue
            if target.name == TEST_LIBRARY and not is_test:
                problems.append(f"{where}: \"{include}\": only tests use the test library")
            elif target.name not in allowed:
                problems.append(f"{where}: \"{include}\": zv_{target.name} is not in the DEPS of zv_{m.name}")
            elif (target.name != TEST_LIBRARY and m.layer is not None and target.layer is not None
                  and target.layer >= m.layer):
                problems.append(f"{where}: \"{include}\": `{target.name}` (layer {target.layer}) is not below "
                                f"`{m.name}` (layer {m.layer})")
            elif not is_test and include not in m.only_headers and any(
                    owner_of(h, by_folder) is target for h in m.only_headers):
                meant = sorted(h for h in m.only_headers if owner_of(h, by_folder) is target)
                problems.append(f"{where}: \"{include}\": `{m.name}` includes only {', '.join(meant)} of `{target.name}`")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree (holds CMakeLists.txt and src/)")
    parser.add_argument("--manifest", required=True, help="module_manifest.txt of the build")
    args = parser.parse_args()
    problems = check(args.root, args.manifest)
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} problem(s)")
        return 1
    print("layers: every include is within its module's DEPS and below its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
