"""Reads a TIFF stack as tifffile sees it: prints what it found as one JSON
object (whether it is an ImageJ stack, ImageJ's keys, the series' shape, each
page's frame metadata from its description's last line) and writes the
series' samples, in order, to the file named second."""
import json
import sys

import tifffile

with tifffile.TiffFile(sys.argv[1]) as tiff:
    series = tiff.series[0]
    samples = series.asarray()
    samples.tofile(sys.argv[2])
    imagej = tiff.imagej_metadata or {}
    print(json.dumps({
        "imagej": tiff.is_imagej,
        "images": imagej.get("images"),
        "frames": imagej.get("frames"),
        "shape": list(samples.shape),
        "dtype": str(samples.dtype),
        "metadata": [json.loads(page.description.splitlines()[-1]) for page in tiff.pages],
    }))
