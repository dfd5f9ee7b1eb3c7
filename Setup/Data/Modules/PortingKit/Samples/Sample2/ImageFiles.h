// Pictures of the image and sequence scenes, read once at selection and
// scaled to the sensor (nearest pixel): a raw file (sensor-sized, one byte a
// grey pixel or three of colour), a PNG (8 or 16 bits, grey or colour; an
// alpha channel is dropped), a TIFF (8 or 16 bits a sample, 1 or 3 samples a
// pixel, contiguous; every page of a multi-page file) or a folder of PNG
// files (in name order). Samples are kept as fractions of their range in 16
// bits: v / 255 of an 8-bit sample is exactly 257 v / 65535.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct QorScenePages {
  int channels = 1;  // 1 or 3, interleaved
  std::vector<std::vector<std::uint16_t>> pages;  // each sensor-sized
};

// A picture that cannot be used, with what is wrong (the file named).
struct QorImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The pages of `path` scaled to width x height with `channels` (1 or 3)
// samples a pixel: a colour picture on a grey sensor becomes its luminance
// 0.25 R + 0.5 G + 0.25 B, a grey one on a colour sensor grey in all three.
// A raw file has the sensor's size and `channels` bytes a pixel. Only the
// first page unless `allPages`. Raises QorImageError.
QorScenePages qorReadScenePages(const std::string& path, int width, int height, int channels,
                                bool allPages);
