"""A running `veltrane view` for tests, and a small HTTP client for it.

The program, the module and the root come from the build through the
environment: VELTRANE, VELTRANE_MODULE, VELTRANE_ROOT.
"""
import http.client
import json
import os
import signal
import subprocess
import time
import urllib.parse

VELTRANE = os.environ["VELTRANE"]
INSTALLATION = ["--root", os.environ["VELTRANE_ROOT"], "--module", os.environ["VELTRANE_MODULE"]]


def veltrane(*args):
    """veltrane with the build's installation; the finished process."""
    return subprocess.run([VELTRANE, *INSTALLATION, *args], capture_output=True, text=False,
                          timeout=120)


class View:
    """`veltrane view ARGS` on a free loopback port, until stop()."""

    def __init__(self, *args, listen="127.0.0.1:0"):
        self.process = subprocess.Popen(
            [VELTRANE, *INSTALLATION, "view", "--listen", listen, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url:
            self.process.wait(30)
            raise RuntimeError("veltrane view did not start: " + self.process.stderr.read())
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port

    def connection(self, timeout=30):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request on a connection of its own."""
        sent = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if method == "POST" and "Content-Type" not in sent:
            sent["Content-Type"] = "application/json"
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.call(method, path, body, headers)
        return status, json.loads(data)

    def state(self):
        status, state = self.json("GET", "/api/state")
        assert status == 200, state
        return state

    def wait_for(self, condition, timeout=30, what="the view"):
        """The first state for which condition(state) holds."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if condition(state):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: still {state}")
            time.sleep(0.05)

    def frame_after(self, settings):
        """/frame.png and /frame.raw of a frame made with every change up to
        `settings`: the same frame, the first one the view has after it."""
        while True:
            self.wait_for(lambda s: s["frame"] and s["frame"]["settings"] >= settings,
                          what=f"a frame with settings {settings}")
            status, headers, png = self.call("GET", "/frame.png")
            assert status == 200, png
            status, raw_headers, raw = self.call("GET", "/frame.raw")
            assert status == 200, raw
            if headers["X-Sequence"] == raw_headers["X-Sequence"]:
                return headers, png, raw

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig`; the exit status and what the program wrote on stderr."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        _, errors = self.process.communicate(timeout=timeout)
        return self.process.returncode, errors

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
