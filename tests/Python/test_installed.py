"""The package as it is installed and as type checkers read it: a prefix
installed and then moved imports with PYTHONPATH alone and snaps the frames
of the veltrane installed beside it; mypy accepts the examples and the
README's code with the stubs the package carries."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import veltrane

SOURCE = Path(os.environ["VELTRANE_SOURCE_DIR"])
CHECK = """
import importlib.metadata, sys
import veltrane
with veltrane.Installation().open("Colour", gain=(1, 2, 1)) as cam:
    sys.stdout.buffer.write(cam.snap_bytes(1234).tobytes())
print(veltrane.__file__, veltrane.__version__, importlib.metadata.version("veltrane"),
      file=sys.stderr)
"""


def plain_environment(**extra):
    """This process's environment without the build tree's settings."""
    keep = {k: v for k, v in os.environ.items()
            if not k.startswith(("VELTRANE", "PYTHON", "LD_PRELOAD", "ASAN"))}
    return {**keep, **extra}


@pytest.mark.skipif(os.environ.get("VELTRANE_SANITIZED") == "ON",
                    reason="only the package of the build without sanitizers is installed")
def test_a_moved_prefix_imports_with_pythonpath_alone(tmp_path):
    subprocess.run([os.environ["VELTRANE_CMAKE"], "--install", os.environ["VELTRANE_BUILD_DIR"],
                    "--prefix", str(tmp_path / "prefix")], check=True, capture_output=True,
                   timeout=300)
    prefix = tmp_path / "moved"
    (tmp_path / "prefix").rename(prefix)
    packages = prefix / "lib" / "python3" / "dist-packages"
    assert {p.name for p in (packages / "veltrane").iterdir()} >= {
        "__init__.py", "__init__.pyi", "py.typed"}
    assert (packages / f"veltrane-{veltrane.__version__}.dist-info" / "METADATA").is_file()
    assert not list(packages.glob("veltrane*D*"))  # no debug module

    done = subprocess.run([sys.executable, "-c", CHECK], capture_output=True, timeout=120,
                          cwd=tmp_path, env=plain_environment(PYTHONPATH=str(packages)))
    assert done.returncode == 0, done.stderr.decode()
    file, version, metadata = done.stderr.decode().split()
    assert Path(file).is_relative_to(packages)
    assert version == metadata == veltrane.__version__
    raw = tmp_path / "x.raw"
    subprocess.run([prefix / "bin" / "veltrane", "snap", "--camera", "Colour", "--gain", "1,2,1",
                    "--elapsed-ms", "1234", "--out", raw], check=True, capture_output=True,
                   timeout=120, env=plain_environment())
    assert done.stdout == raw.read_bytes()


def readme_python_code():
    """The Python blocks of the README's Python section, as one script."""
    text = (SOURCE / "README.md").read_text()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    return "\n".join(re.findall(r"```python\n(.*?)```", section, re.S))


def test_mypy_accepts_the_examples_and_the_readme(tmp_path):
    pytest.importorskip("mypy")
    readme = tmp_path / "readme_python.py"
    readme.write_text(readme_python_code())
    examples = sorted((SOURCE / "python" / "examples").glob("*.py"))
    package = Path(veltrane.__file__).parent.parent
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--ignore-missing-imports",
         "--cache-dir", str(tmp_path / "cache"), str(readme), *map(str, examples)],
        capture_output=True, text=True, timeout=600,
        env=plain_environment(PYTHONPATH=str(package)))
    assert done.returncode == 0, done.stdout + done.stderr
