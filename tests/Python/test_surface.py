"""The module as help() and type checkers see it: every public call
documented, and the stubs naming exactly what the module offers."""

import ast
import inspect
from pathlib import Path

import veltrane

STUBS = Path(veltrane.__file__).with_name("veltrane.pyi")


def public(names):
    return {n for n in names if not n.startswith("_")} | ({"__init__"} & set(names))


def stub_names():
    tree = ast.parse(STUBS.read_text())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = public({item.name for item in node.body
                                         if isinstance(item, ast.FunctionDef)}
                                        | {item.target.id for item in node.body
                                           if isinstance(item, ast.AnnAssign)})
    return top, members


def test_stubs_name_what_the_module_offers():
    top, members = stub_names()
    module_names = {n for n in vars(veltrane) if not n.startswith("_")}
    assert top == module_names
    for name, names in members.items():
        cls = getattr(veltrane, name)
        offered = public(vars(cls)) if cls is not veltrane.Error else {"text", "key", "source",
                                                                      "line"}
        assert names - {"__init__"} == offered - {"__init__"}, name


def test_every_public_call_is_documented():
    assert "veltrane.Error" in veltrane.__doc__
    for name, value in vars(veltrane).items():
        if name.startswith("_"):
            continue
        assert inspect.getdoc(value), name
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if member.startswith("_"):
                    continue
                doc = inspect.getdoc(attribute) or ""
                # pybind11 puts the signature first; the text follows it.
                assert len(doc.split("\n", 1)[-1].strip()) > 10 or isinstance(attribute, str) \
                    or isinstance(attribute, int), f"{name}.{member}"
