"""What the module's tests share: the sample installation of this build, the
veltrane program to compare with, and temporary installation roots."""

import gc
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import veltrane

SAMPLE_ROOT = os.environ["VELTRANE_SAMPLE_ROOT"]
SAMPLE_MODULE = os.environ["VELTRANE_SAMPLE_MODULE"]
VELTRANE_BIN = os.environ["VELTRANE_BIN"]
# The defaults under test are the library's own.
os.environ.pop("VELTRANE_PATH", None)

# The sample cameras and the arrays snap() gives for them.
SAMPLE_CAMERAS = {
    "Grey 8-bit": (np.uint8, (240, 320)),
    "Grey 16-bit": (np.uint16, (240, 320)),
    "Colour": (np.uint8, (240, 320, 3)),
}


def run_veltrane(*args, root=SAMPLE_ROOT):
    """veltrane with `args` on `root` (None: its defaults), as scripts run it."""
    command = [VELTRANE_BIN] + (["--root", str(root)] if root is not None else []) + list(args)
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{command}: {done.stderr}"
    return done.stdout


def cli_json(*args, root=SAMPLE_ROOT):
    return json.loads(run_veltrane(*args, "--json", root=root))


@pytest.fixture(autouse=True)
def fresh_modules():
    """Cameras keep their settings while their module stays loaded, and
    frames caught in tracebacks of earlier tests can keep it loaded: collect
    them, so that every test starts on freshly loaded modules."""
    gc.collect()
    yield


@pytest.fixture
def inst():
    return veltrane.Installation(root=SAMPLE_ROOT, modules=[SAMPLE_MODULE])


class TempRoot:
    """An installation root of its own: a camera definition file and noise images."""

    def __init__(self, path: Path):
        self.path = path
        (path / "Images").mkdir(parents=True)
        (path / "Drivers" / "Sample").mkdir(parents=True)

    def write_cameras(self, text: str):
        (self.path / "Drivers" / "Sample" / "Sample.cam").write_text(text)

    def write_noise(self, name: str, size: int, seed: int = 1):
        data = np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8)
        data.tofile(self.path / "Images" / name)

    def installation(self):
        return veltrane.Installation(root=self.path, modules=[SAMPLE_MODULE])


@pytest.fixture
def temp_root(tmp_path):
    return TempRoot(tmp_path / "root")
