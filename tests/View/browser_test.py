"""veltrane view in a real browser: headless Chromium, driven through its
DevTools protocol over a pipe. The value under the pointer, the histogram,
a region's statistics and a line's profile against /frame.raw of the frame
on screen for an 8-bit, a 16-bit and a colour camera; 4:1 zoom as 4 x 4
screen pixels a sample; display levels that leave the camera alone; the
gain slider; a PNG and a 5-frame TIFF burst downloaded at full depth; a
layout that holds still under a long error, fits 320 pixels and reads in
dark mode; the page across a restart of the view. Screenshots at three sizes
are left in SHOTS.

    browser_test.py [--screenshots SHOTS]
"""
import argparse
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy
import tifffile

from viewsupport import View


# [hash, mean red, mean green] of the picture on the page.
PICTURE = """(() => {
    const c = document.getElementById("canvas");
    if (c.width === 0 || c.height === 0) return [0, 0, 0];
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

    def move_to(self, x, y, buttons=0):
        self.send("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y, buttons=buttons,
                  button="left" if buttons else "none")

    def drag(self, start, end):
        self.move_to(*start)
        self.send("Input.dispatchMouseEvent", type="mousePressed", x=start[0], y=start[1],
                  button="left", buttons=1, clickCount=1)
        for k in range(1, 5):
            self.move_to(start[0] + (end[0] - start[0]) * k / 4,
                         start[1] + (end[1] - start[1]) * k / 4, buttons=1)
        self.send("Input.dispatchMouseEvent", type="mouseReleased", x=end[0], y=end[1],
                  button="left", buttons=0, clickCount=1)

    def size(self, width, height):
        self.send("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=width < 600)
        self.js("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")

    def screenshot(self, path):
        shot = self.send("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot))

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


def png_header(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width = int.from_bytes(data[16:20], "big")
    height = int.from_bytes(data[20:24], "big")
    return width, height, data[24], data[25]  # bit depth, colour type


class Downloads:
    """Files the browser downloads, each once."""

    def __init__(self, page, folder):
        self.page, self.folder, self.guids, self.seen = page, folder, set(), set()

    def by_click(self, selector, suffix):
        self.page.click(selector)
        finished = self.page.browser.event(
            "Browser.downloadProgress",
            lambda p: p["state"] == "completed" and p["guid"] not in self.guids)
        self.guids.add(finished["guid"])
        deadline = time.monotonic() + 30
        while True:
            fresh = [f for f in os.listdir(self.folder)
                     if f.endswith(suffix) and f not in self.seen]
            if fresh or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert fresh, f"no new {suffix} in {self.folder}"
        self.seen.update(fresh)
        with open(os.path.join(self.folder, fresh[0]), "rb") as f:
            return fresh[0], f.read()


def raw_frame(view):
    """The latest frame: (sequence, samples as an array of rows x columns x channels)."""
    status, headers, data = view.call("GET", "/frame.raw")
    assert status == 200, data
    width, height = int(headers["X-Width"]), int(headers["X-Height"])
    depth, channels = int(headers["X-Depth"]), int(headers["X-Channels"])
    kind = numpy.uint16 if depth > 8 else numpy.uint8
    samples = numpy.frombuffer(data, kind, width * height * channels)
    return int(headers["X-Sequence"]), depth, samples.reshape(height, width, channels)


def select(page, name):
    page.js(f"""(() => {{ const s = document.getElementById("camera");
        s.value = String(veltraneView.cameras.findIndex(c => c.name === {json.dumps(name)}));
        s.dispatchEvent(new Event("change")); }})()""")
    # Until the page's own request is answered: it starts a new acquisition.
    page.wait(f"!veltraneView.selecting && veltraneView.state && "
              f"veltraneView.state.camera.name === {json.dumps(name)} && "
              f"veltraneView.frame && veltraneView.state.frame.camera === {json.dumps(name)}",
              what=f"the switch to {name}")


def canvas_box(page):
    return page.js("""(() => { const r = document.getElementById("canvas")
        .getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()""")


def screen_of(page, x, y):
    """CSS pixel (relative to the canvas) of sample x, y's middle."""
    scale, ox, oy = page.js("[veltraneView.scale, ...veltraneView.offset]")
    return ox + (x + 0.5) * scale, oy + (y + 0.5) * scale


def freeze_and_hold(page, view):
    """Freezes the camera; the frame the page shows and /frame.raw's are then one."""
    status, state = view.json("POST", "/api/freeze")
    assert status == 200, state
    sequence = state["frame"]["sequence"]
    try:
        page.wait(f"veltraneView.drawn === {sequence} && veltraneView.current",
                  what=f"frame {sequence} on the page")
    except AssertionError:
        print("page:", page.js("[veltraneView.drawn, veltraneView.sequence, veltraneView.error, "
                               "veltraneView.connected, veltraneView.frames, veltraneView.fault]"), view.state())
        raise
    held, depth, samples = raw_frame(view)
    assert held == sequence, (held, sequence)
    return depth, samples


def check_frame_readings(page, view, camera):
    """Value under the pointer, histogram, region and line against /frame.raw."""
    depth, samples = freeze_and_hold(page, view)
    height, width, channels = samples.shape
    left, top, _, _ = canvas_box(page)
    for x, y in ((0, 0), (width - 1, height - 1), (width // 3, height // 2), (17, 203)):
        sx, sy = screen_of(page, x, y)
        page.move_to(left + sx, top + sy)
        reading = page.wait(f"""(() => {{ const r = veltraneView.readout;
            return r && r.x === {x} && r.y === {y} ? r : null; }})()""",
                            what=f"the readout at {x}, {y}")
        assert reading["values"] == samples[y, x].tolist(), (camera, x, y, reading,
                                                             samples[y, x])
    hist = page.js("veltraneView.histogram")
    for c in range(channels):
        counts, _ = numpy.histogram(samples[:, :, c], bins=256, range=(0, 2 ** depth))
        assert hist["counts"][c] == counts.tolist(), f"{camera}: histogram of channel {c}"
        assert hist["min"][c] == int(samples[:, :, c].min())
        assert hist["max"][c] == int(samples[:, :, c].max())
        assert abs(hist["mean"][c] - float(samples[:, :, c].mean())) < 1e-6
        assert hist["saturated"][c] == int((samples[:, :, c] == 2 ** depth - 1).sum())

    # A region dragged on the picture, then a line.
    page.js("document.querySelector('input[name=tool][value=region]').click()")
    a, b = (40, 30), (121, 97)
    page.drag((left + screen_of(page, *a)[0], top + screen_of(page, *a)[1]),
              (left + screen_of(page, *b)[0], top + screen_of(page, *b)[1]))
    roi = page.wait("veltraneView.roi", what="the region's statistics")
    assert (roi["x"], roi["y"], roi["width"], roi["height"]) == (40, 30, 82, 68), roi
    block = samples[30:98, 40:122, :].astype(numpy.float64)
    for c in range(channels):
        stats = roi["stats"][c]
        assert abs(stats["mean"] - block[:, :, c].mean()) < 1e-6, (camera, stats)
        assert abs(stats["sd"] - block[:, :, c].std()) < 1e-4, (camera, stats)
        assert (stats["min"], stats["max"]) == (block[:, :, c].min(), block[:, :, c].max())
    page.js("document.querySelector('input[name=tool][value=line]').click()")
    a, b = (10, 200), (300, 20)
    page.drag((left + screen_of(page, *a)[0], top + screen_of(page, *a)[1]),
              (left + screen_of(page, *b)[0], top + screen_of(page, *b)[1]))
    profile = page.wait("veltraneView.profile", what="the line's profile")
    steps = max(abs(b[0] - a[0]), abs(b[1] - a[1]))
    for c in range(channels):
        expected = []
        for k in range(steps + 1):
            t = k / steps
            x = int(numpy.floor(a[0] + (b[0] - a[0]) * t + 0.5))
            y = int(numpy.floor(a[1] + (b[1] - a[1]) * t + 0.5))
            expected.append(int(samples[y, x, c]))
        assert profile["values"][c] == expected, f"{camera}: profile of channel {c}"
    page.js("document.querySelector('input[name=tool][value=pan]').click()")
    assert view.json("POST", "/api/resume")[0] == 200
    return samples


def check_zoom(page, view):
    """At 4:1 every sample is 4 x 4 screen pixels of one value, the sample's own
    (8-bit grey at full-range levels shows each sample as it is)."""
    depth, samples = freeze_and_hold(page, view)
    page.js("(() => { const z = document.getElementById('zoom'); z.value = '4';"
            " z.dispatchEvent(new Event('change')); })()")
    page.wait("veltraneView.scale === 4 && veltraneView.current")
    assert page.js("document.getElementById('zoomLabel').textContent") == "4:1"
    blocks = page.js("""(() => {
        const c = document.getElementById("canvas"), v = veltraneView;
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        const [ox, oy] = v.offset; const found = [];
        for (let y = 0; y < v.frame.height; ++y) for (let x = 0; x < v.frame.width; ++x) {
          const px = ox + 4 * x, py = oy + 4 * y;
          if (px < 0 || py < 0 || px + 4 > c.width || py + 4 > c.height) continue;
          const first = d[(py * c.width + px) * 4];
          let same = true;
          for (let j = 0; j < 4; ++j) for (let i = 0; i < 4; ++i) {
            const at = ((py + j) * c.width + px + i) * 4;
            if (d[at] !== first || d[at + 1] !== first || d[at + 2] !== first) same = false;
          }
          found.push([x, y, same ? first : -1]);
        }
        return found; })()""")
    assert len(blocks) > 1000, len(blocks)
    wrong = [(x, y, v) for x, y, v in blocks if v != samples[y, x, 0]]
    assert not wrong, f"{len(wrong)} of {len(blocks)} blocks, first {wrong[:5]}"
    page.js("(() => { const z = document.getElementById('zoom'); z.value = 'fit';"
            " z.dispatchEvent(new Event('change')); })()")
    assert view.json("POST", "/api/resume")[0] == 200
    return len(blocks)


def check_levels(page, view):
    """Display levels 100 … 150 change what the page shows, not the camera."""
    before = view.state()["camera"]
    depth, samples = freeze_and_hold(page, view)
    page.js("(() => { const b = document.getElementById('black'); b.value = '100';"
            " b.dispatchEvent(new Event('change'));"
            " const w = document.getElementById('white'); w.value = '150';"
            " w.dispatchEvent(new Event('change')); })()")
    page.wait("veltraneView.levels[0] === 100 && veltraneView.levels[1] === 150 && "
              "veltraneView.current")
    left, top, _, _ = canvas_box(page)
    shown = page.js("""(() => {
        const c = document.getElementById("canvas"), v = veltraneView, out = [];
        const g = c.getContext("2d");
        for (const [x, y] of [[5, 5], [160, 120], [300, 200], [80, 40]]) {
          const px = Math.floor(v.offset[0] + (x + 0.5) * v.scale);
          const py = Math.floor(v.offset[1] + (y + 0.5) * v.scale);
          out.push([x, y, g.getImageData(px, py, 1, 1).data[0]]);
        }
        return out; })()""")
    for x, y, value in shown:
        sample = int(samples[y, x, 0])
        expected = 0 if sample <= 100 else 255 if sample >= 150 else round((sample - 100) * 255 / 50)
        assert abs(value - expected) <= 1, (x, y, sample, value, expected)
    after = view.state()["camera"]
    assert (after["gain"], after["offset"]) == (before["gain"], before["offset"])
    page.js("(() => { const m = document.getElementById('levelMode'); m.value = 'full';"
            " m.dispatchEvent(new Event('change')); })()")
    assert view.json("POST", "/api/resume")[0] == 200


BOXES = """(() => [...document.querySelectorAll(
    "header *, #tools *, #stage, #side fieldset, #side input, #side select, #readout, #status")]
    .map(e => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; }))()"""


def settled_boxes(page):
    """BOXES once the page has laid itself out after a change (a camera's
    controls are made when its state arrives): the same twice, 0.3 s apart."""
    boxes = page.js(BOXES)
    for _ in range(50):
        time.sleep(0.3)
        again = page.js(BOXES)
        if again == boxes:
            return boxes
        boxes = again
    raise AssertionError("the page's layout never settled")


CONTRAST = """(() => {
    const rgb = (s) => s.match(/[0-9.]+/g).slice(0, 3).map(Number);
    const lum = (c) => { const [r, g, b] = c.map(v => { v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    const bg = rgb(getComputedStyle(document.body).backgroundColor);
    const out = {};
    for (const sel of ["body", "#status", "#error", "legend", ".note", "label", "td"]) {
      const e = document.querySelector(sel); if (!e) continue;
      let back = bg, p = e;
      while (p && p !== document.documentElement) {
        const c = getComputedStyle(p).backgroundColor;
        if (!/rgba\\(.*, 0\\)/.test(c) && c !== "transparent") { back = rgb(c); break; }
        p = p.parentElement;
      }
      const [a, b] = [lum(rgb(getComputedStyle(e).color)), lum(back)];
      out[sel] = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    }
    return out; })()"""


def run(shots):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch, View("--camera", "Grey 8-bit") as view:
        downloads = os.path.join(scratch, "downloads")
        os.mkdir(downloads)
        browser = Browser(os.path.join(scratch, "profile"))
        try:
            page = Page(browser, view.url, downloads)
            page.size(1400, 900)
            page.wait("window.veltraneView && veltraneView.drawn > 0 && "
                      "veltraneView.cameras.length === 3", what="a first frame on the page")
            # The picture fills its space: fit to the stage, far above 1:1.
            scale = page.js("veltraneView.scale")
            assert scale > 2, f"the picture is drawn at {scale}:1 on a 1400 px screen"

            # Speed 40: the picture moves.
            first = page.picture()
            page.wait(f"{PICTURE}[0] !== {first[0]}", timeout=20,
                      what="the picture changing over time")

            # The gain slider, moved by the mouse: the camera's gain, and the
            # time from the change to the picture that has it.
            status, state = view.json("POST", "/api/settings", {"Speed": 0})
            assert status == 200
            page.wait(f"veltraneView.frame.settings >= {state['settings']}")
            dim = page.picture()
            box = page.js("""(() => { const r = document.getElementById("control-gain-0")
                .getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()""")
            page.click_at(box[0] + box[2] * 0.25, box[1] + box[3] / 2)
            page.wait("fetch('/api/state').then(r => r.json()).then(s => s.camera.gain[0] > 2)",
                      what="the gain applied")
            brighter = page.wait(f"""(() => {{ const p = {PICTURE};
                return p[1] > {dim[1]} + 5 ? p : null; }})()""", what="the picture brighter")
            print(f"gain: mean {dim[1]:.1f} -> {brighter[1]:.1f}")
            latencies = []
            for k in range(12):
                gain = 1 + (k % 4) * 0.25
                page.js(f"""(() => {{ const n = document.getElementById("control-gain-0-value");
                    n.value = "{gain}"; n.dispatchEvent(new Event("change")); }})()""")
                page.wait("veltraneView.pendingChange === null && veltraneView.latencies.length"
                          f" >= {k + 1}", what="the changed picture")
                latencies = page.js("veltraneView.latencies")
            latencies = sorted(latencies[-12:])
            print(f"a setting to the changed picture on the page: median "
                  f"{latencies[len(latencies) // 2]:.0f} ms, longest {latencies[-1]:.0f} ms "
                  f"over {len(latencies)} changes at 30 frames a second")
            assert view.json("POST", "/api/settings", {"gain": 1})[0] == 200

            check_levels(page, view)
            blocks = check_zoom(page, view)
            print(f"4:1 zoom: {blocks} samples each 4 x 4 screen pixels of its own value")
            for camera in ("Grey 8-bit", "Grey 16-bit", "Colour"):
                select(page, camera)
                check_frame_readings(page, view, camera)
                print(f"{camera}: readout, histogram, region and profile equal /frame.raw")
                page.screenshot(os.path.join(shots, f"view-{camera.lower().replace(' ', '-')}"
                                                    "-1400x900.png"))

            # Downloads at full depth: a PNG, and a burst of 5 frames as TIFF.
            saved = Downloads(page, downloads)
            select(page, "Grey 16-bit")
            status, state = view.json("POST", "/api/settings", {"Speed": 0})
            assert status == 200
            page.wait(f"veltraneView.frame.settings >= {state['settings']}")
            _, png = saved.by_click("#download", ".png")
            assert png_header(png) == (320, 240, 16, 0), png_header(png)
            _, _, still = raw_frame(view)  # Speed 0: every frame is this one
            name, tiff = saved.by_click("#burst", ".tif")
            pages = tifffile.TiffFile(io.BytesIO(tiff)).pages
            assert len(pages) == 5, len(pages)
            for k, tiff_page in enumerate(pages):
                picture = tiff_page.asarray()
                assert picture.dtype == numpy.uint16, picture.dtype
                assert numpy.array_equal(picture, still[:, :, 0]), f"page {k} of {name}"
            print(f"burst: {name}, 5 pages of 16-bit samples equal to the frames")

            # The layout holds still when a long error comes and goes.
            select(page, "Colour")
            page.size(1400, 900)
            before = settled_boxes(page)
            page.js("""(async () => { const r = await fetch("/api/select", { method: "POST",
                headers: { "Content-Type": "application/json" },
                body: JSON.stringify({ camera: "no such camera ".repeat(40) }) });
                document.getElementById("error").textContent = (await r.json()).error.message;
                })()""")
            assert len(page.js("document.getElementById('error').textContent")) > 500
            after = page.js(BOXES)
            assert before == after, "the controls moved with the error's length"
            page.screenshot(os.path.join(shots, "view-long-error-1400x900.png"))
            page.js("document.getElementById('error').textContent = ''")

            # Sizes: no horizontal scroll down to 320 pixels; the pictures.
            for width, height in ((1400, 900), (800, 1000), (390, 844), (320, 640)):
                page.size(width, height)
                wide = page.js("document.documentElement.scrollWidth")
                assert wide <= width, f"{wide} pixels wide at {width}"
                if width != 320:
                    page.screenshot(os.path.join(shots, f"view-{width}x{height}.png"))
            page.size(1400, 900)
            for scheme in ("light", "dark"):
                page.send("Emulation.setEmulatedMedia",
                          features=[{"name": "prefers-color-scheme", "value": scheme}])
                contrast = page.js(CONTRAST)
                low = {k: v for k, v in contrast.items() if v < 4.5}
                assert not low, f"{scheme}: text contrast below 4.5:1: {low}"
                print(f"{scheme}: lowest text contrast {min(contrast.values()):.1f}:1")
            page.screenshot(os.path.join(shots, "view-dark-1400x900.png"))
            page.send("Emulation.setEmulatedMedia", features=[])

            # Frozen and disconnected on the picture; back when the view is.
            assert view.json("POST", "/api/freeze")[0] == 200
            page.wait("document.getElementById('overlay').textContent === 'Frozen'",
                      what="Frozen over the picture")
            port = view.port
            status, errors = view.stop()
            assert status == 0, errors
            page.wait("document.getElementById('overlay').textContent.startsWith('Disconnected')"
                      " && document.getElementById('controls').disabled", what="Disconnected")
            page.screenshot(os.path.join(shots, "view-disconnected-1400x900.png"))
            drawn = page.js("veltraneView.drawn")
            with View("--camera", "Grey 8-bit", listen=f"127.0.0.1:{port}") as again:
                page.wait("!document.getElementById('overlay').classList.contains('shown') && "
                          "!document.getElementById('controls').disabled && "
                          "veltraneView.state && veltraneView.state.camera.name === 'Grey 8-bit' && "
                          f"veltraneView.drawn !== {drawn}", what="the page back", timeout=40)
                status, errors = again.stop()
                assert status == 0, errors
            print("screenshots:", shots)
        finally:
            browser.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshots", default="view")
    run(parser.parse_args().screenshots)
