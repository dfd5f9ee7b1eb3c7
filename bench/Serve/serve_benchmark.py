"""veltrane serve streaming 1920 x 1080 Mono8 over loopback to a GigE Vision
client (the peer's Python binding), against the same frame bytes sent as
plain UDP datagrams of the same size to a plain receiver, and against the
peer's own fake camera (arv-fake-gv-camera-0.8) at the same size to the same
client, in one run.

    serve_benchmark.py VELTRANE MODULE [--seconds 30] [--out FILE.json]

Each source streams for --seconds. Rows: frames a second received whole,
frames lost (a buffer not received whole, or a block id skipped), and the
time a frame. Ratios: the bridge's time a frame over the plain send's
(target: 1.5 or less), the bridge's frames a second (target: 200 or more,
no frame lost) and over the fake camera's (target: 5 or more).

The run takes a network namespace of its own holding only loopback, as the
tests do, so that discovery stays inside it.
"""
import argparse
import fcntl
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 1920, 1080
FRAME = WIDTH * HEIGHT
PACKET = 65535            # the packet size register's largest: IP and UDP headers included
DATAGRAM = PACKET - 28    # the largest UDP datagram there is
BRIDGE, FAKE = "127.3.9.1", "127.0.0.1"


def enter_namespace():
    if os.environ.get("SERVE_BENCH_NAMESPACE") != "1":
        env = dict(os.environ, SERVE_BENCH_NAMESPACE="1")
        sys.exit(subprocess.run(["unshare", "-rn", sys.executable, "-B", *sys.argv], env=env).returncode)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", 0x1 | 0x8 | 0x40))


def make_root(path):
    os.makedirs(os.path.join(path, "Images"))
    os.makedirs(os.path.join(path, "Drivers", "Sample"))
    with open(os.path.join(path, "Images", "mono8.raw"), "wb") as f:
        f.write(os.urandom(FRAME))
    with open(os.path.join(path, "Drivers", "Sample", "Sample.cam"), "w") as f:
        f.write(f'[[camera]]\nname = "Mono8 {WIDTH}x{HEIGHT}"\ncolor-type = 1\nwidth = {WIDTH}\n'
                f'height = {HEIGHT}\ndepth = 8\n[camera.parameters]\nSpeed = 1000\n'
                'File = "mono8.raw"\nHeader = 0\n')


def receive(address, seconds, setup):
    """Frames through the binding for `seconds`: (whole frames, lost, elapsed)."""
    import gi
    gi.require_version("Aravis", "0.8")
    from gi.repository import Aravis
    camera = Aravis.Camera.new(address)
    setup(camera)
    camera.gv_set_packet_size(PACKET)
    payload = camera.get_payload()
    assert payload == FRAME, payload
    stream = camera.create_stream(None, None)
    for _ in range(16):
        stream.push_buffer(Aravis.Buffer.new_allocate(payload))
    camera.start_acquisition()
    whole = lost = 0
    last_id = None
    # The first frame starts the clock.
    while True:
        b = stream.timeout_pop_buffer(2_000_000)
        assert b is not None, f"no first frame from {address}"
        ok = b.get_status() == Aravis.BufferStatus.SUCCESS
        stream.push_buffer(b)
        if ok:
            last_id = b.get_frame_id()
            break
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        b = stream.timeout_pop_buffer(1_000_000)
        if b is None:
            lost += 1
            continue
        if b.get_status() == Aravis.BufferStatus.SUCCESS:
            whole += 1
            frame_id = b.get_frame_id()
            # Block ids of a stream count 1 to 65535, then wrap.
            step = (frame_id - last_id) % 65535
            lost += max(0, step - 1)
            last_id = frame_id
        else:
            lost += 1
        stream.push_buffer(b)
    elapsed = time.perf_counter() - start
    camera.stop_acquisition()
    return whole, lost, elapsed


def plain(seconds):
    """The same frame bytes as plain datagrams of the same size to a plain
    receiver in the same way (one thread each): frames received whole a
    second and lost frames."""
    data = os.urandom(FRAME)
    chunks = [data[i:i + DATAGRAM] for i in range(0, FRAME, DATAGRAM)]
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 128 << 20)
    rx.bind(("127.0.0.1", 0))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = rx.getsockname()
    counts = {"bytes": 0}
    done = threading.Event()

    def sink():
        buffer = bytearray(65536)
        rx.settimeout(0.5)
        while not done.is_set():
            try:
                counts["bytes"] += rx.recv_into(buffer)
            except socket.timeout:
                pass

    thread = threading.Thread(target=sink)
    thread.start()
    sent = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        for c in chunks:
            tx.sendto(c, target)
        sent += 1
    elapsed = time.perf_counter() - start
    time.sleep(0.5)
    done.set()
    thread.join()
    received = counts["bytes"] // FRAME
    return received, sent - received, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("veltrane")
    parser.add_argument("module")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--out")
    args = parser.parse_args()
    enter_namespace()
    rows = {}
    with tempfile.TemporaryDirectory() as root:
        make_root(root)
        serve = subprocess.Popen([args.veltrane, "--root", root, "--module", args.module, "serve",
                                  "--listen", BRIDGE, "--fps", "1000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert select.select([serve.stdout], [], [], 60)[0], "veltrane serve did not start"
        serve.stdout.readline()

        def fastest(camera):
            camera.set_frame_rate(camera.get_frame_rate_bounds()[1])

        try:
            rows["bridge"] = receive(BRIDGE, args.seconds, fastest)
        finally:
            serve.send_signal(signal.SIGTERM)
            serve.wait(60)

    fake = subprocess.Popen(["arv-fake-gv-camera-0.8", "-i", FAKE], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)

        def fake_setup(camera):
            camera.set_region(0, 0, WIDTH, HEIGHT)
            camera.set_pixel_format_from_string("Mono8")
            fastest(camera)

        rows["fake"] = receive(FAKE, args.seconds, fake_setup)
    finally:
        fake.send_signal(signal.SIGTERM)
        fake.wait(30)
    rows["plain"] = plain(args.seconds)

    result = {}
    print(f"{'source':8} {'frames/s':>10} {'lost':>6} {'ms/frame':>9}")
    for name, (whole, lost, elapsed) in rows.items():
        fps = whole / elapsed
        result[name] = {"fps": fps, "frames": whole, "lost": lost, "ms_per_frame": 1000 / fps if fps else None}
        print(f"{name:8} {fps:10.1f} {lost:6d} {1000 / fps if fps else float('nan'):9.3f}")
    bridge, fake_row, plain_row = result["bridge"], result["fake"], result["plain"]
    result["ratios"] = {
        "bridge_over_plain_time": bridge["ms_per_frame"] / plain_row["ms_per_frame"],
        "bridge_over_fake_fps": bridge["fps"] / fake_row["fps"] if fake_row["fps"] else None,
    }
    r = result["ratios"]
    print(f"bridge time a frame / plain send's: {r['bridge_over_plain_time']:.2f} (target <= 1.5)")
    print(f"bridge frames a second: {bridge['fps']:.1f}, lost {bridge['lost']} (target >= 200, none lost)")
    if r["bridge_over_fake_fps"]:
        print(f"bridge frames a second / fake camera's: {r['bridge_over_fake_fps']:.1f} (target >= 5)")
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
