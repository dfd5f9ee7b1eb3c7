// Scenes: what the sensor looks at, as a brightness from 0 to 1 a sensor
// pixel and channel at a moment; Illumination (photons a pixel a second at
// brightness 1) makes it light. A grey sensor sees the luminance
// 0.25 R + 0.5 G + 0.25 B of a colour scene.
//
//   bars     vertical bars 64 pixels wide, eight colours (grey levels on a
//            grey sensor), moving right at Speed pixels a second
//   checker  squares of 64 pixels, brightness 0.9 and 0.1, moving likewise
//   ramp     red rising left to right, green top to bottom, blue falling
//   spot     a Gaussian spot (sigma an eighth of the sensor's height) on
//            0.05, on a Lissajous path of periods 7 s and 5 s
//   image    the picture File (root's Images/ first, then the name itself):
//            raw, PNG or TIFF (ImageFiles.h), scaled to the sensor
//   sequence the pages of File, a multi-page TIFF or a folder of PNG files,
//            shown at SequenceRate pages a second from selection, looped: page
//            floor(t x rate) mod pages at moment t
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImageFiles.h"

enum class QorPixelFormat { mono8, mono10, mono12, mono16, bayerRG8, bayerRG12, rgb8 };

struct QorSceneLayout {
  QorPixelFormat format = QorPixelFormat::mono12;
  int adcBits = 12;
  int sensorWidth = 0, sensorHeight = 0;
  int offsetX = 0, offsetY = 0;
  int width = 0, height = 0;  // of the frame, in binned pixels
  int binning = 1;

  bool colourScene() const { return format == QorPixelFormat::bayerRG8 ||
                                    format == QorPixelFormat::bayerRG12 || format == QorPixelFormat::rgb8; }
  bool bayer() const { return format == QorPixelFormat::bayerRG8 || format == QorPixelFormat::bayerRG12; }
  int channels() const { return format == QorPixelFormat::rgb8 ? 3 : 1; }
  int bytesPerSample() const { return adcBits > 8 ? 2 : 1; }
  long long frameBytes() const {
    return static_cast<long long>(width) * height * channels() * bytesPerSample();
  }
};

enum class QorPattern { bars, checker, ramp, spot, image, sequence };

class QorScene {
public:
  QorPattern pattern = QorPattern::bars;
  double speed = 0.0;  // pixels a second
  // An image or sequence scene's pictures.
  QorScenePages pictures;
  double sequenceRate = 10.0;  // pages a second

  // Brightness of sensor row y, pixels x0 ... x0 + count - 1, channel c (0 to
  // 2; -1 the luminance), `seconds` after selection, into `out`.
  void brightness(int sensorWidth, int sensorHeight, int y, int x0, int count, int c,
                  double seconds, float* out) const;
};
