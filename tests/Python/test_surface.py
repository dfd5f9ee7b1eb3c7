"""The package as help(), type checkers and importlib see it: every public
call documented with the signature the stubs give, the stubs naming exactly
what the package offers, reprs that say what an object is, the version."""

import ast
import importlib.metadata
import inspect
import re
import subprocess
import sys
from pathlib import Path

import veltrane

STUBS = Path(veltrane.__file__).with_name("__init__.pyi")


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_definitions():
    """{class or None: {name: parameter names (None for attributes)}}."""
    tree = ast.parse(STUBS.read_text())
    found = {None: {}}

    def parameters(function):
        if any(isinstance(d, ast.Name) and d.id == "property" or isinstance(d, ast.Attribute)
               for d in function.decorator_list):
            return None  # a property
        return [a.arg for a in function.args.args if a.arg != "self"]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[None][node.name] = parameters(node)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            found[None][node.name] = None
            members = found.setdefault(node.name, {})
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members[item.name] = parameters(item)
                elif isinstance(item, ast.AnnAssign):
                    members[item.target.id] = None
    return found


def documented_parameters(doc):
    """The parameter names of the signature a docstring starts with."""
    signature = doc.split("\n\n", 1)[0]
    return re.findall(r"[(,]\s*(\w+)\s*:", signature.replace("\n", " "))


def test_stubs_name_what_the_module_offers():
    stubs = stub_definitions()
    assert set(stubs[None]) == public(vars(veltrane))
    for name, members in stubs.items():
        if name is not None:
            cls = getattr(veltrane, name)
            assert public(members) == public(vars(cls)), name


def test_every_call_is_documented_with_the_stubs_signature():
    assert "veltrane.Error" in veltrane.__doc__
    for owner, members in stub_definitions().items():
        scope = veltrane if owner is None else getattr(veltrane, owner)
        for name, parameters in members.items():
            if name.startswith("__") and name != "__init__":
                continue
            what = f"{owner}.{name}" if owner else name
            doc = inspect.getdoc(getattr(scope, name)) or ""
            if parameters is None:
                assert len(doc) > 10 or owner == "Error", what
                continue
            assert documented_parameters(doc) == parameters, what
            assert len(doc.split("\n\n", 1)[-1]) > 10, what


def test_reprs_say_what_an_object_is(inst):
    assert repr(inst) == f'<veltrane.Installation "{inst.root}" with 1 module>'
    cam = inst.open("Colour")
    assert repr(cam) == ('<veltrane.Camera "Colour" of "Sample 1 (simulated camera)", '
                         '320x240 RGB, open>')
    frames = cam.frames(3, fps=10)
    frame = next(frames)
    assert repr(frames) == '<veltrane.Frames of camera "Colour", 1 of 3 frames made>'
    assert repr(frame) == '<veltrane.Frame 0 of camera "Colour" at 0 ms, (240, 320, 3) uint8>'
    assert repr(frame.settings).startswith("<veltrane.Settings 1: gain (1.0, 1.0, 1.0), ")
    frames.close()
    cam.close()
    assert repr(cam).endswith(", closed>")
    with inst.open("Grey 16-bit") as grey:
        assert "320x240 16-bit grey" in repr(grey)
    for cls in (veltrane.Camera, veltrane.Frame, veltrane.Frames, veltrane.Installation):
        assert cls.__module__ == "veltrane", cls


def test_the_package_as_tools_find_it():
    package = Path(veltrane.__file__).parent
    assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
    assert re.fullmatch(r"\d+\.\d+\.\d+", veltrane.__version__)
    assert importlib.metadata.version("veltrane") == veltrane.__version__


def test_import_names_numpy_when_it_is_missing():
    # None in sys.modules makes an import fail as a missing package does.
    done = subprocess.run([sys.executable, "-c",
                           "import sys; sys.modules['numpy'] = None; import veltrane"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert "ImportError: veltrane needs NumPy" in done.stderr and "python3-numpy" in done.stderr
