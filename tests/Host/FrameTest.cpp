// veltrane's frames, byte for byte: snap and grab against frames computed here
// from the rules (scroll by elapsed x Speed / 1000 with wrap, then offset,
// gain and clamp), and the image files that carry them (PNG, PNM, the sheet).
#include <png.h>

#include <chrono>

#include "HostTestSupport.h"
#include "PngFile.h"

namespace {

// The cameras of the temporary root; their images are noise, header bytes 0xEE.
const char* const kCameraFile = R"(
[[camera]]
name = "g8"
color-type = 1
width = 7
height = 3
depth = 8
[camera.parameters]
Speed = 3
File = "g8.raw"

[[camera]]
name = "g16"
color-type = 1
width = 5
height = 2
depth = 16
[camera.parameters]
Speed = 7
File = "g16.raw"
Header = 16

[[camera]]
name = "rgb"
color-type = 2
storage = 3
width = 4
height = 3
depth = 8
[camera.parameters]
Speed = 11
File = "rgb.raw"
Header = 3

[[camera]]
name = "g8 wide buffer"
color-type = 1
width = 6
height = 2
depth = 8
buffer-size = 16
[camera.parameters]
Speed = 1000
File = "wide.raw"

[[camera]]
name = "g6"
color-type = 1
width = 4
height = 2
depth = 6
[camera.parameters]
Speed = 500
File = "g6.raw"
)";

// These repeat the width, height and depth of the camera file above, because expectedFrame works
// from a model and never reads that file. A change to a camera there needs the same change here,
// or the expected frames are computed for another shape.
const CameraModel kG8{7, 3, 8, false};
const CameraModel kG16{5, 2, 16, false};
const CameraModel kRgb{4, 3, 8, true};
const CameraModel kWide{6, 2, 8, false};
const CameraModel kG6{4, 2, 6, false};

// googletest builds a new fixture for each test, so each one gets its own root and can reuse
// output names. The noise is seeded, so the images are the same in every run.
class FrameTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // temporary directory.
    ASSERT_TRUE(root.made());
    root.writeCameraFile(kCameraFile);
    root.writeImage("g8.raw", g8);
    root.writeImage("g8-other.raw", g8Other);
    // Longer than Header + frame: the tail must not matter.
    Bytes g16File = g16;
    // The file becomes 16 header bytes, 20 frame bytes and 9 bytes of 0x55, while the expected
    // frames are still computed from the 20 bytes of g16.
    g16File.resize(g16.size() + 9, 0x55);
    root.writeImage("g16.raw", g16File, 16);
    root.writeImage("rgb.raw", rgb, 3);
    root.writeImage("wide.raw", wide);
    root.writeImage("g6.raw", g6);
  }

  // Hands back the run unchecked, so callers must test the status before they read `out`. The
  // extra options go last, after the camera and the output file.
  HostRun snap(const std::string& camera, const std::string& out,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--root", root.path(), "snap", "--camera", camera, "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return runVeltrane(args);
  }

  HostRoot root;
  // Sizes are one frame's bytes without the header: 7 x 3 here, 5 x 2 x 2 for g16, 4 x 3 x 3 for
  // rgb. The seeds differ, so a frame made from the wrong image does not match.
  const Bytes g8 = noise(21, 1);
  const Bytes g8Other = noise(21, 2);
  const Bytes g16 = noise(20, 3);
  const Bytes rgb = noise(36, 4);
  // Sixteen bytes to match buffer-size, although the picture is 6 x 2 = 12. The last four lie
  // beyond the picture, and expectedFrame does not copy them: they start at zero there.
  const Bytes wide = noise(16, 5);
  const Bytes g6 = noise(8, 6);
};

const float kOff0[3] = {0, 0, 0};
const float kGain1[3] = {1, 1, 1};

TEST_F(FrameTest, SnapMakesTheFrameOfTheRulesByteForByte) {
  // Each row states its settings twice: as command-line options for the program and as numbers for
  // expectedFrame. The two must agree. Where an option is absent, the number is the default: 0 ms,
  // the camera file's Speed, offset 0, gain 1.
  const struct {
    const char* what;
    const char* camera;
    const CameraModel* model;
    const Bytes* image;
    std::vector<std::string> options;
    // Wide enough for the largest row: 4294967295 x 3 does not fit in 32 bits. Divided by 1000 it
    // gives 12884901 pixels, which on a width of 7 is a shift of 1.
    long long elapsed;
    // Pixels a second, positive to the left. At -2 and 2500 ms the shift is -5, which
    // expectedFrame turns into 2 to the left on a width of 7, the same as 5 to the right.
    long long speed;
    // The offset is subtracted, then the gain multiplies, with a truncation after each. With 0.5
    // and 1.5 a byte of 100 becomes 99 and then 148; without the first truncation it would be 149.
    // One value on the command line stands for all three channels here.
    float offset[3];
    float gain[3];
  } kCases[] = {
      // clang-format off
      {"at selection: the image itself", "g8", &kG8, &g8, {}, 0, 3, {0, 0, 0}, {1, 1, 1}},
      {"1700 ms at 3 px/s: 5 pixels, 5.1 truncated", "g8", &kG8, &g8,
       {"--elapsed-ms", "1700"}, 1700, 3, {0, 0, 0}, {1, 1, 1}},
      {"a shift beyond the width wraps (16 px on 7)", "g8", &kG8, &g8,
       {"--elapsed-ms", "5400"}, 5400, 3, {0, 0, 0}, {1, 1, 1}},
      {"the last tick before the wrap: no overflow", "g8", &kG8, &g8,
       {"--elapsed-ms", "4294967295"}, 4294967295LL, 3, {0, 0, 0}, {1, 1, 1}},
      {"--set Speed before selection", "g8", &kG8, &g8,
       {"--set", "Speed=4", "--elapsed-ms", "1000"}, 1000, 4, {0, 0, 0}, {1, 1, 1}},
      {"a negative Speed scrolls right", "g8", &kG8, &g8,
       {"--set", "Speed=-2", "--elapsed-ms", "2500"}, 2500, -2, {0, 0, 0}, {1, 1, 1}},
      {"--set File chooses the image read at selection", "g8", &kG8, &g8Other,
       {"--set", "File=g8-other.raw", "--elapsed-ms", "1000"}, 1000, 3, {0, 0, 0}, {1, 1, 1}},
      {"offset truncated before gain, gain truncated", "g8", &kG8, &g8,
       {"--offset", "0.5", "--gain", "1.5", "--elapsed-ms", "1000"}, 1000, 3,
       {0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}},
      {"clamped at 0 and at 255", "g8", &kG8, &g8,
       {"--offset", "40", "--gain", "2.25"}, 0, 3, {40, 40, 40}, {2.25, 2.25, 2.25}},
      {"a negative gain", "g8", &kG8, &g8,
       {"--offset", "4.5", "--gain", "-2"}, 0, 3, {4.5, 4.5, 4.5}, {-2, -2, -2}},
      {"16-bit: header skipped, whole samples scroll", "g16", &kG16, &g16,
       {"--elapsed-ms", "1000"}, 1000, 7, {0, 0, 0}, {1, 1, 1}},
      {"16-bit: offset and gain per sample, clamped at 65535", "g16", &kG16, &g16,
       {"--elapsed-ms", "300", "--offset", "1000", "--gain", "3"}, 300, 7,
       {1000, 1000, 1000}, {3, 3, 3}},
      {"colour: whole pixels scroll", "rgb", &kRgb, &rgb,
       {"--elapsed-ms", "500"}, 500, 11, {0, 0, 0}, {1, 1, 1}},
      {"colour: one gain and offset for every channel", "rgb", &kRgb, &rgb,
       {"--gain", "1.5", "--offset", "10"}, 0, 11, {10, 10, 10}, {1.5, 1.5, 1.5}},
      {"colour: a gain and offset for each channel", "rgb", &kRgb, &rgb,
       {"--gain", "1,2,0.5", "--offset", "0,10,-20", "--elapsed-ms", "100"}, 100, 11,
       {0, 10, -20}, {1, 2, 0.5}},
      {"bytes beyond the picture pass the stage once", "g8 wide buffer", &kWide, &wide,
       {"--offset", "-10", "--gain", "2", "--elapsed-ms", "1000"}, 1000, 1000,
       {-10, -10, -10}, {2, 2, 2}},
      {"a 6-bit camera: nothing copied, the stage clamps at 63", "g6", &kG6, &g6,
       {"--offset", "-100", "--elapsed-ms", "2000"}, 2000, 500, {-100, -100, -100}, {1, 1, 1}},
      // clang-format on
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string out = root.file("frame.raw");
    const HostRun run = snap(c.camera, out, c.options);
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_NE(std::string::npos, run.out.find(out)) << "stdout names the file written: " << run.out;
    const Bytes& image = *c.image;
    // Comparing whole vectors checks the length too, so the wide camera must write 16 bytes and
    // not 12. Its last four go from 0 to (0 + 10) x 2 = 20; a second pass of the stage would make
    // them 60.
    EXPECT_EQ(expectedFrame(*c.model, image, c.elapsed, c.speed, c.offset, c.gain), readBytes(out));
  }
}

TEST_F(FrameTest, GrabMakesFrameKAtFloorOfKTimes1000OverFps) {
  const int frames = 5;
  // Frames at 0, 142, 285, 428 and 571 ms; at 1000 px/s a shift of one pixel a
  // millisecond, so that a moment rounded instead of floored shows.
  const double fps = 7;
  // The frame count and rate here must match `frames` and `fps`, from which the loop below
  // computes its moments. Speed=1000 replaces the camera's 11.
  const HostRun run =
      runVeltrane({"--root", root.path(), "grab", "--camera", "rgb", "--set", "Speed=1000", "--frames",
                "5", "--fps", "7", "--offset", "0,-5,0", "--out", root.file("f%02d.raw")});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err) << "no progress when stderr is no terminal";
  // Subtracting -5 adds 5 to the middle channel alone, so a stage that mixed up the channels would
  // show.
  const float offset[3] = {0, -5, 0};
  for (int k = 0; k < frames; ++k) {
    SCOPED_TRACE(k);
    // The product is an exact integer and the division is done in double, so floor sees the
    // fraction. Frame 1 is at 142.86 ms, hence 142, a shift of 2 on a width of 4; rounding to 143
    // would shift by 3.
    const long long at = static_cast<long long>(std::floor(k * 1000 / fps));
    EXPECT_EQ(expectedFrame(kRgb, rgb, at, 1000, offset, kGain1),
              readBytes(root.file(numbered("f%02d.raw", k))));
  }
  EXPECT_FALSE(std::filesystem::exists(root.file("f05.raw"))) << "exactly N frames";
}

TEST_F(FrameTest, GrabPassesTheStageOverBytesBeyondThePictureOnEveryFrame) {
  // The camera's own Speed of 1000 applies, so frame k is also scrolled by k pixels.
  ASSERT_EQ(0, runVeltrane({"--root", root.path(), "grab", "--camera", "g8 wide buffer", "--frames",
                         "3", "--fps", "1000", "--offset", "-1", "--out", root.file("w%d.raw")})
                   .status);
  // An offset of -1 adds 1 in each pass. The picture is copied afresh for each frame and gains 1
  // once, but the four bytes beyond it keep their earlier passes: they read 1, 2 and 3 in frames
  // 0, 1 and 2, which is why k is passed as extraPasses.
  const float offset[3] = {-1, -1, -1};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // At 1000 frames a second frame k is made k ms after selection.
    EXPECT_EQ(expectedFrame(kWide, wide, k, 1000, offset, kGain1, k),
              readBytes(root.file(numbered("w%d.raw", k))));
  }
}

// 16-bit samples in this machine's order (as frames hold them) turned most
// significant byte first (as PNG and PNM hold them).
Bytes bigEndian(const Bytes& samples) {
  Bytes swapped;
  // The bound keeps the two-byte copy inside the vector; an odd last byte would be dropped.
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    std::uint16_t v;
    // memcpy reads the sample in the machine's own order at any alignment, and the shifts below
    // then give the high byte first whatever that order is. On a little-endian machine the bytes
    // 34 12 become 12 34.
    std::memcpy(&v, &samples[i], 2);
    swapped.push_back(static_cast<unsigned char>(v >> 8));
    swapped.push_back(static_cast<unsigned char>(v & 0xff));
  }
  return swapped;
}

TEST_F(FrameTest, PngAndPnmHoldTheFrameWithTheRightHeaderAndByteOrder) {
  // The 1000 ms in these three lines must match --elapsed-ms in the loop below. The shifts are 3,
  // 7 mod 5 = 2 and 11 mod 4 = 3 pixels, so an unscrolled image would not pass.
  const Bytes frameG8 = expectedFrame(kG8, g8, 1000, 3, kOff0, kGain1);
  const Bytes frameG16 = expectedFrame(kG16, g16, 1000, 7, kOff0, kGain1);
  const Bytes frameRgb = expectedFrame(kRgb, rgb, 1000, 11, kOff0, kGain1);
  const struct {
    const char* camera;
    const char* file;
    std::string header;  // PNM only
    // Zero marks a PNM row and selects the comparison in the loop.
    int bitDepth;        // PNG only
    int colourType;
    Bytes pixels;  // as the file stores them
  } kCases[] = {
      {"g8", "g8.pgm", "P5\n7 3\n255\n", 0, 0, frameG8},
      {"g16", "g16.pgm", "P5\n5 2\n65535\n", 0, 0, bigEndian(frameG16)},
      {"rgb", "rgb.ppm", "P6\n4 3\n255\n", 0, 0, frameRgb},
      {"g8", "g8.png", "", 8, PNG_COLOR_TYPE_GRAY, frameG8},
      {"g16", "g16.png", "", 16, PNG_COLOR_TYPE_GRAY, bigEndian(frameG16)},
      {"rgb", "rgb.png", "", 8, PNG_COLOR_TYPE_RGB, frameRgb},  // channel 0 is red
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string out = root.file(c.file);
    const HostRun run = snap(c.camera, out, {"--elapsed-ms", "1000"});
    ASSERT_EQ(0, run.status) << run.err;
    if (c.bitDepth == 0) {
      // A PNM file is fully determined by its header and pixels, so it is compared whole and any
      // extra byte fails.
      Bytes expected(c.header.begin(), c.header.end());
      expected.insert(expected.end(), c.pixels.begin(), c.pixels.end());
      EXPECT_EQ(expected, readBytes(out));
      continue;
    }
    const Bytes head = readBytes(out);
    // png_sig_cmp reads eight bytes, so a shorter file has to end the test first.
    ASSERT_GE(head.size(), 8u);
    EXPECT_EQ(0, png_sig_cmp(head.data(), 0, 8));
    // PNG compression may differ between encoders, so the decoded pixels and header fields are
    // compared rather than the file's bytes.
    const Png png = readPng(out);
    EXPECT_EQ(c.bitDepth, png.bitDepth);
    EXPECT_EQ(c.colourType, png.colourType);
    // Any name other than g8 and g16 falls through to kRgb, so a row for a further camera needs
    // its own branch.
    const CameraModel& model = std::string(c.camera) == "g8"    ? kG8
                               : std::string(c.camera) == "g16" ? kG16
                                                                : kRgb;
    EXPECT_EQ(static_cast<png_uint_32>(model.width), png.width);
    EXPECT_EQ(static_cast<png_uint_32>(model.height), png.height);
    EXPECT_EQ(c.pixels, png.pixels);
  }
}

TEST_F(FrameTest, SheetTilesEveryFrameInOrder) {
  const int frames = 5;  // three columns, two rows, one tile left empty
  const HostRun run =
      runVeltrane({"--root", root.path(), "grab", "--camera", "g8", "--frames", "5", "--fps", "2",
                "--out", root.file("s%d.png"), "--sheet", root.file("sheet.png")});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.out.find(root.file("sheet.png"))) << run.out;
  const Png sheet = readPng(root.file("sheet.png"));
  const long gap = 4, columns = 3;
  // Gaps lie between tiles and not around the edge: 3 x 7 + 2 x 4 = 29 wide and 2 x 3 + 4 = 10
  // high. These checks are fatal because the tile loop indexes the pixels by this layout.
  ASSERT_EQ(static_cast<png_uint_32>(columns * 7 + (columns - 1) * gap), sheet.width);
  ASSERT_EQ(static_cast<png_uint_32>(2 * 3 + gap), sheet.height);
  EXPECT_EQ(PNG_COLOR_TYPE_GRAY, sheet.colourType);
  for (int k = 0; k < frames; ++k) {
    SCOPED_TRACE(k);
    // Frame k at k x 500 ms; at 3 px/s a shift of 1.5 k, truncated.
    const Bytes frame = expectedFrame(kG8, g8, k * 500, 3, kOff0, kGain1);
    EXPECT_EQ(frame, readPng(root.file(numbered("s%d.png", k))).pixels);
    Bytes tile;
    // Tiles fill row by row. Frame 4 is in column 1 of row 1, so its top left pixel is at 11, 7.
    // The index below counts one byte a pixel, as for 8-bit grey.
    const long left = (k % columns) * (7 + gap), top = (k / columns) * (3 + gap);
    for (long row = 0; row < 3; ++row)
      for (long col = 0; col < 7; ++col)
        tile.push_back(sheet.pixels[static_cast<size_t>((top + row) * sheet.width + left + col)]);
    EXPECT_EQ(frame, tile);
  }
}

TEST_F(FrameTest, RealtimePacesFramesOnTheSystemClock) {
  // Taken before the program starts, so its start-up time counts as well. That can only lengthen
  // the measured time, and there is no upper limit, so a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  // Speed 0, so that every frame is the image whenever it is made.
  const HostRun run =
      runVeltrane({"--root", root.path(), "grab", "--camera", "g8", "--set", "Speed=0", "--frames",
                "3", "--fps", "10", "--realtime", "--out", root.file("r%d.raw")});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_GE(took, std::chrono::milliseconds(200)) << "frames at 0, 100 and 200 ms";
  for (int k = 0; k < 3; ++k) EXPECT_EQ(g8, readBytes(root.file(numbered("r%d.raw", k))));
}

TEST_F(FrameTest, GrabShowsProgressOnATerminal) {
  // The pseudo-terminal carries stdout and stderr together, so the progress text is looked for in
  // run.out; run.err stays empty.
  const HostRun run = veltraneOnTerminal({"--root", root.path(), "grab", "--camera", "g8",
                                          "--frames", "2", "--out", root.file("t%d.raw")});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("frame 2 of 2")) << run.out;
  // The encoders' queue and the bytes written: two frames of 21 bytes.
  EXPECT_NE(std::string::npos, run.out.find(", queue 0 of ")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(", 42 B written")) << run.out;
}

}  // namespace
