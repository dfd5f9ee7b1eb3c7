"""Failures: the framework's as veltrane.Error with its text, key and source;
Python's own TypeError and ValueError for wrong arguments; a closed camera
refuses every use."""

import math

import numpy as np
import pytest

import veltrane
from conftest import SAMPLE_MODULE, SAMPLE_ROOT


@pytest.mark.parametrize("what, call, key, mention", [
    ("unknown camera", lambda inst: inst.open("nope"), "noSuchCameraE", "nope"),
    ("unknown driver", lambda inst: inst.open("Colour", driver="none such"),
     "noSuchDriverE", "none such"),
    ("unknown parameter", lambda inst: inst.open("Colour", parameters={"Sped": 1}),
     "noSuchParamE", "Sped"),
    ("gain a channel too few", lambda inst: inst.open("Colour", gain=(1, 2)),
     "channelCountE", "Colour"),
    ("missing module", lambda inst: veltrane.Installation(root=SAMPLE_ROOT,
                                                          modules=["/nonexistent/x.so"]),
     "moduleLoadE", "/nonexistent/x.so"),
])
def test_framework_errors_carry_text_key_and_source(inst, what, call, key, mention):
    with pytest.raises(veltrane.Error) as raised:
        call(inst)
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert error.key == key, what
    assert mention in error.text, what
    assert error.source and error.line > 0, what
    assert str(error) == f"{error.text} [{error.key}] ({error.source}:{error.line})"


def test_one_camera_a_driver(inst):
    with inst.open("Colour"):
        with pytest.raises(veltrane.Error) as raised:
            inst.open("Grey 8-bit")
        assert raised.value.key == "driverBusyE"
        assert "Colour" in raised.value.text and "Grey 8-bit" in raised.value.text
    inst.open("Grey 8-bit").close()


@pytest.mark.parametrize("call, error, mention", [
    (lambda cam: cam.snap(-1), ValueError, "elapsed_ms"),
    (lambda cam: cam.snap(2**32), ValueError, "elapsed_ms"),
    (lambda cam: cam.snap(2**80), ValueError, "elapsed_ms"),
    (lambda cam: cam.snap(1.5), TypeError, "elapsed_ms"),
    (lambda cam: cam.snap_bytes("10"), TypeError, "elapsed_ms"),
    (lambda cam: cam.grab(frames=-1), ValueError, "frames"),
    (lambda cam: cam.grab(frames=2.0), TypeError, "frames"),
    (lambda cam: cam.grab(fps=0), ValueError, "fps"),
    (lambda cam: cam.grab(fps=math.nan), ValueError, "fps"),
    (lambda cam: cam.grab(fps="5"), TypeError, "fps"),
    (lambda cam: setattr(cam, "gain", "2"), TypeError, "gain"),
    (lambda cam: setattr(cam, "gain", ()), ValueError, "gain"),
    (lambda cam: setattr(cam, "gain", 1e300), ValueError, "gain"),
    (lambda cam: setattr(cam, "gain", 2j), TypeError, "gain"),
    (lambda cam: setattr(cam, "offset", [1, None, 2]), TypeError, "offset"),
    (lambda cam: setattr(cam, "offset", None), TypeError, "offset"),
    (lambda cam: cam.set_parameter("Speed", 1.5), TypeError, "Speed"),
    (lambda cam: cam.set_parameter("Speed", True), TypeError, "Speed"),
    # As the veltrane program refuses them: NaN and infinite settings would
    # make black frames, frame times beyond the 32-bit clock would wrap.
    (lambda cam: setattr(cam, "gain", math.nan), ValueError, "gain nan"),
    (lambda cam: setattr(cam, "gain", (1, math.inf, 1)), ValueError, "gain inf"),
    (lambda cam: setattr(cam, "offset", -math.inf), ValueError, "offset -inf"),
    (lambda cam: cam.grab(frames=4294969, fps=1), ValueError, "frames 4294969 at fps 1"),
    (lambda cam: cam.frames(frames=2, fps=5e-324), ValueError, "fps 4.94066e-324"),
    (lambda cam: cam.grab(fps=1e-7, realtime=True), ValueError, "fps 1e-07"),
    (lambda cam: cam.grab(fps=math.inf), ValueError, "fps"),
    (lambda cam: cam.grab(realtime="yes"), TypeError, "realtime"),
    (lambda cam: cam.frames(timeout=-1), ValueError, "timeout"),
    (lambda cam: cam.frames(timeout="1"), TypeError, "timeout"),
    (lambda cam: cam.snap_now(timeout=math.nan), ValueError, "timeout"),
    # Arguments as Python itself refuses them, naming what is wrong.
    (lambda cam: cam.snap(elapsed=1), TypeError, "snap.. got an unexpected keyword argument 'elapsed'"),
    (lambda cam: cam.grab(fsp=3), TypeError, "'fsp'"),
    (lambda cam: cam.snap(1, None, 3), TypeError, r"at most 2 arguments \(3 given\)"),
    (lambda cam: cam.snap(1, elapsed_ms=2), TypeError, "multiple values for argument 'elapsed_ms'"),
    (lambda cam: cam.set_parameter(3, 1), TypeError, "name takes a str, not int"),
    (lambda cam: cam.set_parameter("Speed"), TypeError, "missing required argument 'value'"),
])
def test_wrong_python_values(inst, call, error, mention):
    with inst.open("Colour") as cam:
        with pytest.raises(error, match=mention) as raised:
            call(cam)
        assert "incompatible function arguments" not in str(raised.value)
        cam.snap()  # refused before anything changed
        assert cam.gain == (1.0,) * 3 and cam.offset == (0.0,) * 3


@pytest.mark.parametrize("call, error, mention", [
    (lambda: veltrane.Installation(root=5), TypeError, "root"),
    (lambda: veltrane.Installation(modules=SAMPLE_MODULE), TypeError, "modules"),
    (lambda: veltrane.Installation(modules=[3]), TypeError, "modules"),
    (lambda: veltrane.Installation().open("Colour", parameters=[("Speed", 1)]), TypeError,
     "parameters"),
    (lambda: veltrane.Installation().open("Colour", parameters={"Speed": 2.5}), TypeError,
     "Speed"),
    (lambda: veltrane.write_png("x.png", [[1]]), TypeError, "ndarray"),
    (lambda: veltrane.write_png("x.png", np.zeros((2, 2), np.float32)), TypeError, "uint8"),
    (lambda: veltrane.write_png("x.png", np.zeros((2, 2, 4), np.uint8)), ValueError, "shape"),
    (lambda: veltrane.write_png("x.png", np.zeros((2, 2, 3), np.uint16)), ValueError, "shape"),
    (lambda: veltrane.write_png(file="x.png"), TypeError, "missing required argument 'picture'"),
    (lambda: veltrane.Installation(rot="/"), TypeError, "'rot'"),
    (lambda: veltrane.Installation().open(), TypeError, "missing required argument 'camera'"),
    (lambda: veltrane.Installation().open(5), TypeError, "camera takes a str, not int"),
    (lambda: veltrane.Installation().open("Colour", driver=3), TypeError, "driver takes a str"),
])
def test_wrong_python_arguments(call, error, mention):
    with pytest.raises(error, match=mention) as raised:
        call()
    assert "incompatible function arguments" not in str(raised.value)


@pytest.mark.parametrize("use", [
    lambda cam: cam.snap(),
    lambda cam: cam.snap_bytes(),
    lambda cam: cam.grab(3),
    lambda cam: cam.info(),
    lambda cam: cam.gain,
    lambda cam: setattr(cam, "gain", 2),
    lambda cam: cam.offset,
    lambda cam: cam.parameters,
    lambda cam: cam.set_parameter("Speed", 1),
])
def test_a_closed_camera_refuses_every_use(inst, use):
    cam = inst.open("Grey 16-bit")
    cam.close()
    cam.close()  # closing again is harmless
    assert cam.closed
    with pytest.raises(veltrane.Error) as raised:
        use(cam)
    assert raised.value.key == "cameraClosedE" and "Grey 16-bit" in raised.value.text


def test_a_camera_closed_while_its_frames_are_iterated(inst):
    cam = inst.open("Grey 8-bit")
    frames = cam.grab(9, 5)
    next(frames)
    cam.close()
    with pytest.raises(veltrane.Error) as raised:
        next(frames)
    assert raised.value.key == "grabEndedE" and "1 of 9" in raised.value.text
    with pytest.raises(StopIteration):
        next(frames)
