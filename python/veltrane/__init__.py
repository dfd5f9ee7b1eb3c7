"""Acquisition modules' cameras in Python, frames as NumPy arrays.

    import veltrane
    inst = veltrane.Installation()            # the veltrane program's defaults
    with inst.open("Grey 8-bit", gain=2) as cam:
        picture = cam.snap(elapsed_ms=2000)   # (240, 320) uint8
        for frame in cam.frames(frames=9, fps=5):
            print(frame.index, frame.elapsed_ms, frame.array.shape)

Frames are made on a virtual clock: frame k of a grab at F frames a second
is made floor(k * 1000 / F) ms after the camera's selection, so the same
call gives the same frame to the byte (realtime=True: on the system clock,
skipping the frames whose time passed while the loop was busy). Each frame
is made by the driver straight into a new array's memory, which stays valid
after the camera and the installation are gone. Failures of the framework
and the drivers are veltrane.Error; wrong argument types and values are
TypeError and ValueError; waits end with TimeoutError where a timeout is
given, and with KeyboardInterrupt on Ctrl-C.
"""

try:
    import numpy as _numpy  # noqa: F401  (the compiled module sets it up as it loads)
except ImportError as _missing:
    raise ImportError(
        "veltrane needs NumPy, which is not installed: install the package python3-numpy "
        "(or numpy from PyPI)") from _missing

import asyncio as _asyncio
import concurrent.futures as _futures

from ._veltrane import (Camera, Error, Frame, Frames, Installation, Settings, TiffStack,
                        __version__, write_png)

__all__ = ["Camera", "Error", "Frame", "Frames", "Installation", "Settings", "TiffStack",
           "write_png"]


class _AsyncFrames:
    """The frames of Camera.aframes(): each awaited on a thread of its own
    while the library's grab thread makes it, so the event loop never waits."""

    def __init__(self, frames):
        self._frames = frames
        self._waiter = _futures.ThreadPoolExecutor(1, thread_name_prefix="veltrane-aframes")

    def __aiter__(self):
        return self

    async def __anext__(self):
        waiting = self._waiter.submit(next, self._frames, None)
        try:
            frame = await _asyncio.wrap_future(waiting)
        except _asyncio.CancelledError:
            # The waiting thread sees the cancel within 20 ms and ends the
            # grab; the camera is free once this returns.
            self._frames.cancel()
            try:
                await _asyncio.wrap_future(waiting)
            except (_asyncio.CancelledError, Exception):
                pass  # cancelled before it started, or ended by the cancel
            await self.aclose()
            raise
        if frame is None:
            await self.aclose()
            raise StopAsyncIteration
        return frame

    async def aclose(self):
        """Ends acquisition."""
        self._frames.cancel()
        await _asyncio.get_running_loop().run_in_executor(self._waiter, self._frames.close)
        self._waiter.shutdown(wait=False)

    def __del__(self):
        # Left by break: the frames' own end ends acquisition.
        self._waiter.shutdown(wait=False)


def _aframes(self, frames=0, fps=30.0, realtime=False, timeout=None):
    """aframes(frames: int = 0, fps: float = 30.0, realtime: bool = False,
        timeout: float | None = None) -> AsyncIterator[Frame]

    frames() for asyncio: `async for frame in cam.aframes(...)` never blocks
    the event loop. Leaving the loop ends acquisition, and so does cancelling
    a task that waits for a frame (asyncio.wait_for, Task.cancel)."""
    return _AsyncFrames(self.frames(frames, fps, realtime, timeout))


Camera.aframes = _aframes
del _aframes
