"""veltrane view serving a 1920 x 1080 colour camera at 30 frames a second:
the server's processor time against the wall-clock time of the same run
(cores in use), with 0 viewers, 4 viewers of the sample stream the page
uses and 4 of the JPEG stream, and the frames a second each viewer got.

    view_benchmark.py VELTRANE MODULE [--seconds S] [--out FILE.json]

The camera is made for the run: a definition file and a test image in a
temporary installation root. Viewers are processes of their own, so that
reading never holds the server back.
"""
import argparse
import json
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

import numpy

WIDTH, HEIGHT, FPS = 1920, 1080, 30
CAMERA = f"""[[camera]]
name = "HD Colour"
color-type = 2
storage = 3
width = {WIDTH}
height = {HEIGHT}
depth = 8
[camera.parameters]
Speed = 200
File = "hd.raw"
Header = 0
"""


def make_root(folder):
    os.makedirs(f"{folder}/Drivers/Sample")
    os.makedirs(f"{folder}/Images")
    with open(f"{folder}/Drivers/Sample/Sample.cam", "w") as f:
        f.write(CAMERA)
    y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    picture = numpy.stack([(x * 255 // WIDTH), (y * 255 // HEIGHT), ((x ^ y) & 255)], axis=-1)
    picture.astype(numpy.uint8).tofile(f"{folder}/Images/hd.raw")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def viewer(host, port, path, seconds, results, index):
    """Reads `path` for `seconds`; the bytes it got."""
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


def measure(view_pid, host, port, path, viewers, seconds):
    results = multiprocessing.Array("q", max(viewers, 1))
    processes = [multiprocessing.Process(target=viewer,
                                         args=(host, port, path, seconds, results, i))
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
    return {"stream": path, "viewers": viewers,
            "cores": (cpu1 - cpu0) / (wall1 - wall0),
            "fpsPerViewer": [n / window for n in results[:viewers]]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("veltrane")
    parser.add_argument("module")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--out")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        make_root(root)
        process = subprocess.Popen(
            [args.veltrane, "--root", root, "--module", args.module, "view", "--camera",
             "HD Colour", "--fps", str(FPS), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, text=True)
        try:
            url = urllib.parse.urlsplit(process.stdout.readline().strip())
            rows = [measure(process.pid, url.hostname, url.port, path, n, args.seconds)
                    for path, n in (("/stream.raw", 0), ("/stream.raw", 4), ("/stream.mjpg", 4))]
        finally:
            process.terminate()
            process.wait(30)
    print(f"veltrane view, {WIDTH} x {HEIGHT} colour at {FPS} frames a second:")
    for row in rows:
        fps = ", ".join(f"{f:.1f}" for f in row["fpsPerViewer"]) or "-"
        print(f"  {row['viewers']} viewers of {row['stream']:<12}  server {row['cores']:.2f} "
              f"cores   frames a second a viewer: {fps}")
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"width": WIDTH, "height": HEIGHT, "fps": FPS, "rows": rows}, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
