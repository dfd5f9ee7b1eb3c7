"""A notebook's cells as one script: grab frames into a multi-page TIFF stack,
one page a frame, each page's description the frame's metadata as JSON, as
`veltrane grab --stack` writes it; then read it back with tifffile (where
python3-tifffile is installed).

    PYTHONPATH=build/release/python python3 python/examples/grab_to_tiff.py out/grab.tif
"""

import json
import sys

import veltrane

out = sys.argv[1] if len(sys.argv) > 1 else "grab.tif"

# %% Open the camera and look at its settings.
inst = veltrane.Installation()
cam = inst.open("Grey 16-bit", gain=1.5)
print(cam, dict(cam.parameters))

# %% Grab 10 frames at 5 frames a second on the virtual clock into one stack.
with veltrane.TiffStack(out, cam, compression="deflate", expected_pages=10) as stack:
    for frame in cam.frames(frames=10, fps=5):
        stack.write(frame)  # the page's description is frame.metadata
        if frame.index == 4:
            cam.gain = 2.0  # from the next frame on, and so says its page
print(stack)
cam.close()

# %% Read it back: the pages are the frames, their descriptions the metadata.
try:
    import numpy as np
    import tifffile
except ImportError:
    sys.exit(f"{out} written; reading it back here takes tifffile: install python3-tifffile")

# A page's own description is its last line: the first page's begins with
# ImageJ's header (images=10, frames=10).
with tifffile.TiffFile(out) as tiff:
    pictures = np.stack([page.asarray() for page in tiff.pages])
    first, last = (json.loads(page.description.splitlines()[-1])
                   for page in (tiff.pages[0], tiff.pages[-1]))
    print(f"ImageJ reads {tiff.imagej_metadata}")
print(f"{out}: {pictures.shape} {pictures.dtype}; frame {first['index']} at "
      f"{first['elapsedMs']} ms, gain {first['gain']} ... frame {last['index']} at "
      f"{last['elapsedMs']} ms, gain {last['gain']}")
