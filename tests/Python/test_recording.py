"""Recording from Python: each frame's metadata, the record every recording
keeps of a frame."""

import concurrent.futures as futures
import gc
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import veltrane
from conftest import SAMPLE_MODULE, SAMPLE_ROOT, run_veltrane

SENSOR_MODULE = os.environ["VELTRANE_SAMPLE2_MODULE"]
KEYS = ["index", "elapsedMs", "timestampNs", "skipped", "camera", "driver", "gain", "offset",
        "parameters"]


def page_metadata(page):
    """A stack page's own description: its last line (the first page's
    begins with ImageJ's header)."""
    return page.tags["ImageDescription"].value.splitlines()[-1]


@pytest.mark.parametrize("module, camera, options", [
    (SAMPLE_MODULE, "Grey 16-bit", ["--set", "Speed=200", "--offset", "3"]),
    (SAMPLE_MODULE, "Colour", ["--gain", "1.1,2,1"]),
    # A driver that gives its camera's counter and timestamp, which jump
    # where it drops frames.
    (SENSOR_MODULE, "Mono12 1920x1080", ["--set", "Width=64", "--set", "Height=32",
                                         "--set", "DropRate=0.3", "--set", "Seed=9"]),
])
def test_metadata_is_the_line_veltrane_grab_writes(tmp_path, module, camera, options):
    lines = tmp_path / "frames.jsonl"
    run_veltrane("--module", module, "grab", "--camera", camera, *options, "--frames", "12",
                 "--fps", "50", "--out", str(tmp_path / "f%02d.raw"), "--metadata", str(lines))
    written = [json.loads(line) for line in lines.read_text().splitlines()]
    parameters = dict(o.split("=") for o in options[1::2] if "=" in o)
    channels = {o: [float(v) for v in value.split(",")] for o, value in zip(options, options[1:])
                if o in ("--gain", "--offset")}
    inst = veltrane.Installation(root=SAMPLE_ROOT, modules=[module])
    with inst.open(camera, parameters=parameters, gain=channels.get("--gain"),
                   offset=channels.get("--offset")) as cam:
        metadata = [frame.metadata for frame in cam.frames(12, fps=50)]
    assert len(written) == len(metadata) == 12
    for line, ours in zip(written, metadata):
        # The moment on the system clock is each run's own, and the file the grab's.
        assert line.pop("file") == str(tmp_path / f"f{line['index']:02d}.raw")
        line["timestampNs"] = ours["timestampNs"]
        assert list(ours) == list(line) and ours == line
    if module == SENSOR_MODULE:
        assert len({m["cameraCounter"] for m in metadata}) < 12  # the seed drops some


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


def test_a_stack_read_back_is_the_frames_and_their_metadata(inst, tmp_path):
    # tifffile decodes LZW only with imagecodecs, which Debian lacks: that
    # stack's pixels are left to the library's own tests.
    # A stack of an unknown count is BigTIFF, one known to stay small classic TIFF.
    for camera, compression, tag, expected in [
            ("Grey 8-bit", "none", tifffile.COMPRESSION.NONE, 0),
            ("Grey 16-bit", "deflate", tifffile.COMPRESSION.ADOBE_DEFLATE, 5),
            ("Colour", "none", tifffile.COMPRESSION.NONE, 5),
            ("Colour", "lzw", tifffile.COMPRESSION.LZW, 0)]:
        out = tmp_path / f"{camera} {compression}.tif"
        with inst.open(camera, gain=1.5) as cam:
            with veltrane.TiffStack(out, cam, compression=compression,
                                    expected_pages=expected) as stack:
                frames = []
                for frame in cam.frames(5, fps=10):
                    stack.write(frame)
                    frames.append(frame)
                    if frame.index == 2:
                        cam.gain = 2
            assert (stack.pages, stack.closed) == (5, True)
            assert stack.bytes_written == out.stat().st_size
        with tifffile.TiffFile(out) as tiff:
            assert len(tiff.pages) == 5, camera
            assert tiff.is_bigtiff == stack.bigtiff == (expected == 0), out
            for page, frame in zip(tiff.pages, frames):
                assert page.compression == tag, out
                if tag != tifffile.COMPRESSION.LZW:
                    np.testing.assert_array_equal(page.asarray(), frame.array, err_msg=str(out))
                assert json.loads(page_metadata(page)) == frame.metadata, out
            # ImageJ's header, as tifffile parses it.
            assert tiff.is_imagej and tiff.imagej_metadata["images"] == 5, out
        assert [p.name for p in tmp_path.iterdir() if not p.name.endswith(".tif")] == []


def test_a_stack_of_a_frame_buffer_larger_than_its_picture_holds_the_pictures(temp_root,
                                                                             tmp_path):
    temp_root.write_cameras('[[camera]]\nname = "padded"\ncolor-type = 1\nwidth = 6\n'
                            'height = 4\ndepth = 16\nbuffer-size = 100\n'
                            '[camera.parameters]\nSpeed = 1000\nFile = "padded.raw"\n')
    temp_root.write_noise("padded.raw", 48)
    with temp_root.installation().open("padded") as cam:
        with veltrane.TiffStack(tmp_path / "padded.tif", cam) as stack:
            frames = list(cam.frames(3, fps=500))
            for frame in frames:
                stack.write(frame)
    with tifffile.TiffFile(tmp_path / "padded.tif") as tiff:
        pages = np.stack([page.asarray() for page in tiff.pages])
    np.testing.assert_array_equal(pages, np.stack([f.array for f in frames]))


def test_a_stack_left_by_an_exception_keeps_its_pages_and_one_never_closed_leaves_none(
        inst, tmp_path):
    out = tmp_path / "stack.tif"
    with inst.open("Grey 8-bit") as cam:
        with pytest.raises(KeyError):
            with veltrane.TiffStack(out, cam) as stack:
                for frame in cam.frames(10, fps=10):
                    stack.write(frame)
                    if frame.index == 2:
                        raise KeyError("stop")
        with tifffile.TiffFile(out) as tiff:
            assert [json.loads(page_metadata(p))["index"] for p in tiff.pages] == [0, 1, 2]
        unclosed = veltrane.TiffStack(tmp_path / "unclosed.tif", cam)
        unclosed.write(next(iter(cam.frames(1))))
        del unclosed
        gc.collect()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["stack.tif"]


def test_stacks_refuse_what_they_cannot_write(inst, tmp_path):
    out = tmp_path / "stack.tif"
    with inst.open("Grey 8-bit") as cam:
        frame = next(iter(cam.frames(1)))
        for arguments, error, mention in [
                ((out, cam, "jpeg"), ValueError, r"compression of \".*stack.tif\".*\"jpeg\""),
                ((out, cam, "none", -1), ValueError, "expected_pages"),
                ((out, "Grey 8-bit"), TypeError, "veltrane.Camera, not str"),
                ((tmp_path / "missing" / "x.tif", cam), veltrane.Error, "missing"),
        ]:
            with pytest.raises(error, match=mention):
                veltrane.TiffStack(*arguments)
        # Closing a stack of no page is refused; leaving one by an exception is not.
        with pytest.raises(veltrane.Error, match="no page"):
            with veltrane.TiffStack(out, cam):
                pass
        with pytest.raises(KeyError):
            with veltrane.TiffStack(out, cam):
                raise KeyError("stop")
    with inst.open("Colour") as colour:
        with veltrane.TiffStack(out, colour) as stack:
            with pytest.raises(ValueError, match=r'"Grey 8-bit" \(320x240 8-bit grey\) is no '
                                                 r'page of ".*stack.tif" \(320x240 RGB\)'):
                stack.write(frame)
            with pytest.raises(TypeError, match="veltrane.Frame"):
                stack.write(frame.array)
            stack.write(next(iter(colour.frames(1))))
        with pytest.raises(ValueError, match="closed"):
            stack.write(frame)
        stack.close()  # once closed, closing again does nothing
        assert stack.pages == 1
    with pytest.raises(veltrane.Error) as closed:
        veltrane.TiffStack(out, cam)
    assert closed.value.key == "cameraClosedE"
    assert [p.name for p in tmp_path.iterdir()] == ["stack.tif"]


def test_threads_writing_one_stack_take_turns(inst, tmp_path):
    out = tmp_path / "stack.tif"
    with inst.open("Grey 16-bit") as cam:
        frames = list(cam.frames(24, fps=10))
        with veltrane.TiffStack(out, cam) as stack:
            with futures.ThreadPoolExecutor(3) as pool:
                list(pool.map(stack.write, frames))
    with tifffile.TiffFile(out) as tiff:
        pages = {json.loads(page_metadata(p))["index"]: p.asarray() for p in tiff.pages}
    assert sorted(pages) == list(range(24))
    for frame in frames:
        np.testing.assert_array_equal(pages[frame.index], frame.array)


FULL_DISK = """
import resource, sys, veltrane
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
with veltrane.Installation(modules=[sys.argv[1]]).open("Grey 8-bit") as cam:
    try:
        with veltrane.TiffStack(sys.argv[3], cam, expected_pages=20) as stack:
            for frame in cam.frames(20):
                stack.write(frame)
    except veltrane.Error as error:
        print(stack.pages, stack.closed, error.key, error.text)
"""


def test_a_full_disk_ends_the_stack_at_its_last_whole_page(tmp_path):
    out = tmp_path / "stack.tif"
    # A file-size limit stands in for the disk: room for five and a half pages.
    done = subprocess.run([sys.executable, "-c", FULL_DISK, SAMPLE_MODULE,
                           str(320 * 240 * 11 // 2), str(out)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "VELTRANE_PATH": SAMPLE_ROOT})
    assert done.returncode == 0, done.stderr
    pages, closed, key, text = done.stdout.split(" ", 3)
    assert (pages, closed, key) == ("5", "True", "writeFileE")
    assert str(out) in text and "File too large" in text
    with tifffile.TiffFile(out) as tiff:
        assert [json.loads(page_metadata(p))["index"] for p in tiff.pages] == [0, 1, 2, 3, 4]
        assert tiff.imagej_metadata["images"] == 5
    assert [p.name for p in tmp_path.iterdir()] == ["stack.tif"]
