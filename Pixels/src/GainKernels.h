// The gain stage in integer arithmetic, 32 bytes at a time with AVX2: the
// plans a PixelPlan makes when its offsets and gains change, and the kernels
// that carry them out over rows' blocks. Private to the pixel library.
//
//   BytePlan plan;
//   if (QorGainKernels::planBytes(plan, offsets, gains, channels, maximum, tables))
//     QorGainKernels::mapMultipliedAvx2(rows, plan, tables);  // else the tables
//
#pragma once

#include "PixelBlocks.h"

namespace QorGainKernels {
using QorPixelBlocks::ByteTable;
using QorPixelBlocks::Rows;

// The frame's blocks as they are, with AVX2: for rows the scroll splits, where
// memcpy's start on every short, unaligned block costs more than the copy.
void copyAvx2(const Rows& rows);

// The byte-wise stage in integer arithmetic. For a finite offset o and a gain
// g > 0, v − o truncated and clamped below at 0 is max(v − K, 0) with
// K = ⌈o⌉ (where double(v) − double(o) is exact), and the stage's value is
// ⌊max(v − K, 0) · g⌋ clamped: a rational floor. In 16-bit lanes,
//
//   w = (256 v >> q) + A − S, saturating at both ends
//   z = mulhi(mulhi(w, m), 2^(16−s)) = ⌊w · m / 2^(16+s)⌋
//
// with S = K · 2^(8−q) for K ≥ 0, A = −K · 2^(8−q) for K < 0 (q makes room
// for v − K above 255), and m/2^(8+q+s) standing in for g. The m that give
// ⌊a · g⌋ for every a form an interval around g · 2^(8+q+s), so at the
// finest scale only its floor and ceiling need trying. The second mulhi is a
// shift; a multiply by 2^(16−s) where the channels of packed colour need
// different shifts.
//
// Where g · 2^16 or g · 2^8 is near enough an integer (gains 1/2 up to 1;
// gains of few bits such as 1.25), the product needs no shift: a in the low
// byte of its lane, or a · 256, times m (scale "low", "high"); else the
// lanes hold a · 256 and the shift follows (scale "shifted").
//
// A gain of 1 or more clamps every a from 255 / g on, so there an offset
// below 0 can be added to the byte with saturation instead ("raise"), and
// the lanes need no room (q = 0).
//
// Whether a plan holds is decided when it is made, by running the kernel over all
// 256 byte values against the stage's own table: a plan that differs
// anywhere is not taken.
enum class ByteScale { shifted, high, low };

// The constants of a 32-byte vector whose first byte is channel `phase`.
// After unpacking, 16-bit lane l of the low half holds byte l (l < 8) or
// l + 8, of the high half byte l + 8 or l + 16.
struct ByteLanes {
  alignas(32) unsigned char raise[32];
  alignas(32) unsigned char subtract[32];  // S / 256, for the byte-wise subtraction
  alignas(32) unsigned short add[2][16];
  alignas(32) unsigned short subtract16[2][16];
  alignas(32) unsigned short multiplier[2][16];
  alignas(32) unsigned short scale[2][16];  // 2^(16−s)
};

struct BytePlan {
  ByteLanes phase[3];  // a vector starting at block byte i takes phase[i % 3]
  unsigned shift = 0;  // q
  unsigned char maximum = 255;
  int form = 0;  // 0: S only, 1: raise and S on bytes, 2: A and S in the lanes
  ByteScale scale = ByteScale::shifted;  // of every channel
  bool uniform = true;                   // every channel alike: one phase will do
  int commonShift = 0;                   // s of every channel, or 0 where they differ
};

// A plan for the channels' tables, or false where any channel has none (the
// tables are then the way). Only with AVX2.
bool planBytes(BytePlan& plan, const float* offsets, const float* gains, int channels,
               unsigned maximum, const ByteTable* tables);

// The frame's blocks through the plan, with AVX2.
void mapMultipliedAvx2(const Rows& rows, const BytePlan& plan, const ByteTable* tables);

// 16-bit samples in exact fixed point. For a finite offset o, where
// double(v) − double(o) is exact (o = 0 or 2^−13 ≤ |o| ≤ 2^28), the first
// truncation clamped at 0 is a = max(v − K, 0), K = ⌈o⌉, and for a gain
// g > 0 the stage's value is ⌊a · g⌋ clamped to 65535 (a · g is exact in
// double). With g = h · 2^e, h in [0.5, 1), F = h · 2^32 is an integer of 24
// significant bits, and in 16-bit pieces, F = F1 · 2^16 + F0,
//
//   a · F = (mulhi(a, F1) + c) · 2^32 + r · 2^16 + mullo(a, F0)
//
// where r + c · 2^16 = mullo(a, F1) + mulhi(a, F0). The low piece never
// reaches the result, so ⌊a · g⌋ = u >> −e for g < 1, u = mulhi(a, F1) + c,
// and (u << e) | (r >> (16 − e)) for g ≥ 2, saturated where u has bits at
// 16 − e or above. An offset below 0 makes a = v − K up to 2^28 + 65535: for
// g ≥ 1, a saturated at 65535 gives 65535 as the rule does.
//
// For g < 1 there ("lifted"), with k = −K and, for g ≥ 2^−9, the integer
// F = g · 2^32 < 2^32: k · F = I · 2^32 + Φ, and
//
//   ⌊(v + k) · g⌋ = I + W,  W = ⌊(v · F + Φ) / 2^32⌋ ≤ 65535,
//
// W in 16-bit pieces with Φ = Φ1 · 2^16 + Φ0: the low piece v · F0 + Φ0
// carries c0 into mulhi(v, F0) (which stays below 65535), that sum and
// mullo(v, F1) and Φ1 carry into mulhi(v, F1). I + W saturates at 65535.
// Down to g ≥ 2^−24, F = g · 2^(32+t) is whole below 2^24 for t = −8 − e:
// then k · F = I · 2^(32+t) + Φ, Φ = Φ2 · 2^32 + Φ1 · 2^16 + Φ0, and
// W = (W' + Φ2) >> t with W' the sum above taken without Φ2 (below 2^9).
//
// For 1 ≤ g < 2 ("plus"), ⌊a · g⌋ = a + ⌊a · (g − 1)⌋ with F = (g − 1) · 2^32
// taken as for g < 1 and the sum saturating: five operations fewer than
// the shifts and the overflow test.
//
// Where the gain is below 2 and not lifted, one multiply may do: with
// f = g − ⌊g⌋ and a 16-bit m, ⌊a · g⌋ = a · ⌊g⌋ + ⌊a · m / 2^(16+s)⌋
// (the sum saturating) whenever m/2^(16+s) is near enough f for every a. As
// for bytes, only the floor and ceiling of f · 2^(16+s) at the finest s need
// trying; the form is taken only where it gives the fixed point's value for
// all 65536 samples.
struct SamplePlan {
  unsigned short subtract = 0;    // K, for K ≥ 0
  unsigned short add = 0;         // −K, for K < 0
  unsigned short high = 0;        // F1
  unsigned short low = 0;         // F0
  int up = 0;                     // e, for g ≥ 2: 2 … 14
  int down = 0;                   // −e, for g < 1: 0 … 16
  bool lifted = false;            // the form for an offset below 0 and g < 1
  bool plus = false;              // 1 ≤ g < 2: F for g − 1, a added
  unsigned short base = 0;        // I, at most 65535
  unsigned short phiHigh = 0;     // Φ1
  unsigned short carryLow = 0;    // 65535 − Φ0: v · F0's low piece above it carries
  unsigned short phiTop = 0;      // Φ2, below 2^t
  int liftShift = 0;              // t: 0 … 15
  bool single = false;            // the one-multiply form
  unsigned short multiplier = 0;  // m
  int multiplierShift = 0;        // s
};

// False where the offset or gain is outside what the fixed point covers. The
// search for the one-multiply form runs the kernels over every sample value:
// worth keeping the plan while offset and gain stay.
bool planSamples(SamplePlan& plan, float offset, float gain);

// The frame's blocks through the plan, with AVX2; offset and gain for samples
// no vector covers.
void mapFixedPointAvx2(const Rows& rows, const SamplePlan& plan, float offset, float gain);
}  // namespace QorGainKernels
