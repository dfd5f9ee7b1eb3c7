"""Parameters, gain and offset: set at open or later, read back as set, and
applied from the next frame on exactly as the veltrane program applies them;
the lists with the keys and values of `veltrane drivers/cameras --json`."""

from pathlib import Path

import numpy as np
import pytest

import veltrane
from conftest import SAMPLE_CAMERAS, SAMPLE_ROOT, cli_json, run_veltrane


def test_lists_are_the_programs_json():
    # Both on the library's defaults.
    inst = veltrane.Installation()
    assert inst.drivers() == cli_json("drivers", root=None)
    assert inst.cameras() == cli_json("cameras", root=None)
    assert [c["name"] for c in inst.cameras()] == list(SAMPLE_CAMERAS)
    assert Path(inst.root).samefile(SAMPLE_ROOT)


def test_settings_at_open_read_back_and_apply(inst, tmp_path):
    raw = tmp_path / "x.raw"
    run_veltrane("snap", "--camera", "Colour", "--set", "Speed=200", "--gain", "1.1,2,1",
                 "--offset", "0,0,64", "--elapsed-ms", "700", "--out", str(raw))
    with inst.open("Colour", parameters={"Speed": 200}, gain=(1.1, 2, 1),
                   offset=[0, 0, 64]) as cam:
        assert cam.parameters == {"Speed": 200, "File": "colour.raw", "Header": 0}
        assert cam.gain == (1.1, 2.0, 1.0)
        assert cam.offset == (0.0, 0.0, 64.0)
        assert cam.info()["gain"] == [1.1, 2.0, 1.0]
        assert cam.snap_bytes(700).tobytes() == raw.read_bytes()


@pytest.mark.parametrize("setting, options", [
    (lambda cam: setattr(cam, "gain", 2), ["--gain", "2"]),
    (lambda cam: setattr(cam, "gain", (1, 2, 1)), ["--gain", "1,2,1"]),
    (lambda cam: setattr(cam, "offset", 10), ["--offset", "10"]),
    (lambda cam: cam.set_parameter("Speed", 0), ["--set", "Speed=0"]),
])
def test_settings_apply_from_the_next_frame(inst, tmp_path, setting, options):
    raw = tmp_path / "x.raw"
    run_veltrane("snap", "--camera", "Colour", *options, "--elapsed-ms", "900", "--out", str(raw))
    with inst.open("Colour") as cam:
        plain = cam.snap(900)
        setting(cam)
        changed = cam.snap_bytes(900)
    assert changed.tobytes() == raw.read_bytes()
    assert changed.tobytes() != plain.tobytes()


def test_test_image_parameters_apply_at_the_next_open(inst, tmp_path):
    # The driver reads its test image when the camera is selected.
    raw = tmp_path / "x.raw"
    run_veltrane("snap", "--camera", "Colour", "--set", "Header=3", "--out", str(raw))
    with inst.open("Colour") as cam:
        cam.set_parameter("Header", "3")
        assert cam.parameters["Header"] == 3
    with inst.open("Colour") as cam:
        assert cam.snap_bytes().tobytes() == raw.read_bytes()


def test_one_value_for_every_channel_reads_back_per_channel(inst):
    with inst.open("Colour") as cam:
        cam.gain = 2
        cam.offset = 10.5
        assert (cam.gain, cam.offset) == ((2.0,) * 3, (10.5,) * 3)
        cam.gain = np.array([1, 3, 1], dtype=np.float32).tolist()
        assert cam.gain == (1.0, 3.0, 1.0)
    with inst.open("Grey 8-bit", gain=0.5) as cam:
        assert cam.gain == (0.5,)


def test_write_png_is_the_programs_png(inst, tmp_path):
    for camera in SAMPLE_CAMERAS:
        png = tmp_path / "program.png"
        run_veltrane("snap", "--camera", camera, "--elapsed-ms", "1234", "--out", str(png))
        with inst.open(camera) as cam:
            veltrane.write_png(tmp_path / "module.png", cam.snap(1234))
        assert (tmp_path / "module.png").read_bytes() == png.read_bytes(), camera
    # Any layout of the same samples writes the same file.
    with inst.open("Grey 16-bit") as cam:
        picture = cam.snap()
    veltrane.write_png(tmp_path / "a.png", picture)
    veltrane.write_png(tmp_path / "b.png", np.asfortranarray(picture.astype(">u2")))
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()


def test_numpy_numbers_are_numbers(inst):
    with inst.open("Colour") as cam:
        cam.gain = np.array([1, 2, 1])
        cam.offset = np.float32(10)
        assert (cam.gain, cam.offset) == ((1.0, 2.0, 1.0), (10.0,) * 3)
        cam.set_parameter("Speed", np.int16(30))
        assert cam.parameters["Speed"] == 30
        np.testing.assert_array_equal(cam.snap(np.int64(600)), cam.snap(600))
        assert len(list(cam.grab(np.int32(2), np.float64(5)))) == 2


def test_settings_last_while_the_module_stays_loaded_and_reset_restores_them(inst, tmp_path):
    raw = tmp_path / "x.raw"
    run_veltrane("snap", "--camera", "Colour", "--elapsed-ms", "900", "--out", str(raw))
    with inst.open("Colour", parameters={"Speed": 20}, gain=2, offset=(1, 2, 3)):
        pass
    with inst.open("Colour") as cam:
        assert (cam.gain, cam.offset) == ((2.0,) * 3, (1.0, 2.0, 3.0))
        assert cam.parameters["Speed"] == 20
        cam.reset()
        assert (cam.gain, cam.offset) == ((1.0,) * 3, (0.0,) * 3)
        assert dict(cam.parameters) == {"Speed": 160, "File": "colour.raw", "Header": 0}
        assert cam.snap_bytes(900).tobytes() == raw.read_bytes()


def test_parameters_are_read_only_and_set_parameter_sets(inst):
    with inst.open("Grey 8-bit") as cam:
        with pytest.raises(TypeError):
            cam.parameters["Speed"] = 5  # a copy would lose it without a word
        assert cam.parameters["Speed"] != 5
        cam.set_parameter("Speed", 5)
        assert cam.parameters["Speed"] == 5
