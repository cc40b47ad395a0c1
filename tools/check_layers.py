#!/usr/bin/env python3
"""Checks the module layering of src/ against src/README.md and the build's DEPS.

Every source under src/ is read, in sub-folders too. A source belongs to the program whose
sources list it (a header to the program whose sources sit in its folder, when no module source
does), and otherwise to the module whose folder holds it (the deepest one), sub-folders included;
one that belongs to neither is a problem.

An include is read as the compiler finds it: `"…"` beside the including file first, then under
src/ (every module's include folder), and `<…>` under src/ where such a file is there (any other is
a system header), with `..` resolved either way; so `<chat/events.hpp>` and
`"memory/../session/state_internal.hpp"` are the includes of chat's and session's headers.

A module may include only its own headers and those of the modules its zv_module DEPS list
directly, each of them in a lower layer; its tests (and the test helper headers beside them, named
`*test_support.hpp`; a header that includes GoogleTest or the test library is named so) may also
use their zv_tests DEPS and the test library, which no module source may include. The modules of
test runs (test_commands, shell/desktop_test_run: loaded only in a test run) may include test
helper headers too, never the test library. Which files are the tests' is cmake/test_files.json's,
as the build and the page's tests read it too. src/README.md lists every module once, in layer
order, with the modules it may use; the top CMakeLists.txt adds them in the same order. A module
named there with headers after it (`relay` (`relay/connector.hpp`, …)) is one whose sources may
include only those of its headers.

A program (an executable built from sources under src/, as src/main.cpp) may include the headers
beside its sources and those of the modules it links directly or loads (its ZELVIK_LOADS), the test
library and test helper headers only when it links the test library. No source includes another
program's headers.

A module's private headers are `*_internal.hpp` and those whose opening comment says "Not for other
modules": only the module's own sources and tests include them (a program never does, even one in
the module's folder).

An error is forwarded with ZV_TRY or ZV_CHECK (core/error.hpp), never by hand:
`return std::unexpected(x.error())` of a plain name, outside a macro's body, is a problem; so is
the same forward as an expression (`r ? *r : core::Status(std::unexpected(r.error()))`). Context is
added with core::with_context, which keeps the error's kind and cause: an error rebuilt from
another's text (`fail(fmt::format("…: {}", r.error().message))`, `fail("…" + r.error().message)`,
`fail(r.error().message)`, `fail_with_cause(…, r.error().message)`, `core::Error(…)` alike) is a
problem.

No two sources of one target (a module's library, its tests, a program) define the same name in
the same namespace with internal linkage (in an anonymous namespace, `static`, a const variable),
nor the same type at namespace scope: a unity build compiles them in one unit, where the second is
a redefinition or, worse, an overload of the first (internal_names.py reads the definitions).

The page (web/src, where the tree has it) keeps its own direction: a source of components/ or lib/
never imports from views/, a screen (views/<screen>/) never imports another screen's files (it
reaches one through router.ts), and no source but those of lib/commands/ (and the page's tests) names a
command by its string, as `invoke('…')` does.

  check_layers.py --root <source tree> --manifest <build>/module_manifest.txt

The manifest is written by CMake (zv_layers_test in cmake/modules.cmake), one line a target:
  module <name> <folder under src> <deps...>
  tests <name> <deps...>
  program <name> <deps...>
  source <program> <path under src>
Prints one line a problem and exits 1 when there is any.
"""

import argparse
import functools
import json
import posixpath
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import internal_names  # noqa: E402

# Which files are the tests' own, as the build and the page's tests read it too.
TEST_FILES = json.loads((Path(__file__).resolve().parent.parent / "cmake" / "test_files.json").read_text())
TEST_LIBRARY = TEST_FILES["test_library"]
EVERY_LOWER = "every module of a lower layer"
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}
TEST_SOURCE = re.compile(TEST_FILES["test_source"])
TEST_UNIT = re.compile(TEST_FILES["test_unit"])  # the sources of a module's test binary
# A test helper header is named `*test_support.hpp`; one that uses GoogleTest or the test library
# must be.
TEST_HELPER_NAME = re.compile(TEST_FILES["test_helper"])
TEST_HEADER = re.compile(TEST_FILES["test_include"], re.MULTILINE)
# The modules of test runs (their folders): loaded only in a test run, they hold test doubles (the
# relay's test connector) in modules of their own, so they may include test helper headers.
TEST_RUN_FOLDERS = set(TEST_FILES["test_run_modules"])
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
ROW = re.compile(r"^\|\s*([^|]*?)\s*\|\s*`([a-z_/]+)`\s*\|[^|]*\|\s*([^|]*?)\s*\|\s*$")
HEADER_NAME = re.compile(r"`([a-z_]+(?:/[a-z_]+)*\.(?:hpp|h|inc))`")
SUBDIR = re.compile(r"^\s*add_subdirectory\(\s*src/([a-z_/]+)\s*\)", re.MULTILINE)
PRIVATE_NAME = re.compile(r"_internal\.(hpp|h)$")
PRIVATE_NOTE = re.compile(r"not\s+for\s+other\s+modules", re.IGNORECASE)
# `return std::unexpected(r.error())`, `(std::move(r).error())`: a result's error passed on as it is.
NAME = r"[A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*"
LONG_FORWARD = re.compile(r"\breturn\s+std::unexpected\s*(?:<[^<>;]*>)?\s*[({]\s*(?:" + NAME
                          + r"|std::move\s*\(\s*" + NAME + r"\s*\))\s*(?:\.|->)\s*error\s*\(\s*\)\s*[)}]")
PAGE_SUFFIXES = {".ts", ".tsx"}
PAGE_TEST = re.compile(r"\.test\.tsx?$")
# The module a page source takes something from: `import … from 'x'`, `export … from 'x'`,
# `import 'x'` and `import('x')`.
PAGE_IMPORT = re.compile(r"""(?:(?<![.\w$])from\s*|(?<![.\w$])import\s*\(?\s*)(['"])([^'"\n]+)\1""")
# A command named by its string: `invoke('x')`, `invoke<T>("x")`, `t.invoke(`x`)`.
GENERIC = r"<(?:[^<>]|<(?:[^<>]|<[^<>]*>)*>)*>"
INVOKE_BY_NAME = re.compile(r"\binvoke\s*(?:" + GENERIC + r")?\s*\(\s*(['\"`])([^'\"`\n]*)\1")

# An error built anew (`fail(`, `fail_with_cause(`, `Error(`/`Error{`) whose arguments hold another
# result's message: the re-wrap that drops that error's kind and cause.
REBUILT_ERROR = re.compile(r"\b(?:core::)?(?:fail|fail_with_cause|Error)\s*[({]")
OTHER_MESSAGE = re.compile(r"(?:" + NAME + r"|std::move\s*\(\s*" + NAME + r"\s*\))\s*(?:\.|->)\s*error\s*\(\s*\)"
                           r"\s*(?:\.|->)\s*message\b")
# `cond ? value : core::Status(std::unexpected(r.error()))`, `… : std::unexpected(r.error())`: the
# forward of ZV_TRY written as the other arm of a conditional.
EXPRESSION_FORWARD = re.compile(r"(?<!:):\s*(?:(?:core::)?(?:Status|Result\s*<[^;?]*?>)\s*[({]\s*)?"
                                r"std::unexpected\s*(?:<[^<>;]*>)?\s*[({]\s*(?:" + NAME + r"|std::move\s*\(\s*"
                                + NAME + r"\s*\))\s*(?:\.|->)\s*error\s*\(\s*\)\s*[)}]")
BLOCK_BRACE = re.compile(r"[{}][ \t]*(?://[^\n]*)?\n")

class Module:
    def __init__(self, name, folder, deps):
        self.name = name
        self.folder = folder
        self.deps = deps
        self.test_deps = set()
        self.layer = None  # from the README; None for the test library
        self.may_use = None  # a set, or EVERY_LOWER
        self.only_headers = set()  # of other modules: the only ones of theirs it may include


class Program:
    def __init__(self, name, deps):
        self.name = name
        self.deps = deps
        self.sources = set()  # paths under src/


def module_names(targets):
    return {t[3:] for t in targets if t.startswith("zv_")}


def read_manifest(path):
    modules, tests, programs = {}, {}, {}
    for line in Path(path).read_text().splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "module":
            modules[parts[1]] = Module(parts[1], parts[2], module_names(parts[3:]))
        elif parts[0] == "tests":
            tests[parts[1]] = module_names(parts[2:])
        elif parts[0] == "program":
            programs[parts[1]] = Program(parts[1], module_names(parts[2:]))
        elif parts[0] == "source" and parts[1] in programs:
            programs[parts[1]].sources.add(parts[2])
    for name, deps in tests.items():
        if name in modules:
            modules[name].test_deps = deps - {name}
    # Libraries that are not modules (generated tables, system packages) are not checked.
    for m in modules.values():
        m.deps &= modules.keys()
        m.test_deps &= modules.keys()
    for prog in programs.values():
        prog.deps &= modules.keys()
    return modules, programs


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


def opening_comment(text):
    """The comment a file opens with (after `#pragma once`), its lines joined."""
    lines = []
    for line in text.splitlines():
        s = line.strip()
        if not lines and (not s or s.startswith("#pragma")):
            continue
        if s.startswith("//"):
            lines.append(s[2:].strip())
        else:
            break
    return " ".join(lines)


def without_macros(text):
    """The text with each #define and its continued lines blanked, line numbers kept."""
    out, in_macro = [], False
    for line in text.splitlines():
        starts = re.match(r"\s*#\s*define\b", line)
        if starts or in_macro:
            in_macro = line.rstrip().endswith("\\")
            out.append("")
        else:
            out.append(line)
    return "\n".join(out)


def balanced_call(text, open_at):
    """The text of the bracketed argument list that opens at text[open_at], or None; strings skipped."""
    closing = {"(": ")", "{": "}"}
    stack, i, quote = [], open_at, None
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c in closing:
            stack.append(closing[c])
        elif c in ")}":
            if not stack or stack.pop() != c:
                return None
            if not stack:
                return text[open_at:i + 1]
        i += 1
    return None


# A comment, a raw string, a string or a character literal (not across lines, as the compiler has it).
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|\bR"([^(\s]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', re.S)


def without_literals(text):
    """The text with comments and the insides of string and character literals blanked, lines kept."""
    def blank(m):
        s = m.group(0)
        if s[0] in "\"'":
            return s[0] + " " * (len(s) - 2) + s[-1]
        if s.startswith("//"):
            return " " * len(s)
        start = 2 if s[0] == "/" else s.index("(") + 1
        end = len(s) - (2 if s[0] == "/" else 1)
        return s[:start] + "".join(c if c == "\n" else " " for c in s[start:end]) + s[end:]
    return LITERAL.sub(blank, text)


# The text's alone, kept for a text read again (see internal_names.internal_definitions).
@functools.cache
def error_forwards(text):
    """((line, kind)) of the re-wraps ("rewrap") and expression forwards ("expression") in a source."""
    code = without_literals(without_macros(text))
    found = []
    for match in REBUILT_ERROR.finditer(code):
        args = balanced_call(code, match.end() - 1)
        if args is not None and OTHER_MESSAGE.search(args):
            found.append((code.count("\n", 0, match.start()) + 1, "rewrap"))
    for match in EXPRESSION_FORWARD.finditer(code):
        # The statement it is in: from the last `;`, or the last brace that ends its line.
        start = max([code.rfind(";", 0, match.start())]
                    + [m.start() for m in BLOCK_BRACE.finditer(code, 0, match.start())][-1:])
        if "?" in code[start + 1:match.start()]:
            found.append((code.count("\n", 0, match.start()) + 1, "expression"))
    return tuple(found)


def check_error_forwards(sources):
    """The re-wraps and expression forwards, one problem each."""
    problems = []
    texts = {"rewrap": "error rebuilt from another's message: use core::with_context, which keeps its kind and cause",
             "expression": "error forwarded in an expression: use ZV_TRY, ZV_CHECK or core::with_context"}
    for rel, s in sorted(sources.items()):
        problems += [f"src/{rel}:{line}: {texts[kind]}" for line, kind in error_forwards(s.text)]
    return problems


def resolve_include(rel, quoted, angled, sources):
    """The path under src/ that an include of the source `rel` names, as the compiler finds it (a
    quoted one that leaves src/ as it reads then, "../x.hpp", which is in no module); None for a
    system header.

    `"x"` is looked for beside the including file first, then under src/; `<x>` under src/ only, and
    it is the tree's only where the file is there (`<net/if.h>` is the system's). `..` is resolved
    either way: "memory/../session/s.hpp" is session's header as much as "session/s.hpp" is.
    """
    name = quoted if quoted is not None else angled
    if name.startswith("/"):
        return None
    if quoted is not None:
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(rel), name))
        if beside in sources:
            return beside
    under_src = posixpath.normpath(name)
    if under_src.startswith("../") or under_src == "..":
        return under_src if quoted is not None else None
    if quoted is None and under_src not in sources:
        return None
    return under_src


def spelled(match, include):
    """An include as written, and the path under src/ it names where that reads otherwise."""
    quoted, angled = match.group(1), match.group(2)
    written = f'"{quoted}"' if quoted is not None else f"<{angled}>"
    return written if include == (quoted if quoted is not None else angled) else f"{written} (src/{include})"


class Source:
    def __init__(self, rel, text, module=None, programs=()):
        self.rel = rel  # path under src/
        self.text = text
        self.module = module  # the module it belongs to, or None for a program's
        self.programs = list(programs)  # the programs it belongs to
        self.is_test = False


def read_sources(src, modules, programs, problems):
    by_folder = {m.folder: m for m in modules.values()}
    program_of = {}
    for prog in programs.values():
        for s in prog.sources:
            program_of.setdefault(s, []).append(prog)
    sources = {}
    for path in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES):
        rel = path.relative_to(src).as_posix()
        sources[rel] = Source(rel, path.read_text(errors="replace"), programs=program_of.get(rel, ()))
    # A header beside a program's sources is the program's, where no module source sits beside it.
    module_folders = {rel.rpartition("/")[0] for rel, s in sources.items()
                      if rel.endswith(".cpp") and not s.programs}
    for rel, s in sources.items():
        if s.programs or rel.endswith(".cpp"):
            continue
        folder = rel.rpartition("/")[0]
        if folder in module_folders:
            continue
        s.programs = [prog for prog in programs.values()
                      if any(x.rpartition("/")[0] == folder for x in prog.sources)]
    for rel, s in sources.items():
        if s.programs:
            s.is_test = any(TEST_LIBRARY in prog.deps for prog in s.programs)
            continue
        s.module = owner_of(rel, by_folder)
        if s.module is None:
            problems.append(f"src/{rel}: in no module's folder and no program's sources")
            continue
        s.is_test = bool(TEST_SOURCE.search(rel))
        if s.module.name != TEST_LIBRARY and not rel.endswith(".cpp"):
            if TEST_HELPER_NAME.search(rel):
                s.is_test = True
            elif TEST_HEADER.search(s.text):
                s.is_test = True
                problems.append(f"src/{rel}: includes GoogleTest or the test library: a test helper header is "
                                "named `*test_support.hpp`")
    return sources


@functools.cache
def page_code(text):
    """A page source with its comments blanked (line numbers kept), so a comment that shows a call
    or an import is not read as one. Strings and template literals are kept as they are."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "'\"`":
            end = i + 1
            while end < n and text[end] != c and not (c != "`" and text[end] == "\n"):
                end += 2 if text[end] == "\\" else 1
            out.append(text[i:end + 1])
            i = end + 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def page_imports(rel, code):
    """(line, the import as written, what it names under web/src) of each relative import of a page
    source; `rel` and the targets are paths under web/src."""
    folder = posixpath.dirname(rel)
    for match in PAGE_IMPORT.finditer(code):
        imported = match.group(2)
        if imported.startswith("."):
            yield (code.count("\n", 0, match.start()) + 1, imported,
                   posixpath.normpath(posixpath.join(folder, imported)))


def screen_of(rel):
    """The screen (`views/<screen>/`) a path under web/src is in, or None."""
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "views" else None


def cross_screen_imports(rel, code):
    """A screen's imports of another screen's files: screens reach each other only through
    router.ts (their addresses), and share state and helpers through lib/."""
    screen = screen_of(rel)
    if screen is None:
        return []
    return [f"web/src/{rel}:{line}: imports '{imported}' of views/{other}/: a screen reaches another only through "
            "router.ts, and what they share lives in lib/"
            for line, imported, target in page_imports(rel, code)
            if (other := screen_of(target + "/")) is not None and other != screen]


def check_page(root):
    """The page's direction under web/src: components/ and lib/ never import views/, a screen never
    imports another screen's files, and only lib/commands/ names a command by its string (the page's
    tests aside)."""
    page = Path(root) / "web" / "src"
    problems = []
    if not page.is_dir():
        return problems
    for path in sorted(p for p in page.rglob("*") if p.is_file() and p.suffix in PAGE_SUFFIXES):
        rel = path.relative_to(page).as_posix()
        if "node_modules" in rel.split("/"):
            continue
        code = page_code(path.read_text(errors="replace"))
        if rel.startswith(("components/", "lib/")):
            for line, imported, target in page_imports(rel, code):
                if target == "views" or target.startswith("views/"):
                    problems.append(f"web/src/{rel}:{line}: imports '{imported}' of views/: components/ and lib/ "
                                    "never import a view")
        problems += cross_screen_imports(rel, code)
        if not rel.startswith("lib/commands/") and not PAGE_TEST.search(rel):
            for match in INVOKE_BY_NAME.finditer(code):
                line = code.count("\n", 0, match.start()) + 1
                problems.append(f"web/src/{rel}:{line}: invoke('{match.group(2)}') names a command by its string: "
                                "only lib/commands/ does, the others call its typed wrappers")
    return problems


def check(root, manifest):
    root = Path(root)
    src = root / "src"
    problems = []
    modules, programs = read_manifest(manifest)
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

    for prog in sorted(programs.values(), key=lambda p: p.name):
        for s in sorted(prog.sources):
            if not (src / s).is_file():
                problems.append(f"program {prog.name}: its source src/{s} does not exist")

    sources = read_sources(src, modules, programs, problems)
    test_headers = {rel for rel, s in sources.items() if s.module is not None and s.is_test
                    and not rel.endswith(".cpp")}
    private = {rel: s.module for rel, s in sources.items() if s.module is not None and not rel.endswith(".cpp")
               and (PRIVATE_NAME.search(rel) or PRIVATE_NOTE.search(opening_comment(s.text)))}

    for rel, s in sources.items():
        if s.module is None and not s.programs:
            continue
        for match in LONG_FORWARD.finditer(without_macros(s.text)):
            line = s.text.count("\n", 0, match.start()) + 1
            problems.append(f"src/{rel}:{line}: hand-written forward of an error: use ZV_TRY or ZV_CHECK")
        for match in INCLUDE.finditer(s.text):
            include = resolve_include(rel, match.group(1), match.group(2), sources)
            if include is None:
                continue
            line = s.text.count("\n", 0, match.start()) + 1
            where = f"src/{rel}:{line}"
            included = sources.get(include)
            if included is not None and included.programs:
                if not set(p.name for p in included.programs) & set(p.name for p in s.programs):
                    names = ", ".join(sorted(p.name for p in included.programs))
                    problems.append(f"{where}: {spelled(match, include)} is a header of the program {names}: "
                                    "only its own sources include it")
                continue
            target = owner_of(include, by_folder)
            if target is None:
                if "/" in include:
                    problems.append(f"{where}: {spelled(match, include)} is in no module")
                continue
            if (not s.is_test and include in test_headers
                    and not (s.module is not None and s.module.folder in TEST_RUN_FOLDERS)):
                problems.append(f"{where}: {spelled(match, include)}: only tests include a test header")
                continue
            if include in private and private[include] is not s.module:
                problems.append(f"{where}: {spelled(match, include)} is private to `{target.name}` "
                                "(`*_internal.hpp` or \"Not for other modules\")")
                continue
            if s.programs:
                for prog in s.programs:
                    if target.name not in prog.deps:
                        problems.append(f"{where}: {spelled(match, include)}: the program {prog.name} does not link "
                                        f"zv_{target.name}")
                continue
            m = s.module
            if target is m:
                continue
            allowed = m.deps | (m.test_deps | {TEST_LIBRARY} if s.is_test else set())
            if target.name == TEST_LIBRARY and not s.is_test:
                problems.append(f"{where}: {spelled(match, include)}: only tests use the test library")
            elif target.name not in allowed:
                problems.append(f"{where}: {spelled(match, include)}: zv_{target.name} is not in the DEPS of zv_{m.name}")
            elif (target.name != TEST_LIBRARY and m.layer is not None and target.layer is not None
                  and target.layer >= m.layer):
                problems.append(f"{where}: {spelled(match, include)}: `{target.name}` (layer {target.layer}) is not below "
                                f"`{m.name}` (layer {m.layer})")
            elif not s.is_test and include not in m.only_headers and any(
                    owner_of(h, by_folder) is target for h in m.only_headers):
                meant = sorted(h for h in m.only_headers if owner_of(h, by_folder) is target)
                problems.append(f"{where}: {spelled(match, include)}: `{m.name}` includes only {', '.join(meant)} of `{target.name}`")
    problems += check_error_forwards(sources)
    units = {}
    for rel, s in sources.items():
        if not rel.endswith(".cpp"):
            continue
        if s.programs:
            for prog in s.programs:
                units.setdefault(f"the program {prog.name}", {})[rel] = s.text
        elif s.module is not None and (not s.is_test or TEST_UNIT.search(rel)):
            units.setdefault(f"{'the tests of' if s.is_test else 'the module'} {s.module.name}", {})[rel] = s.text
    for target, rel, line, name, kind, first, first_line in internal_names.repeated_definitions(units):
        problems.append(f"src/{rel}:{line}: `{name}` ({kind}) is defined again, first in src/{first}:{first_line}, "
                        f"and a unity build compiles both in one unit of {target}: give it one place, or each "
                        "its own name")
    problems += check_page(root)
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
    print("layers: every include is within its target's DEPS and below its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
