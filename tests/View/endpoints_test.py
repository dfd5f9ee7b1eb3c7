"""veltrane view's endpoints as a script meets them: every request kind, the
refusals (each a 4xx status with the JSON error the program would print),
frames equal to those of `veltrane snap`, many viewers at once beside one that
stops reading, and the end on a signal."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import numpy

from viewsupport import View, veltrane


def read_parts(response, until, limit=None):
    """Reads the stream's parts until time `until` (or `limit` parts); their
    headers, each a dict."""
    parts = []
    while time.monotonic() < until and (limit is None or len(parts) < limit):
        line = response.readline()
        if not line:
            break
        if not line.startswith(b"--veltraneframe"):
            continue
        headers = {}
        while True:
            line = response.readline().strip()
            if not line:
                break
            name, _, value = line.decode().partition(":")
            headers[name.strip()] = value.strip()
        data = response.read(int(headers["Content-Length"]))
        assert data[:2] == b"\xff\xd8", "each part is a JPEG"
        response.read(2)
        parts.append(headers)
    return parts


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.view = View("--camera", "Grey 8-bit", "--virtual-clock")

    @classmethod
    def tearDownClass(cls):
        cls.view.stop()

    def test_listings_are_those_of_the_command_line(self):
        status, cameras = self.view.json("GET", "/api/cameras")
        self.assertEqual(status, 200)
        listed = json.loads(veltrane("cameras", "--json").stdout)
        self.assertEqual(cameras, listed)

        state = self.view.wait_for(lambda s: s["frame"] is not None)
        self.assertEqual(state["camera"]["name"], "Grey 8-bit")
        self.assertEqual(state["clock"], "virtual")
        self.assertTrue(state["running"])
        self.assertIsNone(state["error"])

        status, headers, page = self.view.call("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"/frame.view?after=", page)

        status, headers, jpeg = self.view.call("GET", "/frame.jpg")
        self.assertEqual((status, jpeg[:2]), (200, b"\xff\xd8"))

    def test_refusals(self):
        big = json.dumps({"Speed": "1" * 5000})
        cases = [
            # method, path, body, headers, status, key
            ("POST", "/api/settings", "{gain: 2", None, 400, "badRequestE"),
            ("POST", "/api/settings", "[1, 2]", None, 400, "badRequestE"),
            ("POST", "/api/settings", {"File": "/etc/passwd"}, None, 403, "notSettableE"),
            ("POST", "/api/settings", {"Header": 0}, None, 403, "notSettableE"),
            ("POST", "/api/settings", {"Width": 4}, None, 400, "badRequestE"),
            ("POST", "/api/settings", {"gain": "2"}, None, 400, "badRequestE"),
            ("POST", "/api/settings", {"gain": 1e300}, None, 400, "outOfRangeE"),
            ("POST", "/api/settings", {"gain": [1, 2, 3, 4]}, None, 400, "badRequestE"),
            ("POST", "/api/settings", {"gain": [1, 2]}, None, 400, "channelCountE"),
            ("POST", "/api/settings", {"Speed": "fast"}, None, 400, "badParamValueE"),
            ("POST", "/api/settings", {"Speed": [1]}, None, 400, "badRequestE"),
            ("POST", "/api/settings", big, None, 413, "bodyTooLargeE"),
            ("POST", "/api/select", {"camera": "No such camera"}, None, 404, "noSuchCameraE"),
            ("POST", "/api/select", {"camera": "Colour", "driver": "None"}, None, 404,
             "noSuchDriverE"),
            ("POST", "/api/select", {}, None, 400, "badRequestE"),
            ("POST", "/api/select", {"camera": "Colour", "File": "x"}, None, 400, "badRequestE"),
            ("POST", "/api/freeze", "{}", {"Content-Type": "text/plain"}, 415, "mediaTypeE"),
            ("GET", "/api/state", None, {"Host": "attacker.example:80"}, 403, "forbiddenHostE"),
            ("GET", "/no/such/page", None, None, 404, "notFoundE"),
        ]
        for method, path, body, headers, status, key in cases:
            with self.subTest(path=path, body=body, headers=headers):
                got, _, data = self.view.call(method, path, body, headers)
                self.assertEqual(got, status, data)
                error = json.loads(data)["error"]
                self.assertEqual(error["key"], key)
                self.assertTrue(error["message"].startswith("veltrane: " + error["text"]))
                self.assertIn(f"[{key}]", error["message"])
        # Nothing refused changed the camera, and it still makes frames.
        before = self.view.state()
        self.assertEqual(before["camera"]["name"], "Grey 8-bit")
        self.assertEqual(before["camera"]["parameters"]["File"], "grey8.raw")
        self.view.wait_for(lambda s: s["frame"]["sequence"] > before["frame"]["sequence"])


class Frames(unittest.TestCase):
    """/frame.png and /frame.raw on the virtual clock against `veltrane snap`."""

    def snap(self, camera, elapsed, options, out):
        done = veltrane("snap", "--camera", camera, *options, "--elapsed-ms", str(elapsed),
                        "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            return f.read()

    def test_frames_equal_snaps_for_the_same_settings(self):
        cases = [
            # camera, settings request, the same as snap options
            ("Grey 8-bit", {"gain": 2, "offset": 10, "Speed": 7},
             ["--set", "Speed=7", "--gain", "2", "--offset", "10"]),
            ("Grey 16-bit", {"gain": [1.5], "Speed": "-3"},
             ["--set", "Speed=-3", "--gain", "1.5"]),
            ("Colour", {"gain": [1, 2, 0.5], "offset": [0, 0, 64]},
             ["--gain", "1,2,0.5", "--offset", "0,0,64"]),
        ]
        with View("--virtual-clock", "--fps", "20") as view, \
                tempfile.TemporaryDirectory() as out:
            for camera, settings, options in cases:
                with self.subTest(camera=camera):
                    status, state = view.json("POST", "/api/select", {"camera": camera})
                    self.assertEqual(status, 200, state)
                    self.assertEqual(state["camera"]["name"], camera)
                    status, state = view.json("POST", "/api/settings", settings)
                    self.assertEqual(status, 200, state)
                    headers, png, raw = view.frame_after(state["settings"])
                    elapsed = int(headers["X-Elapsed-Ms"])
                    self.assertEqual(png, self.snap(camera, elapsed, options, f"{out}/s.png"))
                    self.assertEqual(raw, self.snap(camera, elapsed, options, f"{out}/s.raw"))
                    depth = png[24]  # IHDR's bit depth
                    self.assertEqual(depth, 16 if camera == "Grey 16-bit" else 8)
            self.assertEqual(view.stop()[0], 0)

    def test_pictures_and_samples_of_a_kept_frame(self):
        """/frame.view (the page's picture and histogram) and /frame.raw?sequence=
        against the frame's own samples, for a frame held by a freeze."""
        with View("--camera", "Grey 8-bit") as view:
            for camera in ("Grey 8-bit", "Grey 16-bit", "Colour"):
                with self.subTest(camera=camera):
                    self.assertEqual(view.json("POST", "/api/select", {"camera": camera})[0], 200)
                    view.wait_for(lambda s: s["frame"]["camera"] == camera
                                  and s["frame"]["sequence"] > 12)
                    held = view.json("POST", "/api/freeze")[1]["frame"]["sequence"]
                    status, headers, data = view.call("GET", f"/frame.raw?sequence={held}")
                    self.assertEqual((status, int(headers["X-Sequence"])), (200, held))
                    width, height = int(headers["X-Width"]), int(headers["X-Height"])
                    depth, channels = int(headers["X-Depth"]), int(headers["X-Channels"])
                    kind = numpy.uint16 if depth > 8 else numpy.uint8
                    samples = numpy.frombuffer(data, kind).reshape(height, width, channels)
                    self.check_views(view, held, samples, depth)
                    # A rectangle of the samples; the frame before is kept too,
                    # the first long gone.
                    status, headers, data = view.call(
                        "GET", f"/frame.raw?sequence={held}&x=17&y=203&width=30&height=2")
                    self.assertEqual((status, headers["X-Region"]), (200, "17,203,30,2"))
                    self.assertTrue(numpy.array_equal(
                        numpy.frombuffer(data, kind).reshape(2, 30, channels),
                        samples[203:205, 17:47]))
                    # The samples along a line, as the page's profile takes them.
                    status, headers, data = view.call(
                        "GET", f"/frame.raw?sequence={held}&line=10,200,300,20")
                    self.assertEqual((status, headers["X-Line"]), (200, "10,200,300,20"))
                    along = [samples[int(numpy.floor(200 - 180 * k / 290 + 0.5)),
                                     int(numpy.floor(10 + 290 * k / 290 + 0.5))]
                             for k in range(291)]
                    self.assertTrue(numpy.array_equal(
                        numpy.frombuffer(data, kind).reshape(291, channels), numpy.array(along)))
                    status, headers, _ = view.call("GET", f"/frame.raw?sequence={held - 1}")
                    self.assertEqual((status, int(headers["X-Sequence"])), (200, held - 1))
                    for path in ("/frame.raw?sequence=1", "/frame.view?sequence=1"):
                        status, answer = view.json("GET", path)
                        self.assertEqual((status, answer["error"]["key"]), (410, "frameGoneE"))
                    self.assertEqual(view.json("POST", "/api/resume")[0], 200)
            for query in ("sequence=x", "after=-1", "after=1&sequence=1", "levels=auto",
                          "after=0&x=-3", "after=0&columns=0", "after=0&width=1e3",
                          "after=0&levels=9,9", "after=0&levels=5", "after=0&levels=0,70000"):
                with self.subTest(query=query):
                    status, answer = view.json("GET", f"/frame.view?{query}")
                    self.assertEqual((status, answer["error"]["key"]), (400, "badRequestE"))
            held = view.json("POST", "/api/freeze")[1]["frame"]["sequence"]
            for query in ("x=320", "y=0&height=241", "width=0", "x=1&width=320", "line=1,2,3",
                          "line=320,0,0,0", "line=0,0,0,240", "line=a,b,c,d", "line=1,2,3,4,5",
                          "line=1,2,3,4,", "line=-1,2,3,4"):
                with self.subTest(query=query):
                    status, answer = view.json("GET", f"/frame.raw?sequence={held}&{query}")
                    self.assertEqual((status, answer["error"]["key"]), (400, "badRequestE"))
            self.assertEqual(view.stop()[0], 0)

    def check_views(self, view, held, samples, depth):
        height, width, channels = samples.shape
        wide = samples.astype(numpy.int64)

        def shown(values, black, white):
            mapped = numpy.floor((values - black) * 255 / (white - black) + 0.5)
            return numpy.clip(mapped, 0, 255).astype(numpy.uint8)

        def picture(headers, data, columns, rows):
            out = int(headers["X-View-Channels"])
            self.assertEqual(out, 1 if channels == 1 else 4)
            pixels = numpy.frombuffer(data, numpy.uint8).reshape(rows, columns, out)
            if out == 4:
                self.assertTrue((pixels[:, :, 3] == 255).all(), "opaque")
            return pixels[:, :, :channels]

        # Every sample as it is at display levels 100 … 150.
        status, headers, data = view.call("GET", f"/frame.view?sequence={held}&levels=100,150")
        self.assertEqual(status, 200, data[:200])
        self.assertEqual(headers["X-View"], f"0,0,{width},{height},{width},{height}")
        self.assertEqual(headers["X-Levels"], "100,150")
        self.assertTrue(numpy.array_equal(picture(headers, data, width, height),
                                          shown(wide, 100, 150)))
        # The histogram of all the samples, whatever part is shown.
        counts = numpy.array(headers["X-Histogram"].split(","), numpy.int64)
        means = [float(m) for m in headers["X-Histogram-Mean"].split(",")]
        for c in range(channels):
            expected, _ = numpy.histogram(samples[:, :, c], bins=256, range=(0, 2 ** depth))
            self.assertEqual(counts[c * 256:(c + 1) * 256].tolist(), expected.tolist())
            self.assertAlmostEqual(means[c], float(samples[:, :, c].mean()), places=6)
        lows = [int(v) for v in headers["X-Histogram-Min"].split(",")]
        highs = [int(v) for v in headers["X-Histogram-Max"].split(",")]
        self.assertEqual(lows, [int(samples[:, :, c].min()) for c in range(channels)])
        self.assertEqual(highs, [int(samples[:, :, c].max()) for c in range(channels)])
        self.assertEqual([int(v) for v in headers["X-Histogram-Saturated"].split(",")],
                         [int((samples[:, :, c] == 2 ** depth - 1).sum())
                          for c in range(channels)])
        # A rectangle made smaller: each pixel the rounded mean of its box,
        # at auto levels (the frame's minimum to maximum).
        x, y, w, h, columns, rows = 3, 5, 101, 51, 33, 17
        status, headers, data = view.call(
            "GET", f"/frame.view?sequence={held}&x={x}&y={y}&width={w}&height={h}"
                   f"&columns={columns}&rows={rows}&levels=auto")
        self.assertEqual(status, 200, data[:200])
        self.assertEqual(headers["X-View"], f"{x},{y},{w},{h},{columns},{rows}")
        black, white = min(lows), max(highs)
        self.assertEqual(headers["X-Levels"], f"{black},{white}")
        xs = [x + i * w // columns for i in range(columns + 1)]
        ys = [y + j * h // rows for j in range(rows + 1)]
        expected = numpy.zeros((rows, columns, channels), numpy.int64)
        for j in range(rows):
            for i in range(columns):
                box = wide[ys[j]:ys[j + 1], xs[i]:xs[i + 1]].reshape(-1, channels)
                expected[j, i] = (2 * box.sum(axis=0) + len(box)) // (2 * len(box))
        self.assertTrue(numpy.array_equal(picture(headers, data, columns, rows),
                                          shown(expected, black, white)))
        # A rectangle past the frame's edge is cut at it.
        status, headers, data = view.call(
            "GET", f"/frame.view?sequence={held}&x={width - 10}&y=0&width=50&height=4")
        self.assertEqual(headers["X-View"], f"{width - 10},0,10,4,10,4")
        self.assertEqual(len(data), 10 * 4 * (1 if channels == 1 else 4))

    def test_freeze_holds_the_frame_and_resume_goes_on(self):
        with View("--camera", "Colour") as view:
            view.wait_for(lambda s: s["frame"] is not None)
            status, state = view.json("POST", "/api/freeze")
            self.assertEqual((status, state["running"]), (200, False))
            held = state["frame"]["sequence"]
            time.sleep(0.3)
            self.assertEqual(view.state()["frame"]["sequence"], held)
            # Settings while frozen apply from the first frame after resume.
            status, state = view.json("POST", "/api/settings", {"offset": [0, 90, 0]})
            self.assertEqual(status, 200, state)
            self.assertEqual(state["camera"]["offset"], [0, 90, 0])
            status, state = view.json("POST", "/api/resume", "")
            self.assertEqual((status, state["running"]), (200, True))
            view.wait_for(lambda s: s["frame"]["sequence"] > held)
            # Switching camera ends one acquisition and starts the other.
            status, state = view.json("POST", "/api/select", {"camera": "Grey 16-bit"})
            self.assertEqual((status, state["running"]), (200, True))
            view.wait_for(lambda s: s["frame"]["camera"] == "Grey 16-bit")
            self.assertEqual(view.stop()[0], 0)


class Viewers(unittest.TestCase):
    def test_many_viewers_and_one_that_stops_reading(self):
        with View("--camera", "Colour", "--fps", "25") as view:
            # A viewer that asks for the stream and never reads it.
            stalled = socket.create_connection((view.host, view.port))
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.sendall(f"GET /stream.mjpg HTTP/1.1\r\nHost: {view.host}\r\n\r\n".encode())
            time.sleep(0.5)

            counts = [0] * 20
            failures = []

            def watch(i):
                try:
                    connection = view.connection()
                    connection.request("GET", "/stream.mjpg")
                    response = connection.getresponse()
                    if response.status != 200:
                        raise AssertionError(f"viewer {i}: status {response.status}")
                    parts = read_parts(response, time.monotonic() + 3)
                    counts[i] = len(parts)
                    sequences = [int(p["X-Sequence"]) for p in parts]
                    if sequences != sorted(set(sequences)):
                        raise AssertionError(f"viewer {i}: frames out of order {sequences}")
                    connection.close()
                except Exception as error:  # reported below, with the others
                    failures.append(error)

            viewers = [threading.Thread(target=watch, args=(i,)) for i in range(20)]
            for v in viewers:
                v.start()
            for v in viewers:
                v.join(60)
            self.assertEqual(failures, [])
            # 3 s at 25 frames a second: 75 frames; a loaded machine may drop
            # many, but every viewer keeps getting frames.
            self.assertTrue(all(c >= 10 for c in counts), counts)
            stalled.close()
            self.assertEqual(view.stop()[0], 0)

    def test_viewers_beyond_the_limit_are_refused(self):
        with View("--camera", "Grey 8-bit") as view:
            open_streams = []
            try:
                for _ in range(32):
                    connection = view.connection()
                    connection.request("GET", "/stream.mjpg")
                    response = connection.getresponse()
                    self.assertEqual(response.status, 200)
                    open_streams.append((connection, response))
                status, _, data = view.call("GET", "/stream.mjpg")
                self.assertEqual(status, 503)
                self.assertEqual(json.loads(data)["error"]["key"], "tooManyViewersE")
                # The other endpoints still answer.
                self.assertEqual(view.state()["camera"]["name"], "Grey 8-bit")
                connection, response = open_streams.pop()
                connection.close()
                # The place freed is taken again.
                deadline = time.monotonic() + 20
                while True:
                    connection = view.connection()
                    connection.request("GET", "/stream.mjpg")
                    response = connection.getresponse()
                    if response.status == 200 or time.monotonic() > deadline:
                        break
                    response.read()
                    connection.close()
                    time.sleep(0.1)
                self.assertEqual(response.status, 200)
                open_streams.append((connection, response))
            finally:
                for connection, _ in open_streams:
                    connection.close()
            self.assertEqual(view.stop()[0], 0)


class Lifetime(unittest.TestCase):
    def test_signals_end_the_view_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), View() as view:
                connection = view.connection()
                connection.request("GET", "/stream.mjpg")
                response = connection.getresponse()
                self.assertGreater(len(read_parts(response, time.monotonic() + 10, limit=1)), 0)
                status, errors = view.stop(sig)
                self.assertEqual(status, 0, errors)
                self.assertEqual(errors, "")
                # The stream open at the end is closed, not left hanging:
                # what was sent before is read, then the stream ends.
                deadline = time.monotonic() + 20
                read_parts(response, deadline)
                self.assertLess(time.monotonic(), deadline)
                self.assertEqual(response.read(), b"")
                connection.close()

    def test_the_first_camera_by_default_and_a_warning_off_loopback(self):
        with View(listen="0.0.0.0:0") as view:
            view.host = "127.0.0.1"
            state = view.wait_for(lambda s: s["frame"] is not None)
            first = json.loads(veltrane("cameras", "--json").stdout)[0]
            self.assertEqual(state["camera"]["name"], first["name"])
            status, errors = view.stop()
            self.assertEqual(status, 0)
            self.assertIn("warning", errors)
            self.assertIn("anyone who can reach", errors)

    def test_wrong_command_lines(self):
        for args in (["--listen", "8080"], ["--listen", "127.0.0.1:99999"], ["--fps", "0"],
                     ["--fps", "241"], ["--fps", "0.05"], ["--fps", "nan"], ["--out", "x.png"]):
            with self.subTest(args=args):
                done = veltrane("view", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
        done = veltrane("view", "--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"--virtual-clock", done.stdout)
        done = veltrane("view", "--camera", "No such camera", "--listen", "127.0.0.1:0")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"[noSuchCameraE]", done.stderr)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            done = veltrane("view", "--listen", f"127.0.0.1:{port}")
            self.assertEqual(done.returncode, 1)
            self.assertIn(f"cannot listen on 127.0.0.1:{port}".encode(), done.stderr)
            self.assertIn(b"[listenE]", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
