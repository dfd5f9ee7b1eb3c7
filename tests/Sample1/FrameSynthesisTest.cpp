// QorSample1Acq's frame synthesis: the scroll, the gain stage and what a
// failing frame leaves in the target.
#include <cmath>
#include <limits>

#include "DriverFixture.h"

namespace {

class FrameSynthesisTest : public DriverFixture {
protected:
  // Selects a camera of `setup` whose test image is `image`.
  QorCamera& select(CameraSetup setup, const Bytes& image) {
    setup.file = "frame.raw";
    writeImage("frame.raw", image);
    QorCamera& cam = makeCamera(setup);
    driver->setCamera(cam);
    return cam;
  }

  // A bound frame of `content`, so that the bytes the scroll leaves alone are
  // known. startGrab keeps content of the image's size.
  Frame& preparedFrame(const Bytes& content) {
    Frame& frame = newFrame();
    frame.setSize(static_cast<QorLong>(content.size()));
    for (size_t i = 0; i < content.size(); ++i) frame[static_cast<QorLong>(i)] = content[i];
    return frame;
  }
};

// At Speed s, one second after selection the shift is s pixels. Negative
// shifts scroll right (a remainder that takes the dividend's sign would
// raise within the first row).
TEST_F(FrameSynthesisTest, ScrollMovesWholePixelsLeftAndWraps) {
  const CameraSetup grey8{.width = 4, .height = 2};
  const CameraSetup grey16{.width = 3, .height = 2, .depth = 16};
  const CameraSetup packed{.colorType = 2, .storage = 3, .width = 2, .height = 2};
  const Bytes image8 = bytes({10, 20, 30, 40, 50, 60, 70, 80});
  const Bytes image16 = sampleBytes({100, 200, 300, 400, 500, 600});
  const Bytes imageRgb = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const struct {
    const char* name;
    const CameraSetup& setup;
    const Bytes& image;
    QorLong shift;
    Bytes frame;
  } kCases[] = {
      {"8-bit, 0", grey8, image8, 0, bytes({10, 20, 30, 40, 50, 60, 70, 80})},
      {"8-bit, 1", grey8, image8, 1, bytes({20, 30, 40, 10, 60, 70, 80, 50})},
      {"8-bit, width", grey8, image8, 4, bytes({10, 20, 30, 40, 50, 60, 70, 80})},
      {"8-bit, width + 1", grey8, image8, 5, bytes({20, 30, 40, 10, 60, 70, 80, 50})},
      {"8-bit, 2 widths + 3", grey8, image8, 11, bytes({40, 10, 20, 30, 80, 50, 60, 70})},
      {"8-bit, -1: right", grey8, image8, -1, bytes({40, 10, 20, 30, 80, 50, 60, 70})},
      {"8-bit, -width - 1", grey8, image8, -5, bytes({40, 10, 20, 30, 80, 50, 60, 70})},
      {"16-bit, 0", grey16, image16, 0, sampleBytes({100, 200, 300, 400, 500, 600})},
      {"16-bit, 1", grey16, image16, 1, sampleBytes({200, 300, 100, 500, 600, 400})},
      {"16-bit, 2", grey16, image16, 2, sampleBytes({300, 100, 200, 600, 400, 500})},
      {"16-bit, width", grey16, image16, 3, sampleBytes({100, 200, 300, 400, 500, 600})},
      {"16-bit, width + 1", grey16, image16, 4, sampleBytes({200, 300, 100, 500, 600, 400})},
      {"16-bit, -1", grey16, image16, -1, sampleBytes({300, 100, 200, 600, 400, 500})},
      {"packed, 0", packed, imageRgb, 0, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"packed, 1", packed, imageRgb, 1, bytes({4, 5, 6, 1, 2, 3, 10, 11, 12, 7, 8, 9})},
      {"packed, width", packed, imageRgb, 2, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"packed, width + 1", packed, imageRgb, 3, bytes({4, 5, 6, 1, 2, 3, 10, 11, 12, 7, 8, 9})},
      {"packed, -1", packed, imageRgb, -1, bytes({4, 5, 6, 1, 2, 3, 10, 11, 12, 7, 8, 9})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CameraSetup setup = c.setup;
    setup.speed = c.shift;
    select(setup, c.image);
    EXPECT_EQ(c.frame, snapAfter(1000));
  }
}

// shift = elapsed × Speed / 1000, truncated toward zero, formed in 64 bits; the
// elapsed time is an unsigned 32-bit difference. One row 0 … 16: the frame
// starts at pixel shift mod 17.
TEST_F(FrameSynthesisTest, ShiftComesFromElapsedTimesSpeedWithoutOverflow) {
  const struct {
    const char* name;
    DWORD selectedAt;
    DWORD now;
    QorLong speed;
    int firstPixel;
  } kCases[] = {
      {"2500 ms at 3: 7.5 truncated to 7", 1000, 3500, 3, 7},
      {"2500 ms at -3: -7, 7 to the right", 1000, 3500, -3, 10},
      {"999 ms at 1: 0", 1000, 1999, 1, 0},
      {"tick count wrapped: 512 ms at 1000", 0xFFFFFF00u, 0x100u, 1000, 2},
      // 2.16e9 leaves the 32-bit range: a 32-bit product wraps negative.
      {"six hours at 100: 2160000", 1000, 1000 + 6 * 3600 * 1000, 100, 14},
      {"2^32 - 1 ms at 2^31 - 1: 9223372030412324", 1, 0, INT32_MAX, 5},
      {"2^32 - 1 ms at -2^31: -9223372034707292", 1, 0, INT32_MIN, 9},
  };
  constexpr int kWidth = 17;
  Bytes row;
  for (int col = 0; col < kWidth; ++col) row.push_back(static_cast<unsigned char>(col));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorTickSource::setVirtual(c.selectedAt);
    select({.width = kWidth, .speed = c.speed}, row);
    QorTickSource::setVirtual(c.now);
    const Bytes frame = snapAfter(0);
    ASSERT_EQ(row.size(), frame.size());
    for (int col = 0; col < kWidth; ++col)
      EXPECT_EQ((c.firstPixel + col) % kWidth, frame[static_cast<size_t>(col)]) << "column " << col;
  }
}

// v − offset is truncated, then × gain truncated, then clamped to 0 … 255.
// Results beyond the 32-bit range saturate at its ends; NaN is taken as 0.
TEST_F(FrameSynthesisTest, GainStageTruncatesTwiceSaturatesAndClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    int byte;
    float offset, gain;
    int result;
  } kCases[] = {
      {"identity", 77, 0.0f, 1.0f, 77},
      {"9, then 13.5 truncated, not 14", 10, 0.5f, 1.5f, 13},
      {"-1.5 truncates to -1, times -2", 3, 4.5f, -2.0f, 2},
      {"clamped at the top", 250, 0.0f, 2.0f, 255},
      {"clamped at the bottom", 5, 10.0f, 1.0f, 0},
      {"product beyond the range saturates high", 200, 0.0f, 1e10f, 255},
      {"product beyond the range saturates low", 200, 0.0f, -1e10f, 0},
      {"difference saturates before the gain", 200, -1e10f, 1e-9f, 2},
      {"difference saturates low", 200, 1e10f, -1.0f, 255},
      {"infinite gain", 200, 0.0f, inf, 255},
      {"zero times infinite gain is NaN", 0, 0.0f, inf, 0},
      {"NaN offset", 200, nan, 1.0f, 0},
      {"NaN gain", 200, 0.0f, nan, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorCamera& cam = select({.width = 1}, bytes({c.byte}));
    cam.setOffset(0, c.offset);
    cam.setGain(0, c.gain);
    EXPECT_EQ(bytes({c.result}), snapAfter(0));
  }
}

// The byte-wise stage clamps to min(2^depth − 1, 255). Grey cameras of depths
// other than 8 and 16 get no scroll: the target keeps its bytes, which still
// pass through the stage. (A 32-bit 2^depth − 1 overflows at 31 bits and more;
// storing the low 8 bits of a larger clamp wraps above 8 bits.)
TEST_F(FrameSynthesisTest, ByteStageClampsToTheDepthAndNeverAboveAByte) {
  const struct {
    QorLong depth;
    float gain;
    int before, after;
  } kCases[] = {
      {1, 1.0f, 200, 1}, {4, 1.0f, 200, 15}, {4, 1.0f, 3, 3}, {7, 2.0f, 100, 127},
      {12, 1.0f, 77, 77}, {12, 2.0f, 250, 255}, {31, 2.0f, 200, 255}, {32, 2.0f, 200, 255},
      {0, 1.0f, 200, 0}, {-1, 1.0f, 200, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", " << c.before << " x " << c.gain);
    QorCamera& cam = select({.width = 1, .depth = c.depth, .bufferSize = 1}, bytes({99}));
    cam.setGain(0, c.gain);
    Frame& frame = preparedFrame(bytes({c.before}));
    driver->snapFrame(frame);
    EXPECT_EQ(bytes({c.after}), contentOf(frame));
  }
}

// A 16-bit grey sample is transformed whole, in the frame's byte order, and
// clamped to 0 … 65535. (Byte by byte, 1000 × 2 came out as 1744 here.)
TEST_F(FrameSynthesisTest, SixteenBitGreyIsTransformedPerSample) {
  const struct {
    const char* name;
    unsigned short sample;
    float offset, gain;
    unsigned short result;
  } kCases[] = {
      {"identity", 65535, 0.0f, 1.0f, 65535},
      {"doubled", 1000, 0.0f, 2.0f, 2000},
      {"offset crosses a byte", 0x0100, 1.0f, 1.0f, 0x00FF},
      {"two truncations", 300, 0.5f, 1.5f, 448},
      {"clamped at the top", 40000, 0.0f, 2.0f, 65535},
      {"clamped at the bottom", 100, 200.0f, 1.0f, 0},
      {"saturated", 513, 0.0f, 1e10f, 65535},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorCamera& cam = select({.width = 1, .depth = 16}, sampleBytes({c.sample}));
    cam.setOffset(0, c.offset);
    cam.setGain(0, c.gain);
    EXPECT_EQ(std::vector<unsigned short>{c.result}, samplesOf(snapAfter(0)));
  }
}

TEST_F(FrameSynthesisTest, PackedColourTakesEachChannelsOffsetAndGain) {
  QorCamera& cam = select({.colorType = 2, .storage = 3, .width = 2},
                          bytes({10, 20, 30, 100, 110, 120}));
  cam.setGain(1, 2.0f);
  EXPECT_EQ(bytes({10, 40, 30, 100, 220, 120}), snapAfter(0));
  cam.setGain(1, 1.0f);
  cam.setOffset(0, 1.0f);
  cam.setOffset(1, 2.0f);
  cam.setOffset(2, 3.0f);
  EXPECT_EQ(bytes({9, 18, 27, 99, 108, 117}), snapAfter(0));
}

// Only grey frames of 16 bits are worked on per sample: packed colour of any
// depth stays byte by byte, clamped to a byte. (Per sample, the bytes 200, 1
// read as 456 and doubled would come out as 144, 3, and the odd byte as 200.)
TEST_F(FrameSynthesisTest, SixteenBitPackedColourStaysByteWise) {
  QorCamera& cam = select({.colorType = 2, .storage = 3, .width = 1, .depth = 16, .bufferSize = 3},
                          bytes({200, 1, 200}));
  cam.setGain(-1, 2.0f);
  EXPECT_EQ(bytes({255, 2, 255}), snapAfter(0));
}

// Bytes beyond the frame's pixels are never scrolled into, but pass through
// the stage on every frame, over the target's whole size; for 16-bit grey
// that is every whole sample, and an odd last byte is no sample.
TEST_F(FrameSynthesisTest, BytesBeyondThePixelsPassThroughTheStageEveryFrame) {
  auto join = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const struct {
    const char* name;
    CameraSetup setup;
    Bytes image, target, firstFrame, secondFrame;
  } kCases[] = {
      {"8-bit", {.width = 2, .bufferSize = 4}, bytes({1, 2, 3, 4}), bytes({0, 0, 7, 9}),
       bytes({2, 4, 14, 18}), bytes({2, 4, 28, 36})},
      {"packed", {.colorType = 2, .storage = 3, .width = 1, .bufferSize = 5},
       bytes({1, 2, 3, 4, 5}), bytes({0, 0, 0, 7, 9}), bytes({2, 4, 6, 14, 18}),
       bytes({2, 4, 6, 28, 36})},
      {"16-bit: one more sample, then an odd byte", {.width = 1, .depth = 16, .bufferSize = 5},
       join(sampleBytes({1000, 1}), bytes({1})), join(sampleBytes({0, 7}), bytes({9})),
       join(sampleBytes({2000, 14}), bytes({9})), join(sampleBytes({2000, 28}), bytes({9}))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorCamera& cam = select(c.setup, c.image);
    cam.setGain(-1, 2.0f);
    Frame& frame = preparedFrame(c.target);
    driver->snapFrame(frame);
    EXPECT_EQ(c.firstFrame, contentOf(frame));
    driver->snapFrame(frame);
    EXPECT_EQ(c.secondFrame, contentOf(frame));
  }
}

// A store or target smaller than the frame raises at the first pixel outside;
// the target keeps what was written up to there (0xEE where nothing was), and
// the stage (gain 2 here) never runs.
TEST_F(FrameSynthesisTest, FrameLargerThanStoreOrTargetRaisesAndStopsThere) {
  const struct {
    const char* name;
    CameraSetup setup;
    Bytes image;
    QorLong targetBytes;  // the target cut to this after binding, or -1
    Bytes kept;
  } kCases[] = {
      {"8-bit store", {.width = 4, .height = 2, .bufferSize = 6}, bytes({1, 2, 3, 4, 5, 6}), -1,
       bytes({1, 2, 3, 4, 5, 6})},
      {"8-bit target", {.width = 4, .height = 2}, bytes({1, 2, 3, 4, 5, 6, 7, 8}), 5,
       bytes({1, 2, 3, 4, 5})},
      {"16-bit store", {.width = 2, .depth = 16, .bufferSize = 3}, bytes({1, 2, 3}), -1,
       bytes({1, 2, 0xEE})},
      {"packed store", {.colorType = 2, .storage = 3, .width = 2, .bufferSize = 5},
       bytes({1, 2, 3, 4, 5}), -1, bytes({1, 2, 3, 4, 5})},
      {"empty store", {.width = 2, .bufferSize = 0}, Bytes(), -1, Bytes()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorCamera& cam = select(c.setup, c.image);
    cam.setGain(-1, 2.0f);
    Frame& frame = preparedFrame(Bytes(c.image.size(), 0xEE));
    driver->startGrab(frame);
    if (c.targetBytes >= 0) frame.setSize(c.targetBytes);
    EXPECT_RAISES("indexOutOfRangeE", driver->acquireFrame());
    EXPECT_EQ(c.kept, contentOf(frame));
    driver->freeze();
  }
}

TEST_F(FrameSynthesisTest, NoTargetOrAStaleOneIsRefusedBeforeAnythingIsWritten) {
  select({}, bytes({1, 2, 3, 4}));
  EXPECT_RAISES("nullReferenceE", driver->acquireFrame());

  Frame& frame = preparedFrame(bytes({9, 9, 9, 9}));
  driver->startGrab(frame);
  driver->freeze();
  frame.stamp = static_cast<unsigned short>(frame.stamp + 1);
  EXPECT_RAISES("stampMismatchE", driver->acquireFrame());
  frame.stamp = static_cast<unsigned short>(frame.stamp - 1);
  EXPECT_EQ(bytes({9, 9, 9, 9}), contentOf(frame));
}

TEST_F(FrameSynthesisTest, SpeedOfAnotherKindIsRefusedNamingIt) {
  QorCamera& cam = bareCamera({.name = "Text speed"});
  cam.addParam(*new QorStringParam(QorString("Speed"), QorString("fast")));
  cam.addParam(*new QorStringParam(QorString("File"), QorString("frame.raw")));
  cam.addParam(*new QorIntParam(QorString("Header"), 0));
  writeImage("frame.raw", bytes({1, 2, 3, 4}));
  driver->setCamera(cam);
  std::string argument;
  EXPECT_EQ("badParamKindE", raisedKey([&] { driver->snapFrame(newFrame()); },
                                       [&](const QorException& e) { argument = e.argument().c_str(); }));
  EXPECT_EQ("Speed (camera \"Text speed\") must be an integer parameter", argument);
}

}  // namespace
