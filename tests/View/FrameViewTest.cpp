// What the page is sent of a frame, against sums worked out the plain way:
// pictures made smaller by box means (small boxes by a multiplication,
// large ones by division), at display levels; and the frames the board keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LiveCamera.h"

namespace {
veltrane::CameraInfo layout(long width, long height, long depth, int channels) {
  veltrane::CameraInfo camera;
  camera.width = width;
  camera.height = height;
  camera.depth = depth;
  camera.colorType = channels == 3 ? 2 : 0;
  return camera;
}

// Samples spread over the whole range, or 0 and 1 by turns along a row (so
// that means fall on halves), as bytes the way the driver gives them.
std::vector<unsigned char> frameBytes(const veltrane::CameraInfo& camera, bool halves) {
  // The size follows camera.channels(), not the channels passed to layout(), so the buffer agrees
  // with what viewOf expects of the same camera.
  const size_t count = static_cast<size_t>(camera.width * camera.height * camera.channels());
  const unsigned top = (1u << camera.depth) - 1;
  std::vector<std::uint16_t> samples(count);
  // The product is reduced by a power of two and the multiplier is odd, so each run of top + 1
  // samples takes every value once. With `halves`, all channels of a pixel share the parity of its
  // column.
  for (size_t i = 0; i < count; ++i)
    samples[i] = halves ? static_cast<std::uint16_t>(i / camera.channels() % camera.width & 1)
                        : static_cast<std::uint16_t>((i * 2654435761u) % (top + 1));
  std::vector<unsigned char> bytes(count * (camera.depth > 8 ? 2 : 1));
  if (camera.depth > 8)
    std::memcpy(bytes.data(), samples.data(), bytes.size());
  else
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(samples[i]);
  return bytes;
}

unsigned sampleAt(const veltrane::CameraInfo& camera, const std::vector<unsigned char>& bytes,
                  long x, long y, int c) {
  const size_t at = static_cast<size_t>((y * camera.width + x) * camera.channels() + c);
  if (camera.depth <= 8) return bytes[at];
  std::uint16_t value;
  std::memcpy(&value, &bytes[at * 2], 2);
  return value;
}

TEST(FrameView, PicturesAreBoxMeansAtTheDisplayLevels) {
  struct Case {
    long width, height, depth;
    int channels;
    ViewRequest asked;
    bool halves = false;
  };
  // Between them the cases reach each way viewOf computes a pixel: 50 x 30 to 7 x 4 still fits the
  // sum tables (8 * 8 * 255 = 16320, below 16384), 300 x 200 divides, 30 x 30 copies one to one,
  // and the 12-bit case multiplies.
  const Case cases[] = {
      {50, 30, 8, 1, {0, 0, 50, 30, 7, 4, 0, 255}},
      {64, 48, 8, 3, {5, 3, 59, 45, 33, 25, 20, 200}},         // boxes 1 or 2 wide
      {300, 200, 16, 1, {0, 0, 300, 200, 3, 2, 0, 65535}},     // too large to multiply
      {40, 40, 16, 3, {10, 10, 30, 30, 30, 30, 1000, 50000}},  // every sample
      {40, 40, 12, 1, {0, 0, 40, 40, 13, 40, 100, 4000}},
      {12, 6, 8, 1, {0, 0, 12, 6, 6, 2, 0, 1}, true},  // means of 0.5 round up
      {60, 50, 16, 3, {0, 0, 60, 50, 10, 5, 0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth << " to "
                                    << c.asked.columns << "x" << c.asked.rows);
    const veltrane::CameraInfo camera = layout(c.width, c.height, c.depth, c.channels);
    const std::vector<unsigned char> bytes = frameBytes(camera, c.halves);
    const ViewPicture picture = viewOf(camera, bytes, c.asked, nullptr);
    // viewOf clamps columns and rows to the region, so a case must not ask for enlargement; the
    // loops below index by the requested size.
    ASSERT_EQ(picture.columns, c.asked.columns);
    ASSERT_EQ(picture.rows, c.asked.rows);
    const int out = c.channels == 1 ? 1 : 4;
    ASSERT_EQ(picture.pixels.size(), static_cast<size_t>(picture.columns * picture.rows * out));
    const ViewRequest& r = c.asked;
    for (long j = 0; j < r.rows; ++j)
      for (long i = 0; i < r.columns; ++i)
        for (int ch = 0; ch < c.channels; ++ch) {
          // Neighbouring boxes share an edge, so they cover the region without gap or overlap: 50
          // samples over 7 columns gives 0 to 7 first and 42 to 50 last, one wider.
          const long x0 = r.x + i * r.width / r.columns, x1 = r.x + (i + 1) * r.width / r.columns;
          const long y0 = r.y + j * r.height / r.rows, y1 = r.y + (j + 1) * r.height / r.rows;
          unsigned long long sum = 0, n = 0;
          for (long y = y0; y < y1; ++y)
            for (long x = x0; x < x1; ++x, ++n) sum += sampleAt(camera, bytes, x, y, ch);
          // Halves round up in whole numbers: three ones among six samples give (6 + 6) / 12 = 1,
          // which white level 1 turns into 255 instead of 0.
          const unsigned long long mean = (2 * sum + n) / (2 * n);
          const long v = static_cast<long>(mean);
          const int expected =
              v <= r.black   ? 0
              : v >= r.white ? 255
                             : static_cast<int>((v - r.black) * 255.0 / (r.white - r.black) + 0.5);
          // Colour pixels are four bytes apart, but only the first three are compared.
          ASSERT_EQ(picture.pixels[(j * r.columns + i) * out + ch], expected)
              << "pixel " << i << ", " << j << " channel " << ch;
        }
  }
}

TEST(FrameView, ABoardKeepsTheLatestFramesAndLetsOlderOnesGo) {
  FrameBoard board;
  for (std::uint64_t k = 1; k <= 20; ++k) {
    auto frame = std::make_shared<LiveFrame>();
    frame->sequence = k;
    frame->bytes.resize(100);
    board.publish(frame);
  }
  EXPECT_EQ(board.latest()->sequence, 20u);
  EXPECT_EQ(board.find(20)->sequence, 20u);
  // The board holds the latest frame and keptFrames before it, so this is the oldest still found
  // and the next older one is gone.
  EXPECT_EQ(board.find(20 - FrameBoard::keptFrames)->sequence, 20 - FrameBoard::keptFrames);
  EXPECT_EQ(board.find(20 - FrameBoard::keptFrames - 1), nullptr);
  EXPECT_EQ(board.find(21), nullptr);
}
}  // namespace
