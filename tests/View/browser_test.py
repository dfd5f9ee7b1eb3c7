"""veltrane view in a real browser: headless Chromium, driven through its
DevTools protocol over a pipe, loads the page, watches the picture move,
moves the gain slider, switches camera, downloads frames and sees a refused
request's error line. A screenshot of the page is left at SCREENSHOT.

    browser_test.py [--screenshot FILE.png]
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from viewsupport import View


# [hash, mean red, mean green] of the picture on the page.
PICTURE = """(() => {
    const c = document.getElementById("canvas");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let hash = 0, red = 0, green = 0;
    for (let i = 0; i < d.length; i += 4) {
      hash = (Math.imul(hash, 31) + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0;
      red += d[i]; green += d[i + 1];
    }
    return [hash, red / (d.length / 4), green / (d.length / 4)];
})()"""


class Browser:
    """Chromium with the DevTools protocol on file descriptors 3 and 4:
    JSON messages, each ended by a NUL byte."""

    def __init__(self, profile):
        chromium = shutil.which("chromium")
        if chromium is None:
            raise RuntimeError("no chromium on PATH (Debian's package chromium)")
        to_browser, self.commands = os.pipe()
        self.replies, from_browser = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--remote-debugging-pipe",
                 "--window-size=800,720", "about:blank"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        self.process = subprocess.Popen(
            ["sh", "-c", f'exec "$0" "$@" 3<&{to_browser} 4>&{from_browser}', chromium, *flags],
            pass_fds=(to_browser, from_browser), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self.next_id = 0
        self.lock = threading.Condition()
        self.answers = {}
        self.events = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        pending = b""
        while True:
            data = os.read(self.replies, 65536)
            if not data:
                break
            pending += data
            *messages, pending = pending.split(b"\0")
            with self.lock:
                for message in messages:
                    message = json.loads(message)
                    if "id" in message:
                        self.answers[message["id"]] = message
                    else:
                        self.events.append(message)
                self.lock.notify_all()
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def send(self, method, session=None, timeout=60, **params):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        with self.lock:
            if not self.lock.wait_for(lambda: ident in self.answers, timeout):
                raise AssertionError(f"Chromium did not answer {method}")
            answer = self.answers.pop(ident)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def event(self, method, condition=lambda params: True, timeout=60):
        """The params of the first event `method` for which condition holds."""
        def found():
            for e in self.events:
                if e["method"] == method and condition(e["params"]):
                    return e["params"]
            return None
        with self.lock:
            if not self.lock.wait_for(lambda: found() is not None, timeout):
                raise AssertionError(f"no {method} event")
            return found()

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)


class Page:
    def __init__(self, browser, url, downloads):
        self.browser = browser
        target = browser.send("Target.createTarget", url="about:blank")["targetId"]
        self.session = browser.send("Target.attachToTarget", targetId=target,
                                    flatten=True)["sessionId"]
        browser.send("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads,
                     eventsEnabled=True)
        self.send("Emulation.setDeviceMetricsOverride", width=800, height=720,
                  deviceScaleFactor=1, mobile=False)
        self.send("Page.enable")
        self.send("Page.navigate", url=url)

    def send(self, method, **params):
        return self.browser.send(method, session=self.session, **params)

    def js(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait(self, expression, timeout=30, what=None):
        deadline = time.monotonic() + timeout
        while True:
            value = self.js(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what or expression}: not so after {timeout} s")
            time.sleep(0.1)

    def click(self, selector):
        """A real mouse click at the middle of the element."""
        box = self.js(f"""(() => {{ const r = document.querySelector({json.dumps(selector)})
            .getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; }})()""")
        self.click_at(*box)

    def click_at(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                      clickCount=1)

    def type_into(self, selector, text):
        self.js(f"document.querySelector({json.dumps(selector)}).select()")
        self.click(selector)
        self.js(f"document.querySelector({json.dumps(selector)}).select()")
        self.send("Input.insertText", text=text)

    def picture(self):
        """[hash, mean red, mean green] of the picture on the page."""
        return self.js(PICTURE)

    def state(self):
        return self.js("fetch('/api/state').then(r => r.json())")


def png_header(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    width = int.from_bytes(data[16:20], "big")
    height = int.from_bytes(data[20:24], "big")
    return width, height, data[24], data[25]  # bit depth, colour type


def download(page, downloads, done_before):
    page.click("#download")
    finished = page.browser.event(
        "Browser.downloadProgress",
        lambda p: p["state"] == "completed" and p["guid"] not in done_before)
    done_before.add(finished["guid"])
    deadline = time.monotonic() + 30
    while True:
        files = [f for f in os.listdir(downloads) if f.endswith(".png")]
        fresh = [f for f in files if f not in download.seen]
        if fresh or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert fresh, f"no new PNG in {downloads}: {files}"
    download.seen.update(fresh)
    return os.path.join(downloads, fresh[0])


download.seen = set()


def run(screenshot):
    with tempfile.TemporaryDirectory() as scratch, View("--camera", "Grey 8-bit") as view:
        downloads = os.path.join(scratch, "downloads")
        os.mkdir(downloads)
        browser = Browser(os.path.join(scratch, "profile"))
        try:
            page = Page(browser, view.url, downloads)
            page.wait("window.veltraneView && veltraneView.drawn > 0 && "
                      "veltraneView.cameras.length === 3", what="a first frame on the page")
            page.wait("document.getElementById('camera').selectedOptions[0].text"
                      ".startsWith('Grey 8-bit')", what="the camera chosen")
            # Usable at 800 pixels: nothing wider than the window.
            width = page.js("document.documentElement.scrollWidth")
            assert width <= 800, f"the page is {width} pixels wide"

            # Speed 40: the picture moves.
            first = page.picture()
            page.wait(f"{PICTURE}[0] !== {first[0]}", timeout=20,
                      what="the picture changing over time")
            page.wait("veltraneView.received.length > 0 && "
                      "/frames a second/.test(document.getElementById('status').textContent)",
                      what="frames a second shown")

            # Speed 0 through the page: the picture holds still.
            page.type_into("#speed", "0")
            page.click("#speedApply")
            page.wait("fetch('/api/state').then(r => r.json())"
                      ".then(s => s.camera.parameters.Speed === 0)", what="Speed 0 applied")
            still = None
            deadline = time.monotonic() + 20
            while True:
                time.sleep(0.4)
                now = page.picture()
                if still is not None and now[0] == still[0]:
                    break
                still = now
                assert time.monotonic() < deadline, "the picture does not hold still at Speed 0"

            # The gain slider, moved by the mouse to its middle (gain 4).
            box = page.js("""(() => { const r = document.getElementById("gain0")
                .getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()""")
            page.click_at(box[0] + box[2] / 2, box[1] + box[3] / 2)
            page.wait("Number(document.getElementById('gain0Value').value) > 2",
                      what="the gain field following the slider")
            page.wait("fetch('/api/state').then(r => r.json()).then(s => s.camera.gain[0] > 2)",
                      what="the gain applied")
            brighter = page.wait(f"""(() => {{ const p = {PICTURE};
                return p[0] !== {still[0]} && p[1] > {still[1]} + 5 ? p : null; }})()""",
                                 what="the picture brighter with gain")
            print(f"gain: mean {still[1]:.1f} -> {brighter[1]:.1f}")

            # A 16-bit frame downloads at full depth.
            finished = set()
            page.js("""(() => { const s = document.getElementById("camera");
                s.value = String(veltraneView.cameras.findIndex(c => c.name === "Grey 16-bit"));
                s.dispatchEvent(new Event("change")); })()""")
            page.wait("veltraneView.state.camera.name === 'Grey 16-bit'",
                      what="the switch to Grey 16-bit")
            page.wait("fetch('/api/state').then(r => r.json())"
                      ".then(s => s.frame.camera === 'Grey 16-bit')")
            grey16 = download(page, downloads, finished)
            assert png_header(grey16) == (320, 240, 16, 0), png_header(grey16)

            # Switching to the colour camera: colour on the page, RGB download.
            page.js("""(() => { const s = document.getElementById("camera");
                s.value = String(veltraneView.cameras.findIndex(c => c.name === "Colour"));
                s.dispatchEvent(new Event("change")); })()""")
            page.wait("veltraneView.state.camera.name === 'Colour' && "
                      "document.querySelectorAll('#gain input[type=range]').length === 3",
                      what="three gain sliders for the colour camera")
            page.wait(f"""(() => {{ const p = {PICTURE};
                return Math.abs(p[1] - p[2]) > 1; }})()""", what="colour on the page")
            colour = download(page, downloads, finished)
            assert png_header(colour) == (320, 240, 8, 2), png_header(colour)

            shot = page.send("Page.captureScreenshot", format="png")["data"]
            os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot))

            # A refused request: the error line, as the program prints it.
            page.type_into("#speed", "1.5")
            page.click("#speedApply")
            line = page.wait("""(() => { const t = document.getElementById("error").textContent;
                return t.includes("[badParamValueE]") ? t : null; })()""",
                             what="the refusal's error line")
            assert line.startswith("veltrane: bad parameter value: Speed"), line
            print("error line:", line)
            print("screenshot:", screenshot)
        finally:
            browser.close()
        status, errors = view.stop()
        assert status == 0, errors


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshot", default="view.png")
    run(parser.parse_args().screenshot)
