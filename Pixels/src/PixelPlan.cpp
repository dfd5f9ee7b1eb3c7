#include "Veltrane/Pixels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "GainKernels.h"
#include "PixelBlocks.h"
#include "PixelPlanState.h"

namespace QorPixelPlan {
using veltrane::PixelInstructionSet;

bool processorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

PixelInstructionSet& selectedSet() {
  static PixelInstructionSet set =
      processorHasAvx2() ? PixelInstructionSet::avx2 : PixelInstructionSet::portable;
  return set;
}
}  // namespace QorPixelPlan

namespace {

using QorPixelBlocks::ByteTable;
using QorPixelBlocks::forEachBlock;
using QorPixelBlocks::gainOffsetValue;
using QorPixelBlocks::GreyLookup;
using QorPixelBlocks::Rows;
using QorGainKernels::BytePlan;
using QorGainKernels::SamplePlan;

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

using QorPixelPlan::selectedSet;

bool usingAvx2() { return selectedSet() == veltrane::PixelInstructionSet::avx2; }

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

namespace veltrane {

namespace {
bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("veltrane::PixelPlan: " + what);
}
}  // namespace


namespace {
// Sets `table` and returns whether it maps every byte to itself.
bool makeByteTable(ByteTable& table, float offset, float gain, std::int32_t maximum) {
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
}  // namespace

const unsigned short* PixelPlan::State::sampleTableFor(float o, float g) {
  if (sampleTableMadeFor.change(o, g)) {
    sampleTable.resize(65536);  // once: kept for the plan's life
    bool identity = true;
    for (unsigned v = 0; v < 65536; ++v) {
      sampleTable[v] = static_cast<unsigned short>(gainOffsetValue(v, o, g, 65535));
      identity = identity && sampleTable[v] == v;
    }
    sampleTableIsIdentity = identity;
  }
  return sampleTableIsIdentity ? nullptr : sampleTable.data();
}

const SamplePlan* PixelPlan::State::samplePlanFor(float o, float g) {
  if (samplePlanMadeFor.change(o, g)) samplePlanHeld = QorGainKernels::planSamples(samplePlan, o, g);
  return samplePlanHeld ? &samplePlan : nullptr;
}

void PixelPlan::State::planSamples() {
  const float o = offset[0];
  const float g = gain[0];
  const SamplePlan* fixedPoint = nullptr;
  if (o == 0.0f && g == 1.0f)
    kernel = PixelKernel::copy;
  else if (usingAvx2() && (fixedPoint = samplePlanFor(o, g)) != nullptr)
    kernel = fixedPoint->single ? PixelKernel::sampleMultiplier : PixelKernel::sampleFixedPoint;
  else if (usingAvx2() && SampleArithmeticAvx2::covers(o))
    kernel = PixelKernel::sampleDouble;
  else if (sampleTableFor(o, g) == nullptr)
    kernel = PixelKernel::copy;
  else
    kernel = PixelKernel::sampleTable;
}

void PixelPlan::State::planBytes() {
  const std::int32_t maximum = pixelMaximum(depth);
  bool identity = true;
  for (int k = 0; k < channels; ++k)
    identity = makeByteTable(byteTables[k], offset[k], gain[k], maximum) && identity;
  // Equal offsets and gains (NaN is never equal) give equal tables.
  oneTable = channels == 1 || (offset[1] == offset[0] && gain[1] == gain[0] &&
                               offset[2] == offset[0] && gain[2] == gain[0]);
  if (identity) {
    kernel = PixelKernel::copy;
  } else if (usingAvx2() && QorGainKernels::planBytes(bytePlan, offset, gain, channels,
                                                      static_cast<unsigned>(maximum), byteTables)) {
    kernel = bytePlan.form == 2                                     ? PixelKernel::byteLaneOffset
             : bytePlan.scale == QorGainKernels::ByteScale::shifted ? PixelKernel::byteShifted
                                                                    : PixelKernel::byteMultiplier;
  } else {
    kernel = PixelKernel::byteTable;
  }
}

void PixelPlan::State::plan() {
  madeWith = selectedSet();
  made = true;
  if (depth == 16)
    planSamples();
  else
    planBytes();
}


PixelPlan::PixelPlan() : state(std::make_unique<State>()) { state->plan(); }

PixelPlan::PixelPlan(int depth, int channels, std::span<const float> offsets,
                     std::span<const float> gains)
    : state(std::make_unique<State>()) {
  set(depth, channels, offsets, gains);
}

PixelPlan::PixelPlan(PixelPlan&&) noexcept = default;
PixelPlan& PixelPlan::operator=(PixelPlan&&) noexcept = default;
PixelPlan::~PixelPlan() = default;

void PixelPlan::set(int depth, int channels, std::span<const float> offsets,
                    std::span<const float> gains) {
  if (depth != 16 && (depth < 0 || depth > 8))
    refuse("depth " + std::to_string(depth) + " is neither 16 nor 0 ... 8");
  if (channels != 1 && (channels != 3 || depth == 16))
    refuse("channels " + std::to_string(channels) + (depth == 16 ? " of 16-bit samples" : "") +
           ": 1" + (depth == 16 ? "" : " or 3") + " only");
  const auto count = static_cast<std::size_t>(channels);
  if (offsets.size() != 1 && offsets.size() != count)
    refuse(std::to_string(offsets.size()) + " offsets for " + std::to_string(channels) +
           " channel(s): one, or one a channel");
  if (gains.size() != 1 && gains.size() != count)
    refuse(std::to_string(gains.size()) + " gains for " + std::to_string(channels) +
           " channel(s): one, or one a channel");
  if (!state) state = std::make_unique<State>();  // moved from
  State& s = *state;
  bool same = s.made && s.depth == depth && s.channels == channels && s.madeWith == selectedSet();
  float offset[3], gain[3];
  for (std::size_t k = 0; k < 3; ++k) {
    offset[k] = k < count ? offsets[offsets.size() == 1 ? 0 : k] : 0.0f;
    gain[k] = k < count ? gains[gains.size() == 1 ? 0 : k] : 1.0f;
    same = same && sameBits(offset[k], s.offset[k]) && sameBits(gain[k], s.gain[k]);
  }
  if (same) return;
  s.depth = depth;
  s.channels = channels;
  std::copy(offset, offset + 3, s.offset);
  std::copy(gain, gain + 3, s.gain);
  s.plan();
}

std::size_t PixelPlan::pixelBytes() const {
  return state->depth == 16 ? 2 : static_cast<std::size_t>(state->channels);
}

void PixelPlan::apply(const PixelRows& rows) const {
  const State& s = *state;
  const std::size_t pixel = pixelBytes();
  if (rows.count == 0 || rows.rowBytes == 0) return;
  if (rows.to == nullptr || rows.from == nullptr) refuse("rows without memory");
  if (s.depth == 16 && rows.rowBytes % 2 != 0)
    refuse("rows of " + std::to_string(rows.rowBytes) + " bytes hold no whole 16-bit samples");
  if (rows.shiftBytes != 0 &&
      (rows.shiftBytes >= rows.rowBytes || rows.shiftBytes % pixel != 0 || rows.rowBytes % pixel != 0))
    refuse("a shift of " + std::to_string(rows.shiftBytes) + " bytes in rows of " +
           std::to_string(rows.rowBytes) + " is no whole number of " + std::to_string(pixel) +
           "-byte pixels within the row");
  if (rows.count > SIZE_MAX / rows.rowBytes) refuse("rows beyond the address space");
  const std::size_t bytes = rows.rowBytes * rows.count;
  const bool inPlace = rows.to == rows.from && rows.shiftBytes == 0;
  const auto to = reinterpret_cast<std::uintptr_t>(rows.to);
  const auto from = reinterpret_cast<std::uintptr_t>(rows.from);
  if (!inPlace && to < from + bytes && from < to + bytes)
    refuse("rows whose source and target overlap, other than in place without a shift");

  const Rows& r = rows;
  switch (s.kernel) {
    case PixelKernel::copy:
      if (!inPlace) copyRows(r);
      return;
    case PixelKernel::byteMultiplier:
    case PixelKernel::byteShifted:
    case PixelKernel::byteLaneOffset:
      QorGainKernels::mapMultipliedAvx2(r, s.bytePlan, s.byteTables);
      return;
    case PixelKernel::byteTable:
      if (s.oneTable)
        mapGrey(r, s.byteTables[0]);
      else
        mapPixels(r, s.byteTables);
      return;
    case PixelKernel::sampleFixedPoint:
    case PixelKernel::sampleMultiplier:
      QorGainKernels::mapFixedPointAvx2(r, s.samplePlan, s.offset[0], s.gain[0]);
      return;
    case PixelKernel::sampleDouble:
      mapSamplesAvx2(r, s.offset[0], s.gain[0]);
      return;
    case PixelKernel::sampleTable:
      forEachBlock(r, SampleLookup{s.sampleTable.data()});
      return;
  }
}

}  // namespace veltrane
