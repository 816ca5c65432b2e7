#!/usr/bin/env python3
"""The layer check on small trees of its own: what it lets through and what it reports."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")

README = """# t

| directory | what it holds | uses |
|---|---|---|
| top/ | the program | low/ |
| low/ | the library | - |

| directory | what it holds |
|---|---|
| tests/ | helpers |
"""


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as d:
            root = pathlib.Path(d)
            files = {"README.md": README, "top/.keep": "", "low/.keep": "", **files}
            for name, text in files.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            subprocess.run(["git", "init", "-q"], cwd=root, check=True)
            done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                                  text=True)
            return done.returncode, done.stdout

    def test_edges(self):
        cases = [
            # (files, exit status, text the report must hold)
            ({"top/a.cc": '#include "low/b.h"\n', "low/b.h": "\n"}, 0, "points down"),
            ({"top/a.cc": '#include "top/c.h"\n#include <vector>\n'}, 0, "points down"),
            ({"low/b.cc": '#include "top/a.h"\n', "top/a.h": "\n"}, 1,
             "low/b.cc:1: low/ includes top/a.h, which is above it"),
            ({"low/b_test.cc": '#include "tests/helper.h"\n'}, 0, "points down"),
            ({"low/b.cc": '#include "tests/helper.h"\n'}, 1, "not a folder below it"),
            ({"top/CMakeLists.txt": "add_library(top_lib STATIC a.cc)\n"
                                    "target_link_libraries(top_lib PUBLIC low_lib)\n",
              "low/CMakeLists.txt": "add_library(low_lib STATIC b.cc)\n"}, 0, "points down"),
            ({"top/CMakeLists.txt": "add_library(top_lib STATIC a.cc)\n",
              "low/CMakeLists.txt": "add_library(low_lib STATIC b.cc)\n"
                                    "target_link_libraries(low_lib\n  PUBLIC top_lib)\n"}, 1,
             "low_lib (low/) links top_lib (top/), which is above it"),
        ]
        for files, status, text in cases:
            with self.subTest(files=sorted(files)):
                got_status, out = self.run_on(files)
                self.assertEqual(got_status, status, out)
                self.assertIn(text, out)

    def test_a_folder_the_table_names_must_exist(self):
        status, out = self.run_on({"README.md": README.replace("| low/ | the library | - |\n",
                                                               "| gone/ | the library | - |\n")})
        self.assertEqual(status, 1)
        self.assertIn("README.md names gone/, which does not exist", out)


if __name__ == "__main__":
    unittest.main()
