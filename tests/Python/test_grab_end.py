"""Leaving a grab early, however it is left (break, an exception, close(),
another use of the camera, Ctrl-C, a timeout), ends acquisition: the camera
serves the next call, and its frames start from the beginning again."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import veltrane


def first_frames(cam, count):
    return [frame for frame, _ in zip(cam.grab(9, 5), range(count))]


def leave_by_break(cam):
    for k, _ in enumerate(cam.grab(9, 5)):
        if k == 3:
            break


def leave_by_exception(cam):
    with pytest.raises(ZeroDivisionError):
        for k, _ in enumerate(cam.grab(9, 5)):
            if k == 3:
                1 / 0


def leave_by_close(cam):
    frames = cam.grab(9, 5)
    next(frames)
    frames.close()
    with pytest.raises(StopIteration):
        next(frames)


def leave_generator(cam):
    def wrapped():
        yield from cam.grab(9, 5)

    frames = wrapped()
    next(frames)
    frames.close()


def leave_with_statement(cam):
    with cam.grab(0, 5) as frames:
        next(frames)


@pytest.mark.parametrize("leave", [leave_by_break, leave_by_exception, leave_by_close,
                                   leave_generator, leave_with_statement])
def test_leaving_a_grab_frees_the_camera(inst, leave):
    with inst.open("Colour") as cam:
        before = first_frames(cam, 5)
        leave(cam)
        again = first_frames(cam, 5)
        snap = cam.snap(elapsed_ms=400)
    for k, (a, b) in enumerate(zip(before, again)):
        np.testing.assert_array_equal(a, b, err_msg=f"frame {k}")
    np.testing.assert_array_equal(snap, before[2])  # frame 2 at 5 fps is made at 400 ms


@pytest.mark.parametrize("use", [
    lambda cam: cam.snap(),
    lambda cam: cam.snap_bytes(),
    lambda cam: cam.snap_now(),
    lambda cam: next(cam.grab(2)),
    lambda cam: next(cam.frames(2)),
])
def test_another_use_ends_an_abandoned_iterator(inst, use):
    with inst.open("Grey 8-bit") as cam:
        abandoned = cam.grab(9, 5)
        next(abandoned)
        use(cam)
        with pytest.raises(StopIteration):
            next(abandoned)
        # The camera serves the next grab from its start.
        assert [f.index for f in cam.frames(3, 5)] == [0, 1, 2]


def test_grab_without_frame_count_runs_until_the_loop_ends(inst):
    with inst.open("Grey 8-bit") as cam:
        count = 0
        for _ in cam.grab(fps=1000):
            count += 1
            if count == 40:
                break
        assert count == 40


def test_the_gil_is_released_while_a_realtime_frame_is_awaited(inst):
    """While a grab paced on the system clock waits a second for its next
    frame, other Python threads run."""
    with inst.open("Grey 8-bit") as cam:
        frames = []
        worker = threading.Thread(target=lambda: frames.extend(cam.grab(2, fps=1, realtime=True)))
        longest = 0.0
        worker.start()
        while worker.is_alive():
            start = time.monotonic()
            time.sleep(0.005)
            longest = max(longest, time.monotonic() - start)
        worker.join()
    assert len(frames) == 2
    # Held through the wait, the GIL would stop this thread for about 1 s.
    assert longest < 0.5


def test_frames_closed_while_another_thread_awaits_one(inst):
    with inst.open("Grey 8-bit") as cam:
        frames = cam.grab(3, fps=2, realtime=True)
        next(frames)
        got = []
        worker = threading.Thread(target=lambda: got.append(next(frames, None)))
        worker.start()
        time.sleep(0.1)  # most likely while the worker waits for frame 1, due at 500 ms
        frames.close()
        worker.join()
        assert got[0] is None or got[0].shape == (240, 320)
        with pytest.raises(StopIteration):
            next(frames)
        cam.snap()


def interrupt_later(delay):
    """SIGINT to this process from a timer thread after `delay` seconds, as
    Ctrl-C sends it; returns a list that gets the monotonic time it was sent."""
    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.start()
    return timer, sent


def test_ctrl_c_ends_a_wait_for_a_frame_at_once(inst):
    """Frame 1 of a grab at 0.05 fps is due 20 s after frame 0: Ctrl-C in
    between is KeyboardInterrupt at once, and the camera is free."""
    with inst.open("Grey 8-bit") as cam:
        frames = cam.frames(3, fps=0.05, realtime=True)
        next(frames)  # frame 0, made at once
        timer, sent = interrupt_later(0.2)
        with pytest.raises(KeyboardInterrupt):
            next(frames)
        raised = time.monotonic()
        timer.join()
        # Waits are sliced at 20 ms; the bound leaves room for a busy machine.
        assert raised - sent[0] < 0.5
        with pytest.raises(StopIteration):
            next(frames)
        cam.snap()


def test_a_timeout_ends_a_realtime_wait(inst):
    with inst.open("Grey 8-bit") as cam:
        frames = cam.frames(fps=0.05, realtime=True, timeout=0.2)
        assert next(frames).index == 0
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="Grey 8-bit"):
            next(frames)
        assert time.monotonic() - start >= 0.2
        with pytest.raises(StopIteration):
            next(frames)
        cam.snap()
        # A timeout that is not reached changes nothing.
        assert [f.index for f in cam.frames(3, fps=100, timeout=30)] == [0, 1, 2]
