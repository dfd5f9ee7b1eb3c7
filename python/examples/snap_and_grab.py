"""The sample camera from Python: one picture written as PNG, then a short
grab whose frames are NumPy arrays, each the first one scrolled further left.

    PYTHONPATH=build/release/python python3 python/examples/snap_and_grab.py out/python.png
"""

import sys
from typing import Any, Optional

import numpy as np
import numpy.typing

import veltrane


def scroll(first: numpy.typing.NDArray[Any], frame: numpy.typing.NDArray[Any]) -> Optional[int]:
    """How many pixels `frame` is `first` scrolled to the left by."""
    width = first.shape[1]
    return next((s for s in range(width) if np.array_equal(np.roll(first, -s, axis=1), frame)),
                None)


def main(out: str) -> None:
    inst = veltrane.Installation()  # the veltrane program's root and modules
    with inst.open("Colour", gain=(1, 1.5, 1)) as cam:
        picture = cam.snap(elapsed_ms=2000)  # (240, 320, 3) uint8
        veltrane.write_png(out, picture)
        print(f"{out}: camera {cam.name!r}, {picture.shape} {picture.dtype} at 2000 ms")

        speed = cam.parameters["Speed"]
        frames = list(cam.frames(frames=5, fps=5))  # at 0, 200, ... 800 ms
        for frame in frames:
            print(f"  frame {frame.index} at {frame.elapsed_ms} ms: frame 0 scrolled left by "
                  f"{scroll(frames[0].array, frame.array)} pixels (Speed {speed} pixels a second)")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "python.png")
