"""The module as help() and type checkers see it: every public call
documented with the signature the stubs give, and the stubs naming exactly
what the module offers."""

import ast
import inspect
import re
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
