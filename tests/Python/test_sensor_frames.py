"""The sensor simulator's frames in Python: deep samples as uint16 arrays
within their significant bits, and the camera's own counter and timestamp
in each frame's record (None for a driver that gives none)."""

import os

import numpy as np

import veltrane
from conftest import SAMPLE_ROOT

SENSOR_MODULE = os.environ["VELTRANE_SAMPLE2_MODULE"]


def test_frames_carry_the_cameras_counter_and_timestamp():
    inst = veltrane.Installation(root=SAMPLE_ROOT, modules=[SENSOR_MODULE])
    settings = {"Width": "64", "Height": "32", "AcquisitionFrameRate": "50",
                "DropRate": "0.3", "Seed": "9"}
    with inst.open("Mono12 1920x1080", parameters=settings) as cam:
        frames = list(cam.frames(20, fps=50))
    counters = [f.camera_counter for f in frames]
    assert all(c is not None for c in counters)
    # A dropped frame's moment hands over the last one that arrived again.
    assert counters == sorted(counters)
    assert all(c <= k for k, c in enumerate(counters))
    assert len(set(counters)) < len(counters)  # the seed drops some
    assert [f.camera_timestamp_us for f in frames] == [c * 20000 for c in counters]
    picture = frames[0].array
    assert picture.dtype == np.uint16 and picture.shape == (32, 64)
    assert int(picture.max()) <= 4095


def test_a_driver_without_frame_facts_gives_none(inst):
    with inst.open("Colour") as cam:
        frame = next(iter(cam.frames(1)))
    assert frame.camera_counter is None and frame.camera_timestamp_us is None
