"""The README's worked examples of a vocabulary row: each row, taken from the
README's text, is added to a scratch copy of the vocabulary header, which
builds, and what the README says follows from the row holds in the built
tables."""
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = pathlib.Path(__file__).parents[2]
README = ROOT / "README.md"
HEADER = ROOT / "src" / "cpp" / "kelvo" / "vocabularies.h"

nanobind = pytest.importorskip("nanobind")


def example(marker, end):
    """The README's text from `marker` to `end`, and the row of its first C++ block."""
    text = README.read_text(encoding="utf-8").split(marker, 1)[1].split(end, 1)[0]
    return text, re.search(r"```cpp\n(.*?)```", text, re.S).group(1).strip()


def counter_row():
    """The README's counter row, with each flag that its text names."""
    text, row = example("A result counter `flaky`, say", "Where a report should show it")
    flags = re.findall(r"`(\.[a-z_]+ = [^`]+)` when", " ".join(text.split()))
    return row[:-1] + "".join(f", {flag}" for flag in flags) + ")"


def version_row():
    return example("an\n  `osversion`, say", "Once rebuilt")[1]


def added_after(header, last_line_start, row, continued=False):
    """`header` with `row` on a line after the line that starts with
    `last_line_start`; `continued`: that line ends a macro, which goes on."""
    lines = header.splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip().startswith(last_line_start))
    if continued:
        lines[at] += " \\"
    return "\n".join(lines[:at + 1] + ["    " + row] + lines[at + 1:]) + "\n"


def builds(tmp_path, header, checks):
    """Whether a unit with the scratch `header` in place of the vocabulary
    header and the static `checks` builds; the compiler's errors."""
    (tmp_path / "kelvo").mkdir()
    (tmp_path / "kelvo" / "vocabularies.h").write_text(header, encoding="utf-8")
    unit = tmp_path / "unit.cpp"
    unit.write_text('#include "kelvo/vocabularies.h"\n#include <string_view>\n'
                    "using namespace kelvo;\n"
                    + "".join(f"static_assert({check});\n" for check in checks))
    compiler = shutil.which("c++")
    done = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", f"-I{tmp_path}",
                           f"-I{ROOT / 'src' / 'cpp'}", f"-I{nanobind.include_dir()}",
                           f"-I{sysconfig.get_paths()['include']}", str(unit)],
                          capture_output=True, text=True, timeout=300)
    return done.returncode == 0, done.stderr


CHANGES = {
    "counter": (lambda header: added_after(header, "ROW(never_ran,", counter_row(), continued=True),
                ["counter_name(Counter::flaky) == std::string_view(\"flaky\")",
                 "counter_row(Counter::flaky).in_overall",
                 "kCounterDetailOrder.back() == Counter::flaky"]),
    "version-field": (lambda header: added_after(header, '{.name = "tstversion"', version_row()),
                      ["kVersionCheckOrder.back() == std::string_view(\"osversion\")",
                       "std::string_view(std::end(kVersionFields)[-1].label) == \"OS\""]),
}


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")
@pytest.mark.parametrize("change, checks", CHANGES.values(), ids=CHANGES.keys())
def test_the_readme_row_builds_and_makes_what_the_readme_says(tmp_path, change, checks):
    built, errors = builds(tmp_path, change(HEADER.read_text(encoding="utf-8")), checks)
    assert built, errors


def test_an_init_information_holds_the_readme_version_field_after_the_others():
    name = re.search(r'\.name = "(\w+)"', version_row()).group(1)
    code = textwrap.dedent(f"""
        import velmora.kelvo._vocabularies as vocabularies
        vocabularies.VERSION_FIELDS += ({name!r},)
        from velmora.kelvo.initinfo import InitInfo
        info = InitInfo()
        info.set_args({name}="12.1")
        print(InitInfo.children[InitInfo.children.index("tstversion") + 1], info.{name})
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.split()) == (0, [name, "12.1"]), done.stderr
