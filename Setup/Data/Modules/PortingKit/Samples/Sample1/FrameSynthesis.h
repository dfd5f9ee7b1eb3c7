// QorFrameSynthesis: the fast path of QorSample1Acq::acquireFrame, the
// camera's test image scrolled and passed through the gain stage by the
// pixel library (Veltrane/Pixels.h) in one pass over raw memory. It makes the
// same bytes as the driver's checked form:
//
//   QorFrameLayout layout{.packedColour = false, .width = 640, .height = 480,
//                         .depth = 8, .shift = 17, .offset = {4.5f}, .gain = {1.5f}};
//   if (!synthesis.makeFrame(layout, image.data(), image.size(), frame.data(), frame.size()))
//     ...;  // image or frame too small for the layout: take the checked form
//
// What is particular to this driver: grey of 8 and 16 bits and packed colour
// are scrolled, grey of other depths is not; the byte-wise stage clamps to
// min(2^depth − 1, 255); and the bytes beyond the frame's pixels pass through
// the stage in place.
#pragma once

#include <cstddef>

#include "Qor/Types.h"
#include "Veltrane/Pixels.h"

// What the driver reads from the camera for one frame.
struct QorFrameLayout {
  bool packedColour = false;  // three interleaved bytes a pixel; else grey
  QorLong width = 0;
  QorLong height = 0;
  QorLong depth = 8;
  long long shift = 0;  // pixels to the left; negative to the right
  float offset[3] = {0.0f, 0.0f, 0.0f};  // per channel; grey uses channel 0
  float gain[3] = {1.0f, 1.0f, 1.0f};
};

// The depth of the byte-wise stage of a camera of `depth` bits, for the
// pixel library: its clamp is min(2^depth − 1, 255).
inline int byteDepthOf(QorLong depth) {
  return depth <= 0 ? 0 : depth >= 8 ? 8 : static_cast<int>(depth);
}

class QorFrameSynthesis {
public:
  // Writes the frame of `layout` from `image` into `target`, bytes beyond the
  // frame's pixels passed through the gain stage in place, and returns true.
  // Returns false, having written nothing, when the image or the target is
  // smaller than the frame, or when the two overlap.
  bool makeFrame(const QorFrameLayout& layout, const unsigned char* image, std::size_t imageBytes,
                 unsigned char* target, std::size_t targetBytes);

  // The plan of the last frame made.
  const veltrane::PixelPlan& plan() const { return pixels; }

private:
  // Kept from frame to frame: made again only where offset or gain change.
  veltrane::PixelPlan pixels;
};
