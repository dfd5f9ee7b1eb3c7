#include "GainKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace QorGainKernels {
using QorPixelBlocks::forEachBlock;
using QorPixelBlocks::gainOffsetValue;
using QorPixelBlocks::GreyLookup;

namespace {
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

// Where a block's vectors after its first start so that their stores are
// aligned, or 0 where they cannot be (a sample would be split): a store across
// two cache lines costs more than the one vector computed twice, and the
// scroll leaves most blocks unaligned. Only for a block not mapped in place,
// since the first vector's bytes are read again.
inline std::size_t alignedStart(const unsigned char* to, const unsigned char* from, std::size_t n,
                                std::size_t sampleBytes) {
  if (to == from || n < 64) return 0;
  const std::size_t skip = (32 - (reinterpret_cast<std::uintptr_t>(to) & 31)) & 31;
  return skip % sampleBytes == 0 ? skip : 0;
}

// A block through a kernel's constants `c`: its first vector, where the
// others then start aligned; the vectors; then the last bytes with the vector
// that ends there or, mapped in place or shorter than a vector, through
// c.rest. `c` is
// the caller's local copy: stored bytes may alias any object, so the
// constants of a member would be loaded again after every store (and a copy
// made here, of a large kernel, is made with rep movs).
template <class Kernel>
__attribute__((target("avx2"))) inline void mapBlock(const Kernel& c, unsigned char* to,
                                                     const unsigned char* from, std::size_t n) {
  std::size_t i = alignedStart(to, from, n, Kernel::sampleBytes);
  if (i != 0) Kernel::at(to, from, c);
  for (; i + 32 <= n; i += 32) Kernel::at(to + i, from + i, c);
  if (i < n && n >= 32 && to != from)
    Kernel::at(to + n - 32, from + n - 32, c);  // n is whole samples
  else
    c.rest(to + i, from + i, n - i);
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

// The constants are loaded once a call: blocks are a row or less.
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

  // Every channel alike: one phase's constants.
  struct Uniform {
    static constexpr std::size_t sampleBytes = 1;
    ByteLanesAvx2 c;
    ByteShiftsAvx2 s;
    const ByteTable* table;
    __attribute__((target("avx2"))) static void at(unsigned char* to, const unsigned char* from,
                                                   const Uniform& k) {
      ByteMultiplyAvx2::at(to, from, k.c, k.s);
    }
    void rest(unsigned char* to, const unsigned char* from, std::size_t n) const {
      GreyLookup{table[0]}(to, from, n);
    }
  };

  // The constants of the phases are copied to locals: stored bytes may alias
  // any object, so members would be loaded again after every store.
  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    if (uniform) {
      const Uniform c{lanes[0], shifts, table};
      mapBlock(c, to, from, n);
      return;
    }
    const ByteShiftsAvx2 s = shifts;
    std::size_t i = alignedStart(to, from, n, 1);
    if (i != 0) at(to, from, lanes[0], s);
    // A vector starting at byte i takes phase i % 3: the phases of the three
    // vectors of 96 bytes from i on.
    const ByteLanesAvx2 c0 = lanes[i % 3], c1 = lanes[(i + 2) % 3], c2 = lanes[(i + 1) % 3];
    for (; i + 96 <= n; i += 96) {
      at(to + i, from + i, c0, s);
      at(to + i + 32, from + i + 32, c1, s);
      at(to + i + 64, from + i + 64, c2, s);
    }
    // The last vectors read their phase from the members: an indexed local
    // would be copied.
    for (; i + 32 <= n; i += 32) at(to + i, from + i, lanes[i % 3], s);
    if (i < n && n >= 32 && to != from)
      at(to + n - 32, from + n - 32, lanes[(n - 32) % 3], s);
    else
      for (; i < n; ++i) to[i] = table[i % 3][from[i]];
  }
};

// The identity: bytes as they are.
struct CopyAvx2 {
  static constexpr std::size_t sampleBytes = 1;
  __attribute__((target("avx2"))) static void at(unsigned char* to, const unsigned char* from,
                                                 const CopyAvx2&) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  }
  void rest(unsigned char* to, const unsigned char* from, std::size_t n) const {
    std::memcpy(to, from, n);
  }
  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    mapBlock(*this, to, from, n);
  }
};

// The row loops below are flattened: forEachBlock is built for any x86-64,
// so left to itself it would call the AVX2 kernel, and load its constants,
// for every block (a tenth of the time of 640-pixel rows).
template <int form, ByteScale scale, bool uniform, bool laneScale>
__attribute__((target("avx2"), flatten)) void mapMultiplied(const Rows& rows, const BytePlan& plan,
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

// What no vector of a block of 16-bit samples covers, one sample at a time
// by the stage's rule.
inline void mapSamplesOneByOne(unsigned char* to, const unsigned char* from, std::size_t n,
                               float offset, float gain) {
  for (std::size_t i = 0; i < n; i += 2) {
    unsigned short sample;
    std::memcpy(&sample, from + i, 2);
    sample = static_cast<unsigned short>(gainOffsetValue(sample, offset, gain, 65535));
    std::memcpy(to + i, &sample, 2);
  }
}

// A plan's 16-bit constant in every lane.
__attribute__((target("avx2"))) inline __m256i every(unsigned short value) {
  return _mm256_set1_epi16(static_cast<short>(value));
}

// What every 16-bit kernel shares: a vector is loaded, Kernel::apply'd and
// stored; a block goes through mapBlock with the kernel copied to a local;
// what no vector covers takes the stage's rule.
template <class Kernel>
struct SampleKernelAvx2 {
  static constexpr std::size_t sampleBytes = 2;
  float offset;  // for what no vector covers
  float gain;

  __attribute__((target("avx2"))) static void at(unsigned char* to, const unsigned char* from,
                                                 const Kernel& c) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), Kernel::apply(v, c));
  }

  __attribute__((target("avx2"))) void operator()(unsigned char* to, const unsigned char* from,
                                                  std::size_t n) const {
    const Kernel c = static_cast<const Kernel&>(*this);
    mapBlock(c, to, from, n);
  }

  void rest(unsigned char* to, const unsigned char* from, std::size_t n) const {
    mapSamplesOneByOne(to, from, n, offset, gain);
  }
};

// wide: g ≥ 2 (or g ≥ 1 where not plus), down: g < 1/2; below: an offset
// below 0; split: F0 ≠ 0 (F1 alone holds a gain of at most 8 significant bits
// beyond its first); plus: 1 ≤ g < 2, F standing for g − 1 and a added
// (saturating) to the product. The constants are set once a call.
template <bool wide, bool down, bool below, bool split, bool plus>
struct SampleFixedPointAvx2
    : SampleKernelAvx2<SampleFixedPointAvx2<wide, down, below, split, plus>> {
  __m256i subtract, add, high, low;
  __m128i up, upComplement, downShift;

  __attribute__((target("avx2")))
  SampleFixedPointAvx2(const SamplePlan& plan, float offset, float gain)
      : SampleKernelAvx2<SampleFixedPointAvx2>{offset, gain},
        subtract(every(plan.subtract)),
        add(every(plan.add)),
        high(every(plan.high)),
        low(every(plan.low)),
        up(_mm_cvtsi32_si128(plan.up)),
        upComplement(_mm_cvtsi32_si128(16 - plan.up)),
        downShift(_mm_cvtsi32_si128(plan.down)) {}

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
    if (plus) return _mm256_adds_epu16(a, u);
    if (!wide) return down ? _mm256_srl_epi16(u, downShift) : u;
    const __m256i q = _mm256_or_si256(_mm256_sll_epi16(u, up), _mm256_srl_epi16(r, upComplement));
    // u >> (16 − e) is below 2^14: positive as a signed lane.
    const __m256i over =
        _mm256_cmpgt_epi16(_mm256_srl_epi16(u, upComplement), _mm256_setzero_si256());
    return _mm256_or_si256(q, over);
  }
};

// The lifted form: an offset below 0 with a gain below 1. shifted: t ≠ 0.
template <bool shifted>
struct SampleLiftedAvx2 : SampleKernelAvx2<SampleLiftedAvx2<shifted>> {
  __m256i high, low, phiHigh, carryLow, carryHigh, base, phiTop;
  __m128i shift;

  __attribute__((target("avx2"))) SampleLiftedAvx2(const SamplePlan& plan, float offset, float gain)
      : SampleKernelAvx2<SampleLiftedAvx2>{offset, gain},
        high(every(plan.high)),
        low(every(plan.low)),
        phiHigh(every(plan.phiHigh)),
        carryLow(every(plan.carryLow)),
        carryHigh(every(static_cast<unsigned short>(65535 - plan.phiHigh))),
        base(every(plan.base)),
        phiTop(every(plan.phiTop)),
        shift(_mm_cvtsi32_si128(plan.liftShift)) {}

  __attribute__((target("avx2"))) static inline __m256i apply(__m256i v,
                                                              const SampleLiftedAvx2& c) {
    const __m256i one = _mm256_set1_epi16(1);
    // x + y ≥ 2^16 exactly where x > 65535 − y: a saturating subtraction
    // left above 0.
    const __m256i c0 =
        _mm256_min_epu16(_mm256_subs_epu16(_mm256_mullo_epi16(v, c.low), c.carryLow), one);
    const __m256i t = _mm256_add_epi16(_mm256_mulhi_epu16(v, c.low), c0);
    const __m256i m = _mm256_mullo_epi16(v, c.high);
    const __m256i z = _mm256_add_epi16(m, t);
    const __m256i k1 = _mm256_min_epu16(_mm256_subs_epu16(m, z), one);  // z wrapped
    const __m256i k2 = _mm256_min_epu16(_mm256_subs_epu16(z, c.carryHigh), one);
    __m256i w = _mm256_add_epi16(_mm256_mulhi_epu16(v, c.high), _mm256_add_epi16(k1, k2));
    // w is below 2^9 there: Φ2 added cannot wrap.
    if (shifted) w = _mm256_srl_epi16(_mm256_add_epi16(w, c.phiTop), c.shift);
    return _mm256_adds_epu16(w, c.base);
  }
};

// The one-multiply form. wide: 1 ≤ g < 2, a added to the product; below: an
// offset below 0 (only where wide); shifted: s ≠ 0.
template <bool wide, bool below, bool shifted>
struct SampleMultiplierAvx2 : SampleKernelAvx2<SampleMultiplierAvx2<wide, below, shifted>> {
  __m256i subtract, add, multiplier;
  __m128i shift;

  __attribute__((target("avx2")))
  SampleMultiplierAvx2(const SamplePlan& plan, float offset, float gain)
      : SampleKernelAvx2<SampleMultiplierAvx2>{offset, gain},
        subtract(every(plan.subtract)),
        add(every(plan.add)),
        multiplier(every(plan.multiplier)),
        shift(_mm_cvtsi32_si128(plan.multiplierShift)) {}

  __attribute__((target("avx2"))) static inline __m256i apply(__m256i v,
                                                              const SampleMultiplierAvx2& c) {
    const __m256i a = below ? _mm256_adds_epu16(v, c.add) : _mm256_subs_epu16(v, c.subtract);
    __m256i z = _mm256_mulhi_epu16(a, c.multiplier);
    if (shifted) z = _mm256_srl_epi16(z, c.shift);
    // An a saturated at 65535 stands for a larger one: 65535 either way.
    return wide ? _mm256_adds_epu16(a, z) : z;
  }
};

template <bool wide, bool below, bool shifted>
__attribute__((target("avx2"), flatten)) void mapSingle(const Rows& rows, const SamplePlan& plan,
                                                        float offset, float gain) {
  forEachBlock(rows, SampleMultiplierAvx2<wide, below, shifted>(plan, offset, gain));
}

void mapSingle(const Rows& rows, const SamplePlan& plan, float offset, float gain) {
  const bool wide = gain >= 1.0f;
  const bool shifted = plan.multiplierShift != 0;
  if (wide && plan.add != 0)
    shifted ? mapSingle<true, true, true>(rows, plan, offset, gain)
            : mapSingle<true, true, false>(rows, plan, offset, gain);
  else if (wide)
    shifted ? mapSingle<true, false, true>(rows, plan, offset, gain)
            : mapSingle<true, false, false>(rows, plan, offset, gain);
  else
    shifted ? mapSingle<false, false, true>(rows, plan, offset, gain)
            : mapSingle<false, false, false>(rows, plan, offset, gain);
}

template <bool shifted>
__attribute__((target("avx2"), flatten)) void mapLifted(const Rows& rows, const SamplePlan& plan,
                                                        float offset, float gain) {
  forEachBlock(rows, SampleLiftedAvx2<shifted>(plan, offset, gain));
}

template <bool wide, bool down, bool below, bool split, bool plus>
__attribute__((target("avx2"), flatten)) void mapFixedPoint(const Rows& rows,
                                                            const SamplePlan& plan, float offset,
                                                            float gain) {
  forEachBlock(rows, SampleFixedPointAvx2<wide, down, below, split, plus>(plan, offset, gain));
}

template <bool wide, bool down, bool below, bool plus = false>
void mapFixedPoint(const Rows& rows, const SamplePlan& plan, float offset, float gain) {
  if (plan.low != 0)
    mapFixedPoint<wide, down, below, true, plus>(rows, plan, offset, gain);
  else
    mapFixedPoint<wide, down, below, false, plus>(rows, plan, offset, gain);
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
}  // namespace

// A plan for the channels' tables, or false where any channel has none.
bool planBytes(BytePlan& plan, const float* offsets, const float* gains, int channels,
               unsigned maximum, const ByteTable* tables) {
  long long room = 0;
  for (int k = 0; k < channels; ++k) {
    const long long r = offsetRoom(offsets[k], gains[k]);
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
      held = planMultiplier(channel[k], scale, offsets[k], gains[k], 0, maximum,
                            tables[k]);
    if (held) break;
  }
  if (!held && room != 0) {
    while (q <= 8 && ((255 + room) << (8 - q)) > 65535) ++q;
    if (q == 0) q = 1;  // q = 0 is the byte form
    held = q <= 8;
    for (int k = 0; k < channels && held; ++k)
      held = planMultiplier(channel[k], ByteScale::shifted, offsets[k], gains[k], q,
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
        !planMultiplier(common[k] = channel[k], ByteScale::shifted, offsets[k],
                        gains[k], q, maximum, tables[k], shift))
      shift = 0;
  if (shift != 0)
    for (int k = 0; k < 3; ++k)
      if (channel[k].shift != shift) channel[k] = common[k < channels ? k : 0];
  plan.commonShift = shift;
  plan.shift = q;
  plan.maximum = static_cast<unsigned char>(maximum);
  // A channel may be raised with no offset below 0: K = ⌊o⌋ for an o just
  // below 0.
  const bool raised = channel[0].raise != 0 || channel[1].raise != 0 || channel[2].raise != 0;
  plan.form = q != 0 ? 2 : raised ? 1 : 0;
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

__attribute__((target("avx2"), flatten)) void copyAvx2(const Rows& rows) {
  forEachBlock(rows, CopyAvx2{});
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

namespace {
bool planFixedPoint(SamplePlan& plan, float offset, float gain) {
  // Excluded: NaN, 0, negative, infinite gains; gains whose product needs
  // more than 15 bits of shift.
  if (!(gain > 0.0f) || !(gain < 0x1p14f)) return false;
  const float size = std::fabs(offset);
  if (!(offset == 0.0f || (size >= 0x1p-13f && size <= 0x1p28f))) return false;
  const long long k = static_cast<long long>(std::ceil(static_cast<double>(offset)));
  int e = 0;
  const double h = std::frexp(static_cast<double>(gain), &e);
  plan.lifted = k < 0 && e <= 0;
  if (plan.lifted) {
    // g's last bit is 2^(e − 24): F = g · 2^(32+t) is whole from t = −8 − e
    // on, and below 2^24 there.
    plan.liftShift = std::max(0, -8 - e);
    if (plan.liftShift > 15) return false;  // g < 2^−24
    const int scale = 32 + plan.liftShift;
    const auto f = static_cast<std::uint64_t>(std::ldexp(static_cast<double>(gain), scale));
    const std::uint64_t product = static_cast<std::uint64_t>(-k) * f;  // below 2^61
    const std::uint64_t phi = product & ((std::uint64_t{1} << scale) - 1);
    plan.high = static_cast<unsigned short>(f >> 16);
    plan.low = static_cast<unsigned short>(f & 0xFFFF);
    plan.base = static_cast<unsigned short>(std::min<std::uint64_t>(product >> scale, 65535));
    plan.phiTop = static_cast<unsigned short>(phi >> 32);
    plan.phiHigh = static_cast<unsigned short>((phi >> 16) & 0xFFFF);
    plan.carryLow = static_cast<unsigned short>(65535 - (phi & 0xFFFF));
    return true;
  }
  plan.subtract = static_cast<unsigned short>(std::clamp(k, 0LL, 65535LL));
  plan.add = static_cast<unsigned short>(std::clamp(-k, 0LL, 65535LL));
  plan.plus = e == 1;  // F stands for g − 1, whole in 2^−32 since g's last bit is 2^−23
  const auto f = static_cast<std::uint32_t>(
      plan.plus ? std::ldexp(static_cast<double>(gain) - 1.0, 32) : std::ldexp(h, 32));
  plan.high = static_cast<unsigned short>(f >> 16);
  plan.low = static_cast<unsigned short>(f & 0xFFFF);
  plan.up = plan.plus ? 0 : std::max(e, 0);
  plan.down = std::min(std::max(-e, 0), 16);
  return true;
}

// Whether `single` gives the values of the fixed point `exact` for all 65536
// samples, a part at a time: the lowest first, where a multiplier below f
// misses (at the first a · g that is whole), then from the top, where one
// above it does.
__attribute__((target("avx2"))) bool singleHolds(const SamplePlan& single, const SamplePlan& exact,
                                                 float offset, float gain) {
  constexpr unsigned part = 1024;
  alignas(32) unsigned short samples[part], made[part], want[part];
  const auto row = [&](unsigned short* to) {
    return Rows{reinterpret_cast<unsigned char*>(to), reinterpret_cast<unsigned char*>(samples),
                sizeof samples, 1, 0};
  };
  for (unsigned k = 0; k < 65536 / part; ++k) {
    const unsigned first = k == 0 ? 0 : 65536 - k * part;
    const __m256i step = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (unsigned i = 0; i < part; i += 16)  // iota itself is scalar
      _mm256_store_si256(reinterpret_cast<__m256i*>(samples + i),
                         _mm256_add_epi16(_mm256_set1_epi16(static_cast<short>(first + i)), step));
    mapSingle(row(made), single, offset, gain);
    mapFixedPointAvx2(row(want), exact, offset, gain);
    if (std::memcmp(made, want, sizeof made) != 0) return false;
  }
  return true;
}

// The one-multiply form for g < 2 where the offset leaves a within 16 bits:
// without a shift first (exact for f of few bits, and one operation fewer),
// then at the finest scale.
bool planSingle(SamplePlan& plan, float offset, float gain) {
  if (plan.lifted || !(gain < 2.0f)) return false;
  const double f = static_cast<double>(gain) - (gain >= 1.0f ? 1.0 : 0.0);
  int finest = 15;
  while (finest > 0 && std::ceil(std::ldexp(f, 16 + finest)) > 65535.0) --finest;
  SamplePlan single = plan;
  single.single = true;
  for (int s = 0; s <= finest; s = s == 0 ? std::max(finest, 1) : finest + 1) {
    single.multiplierShift = s;
    const double scaled = std::ldexp(f, 16 + s);
    for (const double m : {std::floor(scaled), std::ceil(scaled)}) {
      if (m > 65535.0) continue;
      single.multiplier = static_cast<unsigned short>(m);
      if (singleHolds(single, plan, offset, gain)) {
        plan = single;
        return true;
      }
    }
  }
  return false;
}
}  // namespace

bool planSamples(SamplePlan& plan, float offset, float gain) {
  plan = SamplePlan{};
  if (!planFixedPoint(plan, offset, gain)) return false;
  planSingle(plan, offset, gain);
  return true;
}

void mapFixedPointAvx2(const Rows& rows, const SamplePlan& plan, float offset, float gain) {
  if (plan.single)
    mapSingle(rows, plan, offset, gain);
  else if (plan.lifted && plan.liftShift != 0)
    mapLifted<true>(rows, plan, offset, gain);
  else if (plan.lifted)
    mapLifted<false>(rows, plan, offset, gain);
  else if (plan.plus && plan.add != 0)
    mapFixedPoint<false, false, true, true>(rows, plan, offset, gain);
  else if (plan.plus)
    mapFixedPoint<false, false, false, true>(rows, plan, offset, gain);
  else if (plan.up == 0 && plan.down == 0)
    mapFixedPoint<false, false, false>(rows, plan, offset, gain);
  else if (plan.up == 0)
    mapFixedPoint<false, true, false>(rows, plan, offset, gain);
  else if (plan.add == 0)
    mapFixedPoint<true, false, false>(rows, plan, offset, gain);
  else
    mapFixedPoint<true, false, true>(rows, plan, offset, gain);
}
}  // namespace QorGainKernels
