#!/usr/bin/env python3
"""check_layers.py on a small fixture tree: clean, then with one planted fault at a time."""

import argparse
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# The real tree and its build's manifest, for the includes planted in it (ctest passes both).
REAL_ROOT = Path(__file__).resolve().parent.parent
REAL_MANIFEST = REAL_ROOT / "build" / "module_manifest.txt"

README = """# Modules
| layer | module | owns | may use |
|---|---|---|---|
| 0 | `base` | the base | — |
| tests | `testing` | the test library | `base` |
| 1 | `low` | the lower one | `base` |
| 2 | `high` | `sub/high`: the upper one | `base`, `low` (`low/low.hpp`) |
"""
CMAKE = "add_subdirectory(src/base)\nadd_subdirectory(src/testing)\nadd_subdirectory(src/low)\nadd_subdirectory(src/sub/high)\n"
MANIFEST = """module base base Threads::Threads
tests base zv_base
module testing testing zv_base
module low low zv_base
tests low zv_low
module high sub/high zv_base zv_low
tests high zv_high
program tool zv_low Threads::Threads
source tool low/tool/tool_main.cpp
program main zv_base zv_high dl
source main main.cpp
program low_smoke zv_base zv_testing
source low_smoke low/low_smoke.cpp
"""
FILES = {
    # A system header whose path starts as a module's folder does is not that module's.
    "src/base/base.hpp": "#pragma once\n#include <string>\n#include <low/if.h>\n",
    "src/base/base_test.cpp": '#include "base/base.hpp"\n#include "testing/home.hpp"\n',
    "src/testing/home.hpp": '#include "base/base.hpp"\n',
    "src/low/low.cpp": '#include "low/low.hpp"\n#include "base/base.hpp"\n#include "local.inc"\n',
    "src/low/low.hpp": "#pragma once\n",
    "src/low/low_inside.hpp": "#pragma once\n",
    "src/low/low_test_support.hpp": '#include <gtest/gtest.h>\n#include "testing/home.hpp"\n',
    "src/low/low_test.cpp": '#include "low/low_test_support.hpp"\n',
    "src/sub/high/high.cpp": '#include "low/low.hpp"\n#include "sub/high/high.hpp"\n',
    "src/sub/high/high.hpp": '#include "base/base.hpp"\n',
    # Private headers: by name, and by their opening comment; the module's own sources include them.
    "src/low/low_internal.hpp": "#pragma once\n",
    "src/low/low_steps.hpp": "#pragma once\n// The steps low.cpp and deep/part.cpp share. Not for other\n// modules.\n",
    "src/low/deep/part.cpp": '#include "low/low_internal.hpp"\n#include "low/low_steps.hpp"\n#include "base/base.hpp"\n',
    # A program in a sub-folder of a module, with a header of its own.
    "src/low/tool/tool_main.cpp": '#include "low/tool/tool.hpp"\n#include "low/low.hpp"\n',
    "src/low/tool/tool.hpp": "#pragma once\n",
    # The program of src/main.cpp, and a test program in a module folder.
    "src/main.cpp": '#include "base/base.hpp"\n#include "sub/high/high.hpp"\n',
    "src/low/low_smoke.cpp": '#include "base/base.hpp"\n#include "testing/home.hpp"\n',
    # Errors forwarded through the macros, wrapped ones, and the macros' own bodies pass.
    "src/base/error.hpp": ("#pragma once\n#define TRY(var, ...) \\\n  auto var = (__VA_ARGS__); \\\n"
                           "  if (!var) return std::unexpected(std::move(var).error())\n"),
    "src/base/base.cpp": ('#include "base/error.hpp"\nint f() {\n  TRY(r, g());\n'
                          '  if (!r) return std::unexpected(wrap("step", r.error()));\n}\n'),
}


class CheckLayers(unittest.TestCase):
    def run_check(self, files=None, readme=README, cmake=CMAKE, manifest=MANIFEST):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for name, text in {**FILES, **(files or {}), "src/README.md": readme, "CMakeLists.txt": cmake,
                               "manifest.txt": manifest}.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            return check_layers.check(root, root / "manifest.txt")

    def test_clean_tree_passes(self):
        self.assertEqual(self.run_check(), [])

    def test_each_planted_fault_is_reported(self):
        cases = [
            ("upward include",
             dict(files={"src/low/low.cpp": '#include "sub/high/high.hpp"\n'}),
             'src/low/low.cpp:1: "sub/high/high.hpp": zv_high is not in the DEPS of zv_low'),
            ("include of a module not in DEPS",
             dict(manifest=MANIFEST.replace("module high sub/high zv_base zv_low", "module high sub/high zv_base"),
                  readme=README.replace("| `base`, `low` (`low/low.hpp`) |", "| `base` |")),
             'src/sub/high/high.cpp:1: "low/low.hpp": zv_low is not in the DEPS of zv_high'),
            ("test library in a module source",
             dict(files={"src/low/low.cpp": '#include "testing/home.hpp"\n'}),
             'src/low/low.cpp:1: "testing/home.hpp": only tests use the test library'),
            ("DEPS on a higher layer",
             dict(manifest=MANIFEST.replace("module low low zv_base", "module low low zv_base zv_high"),
                  readme=README.replace("| the lower one | `base` |", "| the lower one | `base`, `high` |")),
             "low/CMakeLists.txt: zv_low (layer 1) depends on zv_high (layer 2)"),
            ("README and DEPS disagree",
             dict(readme=README.replace("| `base`, `low` (`low/low.hpp`) |", "| `base` |")),
             "src/README.md:7: `high` may use ['base'], but its DEPS are ['base', 'low']"),
            ("module missing from the README",
             dict(readme=README.replace("| 1 | `low` | the lower one | `base` |\n", "")),
             "src/README.md: module `low` is missing"),
            ("build order differs",
             dict(cmake=CMAKE.replace("add_subdirectory(src/low)\n", "") + "add_subdirectory(src/low)\n"),
             "CMakeLists.txt adds the modules in another order than src/README.md lists them: base testing high low"),
            ("test helper header in a module source",
             dict(files={"src/low/low_test_support.hpp": '#include <gtest/gtest.h>\n#include "testing/home.hpp"\n',
                         "src/low/low.hpp": '#include "low/low_test_support.hpp"\n'}),
             'src/low/low.hpp:1: "low/low_test_support.hpp": only tests include a test header'),
            ("a header that includes GoogleTest without a test helper's name",
             dict(files={"src/low/low_checks.hpp": '#include <gtest/gtest.h>\n'}),
             "src/low/low_checks.hpp: includes GoogleTest or the test library: a test helper header is named "
             "`*test_support.hpp`"),
            ("a test helper known by its name alone, in a module source",
             dict(files={"src/low/fake_test_support.hpp": "#pragma once\n",
                         "src/low/low.cpp": '#include "low/fake_test_support.hpp"\n'}),
             'src/low/low.cpp:1: "low/fake_test_support.hpp": only tests include a test header'),
            ("a header of a module not meant for the includer",
             dict(files={"src/sub/high/high.cpp": '#include "low/low_inside.hpp"\n'}),
             'src/sub/high/high.cpp:1: "low/low_inside.hpp": `high` includes only low/low.hpp of `low`'),
            ("a header meant for a module that does not exist",
             dict(readme=README.replace("(`low/low.hpp`)", "(`low/low.hpp`, `low/gone.hpp`)")),
             "src/README.md:7: `low/gone.hpp`, which `high` may include, does not exist"),
            ("include of no module",
             dict(files={"src/low/low.hpp": '#include "nowhere/x.hpp"\n'}),
             'src/low/low.hpp:1: "nowhere/x.hpp" is in no module'),
            ("upward include in a sub-folder of a module",
             dict(files={"src/low/deep/part.cpp": '#include "base/base.hpp"\n\n#include "sub/high/high.hpp"\n'}),
             'src/low/deep/part.cpp:3: "sub/high/high.hpp": zv_high is not in the DEPS of zv_low'),
            ("include in a program's source of a module it does not link",
             dict(files={"src/low/tool/tool_main.cpp": '#include "base/base.hpp"\n'}),
             'src/low/tool/tool_main.cpp:1: "base/base.hpp": the program tool does not link zv_base'),
            ("include in src/main.cpp of a module it does not link",
             dict(files={"src/main.cpp": '#include "low/low.hpp"\n'}),
             'src/main.cpp:1: "low/low.hpp": the program main does not link zv_low'),
            ("test library in a program that does not link it",
             dict(files={"src/main.cpp": '#include "testing/home.hpp"\n'}),
             'src/main.cpp:1: "testing/home.hpp": the program main does not link zv_testing'),
            ("test header in a program",
             dict(files={"src/low/tool/tool_main.cpp": '#include "low/low_test_support.hpp"\n'}),
             'src/low/tool/tool_main.cpp:1: "low/low_test_support.hpp": only tests include a test header'),
            ("a header marked \"Not for other modules\" in another module",
             dict(files={"src/sub/high/high.cpp": '#include "low/low_steps.hpp"\n'}),
             'src/sub/high/high.cpp:1: "low/low_steps.hpp" is private to `low` '
             '(`*_internal.hpp` or "Not for other modules")'),
            ("an *_internal.hpp in another module's test",
             dict(files={"src/sub/high/high_test.cpp": '#include "low/low_internal.hpp"\n'}),
             'src/sub/high/high_test.cpp:1: "low/low_internal.hpp" is private to `low` '
             '(`*_internal.hpp` or "Not for other modules")'),
            ("a private header in a program inside the module's folder",
             dict(files={"src/low/tool/tool_main.cpp": '#include "low/low_internal.hpp"\n'}),
             'src/low/tool/tool_main.cpp:1: "low/low_internal.hpp" is private to `low` '
             '(`*_internal.hpp` or "Not for other modules")'),
            ("a program's header in a module source",
             dict(files={"src/low/low.cpp": '#include "low/tool/tool.hpp"\n'}),
             'src/low/low.cpp:1: "low/tool/tool.hpp" is a header of the program tool: only its own sources include it'),
            ("a source in no module and no program",
             dict(files={"src/stray.cpp": "int x;\n"}),
             "src/stray.cpp: in no module's folder and no program's sources"),
            ("a program's source that is gone",
             dict(manifest=MANIFEST + "source tool low/tool/gone.cpp\n"),
             "program tool: its source src/low/tool/gone.cpp does not exist"),
            ("upward include in angle brackets",
             dict(files={"src/low/low.cpp": '#include <sub/high/high.hpp>\n'}),
             'src/low/low.cpp:1: <sub/high/high.hpp>: zv_high is not in the DEPS of zv_low'),
            ("a private header by a path through another folder",
             dict(files={"src/sub/high/high.cpp": '#include "sub/../low/low_internal.hpp"\n'}),
             'src/sub/high/high.cpp:1: "sub/../low/low_internal.hpp" (src/low/low_internal.hpp) is private to `low` '
             '(`*_internal.hpp` or "Not for other modules")'),
            ("a private header by a path from the includer's folder",
             dict(files={"src/sub/high/high.cpp": '#include "../../low/low_steps.hpp"\n'}),
             'src/sub/high/high.cpp:1: "../../low/low_steps.hpp" (src/low/low_steps.hpp) is private to `low` '
             '(`*_internal.hpp` or "Not for other modules")'),
            ("a test header beside the includer, named without its folder",
             dict(files={"src/low/low.hpp": '#include <string>\n#include "low_test_support.hpp"\n'}),
             'src/low/low.hpp:2: "low_test_support.hpp" (src/low/low_test_support.hpp): only tests include a test header'),
            ("hand-written forward of an error",
             dict(files={"src/low/deep/part.cpp": "int f() {\n  auto r = g();\n  if (!r) return std::unexpected(r.error());\n}\n"}),
             "src/low/deep/part.cpp:3: hand-written forward of an error: use ZV_TRY or ZV_CHECK"),
            ("hand-written forward of a moved error, over two lines, in a test",
             dict(files={"src/low/low_test.cpp": "Status f() {\n  if (!st)\n    return std::unexpected(std::move(st).error());\n}\n"}),
             "src/low/low_test.cpp:3: hand-written forward of an error: use ZV_TRY or ZV_CHECK"),
            ("hand-written forward with the error type named, in braces",
             dict(files={"src/low/low.cpp": "Status f() {\n  if (!st) return std::unexpected<core::Error>{st->error()};\n}\n"}),
             "src/low/low.cpp:2: hand-written forward of an error: use ZV_TRY or ZV_CHECK"),
        ]
        for what, change, problem in cases:
            with self.subTest(what):
                self.assertIn(problem, self.run_check(**change))

    def test_internal_names_are_one_per_target(self):
        again = "is defined again, first in"
        cases = [
            ("a function of two anonymous namespaces of a module",
             {"src/low/low.cpp": "namespace low {\nnamespace {\n\nint helper(int x) { return x; }\n}\n}\n",
              "src/low/deep/part.cpp": "namespace low {\nnamespace {\nint helper(long x) {\n  return 2;\n}\n}  // namespace\n}\n"},
             "src/low/low.cpp:4: `helper` (function) " + again + " src/low/deep/part.cpp:3, and a unity build "
             "compiles both in one unit of the module low"),
            ("const variables of a named namespace, after a record macro, in two tests",
             {"src/low/low_test.cpp": 'namespace low {\nZV_RECORD(Req, opt("a", {1, 2}))\nconst char* const kName = "x";\n}\n',
              "src/low/other_test.cpp": 'namespace low {\nconstexpr std::string_view kName = R"({"a":1})";\n}\n'},
             "src/low/other_test.cpp:2: `kName` (variable) " + again + " src/low/low_test.cpp:3, and a unity build "
             "compiles both in one unit of the tests of low"),
            ("a type of two sources, one after a member function's body",
             {"src/low/low.cpp": "namespace low {\nint Low::size() const { return 1; }\nstruct Row {\n  int a;\n};\n}\n",
              "src/low/deep/part.cpp": "namespace low {\nnamespace {\nstruct Row { std::string b; };\n}\n}\n"},
             "src/low/low.cpp:3: `Row` (type) " + again + " src/low/deep/part.cpp:3"),
        ]
        for what, files, problem in cases:
            with self.subTest(what):
                problems = self.run_check(files=files)
                self.assertTrue(any(problem in p for p in problems), problems)
        # Alike names that never meet in one unit, or are not the source's own, are not reported.
        alike = {
            # the same internal name in two modules, and in a module and its tests
            "src/base/base.cpp": "namespace {\nint helper() { return 1; }\n}\n",
            "src/low/low.cpp": "namespace low {\nnamespace {\nint helper() { return 1; }\n}\n"
                               "// external overloads, members and locals\n"
                               "core::Json to_json(const A& a) { return {}; }\nint Low::count() { int n = 0; return n; }\n"
                               "void run() {\n  struct Local { int x; };\n  const int kLocal = 1;\n}\n}\n",
            "src/low/low_test.cpp": "namespace {\nint helper() { return 2; }\nTEST(Low, Counts) { EXPECT_EQ(1, 1); }\n}\n",
            "src/low/deep/part.cpp": "namespace low {\ncore::Json to_json(const B& b) { return {}; }\n"
                                     "int Low::count() const { return 0; }\nvoid run(int x) {\n  struct Local { int y; };\n"
                                     "  const int kLocal = 2;\n}\n// a literal and a comment with braces: \"namespace {\" { }\n"
                                     "const char* kText = \"{ int helper() { } }\";\n}\n",
        }
        self.assertEqual([p for p in self.run_check(files=alike) if again in p], [])


class ErrorForwards(unittest.TestCase):
    """Re-wraps that drop an error's kind and forwards written as expressions, planted in the fixture."""

    REWRAP = "error rebuilt from another's message: use core::with_context, which keeps its kind and cause"
    EXPRESSION = "error forwarded in an expression: use ZV_TRY, ZV_CHECK or core::with_context"

    def problems(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for name, text in {**FILES, **files, "src/README.md": README, "CMakeLists.txt": CMAKE,
                               "manifest.txt": MANIFEST}.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            return [p for p in check_layers.check(root, root / "manifest.txt")
                    if self.REWRAP in p or self.EXPRESSION in p]

    def test_each_planted_rewrap_and_expression_forward_is_reported(self):
        cases = [
            ("a prefix through fmt::format",
             'Status f() {\n  if (!r) return core::fail(fmt::format("读取插件内容失败: {}", r.error().message));\n}\n',
             "src/low/low.cpp:2: " + self.REWRAP),
            ("a prefix added with +, the inner error moved",
             'Status f() {\n  if (!r) return core::fail("下载更新失败: " + std::move(r).error().message);\n}\n',
             "src/low/low.cpp:2: " + self.REWRAP),
            ("no prefix, through a pointer",
             "Status f() {\n  if (!*r) return fail(r->error().message);\n}\n", "src/low/low.cpp:2: " + self.REWRAP),
            ("the message as the cause, over three lines",
             'Status f() {\n  if (!r)\n    return core::fail_with_cause(\n        "解析失败",\n        doc.error().message);\n}\n',
             "src/low/low.cpp:3: " + self.REWRAP),
            ("an Error built with the message and a kind",
             'Error f() {\n  return core::Error(fmt::format("{}: {}", what, e.error().message), core::ErrorKind::open);\n}\n',
             "src/low/low.cpp:2: " + self.REWRAP),
            ("a Status built in the other arm",
             "Status f() {\n  return r ? core::Status{} : core::Status(std::unexpected(r.error()));\n}\n",
             "src/low/low.cpp:2: " + self.EXPRESSION),
            ("a Result built in the other arm, over two lines",
             "void f() {\n  auto s = stmt ? stmt->step()\n                : core::Result<bool>(std::unexpected(stmt.error()));\n}\n",
             "src/low/low.cpp:3: " + self.EXPRESSION),
            ("the bare unexpected in the other arm",
             "void f() {\n  out.also = ok ? written.back() : std::unexpected(std::move(task)->error());\n}\n",
             "src/low/low.cpp:2: " + self.EXPRESSION),
        ]
        for what, text, problem in cases:
            with self.subTest(what):
                self.assertEqual(self.problems({"src/low/low.cpp": text}), [problem])

    def test_context_through_the_helper_and_other_texts_pass(self):
        passing = (
            'Status f() {\n'
            '  if (!r) return core::with_context(r.error(), "读取插件内容失败: {}");\n'
            '  if (!d) return core::fail(d->message);  // a decision\'s own text, no error of a result\n'
            '  if (!q) return core::fail(fmt::format("删除失败 {}: {}", p, ec.message()));\n'
            '  if (!s) return core::with_context(s.error(), "{}；重试仍失败：{}", first.error().message);\n'
            '  const char* c = "fail(x.error().message)";\n'
            '  auto v = flag ? a : b;\n'
            '  switch (k) {\n    case K::a: return std::unexpected(r.error());\n  }\n'
            '}\n')
        self.assertEqual(self.problems({"src/low/low.cpp": passing}), [])

    def test_each_site_of_a_file_is_its_own_problem(self):
        # In the shell as anywhere: no file keeps a site because others of its kind are there too.
        three = ('Status f() {\n  if (!a) return core::fail(fmt::format("x: {}", a.error().message));\n'
                 '  if (!b) return core::fail(fmt::format("y: {}", b.error().message));\n'
                 '  return r ? core::ok() : core::Status(std::unexpected(r.error()));\n}\n')
        self.assertEqual(self.problems({"src/low/low.cpp": three}),
                         ["src/low/low.cpp:2: " + self.REWRAP, "src/low/low.cpp:3: " + self.REWRAP,
                          "src/low/low.cpp:4: " + self.EXPRESSION])


# A page in the fixture tree that keeps both rules, with the near misses each rule must let be.
PAGE = {
    "web/src/lib/invoke.ts": "export function invoke<T>(cmd: string): Promise<T> { return send(cmd); }\n",
    "web/src/lib/commands/chat.ts": ("import { invoke } from '../invoke';\n"
                                     "export const listSessions = () => invoke<Session[]>('list_sessions_cmd');\n"),
    "web/src/lib/views/names.ts": "export const VIEW_NAMES = ['chat'];\n",  # lib's own folder named views
    "web/src/lib/format.ts": ("import { VIEW_NAMES } from './views/names';\n"
                              "// Screens used to import from '../views/chat/store' and call invoke('x') here.\n"
                              "/* invoke('list_sessions_cmd') */\n"
                              "export const label = (name: string) => `${name}: ${'//'}`;\n"),
    "web/src/components/Rail.tsx": ("import { listSessions } from '../lib/commands/chat';\n"
                                    "import { invoke } from '../lib/invoke';\n"
                                    "export const run = (name: string) => invoke(name);\n"),
    "web/src/views/chat/ChatView.tsx": "import { Rail } from '../../components/Rail';\nimport './chat.css';\n",
    "web/src/views/chat/ChatView.test.tsx": "await invoke('list_sessions_cmd');\n",
    # A screen takes from its own folder, the router and lib/, never from another screen.
    "web/src/views/purrnest-panel/tabs/CatsTab.tsx": ("import { catWindowAddress } from '../../../router';\n"
                                                      "import { events } from '../events';\n"
                                                      "import { selection } from '../../../lib/selection';\n"),
}


class PageRules(unittest.TestCase):
    def run_check(self, files=None):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for name, text in {**FILES, **PAGE, **(files or {}), "src/README.md": README, "CMakeLists.txt": CMAKE,
                               "manifest.txt": MANIFEST}.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            return check_layers.check(root, root / "manifest.txt")

    def test_a_page_that_keeps_its_direction_passes(self):
        self.assertEqual(self.run_check(), [])

    def test_each_planted_fault_is_reported(self):
        views = "of views/: components/ and lib/ never import a view"
        by_name = "names a command by its string: only lib/commands/ does, the others call its typed wrappers"
        screen = "a screen reaches another only through router.ts, and what they share lives in lib/"
        cases = [
            ("a screen imports another screen's helper",
             {"web/src/views/chat/ChatView.tsx": "import { Rail } from '../../components/Rail';\n"
                                                 "import { ADD } from '../settings/addresses';\n"},
             f"web/src/views/chat/ChatView.tsx:2: imports '../settings/addresses' of views/settings/: {screen}"),
            ("a screen's part passes on a screen whose name it begins with, from a folder below",
             {"web/src/views/purrnest-panel/tabs/CatsTab.tsx": "export { walk } from '../../purrnest/walkStore';\n"},
             f"web/src/views/purrnest-panel/tabs/CatsTab.tsx:1: imports '../../purrnest/walkStore' of views/purrnest/: {screen}"),
            ("a screen's test loads another screen later, by its folder",
             {"web/src/views/chat/ChatView.test.tsx": "const settings = await import('../settings');\n"},
             f"web/src/views/chat/ChatView.test.tsx:1: imports '../settings' of views/settings/: {screen}"),
            ("a component imports a view's store",
             {"web/src/components/Rail.tsx": "import { x } from '../lib/format';\nimport { useChatStore } from '../views/chat/store';\n"},
             f"web/src/components/Rail.tsx:2: imports '../views/chat/store' {views}"),
            ("lib passes on a view's types",
             {"web/src/lib/format.ts": 'export type { Session } from "../views/chat/types";\n'},
             f"web/src/lib/format.ts:1: imports '../views/chat/types' {views}"),
            ("lib loads a view's style sheet, from a folder below",
             {"web/src/lib/commands/chat.ts": "import '../../views/chat/chat.css';\n"},
             f"web/src/lib/commands/chat.ts:1: imports '../../views/chat/chat.css' {views}"),
            ("a component loads a view later",
             {"web/src/components/Rail.tsx": "const view = () =>\n  import('../views/chat/ChatView');\n"},
             f"web/src/components/Rail.tsx:2: imports '../views/chat/ChatView' {views}"),
            ("a view names a command",
             {"web/src/views/chat/ChatView.tsx": "const s = await invoke<Session[]>('list_sessions_cmd');\n"},
             f"web/src/views/chat/ChatView.tsx:1: invoke('list_sessions_cmd') {by_name}"),
            ("a component names one over two lines, with a nested type",
             {"web/src/components/Rail.tsx": 'const m = await invoke<Record<string, Row[]>>(\n  "plugin:window|close",\n);\n'},
             f"web/src/components/Rail.tsx:1: invoke('plugin:window|close') {by_name}"),
            ("lib outside commands/ names one through the bridge",
             {"web/src/lib/format.ts": "export const close = () => window.__zelvik!.invoke(`plugin:window|close`);\n"},
             f"web/src/lib/format.ts:1: invoke('plugin:window|close') {by_name}"),
        ]
        for what, files, problem in cases:
            with self.subTest(what):
                problems = self.run_check(files=files)
                self.assertIn(problem, problems)
                self.assertEqual(len(problems), 1, problems)



class RealTree(unittest.TestCase):
    """Includes planted in a copy of the real tree: each is reported, and only once planted."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.copy_tree(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def copy_tree(tmp):
        root = Path(tmp)
        shutil.copy(REAL_ROOT / "CMakeLists.txt", root / "CMakeLists.txt")
        for path in (REAL_ROOT / "src").rglob("*"):
            if path.is_file() and (path.suffix in check_layers.SOURCE_SUFFIXES or path.name == "README.md"):
                target = root / path.relative_to(REAL_ROOT)
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(path, target)
        for path in (REAL_ROOT / "web" / "src").rglob("*"):
            if path.is_file() and path.suffix in check_layers.PAGE_SUFFIXES:
                target = root / path.relative_to(REAL_ROOT)
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(path, target)
        return root

    def plant(self, rel, text):
        """Appends text to a copied source (or makes it); gives back how to put it back."""
        path = self.root / rel
        original = path.read_text() if path.exists() else None
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text((original or "") + text)
        return lambda: path.unlink() if original is None else path.write_text(original)

    def program_source(self, pattern):
        """(program, source) of the one program with a source that matches."""
        _, programs = check_layers.read_manifest(REAL_MANIFEST)
        found = [(p.name, s) for p in programs.values() for s in sorted(p.sources) if re.fullmatch(pattern, s)]
        self.assertTrue(found, f"no program of the build has a source {pattern}")
        return found[0]

    def test_planted_includes_are_reported(self):
        self.assertTrue(REAL_MANIFEST.is_file(), f"{REAL_MANIFEST} is written by the build (scripts/build)")
        # The JS worker's main, and a program in a sub-folder of a module (the sandbox's init).
        worker, worker_source = self.program_source(r"[a-z_]+/worker/worker_main\.cpp")
        helper, helper_source = self.program_source(r"sandbox/[a-z_/]+/[a-z_]+\.cpp")
        private = 'is private to `{}` (`*_internal.hpp` or "Not for other modules")'
        # (source, the include as written, what is said of it)
        cases = [
            (worker_source, '"chat/stream_turn.hpp"', f": the program {worker} does not link zv_chat"),
            (helper_source, '"chat/stream_turn.hpp"', f": the program {helper} does not link zv_chat"),
            ("agent/planted/planted.cpp", '"chat/stream_turn.hpp"', ": zv_chat is not in the DEPS of zv_agent"),
            ("main.cpp", '"chat/stream_turn.hpp"', ": the program zelvik does not link zv_chat"),
            ("relay/compress.cpp", '"chat/turn_output.hpp"', " " + private.format("chat")),
            ("memory/hooks.cpp", '"session/state_internal.hpp"', " " + private.format("session")),
            # The sandbox sits below agent, which reaches it through its one face.
            ("sandbox/contained.cpp", '"agent/tools.hpp"', ": zv_agent is not in the DEPS of zv_sandbox"),
            ("agent/runner.cpp", '"sandbox/mounts.hpp"', " " + private.format("sandbox")),
            ("agent/runner.cpp", '"sandbox/env.hpp"', ": `agent` includes only sandbox/sandbox.hpp of `sandbox`"),
            # Both compile, since src/ is every module's include folder.
            ("memory/hooks.cpp", "<chat/events.hpp>", ": zv_chat is not in the DEPS of zv_memory"),
            ("memory/hooks.cpp", '"memory/../session/state_internal.hpp"',
             " (src/session/state_internal.hpp) " + private.format("session")),
        ]
        root = self.root
        before = check_layers.check(root, REAL_MANIFEST)
        for rel, include, what in cases:
            with self.subTest(f"{rel} -> {include}"):
                path = root / "src" / rel
                original = path.read_text() if path.exists() else None
                text = original or ""
                if text and not text.endswith("\n"):
                    text += "\n"
                line = text.count("\n") + 1
                expected = f"src/{rel}:{line}: {include}{what}"
                self.assertNotIn(expected, before)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text + f"#include {include}\n")
                try:
                    self.assertIn(expected, check_layers.check(root, REAL_MANIFEST))
                finally:
                    if original is None:
                        path.unlink()
                    else:
                        path.write_text(original)

    def test_the_real_page_is_checked_and_keeps_its_direction(self):
        # The page as it is passes; a view's import in a shared piece, and a command named in a view,
        # are each reported as soon as one is planted.
        before = check_layers.check(self.root, REAL_MANIFEST)
        self.assertEqual([p for p in before if p.startswith("web/")], [])
        views = "of views/: components/ and lib/ never import a view"
        by_name = "names a command by its string: only lib/commands/ does, the others call its typed wrappers"
        cases = [
            ("web/src/components/Notice.tsx", "import { chatStore } from '../views/chat/store';\n",
             f"imports '../views/chat/store' {views}"),
            ("web/src/lib/format.ts", "export { rail } from '../views/chat/railStore';\n",
             f"imports '../views/chat/railStore' {views}"),
            ("web/src/views/chat/Composer.tsx", "void invoke('plugin:dialog|open', {});\n",
             f"invoke('plugin:dialog|open') {by_name}"),
            ("web/src/views/settings/SettingsView.tsx", "import { rail } from '../chat/railStore';\n",
             "imports '../chat/railStore' of views/chat/: a screen reaches another only through router.ts, and what "
             "they share lives in lib/"),
        ]
        for rel, text, what in cases:
            with self.subTest(rel):
                line = (self.root / rel).read_text().count("\n") + 1
                restore = self.plant(rel, text)
                try:
                    self.assertEqual([p for p in check_layers.check(self.root, REAL_MANIFEST) if p.startswith("web/")],
                                     [f"{rel}:{line}: {what}"])
                finally:
                    restore()

    def test_a_planted_repeat_of_an_internal_name_is_reported(self):
        # A constant of chat/pet.cpp's anonymous namespace, written again in another source of chat.
        pet = (REAL_ROOT / "src/chat/pet.cpp").read_text()
        match = re.search(r"^constexpr std::size_t (k\w+) = ", pet, re.MULTILINE)
        self.assertIsNotNone(match, "chat/pet.cpp has a constant of its own")
        name, line = match.group(1), pet.count("\n", 0, match.start()) + 1
        path = self.root / "src/chat/delegate.cpp"
        text = path.read_text()
        self.assertEqual([p for p in check_layers.check(self.root, REAL_MANIFEST) if "defined again" in p], [])
        path.write_text(text + f"namespace chat {{\nnamespace {{\nconstexpr std::size_t {name} = 1;\n}}\n}}\n")
        try:
            planted = text.count("\n") + 3
            self.assertIn(f"src/chat/pet.cpp:{line}: `{name}` (variable) is defined again, first in "
                          f"src/chat/delegate.cpp:{planted}", "\n".join(check_layers.check(self.root, REAL_MANIFEST)))
        finally:
            path.write_text(text)

    def test_a_planted_rewrap_is_reported_in_the_tree(self):
        # The real tree passes as it is (the `layers` test); one re-wrap added to a module's source,
        # or to a shell's (the last files to move onto core::with_context), is reported.
        before = [p for p in check_layers.check(self.root, REAL_MANIFEST) if "core::with_context" in p]
        self.assertEqual(before, [])
        for rel in ("skills/manage.cpp", "shell/serve/serve.cpp"):
            with self.subTest(rel):
                path = self.root / "src" / rel
                text = path.read_text()
                path.write_text(text + 'core::Status planted_rewrap(const core::Status& r) {\n'
                                '  return core::fail(fmt::format("planted: {}", r.error().message));\n}\n')
                try:
                    line = text.count("\n") + 2
                    found = [p for p in check_layers.check(self.root, REAL_MANIFEST) if p.startswith(f"src/{rel}:{line}: ")]
                    self.assertEqual(len(found), 1, found)
                    self.assertIn("use core::with_context", found[0])
                finally:
                    path.write_text(text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", help="module_manifest.txt of the build (default: build/ of this tree)")
    args, rest = parser.parse_known_args()
    if args.manifest:
        REAL_MANIFEST = Path(args.manifest)
    unittest.main(argv=[sys.argv[0], *rest])
