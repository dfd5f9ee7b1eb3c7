"""veltrane view of the sensor simulator in headless Chromium: a camera
behind a colour filter shown demosaicked (each site's own colour its raw
sample, the other two interpolated bilinearly), while the value under the
pointer stays the raw sample, named by its colour; a 12-bit camera stored in
16 bits shown from 0 to 4095 by default. A screenshot is left in SHOTS.

    mosaic_test.py [--screenshots SHOTS]

VELTRANE_MODULE is the sensor simulator's module here.
"""
import argparse
import os
import sys
import tempfile

import numpy

from browser_test import Browser, Page, canvas_box, freeze_and_hold, screen_of, select
from viewsupport import View

SIZE = ["--set", "Width=320", "--set", "Height=240"]

# The screen pixel of the picture at canvas pixel x, y, as [r, g, b].
SCREEN_PIXEL = """(([x, y]) => Array.from(document.getElementById("canvas").getContext("2d")
    .getImageData(x, y, 1, 1).data.slice(0, 3)))"""


def bilinear(samples, filter, x, y):
    """The expected [r, g, b] at x, y: each colour the rounded mean of its
    samples among the 3 x 3 neighbours inside the frame, the own one raw."""
    height, width = samples.shape
    own = "RGB".index(filter[(y & 1) * 2 + (x & 1)])
    sums, counts = [0, 0, 0], [0, 0, 0]
    for v in range(max(0, y - 1), min(height, y + 2)):
        for u in range(max(0, x - 1), min(width, x + 2)):
            c = "RGB".index(filter[(v & 1) * 2 + (u & 1)])
            sums[c] += int(samples[v, u])
            counts[c] += 1
    return [int(samples[y, x]) if c == own else int(numpy.floor(sums[c] / counts[c] + 0.5))
            for c in range(3)]


def check_mosaic(page, view):
    state = view.state()
    assert state["camera"]["colorFilter"] == "RGGB", state["camera"]
    assert state["camera"]["significantBits"] == 8, state["camera"]
    # 4:1 around the middle of the picture: each sample 4 x 4 screen pixels
    # of one value, so the pixel read is the sample's and nothing smoothed.
    page.js("zoomTo(4)")
    depth, samples = freeze_and_hold(page, view)
    assert depth == 8
    samples = samples[:, :, 0]
    height, width = samples.shape
    left, top, _, _ = canvas_box(page)
    # A red, a green on a red row, a green on a blue row and a blue site,
    # then the picture's corner sites, where fewer neighbours count.
    cx, cy = width // 2, height // 2
    sites = [(cx, cy, "R"), (cx + 1, cy, "G"), (cx, cy + 1, "G"), (cx + 1, cy + 1, "B")]
    for x, y, colour in sites:
        sx, sy = screen_of(page, x, y)
        shown = page.js(f"{SCREEN_PIXEL}([{int(sx)}, {int(sy)}])")
        expected = bilinear(samples, "RGGB", x, y)
        assert shown == expected, (x, y, colour, shown, expected)
        own = "RGB".index(colour)
        assert shown[own] == samples[y, x], (x, y, colour, shown)
        page.move_to(left + sx, top + sy)
        reading = page.wait(f"""(() => {{ const r = veltraneView.readout;
            return r && r.x === {x} && r.y === {y} ? r : null; }})()""",
                            what=f"the readout at {x}, {y}")
        assert reading["values"] == [int(samples[y, x])], (x, y, reading)
        text = page.js("document.getElementById('readout').textContent")
        assert f"raw {colour} sample {samples[y, x]}" in text, text
    # The histogram counts the raw samples, not the picture's colours.
    hist = page.js("veltraneView.histogram")
    counts, _ = numpy.histogram(samples, bins=256, range=(0, 256))
    assert hist["counts"] == [counts.tolist()], "histogram of the raw samples"
    # The corners, fitted to the window with every sample on screen at once.
    page.js("document.getElementById('zoom').value = 'fit'; "
            "document.getElementById('zoom').dispatchEvent(new Event('change'))")
    page.js("zoomTo(1)")
    page.wait("veltraneView.current", what="the picture at 1:1")
    for x, y in ((0, 0), (width - 1, height - 1)):
        sx, sy = screen_of(page, x, y)
        shown = page.js(f"{SCREEN_PIXEL}([{int(sx)}, {int(sy)}])")
        assert shown == bilinear(samples, "RGGB", x, y), (x, y, shown)
    page.wait("document.getElementById('status').textContent.includes('8-bit RGGB mosaic')",
              what="the mosaic named in the status line")
    view.json("POST", "/api/resume")


def check_deep(page, view):
    select(page, "Mono12 1920x1080")
    camera = view.state()["camera"]
    assert camera["depth"] == 16 and camera["significantBits"] == 12, camera
    assert "colorFilter" not in camera, camera
    page.wait("veltraneView.frame && veltraneView.frame.bits === 12", what="a 12-bit frame")
    levels = page.js("[...veltraneView.levels, Number(document.getElementById('white').max)]")
    assert levels == [0, 4095, 4095], levels
    text = page.js("document.getElementById('status').textContent")
    assert "12-bit" in text, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch, \
            View("--camera", "BayerRG8 1280x1024", *SIZE) as view:
        browser = Browser(os.path.join(scratch, "profile"))
        try:
            page = Page(browser, view.url, scratch)
            # The page's script may not have run yet: its object asked for first.
            page.wait("window.veltraneView && veltraneView.frame && "
                      "veltraneView.frame.filter === 'RGGB'",
                      what="a mosaicked frame on the page")
            check_mosaic(page, view)
            if args.screenshots:
                os.makedirs(args.screenshots, exist_ok=True)
                page.wait("veltraneView.state && veltraneView.state.running")
                page.screenshot(os.path.join(args.screenshots, "view-bayer.png"))
            check_deep(page, view)
        finally:
            browser.close()
        code, errors = view.stop()
        assert code == 0, errors
    print("mosaic: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
