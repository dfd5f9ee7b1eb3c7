// The pixel library: a driver's offset and gain stage and its scroll copy,
// exact to the one-sample rule below and about as fast as a copy of the rows
// (AVX2 where the processor has it, chosen at run time). A static library:
// link Veltrane::Pixels and nothing more is loaded at run time.
//
//   const float offsets[] = {4.5f}, gains[] = {1.5f};
//   veltrane::PixelPlan plan(8, 1, offsets, gains);       // 8-bit grey
//   plan.apply({.to = frame, .from = image, .rowBytes = 640, .count = 480});
//
// A plan is made for one (depth, channels, offsets, gains); set() makes it
// again for others, keeping its memory and whatever of it still holds, so a
// driver keeps one plan and calls set() before each frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace veltrane {

// The stage's rule for one sample value v: offset subtracted, then gain
// multiplied, each result truncated toward zero on its own into the 32-bit
// range (saturating at its ends; a NaN is 0), then clamped to 0 … maximum.
inline std::int32_t pixelTruncated(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(x);
}

// The rule itself, for one sample: what every plan's kernels must give.
inline std::int32_t pixelValue(unsigned v, float offset, float gain, std::int32_t maximum) {
  const std::int32_t a = pixelTruncated(static_cast<double>(v) - static_cast<double>(offset));
  const std::int32_t b = pixelTruncated(static_cast<double>(a) * static_cast<double>(gain));
  return std::max(std::int32_t{0}, std::min(maximum, b));
}

// The clamp of a plan of `depth` bits: 65535 for 16, 2^depth − 1 for 0 … 8.
inline std::int32_t pixelMaximum(int depth) {
  if (depth == 16) return 65535;
  return depth <= 0 ? 0 : (std::int32_t{1} << std::min(depth, 8)) - 1;
}

// Rows of bytes, each the source row scrolled left by shiftBytes: target
// row r is source bytes shiftBytes … rowBytes − 1 of row r, then 0 …
// shiftBytes − 1. Rows lie end to end in both, and each starts at channel 0.
// `from` may be `to` (in place) where shiftBytes is 0; otherwise the two must
// not overlap.
struct PixelRows {
  unsigned char* to = nullptr;          // the target rows
  const unsigned char* from = nullptr;  // the source rows
  std::size_t rowBytes = 0;    // even for 16-bit samples
  std::size_t count = 0;       // rows
  std::size_t shiftBytes = 0;  // 0, or whole pixels below rowBytes, itself whole pixels
};

// One offset and gain stage, made for its depth, channels, offsets and gains
// (see the top of this file), applied to rows with apply().
class PixelPlan {
public:
  // 8-bit grey with offset 0 and gain 1: a plain copy.
  PixelPlan();
  // See set().
  PixelPlan(int depth, int channels, std::span<const float> offsets,
            std::span<const float> gains);
  // A moved-from plan may be set() again or destroyed, nothing else.
  PixelPlan(PixelPlan&&) noexcept;
  PixelPlan& operator=(PixelPlan&&) noexcept;
  ~PixelPlan();

  // depth 16: 16-bit samples in the machine's byte order, one channel; depth
  // 0 … 8: one byte a sample, clamped to 2^depth − 1; channels 1 or, for
  // bytes, 3 interleaved (pixel bytes k = 0, 1, 2 take channel k). One
  // offset and gain for every channel, or one a channel. Anything else
  // raises std::invalid_argument naming the argument, the plan unchanged.
  void set(int depth, int channels, std::span<const float> offsets, std::span<const float> gains);

  // The bytes of a pixel: 2 for 16-bit samples, else the channels.
  std::size_t pixelBytes() const;

  // Every sample of `rows` through the stage: the scroll copy and the gain
  // stage in one pass. A row that ends inside a pixel (unscrolled bytes
  // only) gives its last bytes the pixel's first channels. Rows that break
  // PixelRows' rules raise std::invalid_argument before anything is written.
  // Nothing is allocated.
  void apply(const PixelRows& rows) const;

private:
  friend struct PixelPlanTesting;
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace veltrane
