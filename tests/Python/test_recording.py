"""Recording from Python: each frame's metadata, the record every recording
keeps of a frame."""

import os

import veltrane
from conftest import SAMPLE_ROOT

SENSOR_MODULE = os.environ["VELTRANE_SAMPLE2_MODULE"]
KEYS = ["index", "elapsedMs", "timestampNs", "skipped", "camera", "driver", "gain", "offset",
        "parameters"]


def test_metadata_follows_the_settings_of_each_frame(inst):
    with inst.open("Colour", parameters={"Speed": 200}, gain=(1.1, 2, 1)) as cam:
        frames = []
        for frame in cam.frames(4, fps=10):
            frames.append(frame)
            if frame.index == 1:
                cam.offset = (3, 0, 0)
                cam.set_parameter("Speed", 0)
        driver = cam.info()["driver"]
    for frame in frames:
        metadata = frame.metadata
        assert list(metadata) == KEYS  # no counter from this driver
        assert metadata == {
            "index": frame.index, "elapsedMs": frame.index * 100,
            "timestampNs": frame.timestamp_ns, "skipped": 0, "camera": "Colour",
            "driver": driver, "gain": [1.1, 2.0, 1.0],
            "offset": [3.0, 0.0, 0.0] if frame.index >= 2 else [0.0, 0.0, 0.0],
            "parameters": {"Speed": 0 if frame.index >= 2 else 200, "File": "colour.raw",
                           "Header": 0}}
    # A new dict each time: changing one changes no other.
    frames[0].metadata["gain"].append(5)
    assert frames[0].metadata["gain"] == [1.1, 2.0, 1.0]


def test_metadata_carries_the_cameras_counter_and_timestamp():
    inst = veltrane.Installation(root=SAMPLE_ROOT, modules=[SENSOR_MODULE])
    settings = {"Width": "64", "Height": "32", "DropRate": "0.3", "Seed": "9"}
    with inst.open("Mono12 1920x1080", parameters=settings) as cam:
        frames = list(cam.frames(8, fps=50))
    for frame in frames:
        metadata = frame.metadata
        assert list(metadata) == KEYS + ["cameraCounter", "cameraTimestampUs"]
        assert (metadata["cameraCounter"], metadata["cameraTimestampUs"]) == (
            frame.camera_counter, frame.camera_timestamp_us)
        assert metadata["parameters"]["Width"] == 64
