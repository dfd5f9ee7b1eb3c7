"""Threads: calls that wait for the framework let every other Python thread
run meanwhile, and frames taken first by several threads at once, before
anything imported NumPy, do not hang the interpreter."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import veltrane
from conftest import SAMPLE_MODULE, SAMPLE_ROOT

# Run in a process of its own: a call that kept the GIL while it waited
# would deadlock the framework's hold below, which needs the GIL to return.
HELD_FRAMEWORK = textwrap.dedent("""
    import ctypes, shutil, sys, threading, time
    from pathlib import Path
    import veltrane
    root, module, scratch = sys.argv[1:4]
    HOLD_SECONDS = 2.0

    # The framework's probe of its own calls (a hook of its testing build,
    # preloaded) holds the framework: the next camera definition file a
    # module's driver reads waits first, without the GIL.
    base = next(ctypes.CDLL(line.split()[-1]) for line in open("/proc/self/maps")
                if "/testing/" in line and "/libQorBase" in line)
    libc = ctypes.CDLL(None)
    entered = threading.Event()

    @ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p)
    def observe(call, detail):
        if call == b"make" and not entered.is_set():
            entered.set()
            libc.poll(None, 0, int(HOLD_SECONDS * 1000))  # ctypes lets the GIL go

    # Drivers of their own (module copies), so that their cameras stay open
    # beside the one being selected.
    copies = []
    for name in ("copy1.so", "copy2.so", "copy3.so"):
        shutil.copy(module, Path(scratch) / name)
    copies = [veltrane.Installation(root=root, modules=[Path(scratch) / name])
              for name in ("copy1.so", "copy2.so")]
    cam = copies[0].open("Grey 8-bit")
    doomed = [copies[1].open("Grey 8-bit")]
    base["_ZN8QorProbe11setObserverEPFvPKcS1_E"](observe)
    # Loading a module holds the framework while its driver reads its file.
    holder = threading.Thread(
        target=lambda: veltrane.Installation(root=root, modules=[Path(scratch) / "copy3.so"]))
    holder.start()
    assert entered.wait(30)  # the framework is held from here

    def quietly(call):
        def run():
            try:
                call()
            except veltrane.Error:
                pass  # closed by the last call meanwhile
        return run

    calls = [cam.info, lambda: cam.gain, lambda: cam.offset, lambda: cam.parameters,
             lambda: setattr(cam, "gain", 2), lambda: setattr(cam, "offset", 1),
             lambda: cam.set_parameter("Speed", 5), lambda: cam.closed, copies[0].drivers,
             copies[0].cameras, doomed.clear, cam.close]
    waiting = [threading.Thread(target=quietly(call)) for call in calls]
    start = time.monotonic()
    for thread in waiting:
        thread.start()
    time.sleep(0.3)
    # Had one of them kept the GIL while it waited, this thread would only
    # get here once the framework is let go.
    stalled = time.monotonic() - start
    for thread in waiting + [holder]:
        thread.join()
    base["_ZN8QorProbe5resetEv"]()
    assert cam.closed
    print(f"{stalled:.3f}")
""")


def test_calls_that_wait_for_the_framework_release_the_gil(tmp_path):
    testing = Path(os.environ["VELTRANE_TESTING_LIBRARIES"])
    preload = [os.environ.get("LD_PRELOAD", "")] + [
        str(next(testing.glob(f"lib{name}*.so.0"))) for name in ("QorBase", "QorFrameGrabber")]
    done = subprocess.run([sys.executable, "-c", HELD_FRAMEWORK, SAMPLE_ROOT, SAMPLE_MODULE,
                           str(tmp_path)], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "LD_PRELOAD": " ".join(preload).strip()})
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 1.0  # the hold lasts 2 s


FIRST_FRAMES = textwrap.dedent("""
    import importlib.machinery, importlib.util, sys, threading
    # The compiled module alone, so that nothing but it imports NumPy first.
    path = sys.argv[1]
    loader = importlib.machinery.ExtensionFileLoader("veltrane._veltrane", path)
    spec = importlib.util.spec_from_file_location("veltrane._veltrane", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert "numpy" in sys.modules, "loading the module did not import NumPy"
    cam = module.Installation(root=sys.argv[2], modules=[sys.argv[3]]).open("Grey 8-bit")
    start = threading.Barrier(5)
    def first_frame():
        start.wait()
        cam.snap_bytes()
    threads = [threading.Thread(target=first_frame) for _ in range(4)]
    for thread in threads:
        thread.start()
    start.wait()
    import numpy
    for thread in threads:
        thread.join()
    print("done")
""")


def test_first_frames_of_several_threads_at_once_do_not_hang():
    compiled = next(Path(veltrane.__file__).parent.glob("_veltrane*.so"))
    done = subprocess.run([sys.executable, "-c", FIRST_FRAMES, str(compiled), SAMPLE_ROOT,
                           SAMPLE_MODULE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == "done\n", done.stderr
