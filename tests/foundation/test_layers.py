"""The package's layers: a module imports from its own layer and the layers
below it, never from one above, whether the import is a Python `import`
statement or a native module's import by name."""
import ast
import pathlib
import pkgutil
import re
import subprocess
import sys

import pytest

import velmora

SOURCES = pathlib.Path(__file__).parents[2] / "src"

# The layers, lowest first. A module stands in the layer of the longest entry
# that is the module or a package above it; a package stands no higher than
# the lowest entry below it, since importing any module loads its packages.
LAYERS = (
    # the product family's helpers
    ("velmora.utils", "velmora.log"),
    # the product family's result values and test-management component
    ("velmora.results", "velmora.halvern"),
    # the report server's foundation: the node and log wrapper, the plain
    # roster, faults, argument checks, the shared tables, the row engine
    ("velmora.kelvo.toplevel", "velmora.kelvo.exceptions", "velmora.kelvo.utils",
     "velmora.kelvo._vocabularies", "velmora.kelvo._rowengine"),
    # the report elements, the root element among them
    ("velmora.kelvo", "velmora.kelvo.toplevel.kelvo_root"),
    # the driver: requests, reports, journal, server
    ("velmora.kelvo.tavdriver",),
    # its clients: the client class, the pytest plugin, the sample programs
    ("velmora.kelvo.client", "velmora.kelvo.caller", "velmora.kelvo.pytest_plugin",
     "velmora.kelvo.samplechain", "velmora.kelvo.sampleChildRun", "velmora.kelvo.samplePlanRun",
     "velmora.kelvo.sampleProbeRun", "velmora.kelvo.sampleSegmentRun",
     "velmora.kelvo.dravel_mock"),
)
# The shared nanobind runtime, a library beside the modules, no module.
RUNTIME = "velmora.kelvo.libnanobind"


def layer_of(module):
    """The index of the layer of a package module; None for another module."""
    entries = [(entry, index) for index, names in enumerate(LAYERS) for entry in names]
    own = [(len(entry), index) for entry, index in entries
           if module == entry or module.startswith(entry + ".")]
    layers = [max(own)[1]] if own else []
    layers += [index for entry, index in entries if entry.startswith(module + ".")]
    return min(layers, default=None)


def module_of(path):
    parts = list(path.relative_to(SOURCES).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def python_imports(path):
    """The modules that a Python file imports, wherever the statement stands."""
    package = module_of(path) if path.name == "__init__.py" else module_of(path).rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = package.split(".")[:len(package.split(".")) - max(node.level - 1, 0)]
            yield ".".join((base if node.level else []) + ([node.module] if node.module else []))


# The homes of the shared globals, which a native module imports by name.
HOMES = dict(re.findall(r'\{"(\w+)", "([\w.]+)"\}',
                        (SOURCES / "cpp/kelvo/support.cpp").read_text(encoding="utf-8")))
# A native import of a module by its name ...
IMPORT_CALL = re.compile(r'(?:import_attr|module_::import_|imported|own_function)\(\s*"([\w.]+)"')
# ... or of a shared global by its name, alone or in a list that binds several.
GLOBAL_CALL = re.compile(r'shared_global\(\s*"(\w+)"|bind_globals\([^{;]*\{([^}]*)\}')


def native_imports(path):
    text = path.read_text(encoding="utf-8")
    yield from IMPORT_CALL.findall(text)
    for one, several in GLOBAL_CALL.findall(text):
        yield from (HOMES[name] for name in [one] + re.findall(r'"(\w+)"', several) if name)


def imports_up():
    """Each import of a package source that runs up a layer: (importer, imported).
    The native support library in src/cpp is left out: its lookups run in the
    module that calls them, which the fresh-interpreter test below covers."""
    found = []
    for path in sorted((SOURCES / "velmora").rglob("*")):
        reader = {".py": python_imports, ".cpp": native_imports, ".h": native_imports,
                  ".c": native_imports}.get(path.suffix)
        if reader is None:
            continue
        importer = module_of(path)
        for imported in reader(path):
            if layer_of(imported) is not None and layer_of(imported) > layer_of(importer):
                found.append((importer, imported))
    return found


def test_no_source_imports_from_a_layer_above_its_own():
    assert imports_up() == []


def test_the_walk_sees_python_and_native_imports():
    # What the walk reads, so that an empty answer means no import runs up.
    assert "velmora.kelvo.infoelement" in set(python_imports(
        SOURCES / "velmora/kelvo/initinfo/__init__.py"))
    assert {"velmora.halvern.raskel", "velmora.utils.utils"} <= set(native_imports(
        SOURCES / "velmora/kelvo/tavdriver/tavdriver.cpp"))
    assert "velmora.kelvo.initinfo" in set(native_imports(
        SOURCES / "velmora/kelvo/testscript/testmembers.h"))


def installed_modules():
    """Every module of the installed package, Python and native, by layer."""
    by_layer = {}
    for info in pkgutil.walk_packages(velmora.__path__, "velmora.", onerror=lambda name: None):
        if info.name != RUNTIME:
            by_layer.setdefault(layer_of(info.name), []).append(info.name)
    return by_layer


LOADED_AFTER = """
import importlib, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
print(" ".join(sorted(name for name in sys.modules if name.startswith("velmora."))))
"""


@pytest.mark.parametrize("layer", range(len(LAYERS) - 1), ids=[names[0] for names in LAYERS[:-1]])
def test_importing_a_layer_loads_nothing_of_a_layer_above(layer):
    modules = installed_modules()[layer]
    done = subprocess.run([sys.executable, "-c", LOADED_AFTER, *modules],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert [name for name in done.stdout.split() if layer_of(name) > layer] == []
