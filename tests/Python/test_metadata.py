"""Frames with what is known of them: index, moment on the camera's clock,
system time, frames skipped by a late consumer, settings in force; snap()
into a given array, snap_now(), and frames for asyncio."""

import asyncio
import time

import numpy as np
import pytest

import veltrane
from conftest import SAMPLE_CAMERAS


def test_frames_on_the_virtual_clock_carry_their_metadata(inst):
    with inst.open("Colour") as cam:
        arrays = list(cam.grab(30, fps=10))
        before = time.time_ns()
        frames = list(cam.frames(30, fps=10))
        after = time.time_ns()
    assert [f.index for f in frames] == list(range(30))
    assert [f.elapsed_ms for f in frames] == [k * 100 for k in range(30)]
    assert all(f.skipped == 0 for f in frames)
    stamps = [f.timestamp_ns for f in frames]
    assert before <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= after
    for frame, array in zip(frames, arrays):
        np.testing.assert_array_equal(frame.array, array)
        assert np.asarray(frame) is frame.array
    assert np.asarray(frames[0], dtype=np.float32).dtype == np.float32
    # Frames of one set of settings share one record of them.
    assert all(f.settings is frames[0].settings for f in frames)
    assert frames[0].settings.gain == (1.0, 1.0, 1.0)


def test_each_frame_carries_the_settings_it_was_made_with(inst):
    with inst.open("Colour") as cam:
        frames = []
        for frame in cam.frames(4, fps=10):
            frames.append(frame)
            if frame.index == 1:
                cam.gain = (1, 2, 1)
                cam.set_parameter("Speed", 0)
        first, changed = frames[1].settings, frames[2].settings
        assert frames[0].settings is first and frames[3].settings is changed
        assert (first.gain, changed.gain) == ((1.0, 1.0, 1.0), (1.0, 2.0, 1.0))
        assert first.parameters["Speed"] == 160 and changed.parameters["Speed"] == 0
        assert changed.generation > first.generation
        with pytest.raises(TypeError):
            changed.parameters["Speed"] = 5
        # The frame made after the change is the one those settings make.
        np.testing.assert_array_equal(frames[2].array, cam.snap(200))


@pytest.fixture
def realtime_frames(inst):
    period = 0.05
    with inst.open("Grey 8-bit") as cam:
        frames = []
        for frame in cam.frames(16, fps=1 / period, realtime=True):
            frames.append(frame)
            time.sleep(3 * period)
    return frames, period


def test_a_realtime_consumer_three_periods_late_skips_frames(realtime_frames):
    """A consumer that keeps each frame for three frame times: the frames whose
    time passed meanwhile are not made, and are counted; none is made late."""
    frames, period = realtime_frames
    assert frames[0].index == 0 and len(frames) >= 2
    start = frames[0].timestamp_ns
    for previous, frame in zip(frames, frames[1:]):
        # Three periods passed: the times of at least two frames are over.
        assert frame.skipped >= 2, frame
        assert frame.index == previous.index + frame.skipped + 1
        due = start + round(frame.index * period * 1e9)
        assert due - 5e6 <= frame.timestamp_ns < due + period * 1e9, frame
    assert frames[-1].index < 16


def test_snap_into_a_given_array_is_snap(inst):
    for camera, (dtype, shape) in SAMPLE_CAMERAS.items():
        with inst.open(camera) as cam:
            out = np.full(shape, 7, dtype)
            assert cam.snap(1500, out=out) is out
            np.testing.assert_array_equal(out, cam.snap(1500))


def test_snap_into_a_given_array_of_a_padded_frame(temp_root):
    # A frame buffer larger than the picture: the picture alone goes into out.
    temp_root.write_cameras('[[camera]]\nname = "padded"\ncolor-type = 1\nwidth = 6\n'
                            'height = 4\ndepth = 16\nbuffer-size = 100\n'
                            '[camera.parameters]\nSpeed = 1000\nFile = "padded.raw"\n')
    temp_root.write_noise("padded.raw", 48)
    with temp_root.installation().open("padded") as cam:
        out = np.zeros((4, 6), np.uint16)
        cam.snap(4, out=out)
        np.testing.assert_array_equal(out, cam.snap(4))


@pytest.mark.parametrize("out, error, mention", [
    (np.zeros((240, 320), np.uint16), TypeError, "uint8"),
    (np.zeros((240, 320, 3), np.uint8), ValueError, r"\(240, 320\)"),
    (np.zeros((320, 240), np.uint8).T, ValueError, "C-contiguous"),
    (np.zeros((240, 320), np.uint8)[:, :], None, None),
    ([[0] * 320] * 240, TypeError, "ndarray"),
])
def test_snap_into_a_wrong_array_is_refused(inst, out, error, mention):
    with inst.open("Grey 8-bit") as cam:
        if error is None:
            cam.snap(out=out)
            return
        with pytest.raises(error, match=mention):
            cam.snap(out=out)
        with pytest.raises(error, match=mention):
            cam.snap_now(out=out)


def test_snap_into_a_read_only_array_is_refused(inst):
    with inst.open("Grey 8-bit") as cam:
        out = np.zeros((240, 320), np.uint8)
        out.flags.writeable = False
        with pytest.raises(ValueError, match="writable"):
            cam.snap(out=out)


def test_snap_now_is_a_frame_of_this_moment(inst):
    with inst.open("Colour", parameters={"Speed": 0}, gain=(1, 2, 1)) as cam:
        # Without scrolling every moment makes the same frame.
        np.testing.assert_array_equal(cam.snap_now(timeout=30), cam.snap(1234))
        out = np.zeros((240, 320, 3), np.uint8)
        assert cam.snap_now(out=out) is out
        np.testing.assert_array_equal(out, cam.snap())
    with inst.open("Colour") as cam:
        cam.reset()  # the camera kept the settings of its last use
        # Scrolling at Speed 160, two moments a few frame times apart differ.
        first = cam.snap_now()
        time.sleep(0.05)
        assert not np.array_equal(first, cam.snap_now())


def test_async_frames_leave_the_event_loop_free_and_can_be_cancelled(inst):
    async def run(cam):
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.005)

        ticking = asyncio.ensure_future(ticker())
        indices = [frame.index async for frame in cam.aframes(5, fps=100)]
        assert indices == list(range(5))
        frames = cam.aframes(fps=0.05, realtime=True)
        assert (await frames.__anext__()).index == 0
        before = ticks
        # Frame 1 is due in 20 s: the wait is cancelled, the loop kept ticking.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(frames.__anext__(), 0.3)
        assert ticks - before >= 10
        ticking.cancel()
        cam.snap()  # the camera is free
        # Leaving the loop by break ends acquisition too.
        async for frame in cam.aframes(fps=100):
            if frame.index == 2:
                break
        cam.snap()

    with inst.open("Grey 8-bit") as cam:
        asyncio.run(run(cam))
