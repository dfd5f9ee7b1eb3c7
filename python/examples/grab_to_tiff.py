"""A notebook's cells as one script: grab frames with their metadata into a
multi-page TIFF, one page a frame, each page's description the frame's
metadata as JSON; then read it back. Needs tifffile (python3-tifffile).

    PYTHONPATH=build/release/python python3 python/examples/grab_to_tiff.py out/grab.tif
"""

import json
import sys

import numpy as np

import veltrane

try:
    import tifffile
except ImportError:
    sys.exit("this example writes TIFF with tifffile: install python3-tifffile")

out = sys.argv[1] if len(sys.argv) > 1 else "grab.tif"

# %% Open the camera and look at its settings.
inst = veltrane.Installation()
cam = inst.open("Grey 16-bit", gain=1.5)
print(cam, dict(cam.parameters))

# %% Grab 10 frames at 5 frames a second on the virtual clock, with metadata.
with tifffile.TiffWriter(out) as tiff:
    for frame in cam.frames(frames=10, fps=5):
        metadata = {
            "index": frame.index,
            "elapsed_ms": frame.elapsed_ms,
            "timestamp_ns": frame.timestamp_ns,
            "skipped": frame.skipped,
            "gain": frame.settings.gain,
            "offset": frame.settings.offset,
            "parameters": dict(frame.settings.parameters),
        }
        tiff.write(frame.array, description=json.dumps(metadata), metadata=None)
cam.close()

# %% Read it back: the pages are the frames, their descriptions the metadata.
with tifffile.TiffFile(out) as tiff:
    stack = np.stack([page.asarray() for page in tiff.pages])
    first = json.loads(tiff.pages[0].description)
    last = json.loads(tiff.pages[-1].description)
print(f"{out}: {stack.shape} {stack.dtype}; frame {first['index']} at {first['elapsed_ms']} ms "
      f"... frame {last['index']} at {last['elapsed_ms']} ms, gain {last['gain']}")
