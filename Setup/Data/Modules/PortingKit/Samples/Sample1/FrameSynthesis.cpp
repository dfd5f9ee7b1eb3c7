#include "FrameSynthesis.h"
#include "ScrollShift.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "FrameBlocks.h"
#include "GainKernels.h"

namespace {

using QorFrameBlocks::ByteTable;
using QorFrameBlocks::forEachBlock;
using QorFrameBlocks::gainOffsetValue;
using QorFrameBlocks::GreyLookup;
using QorFrameBlocks::Rows;
using QorGainKernels::BytePlan;
using QorGainKernels::SamplePlan;
using QorGainStage::byteMaximum;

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

// The stage's table of the 256 byte values by the double-precision form.
__attribute__((target("avx2"))) void makeByteTableAvx2(ByteTable& table, float offset, float gain,
                                                       unsigned maximum) {
  alignas(32) unsigned short samples[256];
  std::iota(samples, samples + 256, 0);
  const auto bytes = reinterpret_cast<unsigned char*>(samples);
  SampleArithmeticAvx2{offset, gain}(bytes, bytes, sizeof samples);
  const __m256i top = _mm256_set1_epi16(static_cast<short>(maximum));
  for (int i = 0; i < 256; i += 32) {
    const __m256i lo =
        _mm256_min_epu16(_mm256_load_si256(reinterpret_cast<const __m256i*>(samples + i)), top);
    const __m256i hi = _mm256_min_epu16(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(samples + i + 16)), top);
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

bool usingAvx2() { return selectedSet() == QorInstructionSet::avx2; }

void copyRows(const Rows& rows) {
  if (rows.shiftBytes != 0 && usingAvx2())
    QorGainKernels::copyAvx2(rows);
  else
    forEachBlock(rows, copyBlock);
}

void mapGrey(const Rows& rows, const ByteTable& table) {
  if (usingAvx2())
    mapGreyAvx2(rows, table);
  else
    mapGreyPortable(rows, table);
}

void mapPixels(const Rows& rows, const ByteTable* tables) {
  if (usingAvx2())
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
    case QorFrameKernel::sampleMultiplier:
      return "sample multiplier";
  }
  return "?";
}

QorFrameSynthesis::QorFrameSynthesis()
    : sampleTable(65536), samplePlan(std::make_unique<SamplePlan>()) {}

QorFrameSynthesis::~QorFrameSynthesis() = default;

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
  if (usingAvx2() && SampleArithmeticAvx2::covers(offset)) {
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
  if (sampleTableMadeFor.change(offset, gain)) {
    bool identity = true;
    for (unsigned v = 0; v < 65536; ++v) {
      sampleTable[v] = static_cast<unsigned short>(gainOffsetValue(v, offset, gain, 65535));
      identity = identity && sampleTable[v] == v;
    }
    sampleTableIsIdentity = identity;
  }
  return sampleTableIsIdentity ? nullptr : sampleTable.data();
}

const SamplePlan* QorFrameSynthesis::samplePlanFor(float offset, float gain) {
  if (samplePlanMadeFor.change(offset, gain))
    samplePlanHeld = QorGainKernels::planSamples(*samplePlan, offset, gain);
  return samplePlanHeld ? samplePlan.get() : nullptr;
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
    const long long shift = QorScroll::leftShift(layout.shift, layout.width);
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
    const SamplePlan* plan = nullptr;
    if (offset == 0.0f && gain == 1.0f) {
      kernel = QorFrameKernel::copy;
      copyRows(scroll);
    } else if (usingAvx2() && (plan = samplePlanFor(offset, gain)) != nullptr) {
      kernel = plan->single ? QorFrameKernel::sampleMultiplier : QorFrameKernel::sampleFixedPoint;
      QorGainKernels::mapFixedPointAvx2(scroll, *plan, offset, gain);
      QorGainKernels::mapFixedPointAvx2(tail, *plan, offset, gain);
    } else if (usingAvx2() && SampleArithmeticAvx2::covers(offset)) {
      kernel = QorFrameKernel::sampleDouble;
      mapSamplesAvx2(scroll, offset, gain);
      mapSamplesAvx2(tail, offset, gain);
    } else if (const unsigned short* table = sampleTableFor(offset, gain); table == nullptr) {
      kernel = QorFrameKernel::copy;
      copyRows(scroll);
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
    copyRows(scroll);
  } else if (usingAvx2() && QorGainKernels::planBytes(plan, layout, channels,
                                                      static_cast<unsigned>(maximum), byteTables)) {
    kernel = plan.form == 2                                     ? QorFrameKernel::byteLaneOffset
             : plan.scale == QorGainKernels::ByteScale::shifted ? QorFrameKernel::byteShifted
                                                                : QorFrameKernel::byteMultiplier;
    QorGainKernels::mapMultipliedAvx2(scroll, plan, byteTables);
    QorGainKernels::mapMultipliedAvx2(tail, plan, byteTables);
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
