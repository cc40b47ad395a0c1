#!/usr/bin/env python3
"""check_layers.py on a small fixture tree: clean, then with one planted fault at a time."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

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
"""
FILES = {
    "src/base/base.hpp": "#pragma once\n#include <string>\n",
    "src/base/base_test.cpp": '#include "base/base.hpp"\n#include "testing/home.hpp"\n',
    "src/testing/home.hpp": '#include "base/base.hpp"\n',
    "src/low/low.cpp": '#include "low/low.hpp"\n#include "base/base.hpp"\n#include "local.inc"\n',
    "src/low/low.hpp": "#pragma once\n",
    "src/low/low_inside.hpp": "#pragma once\n",
    "src/low/low_fixture.hpp": '#include <gtest/gtest.h>\n#include "testing/home.hpp"\n',
    "src/low/low_test.cpp": '#include "low/low_fixture.hpp"\n',
    "src/sub/high/high.cpp": '#include "low/low.hpp"\n#include "sub/high/high.hpp"\n',
    "src/sub/high/high.hpp": '#include "base/base.hpp"\n',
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
             dict(files={"src/low/low_fixture.hpp": '#include <gtest/gtest.h>\n#include "testing/home.hpp"\n',
                         "src/low/low.hpp": '#include "low/low_fixture.hpp"\n'}),
             'src/low/low.hpp:1: "low/low_fixture.hpp": only tests include a test header'),
            ("a header of a module not meant for the includer",
             dict(files={"src/sub/high/high.cpp": '#include "low/low_inside.hpp"\n'}),
             'src/sub/high/high.cpp:1: "low/low_inside.hpp": `high` includes only low/low.hpp of `low`'),
            ("a header meant for a module that does not exist",
             dict(readme=README.replace("(`low/low.hpp`)", "(`low/low.hpp`, `low/gone.hpp`)")),
             "src/README.md:7: `low/gone.hpp`, which `high` may include, does not exist"),
            ("include of no module",
             dict(files={"src/low/low.hpp": '#include "nowhere/x.hpp"\n'}),
             'src/low/low.hpp:1: "nowhere/x.hpp" is in no module'),
        ]
        for what, change, problem in cases:
            with self.subTest(what):
                self.assertIn(problem, self.run_check(**change))


if __name__ == "__main__":
    unittest.main()
