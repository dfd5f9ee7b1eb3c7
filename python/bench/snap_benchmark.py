"""cam.snap() and cam.snap(out=) at 1920 x 1080 against the driver's
acquireFrame, measured in the same run, and a NumPy copy() of the same frame
as the reference; cam.frames() against cam.snap() on the virtual clock.

    PYTHONPATH=build/release/python python3 python/bench/snap_benchmark.py \\
        --synthesis build/release/bin/FrameSynthesisBenchmark

Rows are python/FORMAT/CASE/WxH, for the formats and gain cases of the frame
synthesis benchmark (grey8, grey16 and colour; identity, general and, for
colour, channels), on noise test images scrolled by the same distance every
frame (Speed 1000, 333 ms after selection). Each row gives the time a frame
of snap() (a new array each time), of acquireFrame in the frame synthesis
benchmark run just before it, and of copy(); vs_acquireFrame is snap's time
over acquireFrame's (target: 1.2 or less), vs_copy snap's over copy's. On a
busy machine each row is measured --repeat times, in turns, and the medians
are reported.

Rows python/stack/FORMAT/WxH give the frames a second of veltrane.TiffStack
(uncompressed, finished and renamed into place) writing a grab's frames, and
of a plain file.write() of the same arrays to a file in the same folder
(--dir, default the temporary folder), in turns in one run; vs_write is the
plain write's rate over the stack's (target: 1.3 or less).
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import veltrane

WIDTH, HEIGHT = 1920, 1080
SIZE = f"{WIDTH}x{HEIGHT}"
SMALL = (64, 48)
ELAPSED_MS = 333
RATIO_TARGET = 1.1
FRAMES_TARGET_US = 10.0
STACK_TARGET = 1.3
STACK_FRAMES = 30

# name: (colour type and storage lines, depth, bytes a pixel)
FORMATS = {
    "grey8": ("color-type = 1", 8, 1),
    "grey16": ("color-type = 1", 16, 2),
    "colour": ("color-type = 2\nstorage = 3", 8, 3),
}
CASES = {
    "identity": dict(offset=0, gain=1),
    "general": dict(offset=16.5, gain=1.25),
    "channels": dict(offset=(8.0, 0.0, 24.5), gain=(1.1, 0.9, 1.3)),
}


def make_root(path: Path):
    """A root with one 1920 x 1080 camera a format, named after it, and a
    64 x 48 grey8 one, "small"."""
    (path / "Images").mkdir()
    (path / "Drivers" / "Sample").mkdir(parents=True)
    cameras = []
    rng = np.random.default_rng(7)
    sizes = {name: (WIDTH, HEIGHT) for name in FORMATS}
    sizes["small"] = SMALL
    for name, (width, height) in sizes.items():
        kind, depth, pixel_bytes = FORMATS.get(name, FORMATS["grey8"])
        rng.integers(0, 256, width * height * pixel_bytes, dtype=np.uint8).tofile(
            path / "Images" / f"{name}.raw")
        cameras.append(f'[[camera]]\nname = "{name}"\n{kind}\nwidth = {width}\n'
                       f'height = {height}\ndepth = {depth}\n[camera.parameters]\n'
                       f'Speed = 1000\nFile = "{name}.raw"\nHeader = 0\n')
    (path / "Drivers" / "Sample" / "Sample.cam").write_text("\n".join(cameras))


def per_frame(call, seconds, rounds):
    """The median over rounds of the time a call, each round about
    seconds / rounds long."""
    call()
    start = time.perf_counter()
    count = 0
    while time.perf_counter() - start < 0.05:
        call()
        count += 1
    batch = max(1, int(count * seconds / rounds / 0.05))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(batch):
            call()
        times.append((time.perf_counter() - start) / batch)
    return statistics.median(times)


def acquire_frame_time(synthesis, row):
    """acquireFrame's mean time a frame for this row, from the frame synthesis
    benchmark."""
    name = f"acquireFrame/{row}"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([synthesis, f"--benchmark_filter=^{name}$", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], capture_output=True, check=True)
        runs = json.loads(Path(out.name).read_text())["benchmarks"]
    for run in runs:
        if run["name"] == name:
            return run["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[run["time_unit"]]
    raise SystemExit(f"{synthesis} has no row {name}")


def stack_rates(cam, folder: Path, repeat: int):
    """Frames a second of a TiffStack and of plain writes of the same frames,
    the medians of `repeat` turns each."""
    frames = list(cam.frames(STACK_FRAMES, fps=1000))
    stack_times, write_times = [], []
    for _ in range(repeat):
        out = folder / "stack.tif"
        start = time.perf_counter()
        with veltrane.TiffStack(out, cam, expected_pages=STACK_FRAMES) as stack:
            for frame in frames:
                stack.write(frame)
        stack_times.append(time.perf_counter() - start)
        out.unlink()
        plain = folder / "plain.raw"
        start = time.perf_counter()
        with open(plain, "wb") as file:
            for frame in frames:
                file.write(frame.array.data)
        write_times.append(time.perf_counter() - start)
        plain.unlink()
    return (STACK_FRAMES / statistics.median(stack_times),
            STACK_FRAMES / statistics.median(write_times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--synthesis", required=True, help="the FrameSynthesisBenchmark program")
    parser.add_argument("--seconds", type=float, default=0.5, help="time a row and call")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3, help="measurements of each row")
    parser.add_argument("--out", help="the rows as JSON to this file")
    parser.add_argument("--dir", default=tempfile.gettempdir(),
                        help="the folder the stack rows write to")
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="veltrane-bench-") as root:
        make_root(Path(root))
        inst = veltrane.Installation(root=root)
        print(f"{'row':34} {'snap':>10} {'snap(out)':>10} {'acquireFrame':>13} {'copy':>10} "
              f"{'vs_acquireFrame':>16} {'vs_copy':>8}")
        for format_name in FORMATS:
            for case, settings in CASES.items():
                if case == "channels" and format_name != "colour":
                    continue
                row = f"{format_name}/{case}/{SIZE}"
                times = {"acquire": [], "snap": [], "out": [], "copy": []}
                with inst.open(format_name, **settings) as cam:
                    picture = cam.snap(ELAPSED_MS)
                    out = np.empty_like(picture)
                    for _ in range(args.repeat):
                        times["acquire"].append(acquire_frame_time(args.synthesis, row))
                        times["snap"].append(per_frame(lambda: cam.snap(ELAPSED_MS),
                                                       args.seconds, args.rounds))
                        times["out"].append(per_frame(lambda: cam.snap(ELAPSED_MS, out=out),
                                                      args.seconds, args.rounds))
                        times["copy"].append(per_frame(picture.copy, args.seconds, args.rounds))
                acquire, snap, into, copy = (statistics.median(times[k])
                                             for k in ("acquire", "snap", "out", "copy"))
                result = {"name": f"python/{row}", "snap_us": snap * 1e6,
                          "snap_out_us": into * 1e6, "acquireFrame_us": acquire * 1e6,
                          "copy_us": copy * 1e6,
                          "vs_acquireFrame": max(snap, into) / acquire,
                          "vs_copy": max(snap, into) / copy,
                          "snap_vs_acquireFrame": snap / acquire,
                          "snap_out_vs_acquireFrame": into / acquire,
                          "snap_vs_copy": snap / copy, "snap_out_vs_copy": into / copy}
                rows.append(result)
                print(f"{result['name']:34} {snap * 1e6:8.1f}us {into * 1e6:8.1f}us "
                      f"{acquire * 1e6:11.1f}us {copy * 1e6:8.1f}us "
                      f"{result['vs_acquireFrame']:16.2f} {result['vs_copy']:8.2f}")

        print(f"\n{'row':34} {'frames()':>10} {'snap()':>10} {'added':>10}")
        frame_rows = []
        for camera, size in (("grey8", SIZE), ("small", f"{SMALL[0]}x{SMALL[1]}")):
            times = {"frames": [], "snap": []}
            with inst.open(camera) as cam:
                count = 200 if camera == "small" else 40
                for _ in range(args.repeat * args.rounds):
                    # The same frames both ways: frame k at k ms (1000 fps).
                    start = time.perf_counter()
                    for _ in cam.frames(count, fps=1000):
                        pass
                    times["frames"].append((time.perf_counter() - start) / count)
                    # Each frame kept until the next one is made, as a for loop
                    # over frames() keeps it: two buffers in turn both ways.
                    start = time.perf_counter()
                    for k in range(count):
                        frame = cam.snap(k)  # noqa: F841
                    times["snap"].append((time.perf_counter() - start) / count)
                    del frame
            frames, snap = (statistics.median(times[k]) for k in ("frames", "snap"))
            result = {"name": f"python/frames/grey8/{size}", "frames_us": frames * 1e6,
                      "snap_us": snap * 1e6, "added_us": (frames - snap) * 1e6}
            frame_rows.append(result)
            print(f"{result['name']:34} {frames * 1e6:8.1f}us {snap * 1e6:8.1f}us "
                  f"{result['added_us']:8.1f}us")
        print(f"\n{'row':34} {'stack':>10} {'write()':>10} {'vs_write':>9}")
        stack_rows = []
        with tempfile.TemporaryDirectory(prefix="veltrane-bench-", dir=args.dir) as folder:
            for format_name in FORMATS:
                with inst.open(format_name) as cam:
                    stack, plain = stack_rates(cam, Path(folder), args.repeat * 2 + 1)
                result = {"name": f"python/stack/{format_name}/{SIZE}", "stack_fps": stack,
                          "write_fps": plain, "vs_write": plain / stack}
                stack_rows.append(result)
                print(f"{result['name']:34} {stack:6.0f}/s {plain:8.0f}/s "
                      f"{result['vs_write']:9.2f}")
    worst = max(rows, key=lambda r: r["vs_acquireFrame"])
    worst_copy = max(rows, key=lambda r: r["vs_copy"])
    worst_frames = max(frame_rows, key=lambda r: r["added_us"])
    print(f"\nworst vs_acquireFrame: {worst['vs_acquireFrame']:.2f} ({worst['name']}; "
          f"target {RATIO_TARGET})")
    print(f"worst vs_copy: {worst_copy['vs_copy']:.2f} ({worst_copy['name']}; "
          f"target {RATIO_TARGET})")
    print(f"most added by frames(): {worst_frames['added_us']:.1f} us ({worst_frames['name']}; "
          f"target {FRAMES_TARGET_US} us)")
    worst_stack = max(stack_rows, key=lambda r: r["vs_write"])
    print(f"worst stack vs_write: {worst_stack['vs_write']:.2f} ({worst_stack['name']}; "
          f"target {STACK_TARGET})")
    if args.out:
        Path(args.out).write_text(
            json.dumps({"rows": rows + frame_rows + stack_rows}, indent=2) + "\n")


if __name__ == "__main__":
    sys.exit(main())
