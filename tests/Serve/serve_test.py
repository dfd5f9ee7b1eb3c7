"""veltrane serve as GigE Vision clients meet it: the peer's own tools
(arv-tool-0.8, arv-camera-test-0.8, arv-test-0.8), its Python binding and its
GStreamer source, on loopback.

    serve_test.py GROUP      # Tools, Stream, Suite, Frames, Gst, Control, Many

Each run takes a network namespace of its own (unshare -rn) holding only a
loopback interface: the clients' discovery broadcasts then reach this run's
devices alone and never leave the machine, and runs side by side do not
meet. Where namespaces are not allowed the run is skipped (status 77).

The program, the modules and the root come from the build through the
environment: VELTRANE, VELTRANE_MODULE, VELTRANE_SIM_MODULE, VELTRANE_ROOT.
"""
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
VELTRANE = os.environ["VELTRANE"]
MODULE = os.environ["VELTRANE_MODULE"]
ROOT = os.environ["VELTRANE_ROOT"]
SAMPLE = ["Grey 8-bit", "Grey 16-bit", "Colour"]
FPS = 20


def enter_namespace():
    """Runs this script again in a namespace of its own, loopback up."""
    if os.environ.get("SERVE_TEST_NAMESPACE") != "1":
        env = dict(os.environ, SERVE_TEST_NAMESPACE="1")
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
        if probe.returncode != 0:
            print("SKIP: no network namespace here:", probe.stderr.decode().strip())
            sys.exit(SKIP)
        sys.exit(subprocess.run(["unshare", "-rn", sys.executable, "-B", *sys.argv], env=env).returncode)
    # lo up: SIOCSIFFLAGS with IFF_UP | IFF_LOOPBACK | IFF_RUNNING.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", 0x1 | 0x8 | 0x40))


class Serve:
    """`veltrane serve ARGS` until stop(); the devices it printed."""

    def __init__(self, *args, modules=(MODULE,), listen="127.3.1.1"):
        command = [VELTRANE, "--root", ROOT]
        for m in modules:
            command += ["--module", m]
        self.process = subprocess.Popen(command + ["serve", "--listen", listen, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The device lines come at once, flushed together: read until a
        # pause after the first.
        text = b""
        fd = self.process.stdout.fileno()
        while select.select([fd], [], [], 0.5 if text else 60)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            text += chunk
        if not text:
            self.process.kill()
            raise RuntimeError("veltrane serve did not start: " + self.process.stderr.read().decode())
        self.devices = [tuple(line.split("  ")) for line in text.decode().splitlines()]

    def address(self, camera):
        return next(a for a, c, _ in self.devices if c == camera)

    def serial(self, camera):
        return next(s for _, c, s in self.devices if c == camera)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, err.decode()
        return err.decode()

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def run(*command, timeout=120):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


def grab(camera, frames, folder, *options):
    """veltrane grab's frames, as bytes."""
    pattern = os.path.join(folder, "f%03d.raw")
    code, out = run(VELTRANE, "--root", ROOT, "--module", MODULE, "grab", "--camera", camera,
                    "--frames", str(frames), "--fps", str(FPS), "--out", pattern, *options)
    assert code == 0, out
    return [open(pattern % k, "rb").read() for k in range(frames)]


# A second client of the control protocol, speaking it by hand.
def gvcp(sock, address, command, payload, request):
    sock.sendto(struct.pack(">BBHHH", 0x42, 1, command, len(payload), request) + payload, (address, 3956))
    while True:
        answer = sock.recv(2048)
        status, code, _, ident = struct.unpack(">HHHH", answer[:8])
        if ident == request and code != 0x0089:
            return status, answer[8:]


def test_tools():
    with Serve() as serve:
        code, out = run("arv-tool-0.8")
        assert code == 0, out
        for address, camera, serial in serve.devices:
            assert f"Veltrane-{camera}-{serial} ({address})" in out, out
        for camera, fmt in zip(SAMPLE, ["Mono8", "Mono16", "RGB8Packed"]):
            code, out = run("arv-tool-0.8", "-a", serve.address(camera), "control", "Width", "Height",
                            "PixelFormat", "Gain", "Speed")
            assert code == 0, out
            for expected in ("Width = 320", "Height = 240", f"PixelFormat = {fmt}", "Gain = 1", "Speed = "):
                assert expected in out, (camera, out)
        address = serve.address("Grey 8-bit")
        code, out = run("arv-tool-0.8", "-a", address, "control", "Gain=2.5")
        assert code == 0, out
        code, out = run("arv-tool-0.8", "-a", address, "control", "Gain", "DeviceUserID=bench")
        assert "Gain = 2.5" in out, out
        code, out = run("arv-tool-0.8", "-a", address, "control", "DeviceUserID", "Gain=100")
        assert "DeviceUserID = bench" in out, out
        code, out = run("arv-tool-0.8", "-a", address, "control", "Gain")
        assert "Gain = 2.5" in out, "a gain out of range is refused, the old one stays: " + out
        serve.stop()
    # The sensor simulator names its formats and has an exposure time.
    sim = os.environ.get("VELTRANE_SIM_MODULE", "")
    if not os.path.exists(sim):
        return
    with Serve(modules=(sim,), listen="127.3.1.10") as serve:
        for address, camera, _ in serve.devices:
            code, out = run("arv-tool-0.8", "-a", address, "control", "PixelFormat", "ExposureTime")
            assert code == 0, out
            assert f"PixelFormat = {camera.split()[0]}" in out, (camera, out)
            assert re.search(r"ExposureTime = \d+", out), out
        address = serve.devices[-1][0]
        run("arv-tool-0.8", "-a", address, "control", "ExposureTime=1234")
        code, out = run("arv-tool-0.8", "-a", address, "control", "Sample_2_sensor_simulator_ExposureTime")
        assert "= 1234" in out, "ExposureTime is the driver's parameter: " + out
        serve.stop()


def camera_test(address, frames):
    """arv-camera-test-0.8 until `frames` frames came; its counters."""
    # Line by line (stdbuf): its rate lines say how many frames came.
    process = subprocess.Popen(["stdbuf", "-oL", "arv-camera-test-0.8", "-n", address],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen, deadline = 0, time.monotonic() + 60
    lines = []
    while seen < frames and time.monotonic() < deadline:
        if not select.select([process.stdout], [], [], 1)[0]:
            continue
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
        rate = re.match(r"\s*(\d+) frames/s", line)
        if rate:
            seen += int(rate.group(1))
    process.send_signal(signal.SIGINT)
    rest, _ = process.communicate(timeout=30)
    text = "".join(lines) + rest
    counters = dict(re.findall(r"^(n_\w+)\s+= (\d+)", text, re.M))
    return {k: int(v) for k, v in counters.items()}, text


def test_stream():
    with Serve("--fps", "50") as serve:
        for camera in SAMPLE:
            counters, text = camera_test(serve.address(camera), 100)
            assert counters.get("n_completed_buffers", 0) >= 100, text
            assert counters["n_failures"] == 0 and counters["n_missing_frames"] == 0, text
            assert counters["n_size_mismatch_errors"] == 0, text
        serve.stop()


def test_suite():
    with Serve() as serve, tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "arv-test.cfg")
        with open(config, "w") as f:
            for camera in SAMPLE:
                # No exposure time: the sample driver has none.
                f.write(f"[Veltrane:{camera}]\nSchema=1.0\nSensorSize=320;240\n"
                        "ExposureTimeAvailable=false\nChunksSupport=false\n\n")
        for camera in SAMPLE:
            code, out = run("arv-test-0.8", "-c", config, "-n", f"*{serve.serial(camera)}", timeout=300)
            results = re.findall(r"^(\S+:\S+)\s+(\S+)", out, re.M)
            assert len(results) >= 15, out
            failed = [r for r in results if r[1] != "SUCCESS"]
            assert not failed, (camera, failed, out)
            assert "Genicam:Schema                      SUCCESS 1.0" in out, out
        serve.stop()


def aravis():
    import gi
    gi.require_version("Aravis", "0.8")
    from gi.repository import Aravis
    return Aravis


def acquire(Aravis, address, frames, gain=None):
    """Frames of one acquisition through the binding: (bytes, timestamp) each."""
    camera = Aravis.Camera.new(address)
    camera.set_acquisition_mode(Aravis.AcquisitionMode.CONTINUOUS)
    camera.set_frame_rate(FPS)
    if gain is not None:
        camera.set_gain(gain)
    stream = camera.create_stream(None, None)
    payload = camera.get_payload()
    for _ in range(frames + 2):
        stream.push_buffer(Aravis.Buffer.new_allocate(payload))
    camera.start_acquisition()
    got = []
    while len(got) < frames:
        buffer = stream.timeout_pop_buffer(5_000_000)
        assert buffer is not None, f"frame {len(got)} of {address} did not come"
        assert buffer.get_status() == Aravis.BufferStatus.SUCCESS, buffer.get_status()
        got.append((bytes(buffer.get_data()), buffer.get_timestamp()))
        stream.push_buffer(buffer)
    camera.stop_acquisition()
    del stream, camera
    return got


def test_frames():
    Aravis = aravis()
    frames = 6
    with Serve("--virtual-clock", "--fps", str(FPS)) as serve, tempfile.TemporaryDirectory() as folder:
        for camera in SAMPLE:
            expected = grab(camera, frames, folder)
            got = acquire(Aravis, serve.address(camera), frames)
            for k, (data, stamp) in enumerate(got):
                assert data == expected[k], f"{camera}: frame {k} differs from grab's"
                assert stamp == (k * 1000 // FPS) * 1_000_000, (camera, k, stamp)
        # A gain written by the peer's tool applies to the next frames, as
        # grab --gain makes them.
        address = serve.address("Grey 8-bit")
        code, out = run("arv-tool-0.8", "-a", address, "control", "Gain=2")
        assert code == 0, out
        expected = grab("Grey 8-bit", frames, folder, "--gain", "2")
        got = acquire(Aravis, address, frames)
        assert [d for d, _ in got] == expected, "frames after Gain=2 differ from grab --gain 2"
        assert got[0][0] != acquire(Aravis, address, 1, gain=1.0)[0][0]
        serve.stop()


def test_gst():
    with Serve("--virtual-clock", "--fps", str(FPS)) as serve, tempfile.TemporaryDirectory() as folder:
        out_file = os.path.join(folder, "frames.raw")
        code, out = run("gst-launch-1.0", "-q", "aravissrc", f"camera-name={serve.address('Grey 8-bit')}",
                        "num-buffers=30", "!", "filesink", f"location={out_file}", timeout=120)
        assert code == 0, out
        data = open(out_file, "rb").read()
        assert len(data) == 30 * 76800, len(data)
        expected = grab("Grey 8-bit", 30, folder)
        assert data == b"".join(expected), "aravissrc's frames differ from grab's"
        serve.stop()


def test_control():
    Aravis = aravis()
    with Serve("--camera", "Grey 8-bit") as serve:
        address = serve.address("Grey 8-bit")
        width = 0x10000
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as second:
            second.bind(("127.0.0.1", 0))
            second.settimeout(10)
            # The first client, in a process of its own, holds control with a
            # 1 s heartbeat timeout until it is killed.
            holder = subprocess.Popen([sys.executable, "-c", f"""
import gi, sys, time
gi.require_version("Aravis", "0.8")
from gi.repository import Aravis
camera = Aravis.Camera.new("{address}")
camera.get_device().set_integer_feature_value("GevHeartbeatTimeout", 1000)
print("holding", flush=True)
time.sleep(120)
"""], stdout=subprocess.PIPE, text=True)
            try:
                assert holder.stdout.readline().strip() == "holding"
                status, _ = gvcp(second, address, 0x82, struct.pack(">II", 0x0A00, 2), 1)
                assert status == 0x8006, f"control taken from its holder: status {status:#x}"
                status, data = gvcp(second, address, 0x80, struct.pack(">I", width), 2)
                assert status == 0 and struct.unpack(">I", data)[0] == 320, "reads stay open to all"
                code, out = run("arv-tool-0.8", "-a", address, "control", "Gain=3")
                code, out = run("arv-tool-0.8", "-a", address, "control", "Gain")
                assert "Gain = 1" in out, "a second client's write went through: " + out
            finally:
                holder.kill()
                holder.wait()
            # Silence from the holder: control comes free after its timeout.
            request, deadline = 3, time.monotonic() + 20
            while True:
                status, _ = gvcp(second, address, 0x82, struct.pack(">II", 0x0A00, 2), request)
                if status == 0:
                    break
                assert status == 0x8006 and time.monotonic() < deadline, f"status {status:#x}"
                request += 1
                time.sleep(0.2)
            gvcp(second, address, 0x82, struct.pack(">II", 0x0A00, 0), request + 1)
        serve.stop()


CLIENT = """
import gi, sys
gi.require_version("Aravis", "0.8")
from gi.repository import Aravis
camera = Aravis.Camera.new(sys.argv[1])
camera.set_frame_rate(10)
stream = camera.create_stream(None, None)
for _ in range(4):
    stream.push_buffer(Aravis.Buffer.new_allocate(camera.get_payload()))
camera.start_acquisition()
statuses = []
for _ in range(20):
    b = stream.timeout_pop_buffer(5_000_000)
    if b is None:
        break
    statuses.append(f"{b.get_status().value_nick}:{b.get_frame_id()}")
    stream.push_buffer(b)
camera.stop_acquisition()
print(" ".join(statuses))
"""


def test_many():
    # A driver serves one camera at a time, so 16 streams at once take 16
    # drivers: copies of the module, each a driver of its own, beside the
    # sensor simulator's. Each copy's first camera streams to a client of
    # its own, all at once.
    with tempfile.TemporaryDirectory() as folder:
        copies = []
        for k in range(16):
            copy = os.path.join(folder, f"copy{k:02}-{os.path.basename(MODULE)}")
            shutil.copy(MODULE, copy)
            copies.append(copy)
        sim = os.environ.get("VELTRANE_SIM_MODULE", "")
        modules = copies + ([sim] if os.path.exists(sim) else [])
        with Serve("--fps", "10", modules=modules, listen="127.3.7.1") as serve:
            assert len(serve.devices) >= 48, serve.devices
            addresses = [a for a, _, _ in serve.devices]
            assert len(set(addresses)) == len(addresses)
            firsts = [serve.devices[3 * k][0] for k in range(16)]
            assert all(serve.devices[3 * k][1] == "Grey 8-bit" for k in range(16))
            clients = [(a, subprocess.Popen([sys.executable, "-c", CLIENT, a], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)) for a in firsts]
            for address, client in clients:
                out, err = client.communicate(timeout=120)
                # Ten frames in a row whole. A client starting beside fifteen
                # others on a busy machine may see its first buffers come
                # back unfilled; the stream is judged by the frames after.
                statuses = "".join("s" if s.startswith("success:") else "x" for s in out.split())
                assert "s" * 10 in statuses, (address, out, err)
            serve.stop()


GROUPS = {"Tools": test_tools, "Stream": test_stream, "Suite": test_suite, "Frames": test_frames,
          "Gst": test_gst, "Control": test_control, "Many": test_many}

if __name__ == "__main__":
    enter_namespace()
    GROUPS[sys.argv[1]]()
    print(sys.argv[1], "passed")
