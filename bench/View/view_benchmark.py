"""veltrane view serving a 1920 x 1080 colour camera at 30 frames a second:
the server's processor time against the wall-clock time of the same run
(cores in use), with 0 viewers, 4 viewers of the sample stream, 4 of the
JPEG stream and 4 asking for the pictures the page asks for (/frame.view at
a 1400 x 900 window's size, then at 4 sizes), and the frames a second each
viewer got. Then
the page itself in headless Chromium at 1400 x 900: the time from a
setting to the first picture drawn that holds it (and to the next screen
frame), at 1920 x 1080 and at 320 x 240, each change sent at a random
moment of the frame period.

    view_benchmark.py VELTRANE MODULE [--seconds S] [--changes N] [--out FILE.json]

The cameras are made for the run: a definition file and test images in a
temporary installation root. Viewers are processes of their own, so that
reading never holds the server back. Without Chromium on PATH the page's
rows are left out, said so.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

import numpy

WIDTH, HEIGHT, FPS = 1920, 1080, 30
SIZES = {"HD Colour": (WIDTH, HEIGHT), "Small Colour": (320, 240)}
CAMERA = """[[camera]]
name = "{name}"
color-type = 2
storage = 3
width = {width}
height = {height}
depth = 8
[camera.parameters]
Speed = 200
File = "{file}"
Header = 0
"""
# What the page asks for at 1400 x 900: the frame fitted to its stage; and
# pages of other sizes, each then with a picture of its own.
PAGE_VIEW = "x=0&y=0&width=1920&height=1080&columns={}&rows={}&levels=0,255"
PAGE_SIZES = ((1028, 579), (1400, 788), (960, 540), (640, 360))


def make_root(folder):
    os.makedirs(f"{folder}/Drivers/Sample")
    os.makedirs(f"{folder}/Images")
    with open(f"{folder}/Drivers/Sample/Sample.cam", "w") as f:
        for name, (width, height) in SIZES.items():
            file = f"{width}x{height}.raw"
            f.write(CAMERA.format(name=name, width=width, height=height, file=file))
            y, x = numpy.mgrid[0:height, 0:width]
            picture = numpy.stack([(x * 255 // width), (y * 255 // height), ((x ^ y) & 255)],
                                  axis=-1)
            picture.astype(numpy.uint8).tofile(f"{folder}/Images/{file}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def viewer(host, port, path, seconds, results, index):
    """Reads `path` for `seconds`; the parts it got."""
    if path.startswith("/frame.view"):
        return page_viewer(host, port, path, seconds, results, index)
    with socket.create_connection((host, port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        total = 0
        boundaries = 0
        ending = time.monotonic() + seconds
        while time.monotonic() < ending:
            got = s.recv_into(view)
            if not got:
                break
            total += got
            boundaries += bytes(view[:got]).count(b"--veltraneframe\r\n")
        results[index] = boundaries


def page_viewer(host, port, path, seconds, results, index):
    """Asks for each next picture as the page does, for `seconds`."""
    connection = http.client.HTTPConnection(host, port, timeout=30)
    after, pictures = 0, 0
    ending = time.monotonic() + seconds
    while time.monotonic() < ending:
        connection.request("GET", f"{path}&after={after}")
        response = connection.getresponse()
        response.read()
        after = int(response.getheader("X-Sequence"))
        pictures += 1
    connection.close()
    results[index] = pictures


def measure(view_pid, host, port, path, viewers, seconds):
    """`path` for every viewer, or a list of one a viewer."""
    paths = path if isinstance(path, list) else [path] * viewers
    results = multiprocessing.Array("q", max(viewers, 1))
    processes = [multiprocessing.Process(target=viewer,
                                         args=(host, port, paths[i], seconds, results, i))
                 for i in range(viewers)]
    for p in processes:
        p.start()
    time.sleep(1)  # the streams settle
    cpu0, wall0 = cpu_seconds(view_pid), time.monotonic()
    if processes:
        for p in processes:
            p.join(seconds + 30)
    else:
        time.sleep(seconds - 1)
    cpu1, wall1 = cpu_seconds(view_pid), time.monotonic()
    window = seconds  # each viewer counted parts over its whole run
    return {"stream": paths[0] if viewers else path, "sizes": len(set(paths)),
            "viewers": viewers,
            "cores": (cpu1 - cpu0) / (wall1 - wall0),
            "fpsPerViewer": [n / window for n in results[:viewers]]}


def setting_to_picture(url, changes, installation):
    """The page in headless Chromium at 1400 x 900, for each camera of SIZES:
    the milliseconds from each of `changes` gain settings to the first
    picture drawn that holds it (the page's own count, as the browser test
    reads it) and to the start of the screen frame that shows it (the next
    animation frame), and the frames a second the page drew."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "tests", "View"))
    for name, value in zip(("VELTRANE", "VELTRANE_MODULE", "VELTRANE_ROOT"), installation):
        os.environ.setdefault(name, value)  # what the tests' support module reads
    from browser_test import Browser, Page  # the tests' driver of Chromium

    chance = random.Random(28)
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        browser = Browser(os.path.join(scratch, "profile"))
        try:
            page = Page(browser, url, scratch)
            page.size(1400, 900)
            page.wait("window.veltraneView && veltraneView.drawn > 0", what="a first frame")
            for camera, (width, height) in SIZES.items():
                page.js(f"""(() => {{ const s = document.getElementById("camera");
                    s.value = String(veltraneView.cameras.findIndex(c => c.name === "{camera}"));
                    s.dispatchEvent(new Event("change")); }})()""")
                page.wait(f"!veltraneView.selecting && veltraneView.frame && "
                          f"veltraneView.frame.width === {width} && veltraneView.current",
                          what=f"{camera} on the page")
                time.sleep(1)  # the page settles at the camera's rate
                first = page.js("veltraneView.latencies.length")
                drawn = page.js("veltraneView.frames")
                began = time.monotonic()
                for k in range(changes):
                    # At a random moment of the frame period, so that the
                    # wait for the next frame is as a user meets it.
                    time.sleep(chance.uniform(0, 1 / FPS))
                    gain = 1 + (k % 4) * 0.25
                    page.js(f"""(() => {{ const n = document.getElementById("control-gain-0-value");
                        n.value = "{gain}"; n.dispatchEvent(new Event("change")); }})()""")
                    page.wait("veltraneView.pendingChange === null && "
                              f"veltraneView.latencies.length >= {first + k + 1} && "
                              f"veltraneView.presented.length >= {first + k + 1}",
                              what="the changed picture")
                rate = (page.js("veltraneView.frames") - drawn) / (time.monotonic() - began)
                latencies = sorted(page.js("veltraneView.latencies")[first:])
                presented = sorted(page.js("veltraneView.presented")[first:])
                rows.append({"camera": camera, "width": width, "height": height,
                             "changes": len(latencies),
                             "medianMs": statistics.median(latencies),
                             "p90Ms": latencies[int(0.9 * (len(latencies) - 1))],
                             "longestMs": latencies[-1],
                             "presentedMedianMs": statistics.median(presented),
                             "pageFps": rate})
        finally:
            browser.close()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("veltrane")
    parser.add_argument("module")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--changes", type=int, default=40)
    parser.add_argument("--out")
    args = parser.parse_args()
    load = os.getloadavg()
    with tempfile.TemporaryDirectory() as root:
        make_root(root)
        process = subprocess.Popen(
            [args.veltrane, "--root", root, "--module", args.module, "view", "--camera",
             "HD Colour", "--fps", str(FPS), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, text=True)
        try:
            address = process.stdout.readline().strip()
            url = urllib.parse.urlsplit(address)
            pages = [f"/frame.view?{PAGE_VIEW.format(*size)}" for size in PAGE_SIZES]
            rows = [measure(process.pid, url.hostname, url.port, path, n, args.seconds)
                    for path, n in (("/stream.raw", 0), ("/stream.raw", 4), ("/stream.mjpg", 4),
                                    (pages[0], 4), (pages, 4))]
            page = setting_to_picture(address, args.changes, (args.veltrane, args.module, root)) if shutil.which("chromium") else []
        finally:
            process.terminate()
            process.wait(30)
    print(f"veltrane view, {WIDTH} x {HEIGHT} colour at {FPS} frames a second "
          f"(load average {load[0]:.2f} on {os.cpu_count()} processors at the start):")
    for row in rows:
        fps = ", ".join(f"{f:.1f}" for f in row["fpsPerViewer"]) or "-"
        stream = row["stream"].split("?")[0]
        sizes = f" at {row['sizes']} sizes" if row["stream"].startswith("/frame.view") else ""
        print(f"  {row['viewers']} viewers of {stream + sizes:<23}  server {row['cores']:.2f} "
              f"cores   frames a second a viewer: {fps}")
    if not page:
        print("  the page: no chromium on PATH, not measured")
    for row in page:
        print(f"  the page at 1400 x 900, {row['width']} x {row['height']} colour: a setting to "
              f"the changed picture median {row['medianMs']:.0f} ms, 90% within "
              f"{row['p90Ms']:.0f} ms, longest {row['longestMs']:.0f} ms over {row['changes']} "
              f"changes (to the next screen frame: median {row['presentedMedianMs']:.0f} ms); "
              f"{row['pageFps']:.1f} pictures a second drawn")
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"width": WIDTH, "height": HEIGHT, "fps": FPS, "loadAverage": load,
                       "rows": rows, "page": page}, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
