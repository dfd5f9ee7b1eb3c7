// A frame as the image writers see it: rows of pixels of one channel (grey) or
// three (red, green, blue), 8 or 16 bits a sample, each sample a plain number.
//
//   FrameImage image = frameImage(driver.camera(), frame, "out/grey.png");
//   writePng("out/grey.png", image);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Qor/Buffer.h"
#include "Qor/Camera.h"

struct FrameImage {
  long width = 0;
  long height = 0;
  int channels = 1;                    // 1 grey, 3 red, green, blue
  int bits = 8;                        // 8 or 16
  std::vector<std::uint16_t> samples;  // row by row, channels interleaved

  std::uint16_t maxValue() const { return bits == 8 ? 255 : 65535; }
};

// Reads `frame` by the camera's layout: 8-bit grey bytes, 16-bit grey samples
// in the machine's byte order (as the driver copies them), or packed colour
// with channel 0 as red. Refuses other layouts, and a frame smaller than the
// camera's geometry, with "frameFormatE" naming `file` and the camera.
FrameImage frameImage(QorCamera& camera, const QorBuffer<unsigned char>& frame,
                      const std::string& file);
