// QorFrameSynthesis: the fast path of QorSample1Acq::acquireFrame. It makes the
// same bytes as the driver's checked form, over raw memory, in about the time
// of a plain copy of the frame where no gain stage applies and in well under
// two where one does:
//
//   QorFrameLayout layout{.packedColour = false, .width = 640, .height = 480,
//                         .depth = 8, .shift = 17, .offset = {4.5f}, .gain = {1.5f}};
//   if (!synthesis.makeFrame(layout, image.data(), image.size(), frame.data(), frame.size()))
//     ...;  // image or frame too small for the layout: take the checked form
//
// How:
// - Each row is the image row scrolled left: at most two blocks, each copied
//   and passed through the gain stage in one go.
// - The gain stage of a channel is a function of the sample value alone: a
//   lookup table. Byte tables (256 entries) are made for every frame; the
//   16-bit table (65536 entries) is kept and made again only when offset or
//   gain change. Offset 0 and gain 1, or a table that maps every value to
//   itself, leave the plain copy.
// - Where the processor has AVX2 (chosen at run time), the stage is integer
//   arithmetic instead, 32 bytes at a time. For a finite offset and a gain
//   above 0 it is a rational floor, ⌊max(v − ⌈offset⌉, 0) · gain⌋ clamped:
//   byte-wise, a 16-bit multiply and shift, planned per frame and taken only
//   where the kernel run over all 256 values gives the table (packed colour
//   with constants per channel that repeat every 96 bytes); 16-bit grey,
//   exact 32-bit fixed point wherever v − offset is exact in double and
//   stays within 16 bits, or for gains below 2 one 16-bit multiply where
//   that gives the fixed point's value for all 65536 samples (a plan kept
//   while offset and gain stay). Stores are aligned where the block allows.
//   What no plan covers (NaN, infinities, gains of 0
//   or below, offsets out of range, the rare gain a 16-bit multiplier misses)
//   takes the tables, applied with byte shuffles, or the stage's own
//   double-precision operations. Every path gives the same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Qor/Types.h"

namespace QorGainKernels {
struct SamplePlan;
}

// The gain stage's rule, one definition for the checked form and the fast path.
namespace QorGainStage {
// Truncates toward zero into the 32-bit range, saturating at its ends. A NaN
// (a NaN offset or gain, or 0 × infinity) has no place in the range and is
// taken as 0, a black sample.
inline QorLong truncated(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<QorLong>(x);
}

// What the stage makes of sample value v: offset subtracted, then gain
// multiplied, each result truncated on its own (two truncations, no rounding),
// then clamped to 0 … maximum.
inline QorLong value(unsigned v, float offset, float gain, QorLong maximum) {
  const QorLong a = truncated(static_cast<double>(v) - static_cast<double>(offset));
  const QorLong b = truncated(static_cast<double>(a) * static_cast<double>(gain));
  return std::max(QorLong{0}, std::min(maximum, b));
}

// The byte-wise stage's clamp, min(2^depth − 1, 255): it stores bytes.
inline QorLong byteMaximum(QorLong depth) {
  if (depth <= 0) return 0;
  if (depth >= 8) return 255;
  return (QorLong{1} << depth) - 1;
}
}  // namespace QorGainStage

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

// The instruction sets frames can be made with: any x86-64, or with AVX2.
enum class QorInstructionSet { portable, avx2 };

// How the last frame's samples were made.
enum class QorFrameKernel {
  none,             // no frame made yet, or refused
  copy,             // the stage maps every value to itself
  byteTable,        // 256-entry tables, one or one per channel
  byteMultiplier,   // integer multiply, offsets added or subtracted on bytes
  byteShifted,      // the same, then a shift
  byteLaneOffset,   // multiply and shift with room in 16-bit lanes for offsets below 0
  sampleTable,      // the 65536-entry table
  sampleDouble,     // the stage's double-precision operations
  sampleFixedPoint, // exact 32-bit fixed point in 16-bit lanes
  sampleMultiplier, // one 16-bit multiply, where it gives the fixed point's values
};

const char* nameOf(QorFrameKernel kernel);

class QorFrameSynthesis {
public:
  QorFrameSynthesis();
  ~QorFrameSynthesis();

  // Writes the frame of `layout` from `image` into `target`, bytes beyond the
  // frame's pixels passed through the gain stage in place, and returns true.
  // Returns false, having written nothing, when the image or the target is
  // smaller than the frame, or when the two overlap.
  bool makeFrame(const QorFrameLayout& layout, const unsigned char* image, std::size_t imageBytes,
                 unsigned char* target, std::size_t targetBytes);

  // The kernel the last makeFrame took, for tests and benchmarks.
  QorFrameKernel lastKernel() const { return kernel; }

  // The instruction set in use: the widest the processor has, unless a test
  // chose another. Choosing one the processor lacks returns false and changes
  // nothing.
  static QorInstructionSet instructionSet();
  static bool useInstructionSet(QorInstructionSet set);

private:
  using ByteTable = std::array<unsigned char, 256>;

  // The offset and gain something was made for, as the floats' bit patterns
  // (so that a NaN matches itself), or none yet.
  class MadeFor {
  public:
    // Whether (offset, gain) differ from those held; holds them from now on.
    bool change(float offset, float gain) {
      const std::uint32_t o = std::bit_cast<std::uint32_t>(offset);
      const std::uint32_t g = std::bit_cast<std::uint32_t>(gain);
      const bool changed = !valid || o != offsetBits || g != gainBits;
      valid = true;
      offsetBits = o;
      gainBits = g;
      return changed;
    }

  private:
    bool valid = false;
    std::uint32_t offsetBits = 0;
    std::uint32_t gainBits = 0;
  };

  // Sets `table` and returns whether it maps every byte to itself.
  static bool makeByteTable(ByteTable& table, float offset, float gain, QorLong maximum);
  // The 16-bit table for `offset` and `gain`, made again only when they change.
  const unsigned short* sampleTableFor(float offset, float gain);
  // The 16-bit plan for `offset` and `gain`, or null where they have none;
  // made again only when they change.
  const QorGainKernels::SamplePlan* samplePlanFor(float offset, float gain);

  ByteTable byteTables[3];
  QorFrameKernel kernel = QorFrameKernel::none;
  std::vector<unsigned short> sampleTable;
  MadeFor sampleTableMadeFor;
  bool sampleTableIsIdentity = false;
  std::unique_ptr<QorGainKernels::SamplePlan> samplePlan;
  MadeFor samplePlanMadeFor;
  bool samplePlanHeld = false;
};
