"""veltrane view against clients that do not play fair, each from loopback:
Host headers that only look local, bodies and headers beyond the limits,
slow and idle connections, streams closed while the camera is frozen,
settings refused in part, selections in a flood, wrong methods and media
types; and values as the page's controls say the camera takes them."""
import io
import json
import signal
import tempfile
import socket
import threading
import time
import unittest

import numpy
import tifffile

from endpoints_test import read_parts
from viewsupport import View, veltrane


def rss_kib(process):
    with open(f"/proc/{process.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_until_closed(s):
    """Everything the server sends until it closes (or resets) the connection."""
    answer = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
    except ConnectionResetError:
        pass
    return answer


def raw_request(view, data, timeout=10, read=True):
    """Sends `data` as is; the status line's code and the whole answer."""
    with socket.create_connection((view.host, view.port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused while sending: the answer is read below
        if not read:
            return None, b""
        answer = read_until_closed(s)
    code = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None
    return code, answer


def request_head(view, method="GET", path="/api/state", host=None, extra=b""):
    host = host if host is not None else f"{view.host}:{view.port}"
    return (f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n".encode() +
            extra)


class Guards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.view = View("--camera", "Grey 8-bit", "--fps", "20")

    @classmethod
    def tearDownClass(cls):
        cls.view.stop()

    def gain(self):
        return self.view.state()["camera"]["gain"]

    def test_only_literal_loopback_hosts_pass(self):
        cases = [
            ("127.0.0.1", 200), ("127.0.0.1:8080", 200), ("127.1.2.3:1", 200),
            ("localhost", 200), ("LocalHost:80", 200), ("[::1]", 200), ("[::1]:8080", 200),
            ("127.evil.example", 403), ("127.0.0.1.evil.example", 403), ("127.1", 403),
            ("localhost.evil.example", 403), ("127.0.0.1:99999", 403), ("127.0.0.1:", 403),
            ("127.0.0.1:80x", 403), ("[::1].evil", 403), ("[::2]", 403), ("", 403),
            ("128.0.0.1", 403), ("attacker.example:80", 403),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                code, answer = raw_request(self.view, request_head(self.view, host=host) + b"\r\n")
                self.assertEqual(code, status, answer[:300])
                if status == 403:
                    self.assertIn(b'"forbiddenHostE"', answer)
        # A change through a foreign Host applies nothing.
        before = self.gain()
        body = b'{"gain": 3}'
        code, _ = raw_request(self.view, request_head(
            self.view, "POST", "/api/settings", host="127.evil.example",
            extra=b"Content-Type: application/json\r\nContent-Length: 11\r\n\r\n" + body))
        self.assertEqual(code, 403)
        self.assertEqual(self.gain(), before)
        # Two Host headers: refused, whichever comes first.
        code, _ = raw_request(self.view, request_head(
            self.view, extra=b"Host: 127.0.0.1\r\n\r\n"))
        self.assertEqual(code, 400)

    def test_bodies_and_headers_beyond_the_limits(self):
        process = self.view.process
        self.view.state()
        before = rss_kib(process)
        # 100 MB as chunks: refused after the first 4 KiB, the rest not read.
        chunk = b"%x\r\n%s\r\n" % (1 << 20, b"x" * (1 << 20))
        with socket.create_connection((self.view.host, self.view.port), timeout=30) as s:
            s.sendall(request_head(self.view, "POST", "/api/settings", extra=(
                b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")))
            sent = 0
            try:
                for _ in range(100):
                    s.sendall(chunk)
                    sent += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = read_until_closed(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])
        self.assertLess(sent, 100, "the server read the whole 100 MB")
        # 50,000 header lines.
        many = b"".join(b"X-Pad-%d: y\r\n" % i for i in range(50000))
        code, answer = raw_request(self.view, request_head(self.view, extra=many + b"\r\n"))
        self.assertEqual(code, 431, answer[:200])
        after = rss_kib(process)
        print(f"memory: {before} KiB before, {after} KiB after 100 MB chunked and "
              f"50,000 header lines")
        self.assertLess(after - before, 8 * 1024)

        cases = [
            # extra headers and body, status
            (b"Content-Length: -5\r\n\r\n", 400),
            (b"Content-Length: 5x\r\n\r\n", 400),
            (b"Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400),
            (b"Content-Length: 99999999999999999999999\r\n\r\n", 400),
            (b"Content-Length: 5000\r\n\r\n", 413),
            (b"Transfer-Encoding: gzip\r\n\r\n", 501),
            (b"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", 400),
            (b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
            (b"Transfer-Encoding: chunked\r\n\r\nffffffffff\r\n", 413),
            # Bytes of chunk extensions, one data byte each: bounded too.
            (b"Transfer-Encoding: chunked\r\n\r\n" +
             b"".join(b"1;" + b"e" * 1000 + b"\r\nx\r\n" for _ in range(50)), 413),
            (b"Transfer-Encoding: chunked\r\n\r\n1;" + b"e" * 3000 + b"\r\n", 400),
            (b" folded: line\r\n\r\n", 400),
            (b"Bad Name: x\r\n\r\n", 400),
            (b"X-Long: " + b"y" * 9000 + b"\r\n\r\n", 431),
        ]
        for extra, status in cases:
            with self.subTest(extra=extra[:60]):
                started = time.monotonic()
                code, answer = raw_request(self.view, request_head(
                    self.view, "POST", "/api/freeze",
                    extra=b"Content-Type: application/json\r\n" + extra))
                self.assertEqual(code, status, answer[:200])
                # Refused on sight, not after a wait for bytes that never come.
                self.assertLess(time.monotonic() - started, 3)
        self.assertTrue(self.view.state()["running"], "a refused freeze froze the camera")
        # Within the limits a chunked body is taken.
        body = b'{"gain": [2]}'
        code, answer = raw_request(self.view, request_head(
            self.view, "POST", "/api/settings", extra=(
                b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                b"5\r\n" + body[:5] + b"\r\n" + b"%x\r\n" % (len(body) - 5) + body[5:] +
                b"\r\n0\r\n\r\n")))
        self.assertEqual(code, 200, answer[-300:])
        self.assertEqual(self.gain(), [2])

    def test_methods_media_types_and_framing(self):
        cases = [
            # method, path, Content-Type, status, Allow
            ("GET", "/api/settings", None, 405, "POST"),
            ("POST", "/api/state", "application/json", 405, "GET, HEAD"),
            ("DELETE", "/", None, 405, "GET, HEAD"),
            ("PUT", "/stream.mjpg", None, 405, "GET"),
            ("POST", "/api/freeze", "application/jsonp", 415, None),
            ("POST", "/api/freeze", "text/plain; application/json", 415, None),
            ("POST", "/api/resume", "Application/JSON; charset=utf-8", 200, None),
            ("POST", "/api/resume", " application/json ", 200, None),
        ]
        for method, path, media, status, allow in cases:
            with self.subTest(method=method, path=path, media=media):
                headers = {"Content-Type": media} if media else {}
                got, headers, data = self.view.call(method, path, "{}" if method != "GET" else None,
                                                    headers)
                self.assertEqual(got, status, data)
                self.assertEqual(headers.get("Allow"), allow)
                self.assertEqual(headers["X-Frame-Options"], "DENY")
                self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        status, headers, _ = self.view.call("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Frame-Options"], "DENY")

    def test_a_change_refused_in_part_applies_nothing(self):
        self.assertEqual(self.view.json("POST", "/api/settings", {"gain": 1, "Speed": 0})[0], 200)
        before = self.view.state()["camera"]
        for body, key in (({"gain": 3, "Speed": "abc"}, "badParamValueE"),
                          ({"gain": 3, "offset": 9, "Speed": 99999}, "outOfRangeE"),
                          ({"offset": 9, "gain": [1, 2]}, "channelCountE")):
            with self.subTest(body=body):
                status, answer = self.view.json("POST", "/api/settings", body)
                self.assertEqual((status, answer["error"]["key"]), (400, key))
                after = self.view.state()["camera"]
                self.assertEqual((after["gain"], after["offset"], after["parameters"]),
                                 (before["gain"], before["offset"], before["parameters"]))


class Controls(unittest.TestCase):
    def test_every_control_takes_its_limits_and_nothing_beyond(self):
        with View("--camera", "Grey 16-bit") as view:
            for camera in ("Grey 16-bit", "Colour"):
                status, state = view.json("POST", "/api/select", {"camera": camera})
                self.assertEqual(status, 200)
                for control in state["controls"]:
                    if not control["settable"]:
                        status, _ = view.json("POST", "/api/settings", {control["name"]: 1})
                        self.assertEqual(status, 403)
                        continue
                    name, low, high = control["name"], control["min"], control["max"]
                    with self.subTest(camera=camera, control=name):
                        for value in (low, high):
                            status, answer = view.json("POST", "/api/settings", {name: value})
                            self.assertEqual(status, 200, answer)
                        for value in (low - control["step"], high + control["step"]):
                            status, answer = view.json("POST", "/api/settings", {name: value})
                            self.assertEqual((status, answer["error"]["key"]), (400, "outOfRangeE"))
                # NaN and infinities, as the command line refuses them.
                for body in ('{"gain": NaN}', '{"gain": Infinity}', '{"offset": 1e400}',
                             '{"gain": [1, -1e999, 1]}'):
                    with self.subTest(body=body):
                        self.assertEqual(view.call("POST", "/api/settings", body)[0], 400)
            self.assertEqual(view.stop()[0], 0)


class Streams(unittest.TestCase):
    def test_slots_come_back_while_frozen_and_refusals_close(self):
        with View("--camera", "Grey 8-bit") as view:
            view.wait_for(lambda s: s["frame"] is not None)
            self.assertEqual(view.json("POST", "/api/freeze")[0], 200)
            streams = []
            for _ in range(32):
                connection = view.connection()
                connection.request("GET", "/stream.mjpg")
                response = connection.getresponse()  # holds the socket
                self.assertEqual(response.status, 200)
                streams.append(response)
            # The 33rd is refused, and its connection closed.
            with socket.create_connection((view.host, view.port), timeout=10) as s:
                s.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                answer = b""
                while True:
                    got = s.recv(65536)
                    if not got:
                        break
                    answer += got
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:100])
            self.assertIn(b"Connection: close", answer)
            for response in streams:
                response.close()
            # Still frozen: every place is given back all the same.
            taken = []
            deadline = time.monotonic() + 30
            while len(taken) < 32 and time.monotonic() < deadline:
                connection = view.connection()
                connection.request("GET", "/stream.mjpg")
                response = connection.getresponse()
                if response.status == 200:
                    taken.append(response)
                else:
                    response.close()
                    time.sleep(0.1)
            self.assertEqual(len(taken), 32)
            self.assertFalse(view.state()["running"])
            for response in taken:
                response.close()
            self.assertEqual(view.stop()[0], 0)

    def test_frame_after_waits_for_the_next_frame(self):
        with View("--camera", "Colour", "--virtual-clock", "--fps", "20") as view:
            seen = view.wait_for(lambda s: s["frame"] is not None)["frame"]["sequence"]
            for _ in range(3):
                status, headers, data = view.call("GET", f"/frame.raw?after={seen}")
                self.assertEqual(status, 200, data[:200])
                self.assertGreater(int(headers["X-Sequence"]), seen)
                self.assertEqual(len(data), 320 * 240 * 3)
                seen = int(headers["X-Sequence"])
            for junk in ("x", "-1", "1e3"):
                self.assertEqual(view.call("GET", f"/frame.raw?after={junk}")[0], 400)
            # Frozen: the frame there is, once no newer one comes.
            held = view.json("POST", "/api/freeze")[1]["frame"]["sequence"]
            status, headers, _ = view.call("GET", f"/frame.raw?after={held}")
            self.assertEqual((status, int(headers["X-Sequence"])), (200, held))
            self.assertEqual(view.stop()[0], 0)

    def test_selections_in_a_flood_do_not_speed_a_viewer_up(self):
        with View("--camera", "Grey 8-bit", "--fps", "10") as view:
            connection = view.connection()
            connection.request("GET", "/stream.mjpg")
            response = connection.getresponse()
            ending = time.monotonic() + 3
            selecting = []

            def select(i):
                names = ["Grey 8-bit", "Colour", "Grey 16-bit"]
                k = 0
                while time.monotonic() < ending:
                    view.json("POST", "/api/select", {"camera": names[(i + k) % 3]})
                    k += 1
            for i in range(10):
                selecting.append(threading.Thread(target=select, args=(i,)))
                selecting[-1].start()
            started = time.monotonic()
            parts = read_parts(response, ending)
            took = time.monotonic() - started
            for t in selecting:
                t.join(60)
            connection.close()
            print(f"{len(parts)} parts in {took:.1f} s at --fps 10 under 10 selecting clients")
            self.assertGreater(len(parts), 0)
            self.assertLessEqual(len(parts), took * 10 / 0.75 + 2)
            # Every part says which settings are in it.
            self.assertTrue(all("X-Settings" in p for p in parts), parts[:2])
            self.assertEqual(view.stop()[0], 0)

    def test_a_burst_is_a_tiff_of_the_frames_snap_makes(self):
        with View("--virtual-clock", "--fps", "20") as view:
            for camera, options in (("Colour", ["--set", "Speed=30", "--gain", "1,1.5,0.5"]),
                                    ("Grey 16-bit", ["--set", "Speed=20"])):
                with self.subTest(camera=camera):
                    self.assertEqual(view.json("POST", "/api/select", {"camera": camera})[0], 200)
                    settings = {"Speed": 30, "gain": [1, 1.5, 0.5]} if camera == "Colour" else {
                        "Speed": 20}
                    status, state = view.json("POST", "/api/settings", settings)
                    self.assertEqual(status, 200)
                    view.wait_for(lambda s: s["frame"]["settings"] >= state["settings"])
                    status, headers, data = view.call("GET", "/burst.tiff?frames=5")
                    self.assertEqual(status, 200, data[:300])
                    self.assertEqual(headers["Content-Type"], "image/tiff")
                    pages = tifffile.TiffFile(io.BytesIO(data)).pages
                    self.assertEqual(len(pages), 5)
                    elapsed = [int(e) for e in headers["X-Elapsed-Ms"].split(",")]
                    with tempfile.TemporaryDirectory() as out:
                        for k, (page, ms) in enumerate(zip(pages, elapsed)):
                            done = veltrane("snap", "--camera", camera, *options, "--elapsed-ms",
                                            str(ms), "--out", f"{out}/f.raw")
                            self.assertEqual(done.returncode, 0, done.stderr)
                            with open(f"{out}/f.raw", "rb") as f:
                                raw = f.read()
                            picture = page.asarray()
                            self.assertEqual(picture.dtype, numpy.uint16 if camera == "Grey 16-bit"
                                             else numpy.uint8)
                            self.assertEqual(picture.tobytes(), raw[:picture.nbytes], f"page {k}")
                    # Different frames: the pages show the picture moving.
                    self.assertNotEqual(pages[0].asarray().tobytes(), pages[4].asarray().tobytes())
                    # Each page's description ends with its frame's metadata; the first
                    # page's begins with ImageJ's header for the 5.
                    indices = [int(i) for i in headers["X-Frame-Indices"].split(",")]
                    for k, page in enumerate(pages):
                        meta = json.loads(page.description.splitlines()[-1])
                        self.assertEqual((meta["index"], meta["elapsedMs"], meta["camera"]),
                                         (indices[k], elapsed[k], camera))
                        self.assertIn("Speed", meta["parameters"])
                        if camera == "Colour":
                            self.assertEqual(meta["gain"], [1, 1.5, 0.5])
                    with tifffile.TiffFile(io.BytesIO(data)) as tiff:
                        self.assertEqual(tiff.imagej_metadata["images"], 5)
            self.assertEqual(view.stop()[0], 0)


class Ending(unittest.TestCase):
    def test_slow_clients_neither_lock_others_out_nor_hold_the_end(self):
        with View("--camera", "Grey 8-bit") as view:
            slow = []
            for _ in range(60):
                s = socket.create_connection((view.host, view.port), timeout=10)
                s.sendall(b"G")
                slow.append(s)
            # One header byte each, now and then: still open, costing nothing.
            for s in slow:
                s.sendall(b"E")
            started = time.monotonic()
            fresh = view.connection(timeout=10)
            fresh.request("GET", "/api/state")
            self.assertEqual(fresh.getresponse().status, 200)
            took = time.monotonic() - started
            fresh.close()
            print(f"/api/state with 60 slow connections open: {took * 1000:.0f} ms")
            started = time.monotonic()
            status, errors = view.stop(signal.SIGTERM)
            ended = time.monotonic() - started
            print(f"SIGTERM with 60 slow connections open: ended in {ended * 1000:.0f} ms")
            self.assertEqual(status, 0, errors)
            # Not the 30 s a server waiting on its slow clients took.
            self.assertLess(ended, 10)
            for s in slow:
                s.close()

    def test_the_same_signal_sent_twice_at_once_is_one(self):
        # As GNU timeout sends it: to the process, then to its group.
        with View("--camera", "Grey 8-bit") as view:
            view.wait_for(lambda s: s["frame"] is not None)
            view.process.send_signal(signal.SIGINT)
            view.process.send_signal(signal.SIGINT)
            self.assertEqual(view.process.wait(30), 0)

    def test_a_connection_that_never_completes_its_request_is_closed(self):
        with View("--camera", "Grey 8-bit") as view:
            with socket.create_connection((view.host, view.port), timeout=30) as s:
                s.sendall(b"GET /api/state HTTP/1.1\r\n")
                deadline = time.monotonic() + 25
                answer = b""
                while time.monotonic() < deadline:
                    try:
                        s.sendall(b"X")
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    s.settimeout(1)
                    try:
                        got = s.recv(4096)
                    except socket.timeout:
                        continue
                    except ConnectionResetError:
                        break
                    if not got:
                        break
                    answer += got
                self.assertLess(time.monotonic(), deadline, "the slow connection is still open")
                self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 408"), answer[:100])
            self.assertEqual(view.stop()[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
