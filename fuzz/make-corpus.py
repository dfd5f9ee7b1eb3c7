#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: small valid (and a few refused)
inputs for every fuzz target, so that fuzzing starts from inputs that reach
deep. Run it again after changing an input layout; it rewrites only the files
it names."""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def i32(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def f64(*values):
    return b"".join(struct.pack("<d", v) for v in values)


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# Buffers: count, then the elements.
write("SerialBufferLongFuzzer", "empty", i32(0))
write("SerialBufferLongFuzzer", "seven-and-minus-one", i32(2, 7, -1))
write("SerialBufferLongFuzzer", "negative-count", i32(-1, 5))
write("SerialBufferLongFuzzer", "count-beyond-the-end", i32(3, 1, 2))
write("SerialBufferLongFuzzer", "huge-count", i32(0x7FFFFFFF, 0, 0))
write("SerialBufferDoubleFuzzer", "empty", i32(0))
write("SerialBufferDoubleFuzzer", "one", i32(1) + f64(1.0))
write("SerialBufferDoubleFuzzer", "nan-infinity-zero", i32(3) + f64(float("nan"), float("-inf"), -0.0))
write("SerialBufferDoubleFuzzer", "negative-count", i32(-1))
write("SerialBufferDoubleFuzzer", "count-beyond-the-end", i32(2) + f64(1.0))
write("SerialBufferDoubleFuzzer", "huge-count", i32(0x7FFFFFFF) + f64(1.0))

# Vectors: the archive's version, then the vector.
for target, pack in (("SerialVectorFloatFuzzer", f32), ("SerialVectorIntFuzzer", i32)):
    current, older = i32(300), i32(220)
    write(target, "new-vector", current + i32(1, 0, 1, 0))
    write(target, "range-2-to-5", current + i32(1, 2, 1, 5) + pack(7, 8, 9))
    write(target, "range-2-to-5-version-221", i32(221) + i32(1, 2, 1, 5) + pack(7, 8, 9))
    write(target, "two-dimensions", current + i32(2, 0, 0, 2, 2, 3) + pack(1, 2, 3, 4, 5, 6))
    write(target, "extents-5-and-0", current + i32(2, 0, 0, 2, 5, 0))
    write(target, "negative-lower-bounds", current + i32(2, -3, -1, 2, -1, 1) + pack(*range(4)))
    write(target, "bound-lists-of-two-lengths", current + i32(1, 0, 2, 1, 1))
    write(target, "negative-extent", current + i32(1, 5, 1, 2))
    write(target, "elements-beyond-the-end", current + i32(1, 0, 1, 4) + pack(1, 2))
    write(target, "older-range-2-to-5", older + i32(2, 5) + pack(7, 8, 9))
    write(target, "older-reversed-range", older + i32(5, 2))
    write(target, "older-huge-range", i32(0) + i32(-0x80000000, 0x7FFFFFFF))
    write(target, "huge-range", current + i32(1, 0, 1, 0x7FFFFFFF) + pack(7))

# Camera definition files.
CAMERA_FILES = {
    "grey-8-bit.cam": """# one [[camera]] table for each camera the driver offers
[[camera]]
name = "Grey 8-bit"
color-type = 1
storage = 1
width = 640
height = 480
depth = 8
buffer-size = 307200
gain = 1.0
offset = 0.0
[camera.parameters]
Speed = 30
File = "grey8.raw"
Header = 0
""",
    "grey-16-and-colour.cam": """[[camera]]
name = "Grey 16-bit"
color-type = 1
width = 4
height = 2
depth = 16
gain = [2.5]
offset = -3
[camera.parameters]
Header = 16

[[camera]]
name = "Colour"
color-type = 2
storage = 3
width = 3
height = 3
depth = 8
buffer-size = 40
gain = [1.0, 0.5, 2]
offset = [0, 10.5, 255]
[camera.parameters]
Speed = -7
File = "/absolute/colour.raw"
""",
    "syntax-error.cam": "[[camera]\nname = \"A\"\n",
    "misspelt-key.cam": "[[camera]]\nname = \"A\"\ncolor-type = 1\nwidht = 4\nheight = 1\ndepth = 8\n",
    "duplicate-name.cam": ("[[camera]]\nname = \"A\"\ncolor-type = 1\nwidth = 1\nheight = 1\ndepth = 8\n"
                           "[[camera]]\nname = \"A\"\ncolor-type = 1\nwidth = 1\nheight = 1\ndepth = 8\n"),
    "undeclared-parameter.cam": ("[[camera]]\nname = \"A\"\ncolor-type = 1\nwidth = 1\nheight = 1\n"
                                 "depth = 8\n[camera.parameters]\nSpede = 3\n"),
    "frame-too-large.cam": ("[[camera]]\nname = \"Huge\"\ncolor-type = 2\nwidth = 65536\n"
                            "height = 65536\ndepth = 16\n"),
    # Nesting by dotted keys, headers and inline tables, just within the
    # reader's limit and past it: mutations reach the depths the parser
    # cannot take.
    "dotted-keys-60-deep.cam": "a" + ".a" * 59 + " = 1\n",
    "dotted-keys-400-deep.cam": "a" + ".a" * 399 + " = 1\n",
    "deep-header-and-keys.cam": ("[[camera]]\nname = \"A\"\ncolor-type = 1\nwidth = 1\nheight = 1\n"
                                 "depth = 8\n[" + "b." * 30 + "b]\n" + "c." * 40 + "c = {" +
                                 "d." * 10 + "d = [[1.5]]}\n"),
}
for name, text in CAMERA_FILES.items():
    write("CameraFileFuzzer", name, text.encode())


# Selection: see the input layout at the top of SelectionFuzzer.cpp.
def selection(kind, width, height, depth, image, size_alone=0, size_delta=0, header=0, speed=0,
              offsets=(0, 0, 0), gains=(1, 1, 1), place=0, start=1000, steps=((0, 0),)):
    data = bytes([kind, width + 2, height + 2, depth, size_alone])
    data += struct.pack("<h", size_delta) + i32(header, speed) + f32(*offsets) + f32(*gains)
    data += bytes([place]) + struct.pack("<I", start) + bytes([len(steps) - 1])
    for what, after in steps:
        data += bytes([what]) + struct.pack("<I", after)
    return data + bytes(image)


GREY, PACKED_COLOUR, COLOUR_PLANES = 1, 2 | 3 << 2, 2 | 1 << 2
SNAP, SNAP_AGAIN, GRAB, SELECT_AGAIN = 0, 1, 2, 3 | 1 << 2


def new_gain(channel, value, gain=True):
    """A gain or offset change: the step's u32 carries the float's bits."""
    step = 3 | (channel + 1) << 3 | (1 << 5 if gain else 0)
    return step, struct.unpack("<I", struct.pack("<f", value))[0]


def grab(how, frames):
    return GRAB | how << 2 | (frames - 1) << 4


write("SelectionFuzzer", "grey-8-scrolled",
      selection(GREY, 4, 2, 8, range(10, 90, 10), speed=1000, steps=((SNAP, 1), (SNAP_AGAIN, 2500))))
write("SelectionFuzzer", "grey-8-header-offset-gain",
      selection(GREY, 4, 1, 8, [0xEE] * 3 + [10, 20, 30, 200], header=3, offsets=(5, 0, 0),
                gains=(1.5, 1, 1)))
write("SelectionFuzzer", "grey-16-gain",
      selection(GREY, 2, 2, 16, struct.pack("<4H", 1, 300, 65000, 7), gains=(3, 1, 1), speed=-3,
                steps=((SNAP, 1000), (SNAP_AGAIN, 1000))))
write("SelectionFuzzer", "packed-colour",
      selection(PACKED_COLOUR, 2, 2, 8, range(12), speed=500, offsets=(0, 10, 20),
                gains=(1, 2, 0.5), steps=((SNAP, 2000), (SELECT_AGAIN, 0), (SNAP, 0))))
write("SelectionFuzzer", "grey-16-gain-changed-between-frames",
      selection(GREY, 2, 1, 16, struct.pack("<2H", 100, 40000), steps=(
          (SNAP, 0), new_gain(-1, 0.5), (SNAP, 0), new_gain(0, 20.0, gain=False))))
write("SelectionFuzzer", "colour-gain-of-one-channel-changed",
      selection(PACKED_COLOUR, 1, 1, 8, [10, 20, 30], steps=(new_gain(1, 3.0), (SNAP, 0))))
write("SelectionFuzzer", "grabs-ended-four-ways",
      selection(GREY, 4, 1, 8, [1, 2, 3, 4], speed=1000,
                steps=((grab(0, 2), 1), (grab(1, 1), 1), (grab(2, 3), 1), (grab(3, 1), 1))))
write("SelectionFuzzer", "short-file-and-larger-frame",
      selection(GREY, 4, 4, 8, [9, 8, 7], size_delta=5))
write("SelectionFuzzer", "store-smaller-than-frame",
      selection(GREY, 4, 4, 8, range(16), size_alone=1, size_delta=6))
write("SelectionFuzzer", "absolute-file-name", selection(GREY, 2, 1, 8, [5, 6], place=1))
write("SelectionFuzzer", "missing-file", selection(GREY, 2, 1, 8, [], place=2))
write("SelectionFuzzer", "colour-planes-refused", selection(COLOUR_PLANES, 2, 1, 8, range(6)))
write("SelectionFuzzer", "negative-header", selection(GREY, 2, 1, 8, [1, 2], header=-1))
write("SelectionFuzzer", "clock-about-to-wrap",
      selection(GREY, 3, 1, 8, [1, 2, 3], speed=100, start=0xFFFFFF00, steps=((SNAP, 0x200),)))


# The served device's control channel: datagrams, each after a header byte
# (its length, bit 7 for the second client).
def gvcp(command, payload=b"", flags=1, request=1):
    return struct.pack(">BBHHH", 0x42, flags, command, len(payload), request) + payload


def sent(*datagrams, second=False):
    return b"".join(bytes([len(d) | (0x80 if second else 0)]) + d for d in datagrams)


def words(*values):
    return b"".join(struct.pack(">I", v) for v in values)


TAKE = gvcp(0x82, words(0x0A00, 2))
write("GvcpFuzzer", "discovery", sent(gvcp(0x02, flags=0x11, request=0xFFFF)))
write("GvcpFuzzer", "read-bootstrap-registers", sent(gvcp(0x80, words(0x0000, 0x0934, 0x0A00, 0x0D04))))
write("GvcpFuzzer", "read-first-url", sent(gvcp(0x84, words(0x0200, 512))))
write("GvcpFuzzer", "read-description", sent(gvcp(0x84, words(0x100000, 64))))
write("GvcpFuzzer", "take-control-set-gain-start",
      sent(TAKE, gvcp(0x82, words(0x1004C, 0x40000000)), gvcp(0x82, words(0x0D18, 0x7F000002, 0x0D00, 5000)),
           gvcp(0x82, words(0x10030, 1))))
write("GvcpFuzzer", "second-client-refused", sent(TAKE) + sent(gvcp(0x82, words(0x0A00, 2)), second=True))
write("GvcpFuzzer", "write-user-name", sent(TAKE, gvcp(0x86, words(0x00E8) + b"camera one\0\0")))
write("GvcpFuzzer", "write-text-parameter", sent(TAKE, gvcp(0x86, words(0x12000) + b"other.raw\0\0\0")))
write("GvcpFuzzer", "resend", sent(gvcp(0x40, words(1, 0, 5), flags=0)))
write("GvcpFuzzer", "length-beyond-datagram", sent(gvcp(0x80, words(0))[:6] + b"\x00\x40\x00\x01"))
write("GvcpFuzzer", "unknown-command", sent(gvcp(0x1234, words(1, 2))))
