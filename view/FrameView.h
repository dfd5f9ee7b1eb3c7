// What the page shows of a frame, made beside the frame on the server: its
// histogram and an 8-bit picture of any rectangle at the screen's size and
// display levels, so that a browser receives what its screen needs rather
// than every sample; and the samples of a rectangle at full depth, for the
// values the page reads.
//
//   ViewRequest asked{.x = 0, .y = 0, .width = 1920, .height = 1080,
//                     .columns = 960, .rows = 540, .black = 0, .white = 255};
//   ViewPicture shown = viewOf(camera, bytes, asked, nullptr);
//   FrameHistogram h = histogramOf(camera, bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Veltrane/Host.h"

// 256 bins a channel over the whole stored range (bin = value >> (depth - 8)),
// with each channel's minimum, maximum, mean and count of saturated samples
// (those at the stored range's top).
struct FrameHistogram {
  int channels = 1;
  std::vector<std::uint32_t> counts;  // 256 a channel, channel after channel
  std::vector<long> min, max;
  std::vector<double> mean;
  std::vector<std::uint64_t> saturated;
};

FrameHistogram histogramOf(const veltrane::CameraInfo& camera,
                           std::span<const unsigned char> bytes);

// A grey camera behind a 2 x 2 colour filter, demosaicked bilinearly: each
// pixel's own colour is its sample, each other colour the rounded mean of
// that colour's samples among its 3 x 3 neighbours inside the picture.
// Red, green, blue a pixel, at the samples' depth.
std::vector<std::uint16_t> demosaicOf(const veltrane::CameraInfo& camera,
                                      std::span<const unsigned char> bytes);

// The rectangle x, y, width, height of the frame (clipped to it) as
// columns x rows pixels (no more than the rectangle has samples: each pixel
// the mean of the samples it covers), each sample mapped to 0 at `black`
// and below, 255 at `white` and above, linearly between.
struct ViewRequest {
  long x = 0, y = 0, width = 0, height = 0;
  long columns = 0, rows = 0;
  long black = 0, white = 255;
};

struct ViewPicture {
  long x = 0, y = 0, width = 0, height = 0;  // the rectangle, as clipped
  long columns = 0, rows = 0;
  int channels = 1;  // 1 grey, 4 red, green, blue, opaque
  long black = 0, white = 255;
  std::vector<unsigned char> pixels;
};

// `colours` is demosaicOf()'s result for a camera with a colour filter (the
// picture is then in colour), else null.
ViewPicture viewOf(const veltrane::CameraInfo& camera, std::span<const unsigned char> bytes,
                   const ViewRequest& request, const std::vector<std::uint16_t>* colours);

// The bytes of the rectangle x, y, width, height (within the frame) as the
// frame has them, row after row.
std::vector<unsigned char> regionOf(const veltrane::CameraInfo& camera,
                                    std::span<const unsigned char> bytes, long x, long y,
                                    long width, long height);

// The samples along the line from x0, y0 to x1, y1 (within the frame), as
// the frame has them: max(|x1 - x0|, |y1 - y0|) + 1 points, point k at
// (x0, y0) + (x1 - x0, y1 - y0) x k / that count less one, rounded halves up.
std::vector<unsigned char> lineOf(const veltrane::CameraInfo& camera,
                                  std::span<const unsigned char> bytes, long x0, long y0, long x1,
                                  long y1);

// Whether the camera's samples are to be shown demosaicked.
bool mosaicked(const veltrane::CameraInfo& camera);
