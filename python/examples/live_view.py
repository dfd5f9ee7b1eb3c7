"""The live picture of a camera in a matplotlib window, paced on the system
clock: frames the window was too slow to show are skipped, and the title
says how many. Needs matplotlib (python3-matplotlib); close the window or
press Ctrl-C to end it.

    PYTHONPATH=build/release/python python3 python/examples/live_view.py [CAMERA] [SECONDS]
"""

import sys

import veltrane

try:
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("this example shows frames with matplotlib: install python3-matplotlib")


def main(camera: str, seconds: float) -> None:
    fps = 10.0
    with veltrane.Installation().open(camera) as cam:
        figure, axes = plt.subplots()
        image = None
        skipped = 0
        # Up to `seconds` of frames; a frame not made within 5 s is a fault.
        for frame in cam.frames(frames=int(seconds * fps), fps=fps, realtime=True, timeout=5):
            skipped += frame.skipped
            if image is None:
                image = axes.imshow(frame.array, cmap="gray" if frame.array.ndim == 2 else None)
            else:
                image.set_data(frame.array)
            axes.set_title(f"{cam.name}: frame {frame.index} at {frame.elapsed_ms} ms, "
                           f"{skipped} skipped")
            plt.pause(0.001)  # draws, and handles the window's events
            if not plt.fignum_exists(figure.number):
                break  # the window was closed: leaving the loop ends acquisition


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Colour",
         float(sys.argv[2]) if len(sys.argv) > 2 else 10.0)
