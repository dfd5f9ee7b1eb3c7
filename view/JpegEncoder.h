// JPEG for display: 8 bits a sample whatever the camera's depth (16-bit
// samples keep their top byte), grey as one channel, colour as RGB.
#pragma once

#include <vector>

#include "Veltrane/Images.h"

class JpegEncoder {
public:
  explicit JpegEncoder(int quality = 85);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  std::vector<unsigned char> encode(const veltrane::FrameImage& image);

private:
  void* handle;
  int quality;
  std::vector<unsigned char> display;  // the 8-bit samples, reused
};
