#include "FrameSynthesis.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

namespace {

using ByteTable = std::array<unsigned char, 256>;

using QorGainStage::byteMaximum;

// The stage's value of v as the tables hold it.
unsigned gainOffsetValue(unsigned v, float offset, float gain, QorLong maximum) {
  return static_cast<unsigned>(QorGainStage::value(v, offset, gain, maximum));
}

// Rows of a frame, each its source row scrolled left by shiftBytes: source
// bytes shiftBytes … rowBytes − 1, then 0 … shiftBytes − 1.
struct Rows {
  unsigned char* to;
  const unsigned char* from;
  std::size_t rowBytes;
  std::size_t count;
  std::size_t shiftBytes;
};

// Calls map(to, from, n) for the two block copies of each row. Every block
// starts at a whole pixel of its row, so packed colour blocks start at
// channel 0.
template <class Map>
void forEachBlock(const Rows& rows, const Map& map) {
  const std::size_t head = rows.rowBytes - rows.shiftBytes;
  for (std::size_t row = 0; row < rows.count; ++row) {
    unsigned char* to = rows.to + row * rows.rowBytes;
    const unsigned char* from = rows.from + row * rows.rowBytes;
    map(to, from + rows.shiftBytes, head);
    if (rows.shiftBytes != 0) map(to + head, from, rows.shiftBytes);
  }
}

void copyBlock(unsigned char* to, const unsigned char* from, std::size_t n) {
  std::memcpy(to, from, n);
}

// 16-bit samples at any address, in the machine's byte order. n is even.
struct SampleLookup {
  const unsigned short* table;
  void operator()(unsigned char* to, const unsigned char* from, std::size_t n) const {
    const unsigned short* const entry = table;  // not reloaded after every store
    for (std::size_t i = 0; i < n; i += 2) {
      unsigned short sample;
      std::memcpy(&sample, from + i, 2);
      sample = entry[sample];
      std::memcpy(to + i, &sample, 2);
    }
  }
};

// Byte lookups one at a time. `to` may be `from` (in place), not otherwise
// overlap it; so for the vector forms below.
struct GreyLookup {
  const ByteTable& table;
  void operator()(unsigned char* to, const unsigned char* from, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) to[i] = table[from[i]];
  }
};

// Byte k of every pixel through table k; the block starts at channel 0.
struct PixelLookup {
  const ByteTable* table;  // three
  void operator()(unsigned char* to, const unsigned char* from, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) to[i] = table[i % 3][from[i]];
  }
};

void mapGreyPortable(const Rows& rows, const ByteTable& table) {
  forEachBlock(rows, GreyLookup{table});
}
void mapPixelsPortable(const Rows& rows, const ByteTable* tables) {
  forEachBlock(rows, PixelLookup{tables});
}

// AVX2 has no byte gather, but vpshufb looks up 32 bytes at once in a
// 16-entry table held in a register (per 128-bit lane), by the low 4 bits of
// each index. A 256-entry table is 16 such parts.
struct ByteTableAvx2 {
  __m256i part[16];  // entries 16k … 16k + 15, in both lanes
};

__attribute__((target("avx2"))) void loadTable(ByteTableAvx2& vector, const ByteTable& table) {
  for (int k = 0; k < 16; ++k)
    vector.part[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data() + 16 * k)));
}

__attribute__((target("avx2"))) inline __m256i lookup(const ByteTableAvx2& table, __m256i x) {
  // vpshufb gives 0 for an index with the top bit set. Keeping bit 7 beside
  // the low 4 bits, the lower half's parts answer only for bytes below 128
  // and, with bit 7 flipped, the upper half's only for the others: an OR
  // joins each pair.
  const __m256i lower = _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0x8F)));
  const __m256i upper = _mm256_xor_si256(lower, _mm256_set1_epi8(static_cast<char>(0x80)));
  __m256i pick[8];
  for (int k = 0; k < 8; ++k)
    pick[k] = _mm256_or_si256(_mm256_shuffle_epi8(table.part[k], lower),
                              _mm256_shuffle_epi8(table.part[k + 8], upper));
  // Bits 4, 5 and 6 then choose among the 8, halving them. vpblendvb chooses
  // by each byte's top bit, so each bit is shifted up to it; the 16-bit
  // shifts carry bits of the byte below only into low bits.
  const __m256i bit4 = _mm256_slli_epi16(x, 3);
  const __m256i bit5 = _mm256_slli_epi16(x, 2);
  const __m256i bit6 = _mm256_slli_epi16(x, 1);
  for (int k = 0; k < 4; ++k) pick[k] = _mm256_blendv_epi8(pick[2 * k], pick[2 * k + 1], bit4);
  for (int k = 0; k < 2; ++k) pick[k] = _mm256_blendv_epi8(pick[2 * k], pick[2 * k + 1], bit5);
  return _mm256_blendv_epi8(pick[0], pick[1], bit6);
}

struct GreyLookupAvx2 {
  ByteTableAvx2 vector;
  const ByteTable& table;
  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), lookup(vector, x));
    }
    GreyLookup{table}(to + i, from + i, n - i);
  }
};

// vpshufb controls that sort 16 packed pixels (48 bytes, three 16-byte parts)
// by channel, so that each channel meets its own table, and put them back.
// An index with the top bit set gives 0, so the parts can be or-ed together.
struct PixelShuffles {
  signed char sort[3][3][32];    // [channel][part]: the part's bytes of that channel, by pixel
  signed char unsort[3][3][32];  // [part][channel]: the channel's bytes of that part, in place
};

constexpr PixelShuffles makePixelShuffles() {
  PixelShuffles s{};
  for (int channel = 0; channel < 3; ++channel)
    for (int part = 0; part < 3; ++part)
      for (int i = 0; i < 32; ++i) {
        const int place = i % 16;  // the same in both lanes
        // Sorted, byte `place` is pixel `place`'s byte of the channel, found
        // at byte `from` of the 48.
        const int from = 3 * place + channel;
        s.sort[channel][part][i] = static_cast<signed char>(from / 16 == part ? from % 16 : -128);
        // Unsorted, byte `place` of the part (byte `to` of the 48) is pixel
        // to / 3's byte of channel to % 3.
        const int to = 16 * part + place;
        s.unsort[part][channel][i] = static_cast<signed char>(to % 3 == channel ? to / 3 : -128);
      }
  return s;
}

constexpr PixelShuffles pixelShuffles = makePixelShuffles();

struct PixelLookupAvx2 {
  ByteTableAvx2 vector[3];
  const ByteTable* table;

  __attribute__((target("avx2"))) static __m256i control(const signed char (&bytes)[32]) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  }

  // 96 bytes a round: the low lanes hold bytes 0 … 47, the high lanes 48 … 95.
  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    std::size_t i = 0;
    for (; i + 96 <= n; i += 96) {
      __m256i part[3];
      for (int k = 0; k < 3; ++k)
        part[k] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16 * k))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48 + 16 * k)), 1);
      __m256i channel[3];
      for (int c = 0; c < 3; ++c) {
        __m256i sorted = _mm256_setzero_si256();
        for (int k = 0; k < 3; ++k)
          sorted = _mm256_or_si256(sorted,
                                   _mm256_shuffle_epi8(part[k], control(pixelShuffles.sort[c][k])));
        channel[c] = lookup(vector[c], sorted);
      }
      for (int k = 0; k < 3; ++k) {
        __m256i out = _mm256_setzero_si256();
        for (int c = 0; c < 3; ++c)
          out = _mm256_or_si256(
              out, _mm256_shuffle_epi8(channel[c], control(pixelShuffles.unsort[k][c])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16 * k), _mm256_castsi256_si128(out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48 + 16 * k),
                         _mm256_extracti128_si256(out, 1));
      }
    }
    PixelLookup{table}(to + i, from + i, n - i);  // i is a multiple of 3
  }
};

// With AVX2, 16-bit samples are computed rather than looked up: lookups in a
// 128 KiB table miss the first-level cache on almost every sample of a noisy
// image, while the stage's own double-precision operations, four samples at a
// time, give the same values at a steady pace. The clamp of the product to
// 0 … 65535 stands in for its saturating truncation, and turns a NaN product
// (a NaN gain, or 0 × an infinite one) into 0, as that does. Only the first
// truncation's saturation is not reproduced: the offset must keep it away.
struct SampleArithmeticAvx2 {
  float offset;
  float gain;

  static bool covers(float offset) { return std::fabs(offset) <= 0x1p30f; }  // false for NaN

  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    const __m256d o = _mm256_set1_pd(offset);
    const __m256d g = _mm256_set1_pd(gain);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top = _mm256_set1_pd(65535.0);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m128i v =
          _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + i)));
      const __m256d a = _mm256_round_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(v), o),
                                        _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      // Clamped before the truncation: the same as after it. vmaxpd gives its
      // second operand, 0, where the product is NaN.
      const __m256d b = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(a, g), zero), top);
      const __m128i r = _mm256_cvttpd_epi32(b);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi32(r, r));
    }
    for (; i < n; i += 2) {
      unsigned short sample;
      std::memcpy(&sample, from + i, 2);
      sample = static_cast<unsigned short>(gainOffsetValue(sample, offset, gain, 65535));
      std::memcpy(to + i, &sample, 2);
    }
  }
};

__attribute__((target("avx2"))) void mapSamplesAvx2(const Rows& rows, float offset, float gain) {
  forEachBlock(rows, SampleArithmeticAvx2{offset, gain});
}

__attribute__((target("avx2"))) void mapGreyAvx2(const Rows& rows, const ByteTable& table) {
  GreyLookupAvx2 map{{}, table};
  loadTable(map.vector, table);
  forEachBlock(rows, map);
}

__attribute__((target("avx2"))) void mapPixelsAvx2(const Rows& rows, const ByteTable* tables) {
  PixelLookupAvx2 map{{}, tables};
  for (int c = 0; c < 3; ++c) loadTable(map.vector[c], tables[c]);
  forEachBlock(rows, map);
}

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
// Whether a plan holds is decided per frame, by running the kernel over all
// 256 byte values against the stage's own table: a plan that differs
// anywhere is not taken.
enum class ByteScale { shifted, high, low };

struct ByteMultiplier {
  ByteScale scale = ByteScale::shifted;
  unsigned raise = 0;       // −K, added to the byte with saturation
  unsigned add = 0;         // A
  unsigned subtract = 0;    // S
  unsigned multiplier = 0;  // m
  int shift = 0;            // s = 1 … 16; 0 unless shifted
};

// Whether the plan's vector arithmetic gives `table` for all 256 values.
bool matches(const ByteMultiplier& c, unsigned q, unsigned maximum, const ByteTable& table);

// −⌈o⌉ where it is positive, 0 otherwise; -1 where no plan is tried.
long long offsetRoom(float offset, float gain) {
  if (!(gain > 0.0f) || !std::isfinite(gain) || !(std::fabs(offset) <= 1e6f)) return -1;
  return std::max(0LL, -static_cast<long long>(std::ceil(static_cast<double>(offset))));
}

bool planMultiplierAt(ByteMultiplier& c, long long k, float gain, unsigned q, unsigned maximum,
                      const ByteTable& table, int only) {
  c.raise = q == 0 ? static_cast<unsigned>(std::clamp(-k, 0LL, 255LL)) : 0;
  // Held as the lanes hold them, so that the check sees what they compute.
  c.add = q == 0 ? 0 : static_cast<unsigned>(std::min(65535LL, std::max(0LL, -k) << (8 - q)));
  c.subtract = static_cast<unsigned>(std::min(65535LL, std::max(0LL, k) << (8 - q)));
  if (c.scale != ByteScale::shifted) {
    c.shift = 0;
    const double scaled = std::ldexp(static_cast<double>(gain), c.scale == ByteScale::low ? 16 : 8);
    for (const double m : {std::floor(scaled), std::ceil(scaled)}) {
      if (m > 65535.0) continue;
      c.multiplier = static_cast<unsigned>(m);
      if (matches(c, q, maximum, table)) return true;
    }
    return false;
  }
  for (int s = only != 0 ? only : 16; s >= 1; --s) {
    const double scaled = std::ldexp(static_cast<double>(gain), static_cast<int>(8 + q) + s);
    if (std::ceil(scaled) > 65535.0 && s > 1 && only == 0) continue;
    c.shift = s;
    for (const double m : {std::floor(scaled), std::ceil(scaled)}) {
      if (m > 65535.0) continue;
      c.multiplier = static_cast<unsigned>(m);
      if (matches(c, q, maximum, table)) return true;
    }
    return false;  // the finest scale failed; coarser ones cannot do better
  }
  return false;
}

// At `scale`: if shifted, at the finest, or at shift `only` where that is
// not 0. q = 0 raises
// the byte for an offset below 0, other q add in the lanes. K is ⌈o⌉, or ⌊o⌋
// for an offset so small that v − o rounds to v.
bool planMultiplier(ByteMultiplier& c, ByteScale scale, float offset, float gain, unsigned q,
                    unsigned maximum, const ByteTable& table, int only = 0) {
  c.scale = scale;
  const double o = static_cast<double>(offset);
  const auto k = static_cast<long long>(std::ceil(o));
  return planMultiplierAt(c, k, gain, q, maximum, table, only) ||
         (std::floor(o) != std::ceil(o) &&
          planMultiplierAt(c, k - 1, gain, q, maximum, table, only));
}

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

// A plan for the channels' tables, or false where any channel has none.
bool planBytes(BytePlan& plan, const QorFrameLayout& layout, int channels, unsigned maximum,
               const ByteTable* tables) {
  long long room = 0;
  for (int k = 0; k < channels; ++k) {
    const long long r = offsetRoom(layout.offset[k], layout.gain[k]);
    if (r < 0) return false;
    room = std::max(room, r);
  }
  ByteMultiplier channel[3];
  // On bytes first, at the scales without a shift first; where that fails
  // for an offset below 0, in the lanes, with room for 255 + the largest −K.
  unsigned q = 0;
  bool held = false;
  for (const ByteScale scale : {ByteScale::low, ByteScale::high, ByteScale::shifted}) {
    held = true;
    for (int k = 0; k < channels && held; ++k)
      held = planMultiplier(channel[k], scale, layout.offset[k], layout.gain[k], 0, maximum,
                            tables[k]);
    if (held) break;
  }
  if (!held && room != 0) {
    while (q <= 8 && ((255 + room) << (8 - q)) > 65535) ++q;
    if (q == 0) q = 1;  // q = 0 is the byte form
    held = q <= 8;
    for (int k = 0; k < channels && held; ++k)
      held = planMultiplier(channel[k], ByteScale::shifted, layout.offset[k], layout.gain[k], q,
                            maximum, tables[k]);
  }
  if (!held) return false;
  for (int k = channels; k < 3; ++k) channel[k] = channel[0];
  // One shift for all lanes is cheaper than a multiply: the coarsest of the
  // channels' finest scales, where every channel still holds there.
  int shift = std::min({channel[0].shift, channel[1].shift, channel[2].shift});
  ByteMultiplier common[3];
  for (int k = 0; k < channels && shift != 0; ++k)
    if (channel[k].shift != shift &&
        !planMultiplier(common[k] = channel[k], ByteScale::shifted, layout.offset[k],
                        layout.gain[k], q, maximum, tables[k], shift))
      shift = 0;
  if (shift != 0)
    for (int k = 0; k < 3; ++k)
      if (channel[k].shift != shift) channel[k] = common[k < channels ? k : 0];
  plan.commonShift = shift;
  plan.shift = q;
  plan.maximum = static_cast<unsigned char>(maximum);
  plan.form = q != 0 ? 2 : room != 0 ? 1 : 0;
  plan.scale = channel[0].scale;
  plan.uniform = true;
  for (int k = 1; k < 3; ++k)
    plan.uniform = plan.uniform && channel[k].raise == channel[0].raise &&
                   channel[k].add == channel[0].add && channel[k].subtract == channel[0].subtract &&
                   channel[k].multiplier == channel[0].multiplier &&
                   channel[k].shift == channel[0].shift;
  for (int phase = 0; phase < (plan.uniform ? 1 : 3); ++phase) {
    ByteLanes& lanes = plan.phase[phase];
    for (int b = 0; b < 32; ++b) {
      lanes.raise[b] = static_cast<unsigned char>(channel[(phase + b) % 3].raise);
      lanes.subtract[b] = static_cast<unsigned char>(channel[(phase + b) % 3].subtract >> 8);
    }
    for (int half = 0; half < 2; ++half)
      for (int l = 0; l < 16; ++l) {
        const ByteMultiplier& c = channel[(phase + l + (l < 8 ? 0 : 8) + 8 * half) % 3];
        lanes.add[half][l] = static_cast<unsigned short>(c.add);
        lanes.subtract16[half][l] = static_cast<unsigned short>(c.subtract);
        lanes.multiplier[half][l] = static_cast<unsigned short>(c.multiplier);
        lanes.scale[half][l] = static_cast<unsigned short>(1u << (16 - c.shift));
      }
  }
  return true;
}

struct ByteLanesAvx2 {
  __m256i raise, subtract, add[2], subtract16[2], multiplier[2], scale[2];
};

__attribute__((target("avx2"))) inline __m256i load(const void* at) {
  return _mm256_load_si256(static_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) ByteLanesAvx2 loadLanes(const ByteLanes& lanes) {
  ByteLanesAvx2 v;
  v.raise = load(lanes.raise);
  v.subtract = load(lanes.subtract);
  for (int h = 0; h < 2; ++h) {
    v.add[h] = load(lanes.add[h]);
    v.subtract16[h] = load(lanes.subtract16[h]);
    v.multiplier[h] = load(lanes.multiplier[h]);
    v.scale[h] = load(lanes.scale[h]);
  }
  return v;
}

// The shifts of a plan as vpsrlw takes them: q before the multiply, s after.
struct ByteShiftsAvx2 {
  __m128i in, out;
  __m256i maximum;
};

template <int form, ByteScale scale, bool laneScale, bool clamp>
__attribute__((target("avx2"))) inline __m256i multiply(__m256i v, const ByteLanesAvx2& c,
                                                        const ByteShiftsAvx2& shifts) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i w[2];
  if (form == 2) {
    w[0] = _mm256_unpacklo_epi8(zero, v);
    w[1] = _mm256_unpackhi_epi8(zero, v);
    for (int h = 0; h < 2; ++h)
      w[h] = _mm256_subs_epu16(_mm256_adds_epu16(_mm256_srl_epi16(w[h], shifts.in), c.add[h]),
                               c.subtract16[h]);
  } else {
    if (form == 1) v = _mm256_adds_epu8(v, c.raise);
    v = _mm256_subs_epu8(v, c.subtract);
    w[0] = scale == ByteScale::low ? _mm256_unpacklo_epi8(v, zero) : _mm256_unpacklo_epi8(zero, v);
    w[1] = scale == ByteScale::low ? _mm256_unpackhi_epi8(v, zero) : _mm256_unpackhi_epi8(zero, v);
  }
  for (int h = 0; h < 2; ++h) {
    w[h] = _mm256_mulhi_epu16(w[h], c.multiplier[h]);
    if (scale == ByteScale::shifted)
      w[h] = laneScale ? _mm256_mulhi_epu16(w[h], c.scale[h]) : _mm256_srl_epi16(w[h], shifts.out);
  }
  // packus clamps at 255 already.
  const __m256i packed = _mm256_packus_epi16(w[0], w[1]);
  return clamp ? _mm256_min_epu8(packed, shifts.maximum) : packed;
}

// The constants are loaded once a frame: blocks are a row or less.
template <int form, ByteScale scale, bool uniform, bool laneScale, bool clamp>
struct ByteMultiplyAvx2 {
  ByteLanesAvx2 lanes[3];  // by phase; uniform plans use the first
  ByteShiftsAvx2 shifts;
  const ByteTable* table;  // one per channel, for what no vector covers

  __attribute__((target("avx2"))) ByteMultiplyAvx2(const BytePlan& plan, const ByteTable* tables)
      : table(tables) {
    for (int phase = 0; phase < (uniform ? 1 : 3); ++phase)
      lanes[phase] = loadLanes(plan.phase[phase]);
    shifts = {_mm_cvtsi32_si128(static_cast<int>(plan.shift)), _mm_cvtsi32_si128(plan.commonShift),
              _mm256_set1_epi8(static_cast<char>(plan.maximum))};
  }

  __attribute__((target("avx2"))) static void at(unsigned char* to, const unsigned char* from,
                                                 const ByteLanesAvx2& c,
                                                 const ByteShiftsAvx2& shifts) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        multiply<form, scale, laneScale, clamp>(x, c, shifts));
  }

  // The constants of one phase are copied to locals: stored bytes may alias
  // any object, so members would be loaded again after every store.
  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    const ByteShiftsAvx2 s = shifts;
    std::size_t i = 0;
    if (uniform) {
      const ByteLanesAvx2 c = lanes[0];
      for (; i + 32 <= n; i += 32) at(to + i, from + i, c, s);
      // The last bytes again with the vector that ends there, when that only
      // reads the source.
      if (i < n && n >= 32 && to != from)
        at(to + n - 32, from + n - 32, c, s);
      else
        GreyLookup{table[0]}(to + i, from + i, n - i);
      return;
    }
    // Bytes 0, 32 and 64 of 96 are channels 0, 2 and 1. The last vectors
    // read their phase from the members: an indexed local would be copied.
    const ByteLanesAvx2 c0 = lanes[0], c1 = lanes[1], c2 = lanes[2];
    for (; i + 96 <= n; i += 96) {
      at(to + i, from + i, c0, s);
      at(to + i + 32, from + i + 32, c2, s);
      at(to + i + 64, from + i + 64, c1, s);
    }
    for (; i + 32 <= n; i += 32) at(to + i, from + i, lanes[i % 3], s);
    if (i < n && n >= 32 && to != from)
      at(to + n - 32, from + n - 32, lanes[(n - 32) % 3], s);
    else
      for (; i < n; ++i) to[i] = table[i % 3][from[i]];
  }
};

template <int form, ByteScale scale, bool uniform, bool laneScale>
__attribute__((target("avx2"))) void mapMultiplied(const Rows& rows, const BytePlan& plan,
                                                   const ByteTable* tables) {
  if (plan.maximum != 255)
    forEachBlock(rows, ByteMultiplyAvx2<form, scale, uniform, laneScale, true>(plan, tables));
  else
    forEachBlock(rows, ByteMultiplyAvx2<form, scale, uniform, laneScale, false>(plan, tables));
}

template <int form, ByteScale scale>
void mapMultiplied(const Rows& rows, const BytePlan& plan, const ByteTable* tables) {
  if (plan.uniform)
    mapMultiplied<form, scale, true, false>(rows, plan, tables);
  else if (scale != ByteScale::shifted || plan.commonShift != 0)
    mapMultiplied<form, scale, false, false>(rows, plan, tables);
  else
    mapMultiplied<form, scale, false, true>(rows, plan, tables);
}

template <int form>
void mapMultiplied(const Rows& rows, const BytePlan& plan, const ByteTable* tables) {
  switch (plan.scale) {
    case ByteScale::low:
      mapMultiplied<form, ByteScale::low>(rows, plan, tables);
      break;
    case ByteScale::high:
      mapMultiplied<form, ByteScale::high>(rows, plan, tables);
      break;
    default:
      mapMultiplied<form, ByteScale::shifted>(rows, plan, tables);
  }
}

void mapMultipliedAvx2(const Rows& rows, const BytePlan& plan, const ByteTable* tables) {
  switch (plan.form) {
    case 0:
      mapMultiplied<0>(rows, plan, tables);
      break;
    case 1:
      mapMultiplied<1>(rows, plan, tables);
      break;
    default:
      mapMultiplied<2, ByteScale::shifted>(rows, plan, tables);  // lanes: shifted only
  }
}

// The byte form where q = 0, else the lanes', each channel's constants in
// every lane: the kernel itself run over the 256 values.
__attribute__((target("avx2"))) bool matches(const ByteMultiplier& c, unsigned q, unsigned maximum,
                                             const ByteTable& table) {
  ByteLanesAvx2 lanes;
  lanes.raise = _mm256_set1_epi8(static_cast<char>(c.raise));
  lanes.subtract = _mm256_set1_epi8(static_cast<char>(c.subtract >> 8));
  for (int h = 0; h < 2; ++h) {
    lanes.add[h] = _mm256_set1_epi16(static_cast<short>(c.add));
    lanes.subtract16[h] = _mm256_set1_epi16(static_cast<short>(c.subtract));
    lanes.multiplier[h] = _mm256_set1_epi16(static_cast<short>(c.multiplier));
    lanes.scale[h] = _mm256_set1_epi16(static_cast<short>(1u << (16 - c.shift)));
  }
  const ByteShiftsAvx2 shifts{_mm_cvtsi32_si128(static_cast<int>(q)), _mm_cvtsi32_si128(c.shift),
                              _mm256_set1_epi8(static_cast<char>(maximum))};
  __m256i differ = _mm256_setzero_si256();
  __m256i v = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                               20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  for (int i = 0; i < 256; i += 32) {
    const __m256i made = q != 0 ? multiply<2, ByteScale::shifted, false, true>(v, lanes, shifts)
                         : c.scale == ByteScale::low
                             ? multiply<1, ByteScale::low, false, true>(v, lanes, shifts)
                         : c.scale == ByteScale::high
                             ? multiply<1, ByteScale::high, false, true>(v, lanes, shifts)
                             : multiply<1, ByteScale::shifted, false, true>(v, lanes, shifts);
    const __m256i want = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.data() + i));
    differ = _mm256_or_si256(differ, _mm256_xor_si256(made, want));
    v = _mm256_add_epi8(v, _mm256_set1_epi8(32));
  }
  return _mm256_testz_si256(differ, differ) != 0;
}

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
// and (u << e) | (r >> (16 − e)) for g ≥ 1, saturated where u has bits at
// 16 − e or above. An offset below 0 makes a = v − K up to 2^28 + 65535: for
// g ≥ 1, a saturated at 65535 gives 65535 as the rule does; for g < 1 this
// form is not taken.
struct SamplePlan {
  unsigned short subtract = 0;  // K, for K ≥ 0
  unsigned short add = 0;       // −K, for K < 0
  unsigned short high = 0;      // F1
  unsigned short low = 0;       // F0
  int up = 0;                   // e, for g ≥ 1: 1 … 14
  int down = 0;                 // −e, for g < 1: 0 … 16
};

bool planSamples(SamplePlan& plan, float offset, float gain) {
  // Excluded: NaN, 0, negative, infinite gains; gains whose product needs
  // more than 15 bits of shift.
  if (!(gain > 0.0f) || !(gain < 0x1p14f)) return false;
  const float size = std::fabs(offset);
  if (!(offset == 0.0f || (size >= 0x1p-13f && size <= 0x1p28f))) return false;
  const long long k = static_cast<long long>(std::ceil(static_cast<double>(offset)));
  int e = 0;
  const double h = std::frexp(static_cast<double>(gain), &e);
  if (k < 0 && e <= 0) return false;
  plan.subtract = static_cast<unsigned short>(std::clamp(k, 0LL, 65535LL));
  plan.add = static_cast<unsigned short>(std::clamp(-k, 0LL, 65535LL));
  const auto f = static_cast<std::uint32_t>(std::ldexp(h, 32));
  plan.high = static_cast<unsigned short>(f >> 16);
  plan.low = static_cast<unsigned short>(f & 0xFFFF);
  plan.up = std::max(e, 0);
  plan.down = std::min(std::max(-e, 0), 16);
  return true;
}

// wide: g ≥ 1, down: g < 1/2; below: an offset below 0; split: F0 ≠ 0 (F1
// alone holds a gain of at most 8 significant bits beyond its first). The
// constants are set once a frame.
template <bool wide, bool down, bool below, bool split>
struct SampleFixedPointAvx2 {
  __m256i subtract, add, high, low;
  __m128i up, upComplement, downShift;
  float offset;  // for what no vector covers
  float gain;

  __attribute__((target("avx2")))
  SampleFixedPointAvx2(const SamplePlan& plan, float offset, float gain)
      : subtract(_mm256_set1_epi16(static_cast<short>(plan.subtract))),
        add(_mm256_set1_epi16(static_cast<short>(plan.add))),
        high(_mm256_set1_epi16(static_cast<short>(plan.high))),
        low(_mm256_set1_epi16(static_cast<short>(plan.low))),
        up(_mm_cvtsi32_si128(plan.up)),
        upComplement(_mm_cvtsi32_si128(16 - plan.up)),
        downShift(_mm_cvtsi32_si128(plan.down)),
        offset(offset),
        gain(gain) {}

  __attribute__((target("avx2"))) static inline __m256i apply(__m256i v,
                                                              const SampleFixedPointAvx2& c) {
    const __m256i add = c.add, subtract = c.subtract, high = c.high, low = c.low;
    const __m128i up = c.up, upComplement = c.upComplement, downShift = c.downShift;
    const __m256i a = below ? _mm256_adds_epu16(v, add) : _mm256_subs_epu16(v, subtract);
    __m256i u = _mm256_mulhi_epu16(a, high);
    __m256i r = _mm256_mullo_epi16(a, high);
    if (split) {
      const __m256i middle = r;
      r = _mm256_add_epi16(middle, _mm256_mulhi_epu16(a, low));
      // The sum wrapped exactly where it came out below one of its terms.
      const __m256i carry = _mm256_min_epu16(_mm256_subs_epu16(middle, r), _mm256_set1_epi16(1));
      u = _mm256_add_epi16(u, carry);
    }
    if (!wide) return down ? _mm256_srl_epi16(u, downShift) : u;
    const __m256i q = _mm256_or_si256(_mm256_sll_epi16(u, up), _mm256_srl_epi16(r, upComplement));
    // u >> (16 − e) is below 2^14: positive as a signed lane.
    const __m256i over =
        _mm256_cmpgt_epi16(_mm256_srl_epi16(u, upComplement), _mm256_setzero_si256());
    return _mm256_or_si256(q, over);
  }

  __attribute__((target("avx2"))) static void at(unsigned char* to, const unsigned char* from,
                                                 const SampleFixedPointAvx2& c) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), apply(v, c));
  }

  // On a copy: stored bytes may alias any object, so members would be loaded
  // again after every store.
  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    const SampleFixedPointAvx2 c = *this;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) at(to + i, from + i, c);
    if (i < n && n >= 32 && to != from) {
      at(to + n - 32, from + n - 32, c);  // n is even: whole samples
      return;
    }
    for (; i < n; i += 2) {
      unsigned short sample;
      std::memcpy(&sample, from + i, 2);
      sample = static_cast<unsigned short>(gainOffsetValue(sample, offset, gain, 65535));
      std::memcpy(to + i, &sample, 2);
    }
  }
};

template <bool wide, bool down, bool below, bool split>
__attribute__((target("avx2"))) void mapFixedPoint(const Rows& rows, const SamplePlan& plan,
                                                   float offset, float gain) {
  forEachBlock(rows, SampleFixedPointAvx2<wide, down, below, split>(plan, offset, gain));
}

template <bool wide, bool down, bool below>
void mapFixedPoint(const Rows& rows, const SamplePlan& plan, float offset, float gain) {
  if (plan.low != 0)
    mapFixedPoint<wide, down, below, true>(rows, plan, offset, gain);
  else
    mapFixedPoint<wide, down, below, false>(rows, plan, offset, gain);
}

void mapFixedPointAvx2(const Rows& rows, const SamplePlan& plan, float offset, float gain) {
  // g < 1 has no offset below 0.
  if (plan.up == 0 && plan.down == 0)
    mapFixedPoint<false, false, false>(rows, plan, offset, gain);
  else if (plan.up == 0)
    mapFixedPoint<false, true, false>(rows, plan, offset, gain);
  else if (plan.add == 0)
    mapFixedPoint<true, false, false>(rows, plan, offset, gain);
  else
    mapFixedPoint<true, false, true>(rows, plan, offset, gain);
}

// The stage's table of the 256 byte values by the double-precision form.
__attribute__((target("avx2"))) void makeByteTableAvx2(ByteTable& table, float offset, float gain,
                                                       unsigned maximum) {
  alignas(32) unsigned short samples[256];
  std::iota(samples, samples + 256, 0);
  const auto bytes = reinterpret_cast<unsigned char*>(samples);
  SampleArithmeticAvx2{offset, gain}(bytes, bytes, sizeof samples);
  const __m256i top = _mm256_set1_epi16(static_cast<short>(maximum));
  for (int i = 0; i < 256; i += 32) {
    const __m256i lo = _mm256_min_epu16(load(samples + i), top);
    const __m256i hi = _mm256_min_epu16(load(samples + i + 16), top);
    // packus works within 128-bit lanes: put the quarters back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(table.data() + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
  }
}

bool processorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

QorInstructionSet& selectedSet() {
  static QorInstructionSet set =
      processorHasAvx2() ? QorInstructionSet::avx2 : QorInstructionSet::portable;
  return set;
}

void mapGrey(const Rows& rows, const ByteTable& table) {
  if (selectedSet() == QorInstructionSet::avx2)
    mapGreyAvx2(rows, table);
  else
    mapGreyPortable(rows, table);
}

void mapPixels(const Rows& rows, const ByteTable* tables) {
  if (selectedSet() == QorInstructionSet::avx2)
    mapPixelsAvx2(rows, tables);
  else
    mapPixelsPortable(rows, tables);
}
}  // namespace

const char* nameOf(QorFrameKernel kernel) {
  switch (kernel) {
    case QorFrameKernel::none:
      return "none";
    case QorFrameKernel::copy:
      return "copy";
    case QorFrameKernel::byteTable:
      return "byte table";
    case QorFrameKernel::byteMultiplier:
      return "byte multiplier";
    case QorFrameKernel::byteShifted:
      return "byte multiplier, shifted";
    case QorFrameKernel::byteLaneOffset:
      return "byte multiplier, lane offset";
    case QorFrameKernel::sampleTable:
      return "sample table";
    case QorFrameKernel::sampleDouble:
      return "sample double";
    case QorFrameKernel::sampleFixedPoint:
      return "sample fixed point";
  }
  return "?";
}

QorFrameSynthesis::QorFrameSynthesis() : sampleTable(65536) {}

QorInstructionSet QorFrameSynthesis::instructionSet() { return selectedSet(); }

bool QorFrameSynthesis::useInstructionSet(QorInstructionSet set) {
  if (set == QorInstructionSet::avx2 && !processorHasAvx2()) return false;
  selectedSet() = set;
  return true;
}

bool QorFrameSynthesis::makeByteTable(ByteTable& table, float offset, float gain, QorLong maximum) {
  if (offset == 0.0f && gain == 1.0f && maximum == 255) {
    std::iota(table.begin(), table.end(), 0);  // the same, without the arithmetic
    return true;
  }
  if (selectedSet() == QorInstructionSet::avx2 && SampleArithmeticAvx2::covers(offset)) {
    makeByteTableAvx2(table, offset, gain, static_cast<unsigned>(maximum));
  } else {
    for (unsigned v = 0; v < 256; ++v)
      table[v] = static_cast<unsigned char>(gainOffsetValue(v, offset, gain, maximum));
  }
  for (unsigned v = 0; v < 256; ++v)
    if (table[v] != v) return false;
  return true;
}

// Null when the table maps every sample to itself.
const unsigned short* QorFrameSynthesis::sampleTableFor(float offset, float gain) {
  const std::uint32_t offsetBits = std::bit_cast<std::uint32_t>(offset);
  const std::uint32_t gainBits = std::bit_cast<std::uint32_t>(gain);
  if (!sampleTableValid || offsetBits != sampleTableOffset || gainBits != sampleTableGain) {
    bool identity = true;
    for (unsigned v = 0; v < 65536; ++v) {
      sampleTable[v] = static_cast<unsigned short>(gainOffsetValue(v, offset, gain, 65535));
      identity = identity && sampleTable[v] == v;
    }
    sampleTableValid = true;
    sampleTableIsIdentity = identity;
    sampleTableOffset = offsetBits;
    sampleTableGain = gainBits;
  }
  return sampleTableIsIdentity ? nullptr : sampleTable.data();
}

bool QorFrameSynthesis::makeFrame(const QorFrameLayout& layout, const unsigned char* image,
                                  std::size_t imageBytes, unsigned char* target,
                                  std::size_t targetBytes) {
  const bool sixteenBit = !layout.packedColour && layout.depth == 16;
  // The bytes of a pixel the scroll moves; grey of other depths is not moved.
  const std::size_t pixelBytes = layout.packedColour ? 3
                                 : sixteenBit        ? 2
                                 : layout.depth == 8 ? 1
                                                     : 0;
  Rows scroll{target, image, 0, 0, 0};
  if (pixelBytes != 0 && layout.width > 0 && layout.height > 0) {
    scroll.rowBytes = pixelBytes * static_cast<std::size_t>(layout.width);
    scroll.count = static_cast<std::size_t>(layout.height);
    if (scroll.count > std::min(imageBytes, targetBytes) / scroll.rowBytes) {
      kernel = QorFrameKernel::none;
      return false;
    }
    long long shift = layout.shift % layout.width;
    if (shift < 0) shift += layout.width;
    scroll.shiftBytes = pixelBytes * static_cast<std::size_t>(shift);
  }
  const std::size_t frameBytes = scroll.rowBytes * scroll.count;
  const auto imageAt = reinterpret_cast<std::uintptr_t>(image);
  const auto targetAt = reinterpret_cast<std::uintptr_t>(target);
  if (imageBytes != 0 && targetBytes != 0 && imageAt < targetAt + targetBytes &&
      targetAt < imageAt + imageBytes) {
    kernel = QorFrameKernel::none;
    return false;
  }

  // Unscrolled rows lie end to end: one block.
  if (scroll.shiftBytes == 0 && scroll.count > 1) scroll = {target, image, frameBytes, 1, 0};
  // Bytes beyond the frame's pixels: one row, mapped in place. For 16-bit
  // samples only whole ones; an odd last byte is no sample.
  const std::size_t tailBytes = (sixteenBit ? targetBytes / 2 * 2 : targetBytes) - frameBytes;
  const Rows tail{target + frameBytes, target + frameBytes, tailBytes, tailBytes != 0 ? 1u : 0u, 0};

  if (sixteenBit) {
    const float offset = layout.offset[0];
    const float gain = layout.gain[0];
    SamplePlan plan;
    if (offset == 0.0f && gain == 1.0f) {
      kernel = QorFrameKernel::copy;
      forEachBlock(scroll, copyBlock);
    } else if (selectedSet() == QorInstructionSet::avx2 && planSamples(plan, offset, gain)) {
      kernel = QorFrameKernel::sampleFixedPoint;
      mapFixedPointAvx2(scroll, plan, offset, gain);
      mapFixedPointAvx2(tail, plan, offset, gain);
    } else if (selectedSet() == QorInstructionSet::avx2 && SampleArithmeticAvx2::covers(offset)) {
      kernel = QorFrameKernel::sampleDouble;
      mapSamplesAvx2(scroll, offset, gain);
      mapSamplesAvx2(tail, offset, gain);
    } else if (const unsigned short* table = sampleTableFor(offset, gain); table == nullptr) {
      kernel = QorFrameKernel::copy;
      forEachBlock(scroll, copyBlock);
    } else {
      kernel = QorFrameKernel::sampleTable;
      forEachBlock(scroll, SampleLookup{table});
      forEachBlock(tail, SampleLookup{table});
    }
    return true;
  }

  const QorLong maximum = byteMaximum(layout.depth);
  const int channels = layout.packedColour ? 3 : 1;
  bool identity = true;
  for (int k = 0; k < channels; ++k)
    identity = makeByteTable(byteTables[k], layout.offset[k], layout.gain[k], maximum) && identity;
  BytePlan plan;
  if (identity) {
    kernel = QorFrameKernel::copy;
    forEachBlock(scroll, copyBlock);
  } else if (selectedSet() == QorInstructionSet::avx2 &&
             planBytes(plan, layout, channels, static_cast<unsigned>(maximum), byteTables)) {
    kernel = plan.form == 2                     ? QorFrameKernel::byteLaneOffset
             : plan.scale == ByteScale::shifted ? QorFrameKernel::byteShifted
                                                : QorFrameKernel::byteMultiplier;
    mapMultipliedAvx2(scroll, plan, byteTables);
    mapMultipliedAvx2(tail, plan, byteTables);
  } else {
    kernel = QorFrameKernel::byteTable;
    if (channels == 1 ||
        (layout.offset[1] == layout.offset[0] && layout.gain[1] == layout.gain[0] &&
         layout.offset[2] == layout.offset[0] && layout.gain[2] == layout.gain[0])) {
      // One table for every byte. Equal offsets and gains (NaN is never equal)
      // give equal tables.
      mapGrey(scroll, byteTables[0]);
      mapGrey(tail, byteTables[0]);
    } else {
      mapPixels(scroll, byteTables);
      mapPixels(tail, byteTables);
    }
  }
  return true;
}
