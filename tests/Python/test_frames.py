"""Frames as arrays: byte for byte the frames of the veltrane program, made in
memory of their own that outlives the camera and the installation."""

import gc

import numpy as np
import pytest

from conftest import SAMPLE_CAMERAS, run_veltrane


@pytest.mark.parametrize("camera", SAMPLE_CAMERAS)
def test_snap_is_the_programs_raw_frame(inst, tmp_path, camera):
    dtype, shape = SAMPLE_CAMERAS[camera]
    raw = tmp_path / "x.raw"
    run_veltrane("snap", "--camera", camera, "--elapsed-ms", "2000", "--out", str(raw))
    with inst.open(camera) as cam:
        assert (cam.shape, cam.dtype) == (shape, np.dtype(dtype))
        picture = cam.snap(elapsed_ms=2000)
        whole = cam.snap_bytes(elapsed_ms=2000)
        scrolled = cam.snap(elapsed_ms=1000)
    assert picture.dtype == dtype and picture.shape == shape
    assert picture.flags.writeable and picture.flags.c_contiguous
    np.testing.assert_array_equal(picture, np.fromfile(raw, dtype=dtype).reshape(shape))
    assert whole.dtype == np.uint8 and whole.tobytes() == raw.read_bytes()
    # The picture scrolls: another moment is another frame.
    assert not np.array_equal(scrolled, picture)


@pytest.mark.parametrize("camera", SAMPLE_CAMERAS)
def test_grab_gives_the_programs_frames(inst, tmp_path, camera):
    dtype, shape = SAMPLE_CAMERAS[camera]
    run_veltrane("grab", "--camera", camera, "--frames", "9", "--fps", "5",
                 "--out", str(tmp_path / "frame%02d.raw"))
    with inst.open(camera) as cam:
        frames = list(cam.grab(9, 5))
    assert len(frames) == 9
    for k, frame in enumerate(frames):
        expected = np.fromfile(tmp_path / f"frame{k:02d}.raw", dtype=dtype).reshape(shape)
        np.testing.assert_array_equal(frame, expected, err_msg=f"frame {k}")
    # Each frame has memory of its own.
    assert not np.shares_memory(frames[0], frames[1])


def test_frames_outlive_camera_and_installation(inst):
    cam = inst.open("Colour")
    picture = cam.snap(elapsed_ms=500)
    grabbed = next(iter(cam.grab(1, 5)))
    expected = picture.copy()
    del cam, inst
    gc.collect()
    np.testing.assert_array_equal(picture, expected)
    assert grabbed.shape == expected.shape
    picture[:] = 7
    assert (picture == 7).all()


LARGER_BUFFER = """
[[camera]]
name = "padded"
color-type = 1
width = 6
height = 4
depth = 16
buffer-size = 100
offset = 10
[camera.parameters]
Speed = 1000
File = "padded.raw"

[[camera]]
name = "padded colour"
color-type = 2
storage = 3
width = 5
height = 3
depth = 8
buffer-size = 50
[camera.parameters]
Speed = 1000
File = "rgb.raw"
"""


def test_frame_buffer_larger_than_the_picture(temp_root, tmp_path):
    temp_root.write_cameras(LARGER_BUFFER)
    temp_root.write_noise("padded.raw", 48)
    temp_root.write_noise("rgb.raw", 45, seed=2)
    inst = temp_root.installation()
    for camera, dtype, shape, picture_bytes in [
        ("padded", np.uint16, (4, 6), 48),
        ("padded colour", np.uint8, (3, 5, 3), 45),
    ]:
        raw = tmp_path / f"{camera}.raw"
        run_veltrane("snap", "--camera", camera, "--elapsed-ms", "4", "--out", str(raw),
                     root=temp_root.path)
        expected = raw.read_bytes()
        with inst.open(camera) as cam:
            whole = cam.snap_bytes(4)
            picture = cam.snap(4)
            grabbed = list(cam.grab(2, fps=250))[1]  # made at 4 ms
        # The bytes beyond the picture included, as the program writes them.
        assert cam.frame_bytes == len(expected) > picture_bytes
        assert whole.tobytes() == expected
        for made in (picture, grabbed):
            assert made.shape == shape and made.dtype == dtype and made.flags.writeable
            assert made.tobytes() == expected[:picture_bytes]
            # A view of the whole frame buffer, which it keeps alive.
            assert made.base.nbytes == len(expected)
