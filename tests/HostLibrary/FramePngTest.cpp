// A frame's PNG as the encoder writes it straight from the frame's bytes:
// decoded by libpng, it gives the frame's samples back for every layout,
// filter and level; its rows carry the filter asked for; threads encoding at
// once write what one thread writes; what it cannot write is refused.
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <thread>

#include "HostTestSupport.h"
#include "LibraryTestSupport.h"
#include "PngFile.h"
#include "PngEncoder.h"
#include "Veltrane/Images.h"

namespace {

using veltrane::detail::PngFilter;

// A picture that gives every filter something to do: rows of noise, of a
// gradient, rows repeating the one above, and a flat stretch.
Bytes mixedPicture(long width, long height, int pixelBytes, std::uint32_t seed) {
  const size_t rowBytes = static_cast<size_t>(width) * pixelBytes;
  Bytes bytes = noise(rowBytes * height, seed);
  for (long y = 0; y < height; ++y) {
    unsigned char* row = bytes.data() + y * rowBytes;
    switch (y % 4) {
      case 1:
        for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<unsigned char>(3 * i + y);
        break;
      case 2: std::memcpy(row, row - rowBytes, rowBytes); break;
      case 3: std::memset(row, 0xC3, rowBytes / 2); break;
      default: break;
    }
  }
  return bytes;
}

veltrane::CameraInfo camera(const char* name, long width, long height,
                            veltrane::PixelFormat format) {
  veltrane::CameraInfo info;
  info.name = name;
  info.width = width;
  info.height = height;
  info.colorType = format == veltrane::PixelFormat::rgb8 ? 2 : 1;
  info.storage = format == veltrane::PixelFormat::rgb8 ? 3 : 1;
  info.depth = format == veltrane::PixelFormat::grey16 ? 16 : 8;
  info.frameBytes = info.pictureBytes();
  return info;
}

// The frame's bytes as PNG holds them: 16-bit samples most significant byte
// first, from this machine's order.
Bytes pngOrder(const Bytes& frame, int bits) {
  if (bits == 8) return frame;
  Bytes out(frame.size());
  for (size_t i = 0; i + 1 < frame.size(); i += 2) {
    std::uint16_t sample;
    std::memcpy(&sample, frame.data() + i, 2);
    out[i] = static_cast<unsigned char>(sample >> 8);
    out[i + 1] = static_cast<unsigned char>(sample & 0xff);
  }
  return out;
}

// The filter type byte of each row, from the PNG's IDAT data inflated.
std::vector<int> rowFilters(const Bytes& png, size_t rowBytes, long height) {
  Bytes stream;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = (size_t{png[at]} << 24) | (size_t{png[at + 1]} << 16) |
                          (size_t{png[at + 2]} << 8) | png[at + 3];
    if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
      stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
    at += 12 + length;
  }
  Bytes raw((rowBytes + 1) * height);
  uLongf rawBytes = raw.size();
  if (uncompress(raw.data(), &rawBytes, stream.data(), stream.size()) != Z_OK) return {};
  std::vector<int> filters;
  for (long y = 0; y < height; ++y) filters.push_back(raw[y * (rowBytes + 1)]);
  return filters;
}

struct Layout {
  const char* name;
  veltrane::PixelFormat format;
  int channels, bits, colourType;
};
const Layout kLayouts[] = {
    {"grey8", veltrane::PixelFormat::grey8, 1, 8, PNG_COLOR_TYPE_GRAY},
    {"grey16", veltrane::PixelFormat::grey16, 1, 16, PNG_COLOR_TYPE_GRAY},
    {"colour", veltrane::PixelFormat::rgb8, 3, 8, PNG_COLOR_TYPE_RGB},
};

// Each filter at a fast and a thorough level, and each level with its own
// filter, give the frame back exactly: an odd width, so that the first
// pixel's bytes and the last of a row are where a filter's neighbours end.
TEST(FramePngTest, EveryLayoutFilterAndLevelDecodesToTheFrame) {
  constexpr long width = 37, height = 23;
  const struct {
    PngFilter filter;
    const char* name;
    int type;  // the row's filter type byte; -1: any, chosen a row
  } kFilters[] = {{PngFilter::none, "none", 0}, {PngFilter::sub, "sub", 1},
                  {PngFilter::up, "up", 2},     {PngFilter::paeth, "paeth", 4},
                  {PngFilter::adaptive, "adaptive", -1}};
  for (const Layout& layout : kLayouts) {
    const int pixelBytes = layout.channels * layout.bits / 8;
    const Bytes frame = mixedPicture(width, height, pixelBytes, 7);
    const veltrane::detail::PngPicture picture{width, height, layout.channels, layout.bits, frame};
    const Bytes expected = pngOrder(frame, layout.bits);
    for (const auto& f : kFilters)
      for (int level : {1, 9}) {
        SCOPED_TRACE(std::string(layout.name) + " " + f.name + " level " + std::to_string(level));
        const Bytes png = veltrane::detail::encodePngPicture(picture, level, f.filter);
        const Png decoded = decodePng(png);
        ASSERT_EQ("", decoded.failure);
        EXPECT_EQ(static_cast<png_uint_32>(width), decoded.width);
        EXPECT_EQ(static_cast<png_uint_32>(height), decoded.height);
        EXPECT_EQ(layout.bits, decoded.bitDepth);
        EXPECT_EQ(layout.colourType, decoded.colourType);
        EXPECT_EQ(expected, decoded.pixels);
        const std::vector<int> types = rowFilters(png, width * pixelBytes, height);
        ASSERT_EQ(static_cast<size_t>(height), types.size());
        if (f.type >= 0) {
          EXPECT_EQ(std::vector<int>(height, f.type), types);
        } else {
          // Noise, gradients and repeated rows are each best served by another.
          EXPECT_GE(std::set<int>(types.begin(), types.end()).size(), 2u);
          for (int type : types) EXPECT_TRUE(type == 0 || type == 1 || type == 2 || type == 4);
        }
      }
    const veltrane::CameraInfo info = camera(layout.name, width, height, layout.format);
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(std::string(layout.name) + " encodeFramePng level " + std::to_string(level));
      const Bytes png = veltrane::encodeFramePng(info, frame, "f.png", level);
      const Png decoded = decodePng(png);
      ASSERT_EQ("", decoded.failure);
      EXPECT_EQ(expected, decoded.pixels);
      // The same frame as samples (Python's pictures) makes the same file.
      EXPECT_EQ(png, veltrane::encodeFramePng(veltrane::frameImage(info, frame, "f.png"), level));
    }
  }
}

// A frame buffer larger than the picture (a camera's padded buffer): only the
// picture is written.
TEST(FramePngTest, OnlyThePictureOfALargerFrameBufferIsWritten) {
  Bytes frame = mixedPicture(5, 4, 2, 3);
  const Bytes picture = frame;
  frame.resize(frame.size() + 13, 0xAB);
  const Png decoded = decodePng(veltrane::encodeFramePng(
      camera("g16", 5, 4, veltrane::PixelFormat::grey16), frame, "f.png"));
  ASSERT_EQ("", decoded.failure);
  EXPECT_EQ(pngOrder(picture, 16), decoded.pixels);
}

// A grab's encoder pool: many frames of several cameras on threads at once,
// each the same file a single thread writes.
TEST(FramePngTest, FramesEncodedOnThreadsAtOnceEqualOneThreadsOutput) {
  struct Case {
    veltrane::CameraInfo info;
    Bytes frame;
    int level;
    Bytes alone;
  };
  std::vector<Case> cases;
  const long sizes[][2] = {{64, 48}, {1, 1}, {201, 9}, {8, 120}};
  for (const Layout& layout : kLayouts)
    for (const auto& size : sizes)
      for (int level : {0, veltrane::defaultPngLevel, 4, 9}) {
        Case c{camera(layout.name, size[0], size[1], layout.format),
               mixedPicture(size[0], size[1], layout.channels * layout.bits / 8,
                            static_cast<std::uint32_t>(cases.size() + 1)),
               level,
               {}};
        c.alone = veltrane::encodeFramePng(c.info, c.frame, "f.png", level);
        cases.push_back(std::move(c));
      }
  constexpr int kThreads = 8, kRounds = 3;
  std::vector<std::vector<Bytes>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread its own order, so that different cameras meet.
      for (int round = 0; round < kRounds; ++round)
        for (size_t k = 0; k < cases.size(); ++k) {
          const Case& c = cases[(k * (t + 1) + round) % cases.size()];
          made[t].push_back(veltrane::encodeFramePng(c.info, c.frame, "f.png", c.level));
        }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    size_t n = 0;
    for (int round = 0; round < kRounds; ++round)
      for (size_t k = 0; k < cases.size(); ++k, ++n)
        EXPECT_EQ(cases[(k * (t + 1) + round) % cases.size()].alone, made[t][n])
            << "thread " << t << ", frame " << n;
  }
}

TEST(FramePngTest, ALevelOutsideZeroToNineAndAShortFrameAreRefused) {
  HostRoot root;
  ASSERT_TRUE(root.made());
  const veltrane::CameraInfo grey = camera("g8", 4, 3, veltrane::PixelFormat::grey8);
  const Bytes frame(12, 0x40);
  for (int level : {-1, 10, 99}) {
    SCOPED_TRACE(level);
    const veltrane::Error error =
        errorOf([&] { veltrane::encodeFramePng(grey, frame, "out/f.png", level); });
    EXPECT_EQ("frameFormatE", error.key());
    EXPECT_NE(std::string::npos, error.text().find("out/f.png")) << error.text();
    EXPECT_NE(std::string::npos, error.text().find(std::to_string(level))) << error.text();
    // Through writeFrameFile: refused before a file is made.
    const std::string file = root.file("level.png");
    veltrane::FrameFileOptions options;
    options.pngLevel = level;
    const veltrane::Error written =
        errorOf([&] { veltrane::writeFrameFile(file, grey, frame, options); });
    EXPECT_EQ("frameFormatE", written.key());
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  const veltrane::Error shortFrame =
      errorOf([&] { veltrane::encodeFramePng(grey, Bytes(11, 0), "out/f.png"); });
  EXPECT_EQ("frameFormatE", shortFrame.key());
  EXPECT_NE(std::string::npos, shortFrame.text().find("\"g8\"")) << shortFrame.text();
  EXPECT_EQ("frameFormatE",
            errorOf([&] { veltrane::encodeFramePng(veltrane::frameImage(grey, frame, "f"), 10); })
                .key());
  veltrane::CameraInfo deep = grey;
  deep.depth = 12;
  EXPECT_EQ("frameFormatE",
            errorOf([&] { veltrane::encodeFramePng(deep, frame, "out/f.png"); }).key());
}

}  // namespace
