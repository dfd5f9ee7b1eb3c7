// The pixel plan against the stage's one-sample rule: every value of every
// form through every instruction set the processor has, over many offset and
// gain pairs, scrolled and in place; and what the plan refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "PixelsTesting.h"
#include "Veltrane/Pixels.h"

namespace {

using veltrane::PixelInstructionSet;
using veltrane::PixelKernel;
using veltrane::PixelPlan;
using veltrane::PixelRows;
using Bytes = std::vector<unsigned char>;

// Restores the instruction set chosen at start after every test.
class PixelPlanTest : public testing::Test {
 protected:
  void TearDown() override { veltrane::usePixelInstructionSet(initialSet); }

  // The instruction sets this processor can run, the one chosen at start first.
  std::vector<PixelInstructionSet> instructionSets() const {
    std::vector<PixelInstructionSet> sets{initialSet};
    for (PixelInstructionSet set : {PixelInstructionSet::portable, PixelInstructionSet::avx2})
      if (set != initialSet && veltrane::usePixelInstructionSet(set)) sets.push_back(set);
    veltrane::usePixelInstructionSet(initialSet);
    return sets;
  }

  const PixelInstructionSet initialSet = veltrane::pixelInstructionSet();
};

PixelKernel kernelOf(const PixelPlan& plan) { return veltrane::PixelPlanTesting::kernel(plan); }

// Offset and gain pairs of every kind the kernels tell apart: offsets of 0,
// of either sign, below 2^−13 (where v − offset rounds), beyond 2^28, huge,
// infinite and NaN, by gains below and above 1, exact fractions, subnormal,
// huge, zero, negative, infinite and NaN; then random ones in the usual
// ranges ("usual"). A debug build takes every seventh: the sanitizers are
// slow.
struct GainPair {
  float offset, gain;
  bool usual;
};

std::vector<GainPair> gainPairs() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float offsets[] = {
      0.0f,     -0.0f,     0.5f,      -0.5f,          1.0f,     -1.0f,           0.999f,    12.0f,
      16.5f,    254.5f,    255.0f,    256.0f,         1000.0f,  -20.25f,         -255.0f,   -300.0f,
      -1000.0f, -65535.0f, -65536.0f, 65535.5f,       0x1p-13f, 0x1.fffffep-14f, -0x1p-13f, 1e-30f,
      -1e-30f,  1e-40f,    0x1p28f,   0x1.000002p28f, -0x1p28f, -0x1.000002p28f, 0x1p31f,   -3e9f,
      1e30f,    -1e30f,    inf,       -inf,           nan};
  const float gains[] = {1.0f,     0.0f,     -0.0f,    0.8f,           1.25f,      1.5f,
                         2.0f,     0.5f,     1.0f / 3, 0.999f,         1.0000001f, 0x1.fffffep-1f,
                         0x1p-8f,  3e-5f,    1e-9f,    1e-40f,         16.9f,      127.0f,
                         128.0f,   255.0f,   256.0f,   0x1.fffffep13f, 0x1p14f,    0x1p15f,
                         65535.0f, 65536.0f, 1e10f,    -1.0f,          -1.5f,      -0.8f,
                         inf,      -inf,     nan};
  std::vector<GainPair> pairs;
  for (float offset : offsets)
    for (float gain : gains) pairs.push_back({offset, gain, false});
  std::mt19937 random(20261222);
  std::uniform_real_distribution<float> offset(-300.0f, 300.0f);
  std::uniform_real_distribution<float> exponent(-10.0f, 8.0f);
  std::uniform_int_distribution<int> whole(-300, 300);
  for (int n = 0; n < 3000; ++n) {
    const float gain = std::exp2(exponent(random));
    switch (n % 4) {
      case 0:
        pairs.push_back({offset(random), gain, true});
        break;
      case 1:
        pairs.push_back({static_cast<float>(whole(random)) / 4, gain, true});
        break;
      case 2:
        pairs.push_back({std::fabs(offset(random)) / 2,
                         std::uniform_real_distribution<float>(0.0f, 4.0f)(random), true});
        break;
      default:  // offsets within 1 of 0, where ⌈o⌉ and ⌊o⌋ both stand for it for some v
        pairs.push_back({offset(random) / 300, gain / 16, true});
    }
  }
  // Offsets below 0 with gains below 1, from just below 0 to −2^28: the
  // offset's share of the value from a fraction to beyond 65535.
  std::uniform_real_distribution<float> magnitude(-1.0f, 28.0f);
  std::uniform_real_distribution<float> dim(-9.0f, 0.0f);
  for (int n = 0; n < 2000; ++n) {
    const float gain = std::min(std::exp2(dim(random)), 0x1.fffffep-1f);
    const float size = n % 2 == 0 ? std::exp2(magnitude(random))
                                  : std::uniform_real_distribution<float>(0.0f, 70000.0f)(random) /
                                        gain;  // some samples clamped at 65535, others not
    pairs.push_back({-size, gain, true});
  }
  // And with gains down to 2^−25, where the fixed point is scaled beyond 2^32.
  std::uniform_real_distribution<float> dimmer(-25.0f, -9.0f);
  for (int n = 0; n < 500; ++n) {
    const float gain = std::exp2(dimmer(random));
    pairs.push_back({-std::exp2(magnitude(random)), gain, true});
  }
#ifndef NDEBUG
  std::vector<GainPair> some;
  for (size_t i = 0; i < pairs.size(); i += 7) some.push_back(pairs[i]);
  pairs.swap(some);
#endif
  return pairs;
}

// A frame as a driver makes one: `rows` rows of `width` pixels of the image,
// scrolled left by `shift` pixels, into the first bytes of the target; then
// the target's further bytes (whole samples of 16-bit) in place.
struct Frame {
  int depth;
  int channels;
  size_t width, rows, shift;

  size_t pixelBytes() const { return depth == 16 ? 2 : static_cast<size_t>(channels); }
  size_t frameBytes() const { return width * rows * pixelBytes(); }

  void make(const PixelPlan& plan, const Bytes& image, unsigned char* target,
            size_t targetBytes) const {
    const size_t rowBytes = width * pixelBytes();
    plan.apply({.to = target, .from = image.data(), .rowBytes = rowBytes, .count = rows,
                .shiftBytes = shift * pixelBytes()});
    const size_t tail = (depth == 16 ? targetBytes / 2 * 2 : targetBytes) - frameBytes();
    plan.apply({.to = target + frameBytes(), .from = target + frameBytes(), .rowBytes = tail,
                .count = 1});
  }

  // The same by the rule, one sample at a time.
  Bytes rule(const float* offset, const float* gain, const Bytes& image, Bytes target) const {
    const size_t p = pixelBytes();
    for (size_t row = 0; row < rows; ++row)
      for (size_t col = 0; col < width; ++col)
        std::memcpy(&target[(row * width + col) * p], &image[(row * width + (col + shift) % width) * p],
                    p);
    if (depth == 16) {
      for (size_t i = 0; i + 1 < target.size(); i += 2) {
        unsigned short sample;
        std::memcpy(&sample, &target[i], 2);
        sample = static_cast<unsigned short>(veltrane::pixelValue(sample, offset[0], gain[0], 65535));
        std::memcpy(&target[i], &sample, 2);
      }
      return target;
    }
    const std::int32_t maximum = veltrane::pixelMaximum(depth);
    const size_t frame = frameBytes();
    for (size_t i = 0; i < target.size(); ++i) {
      // Each row starts at channel 0; the bytes beyond the frame are one row.
      const size_t k = channels == 1 ? 0 : (i < frame ? i % (width * p) : i - frame) % 3;
      target[i] = static_cast<unsigned char>(veltrane::pixelValue(target[i], offset[k], gain[k], maximum));
    }
    return target;
  }
};

// Each form over every one of its values, scrolled by an odd distance across
// odd widths (so that vectors start anywhere in a row and rows end anywhere in
// a vector), with bytes beyond the frame: every pair through every
// instruction set, against the rule. Colour takes one pair for all channels,
// then three different pairs. The usual pairs with gains below 16.9 take a
// fast kernel: 16-bit samples always the fixed point where v − offset stays
// within 16 bits, or one multiply where that gives the same; bytes the
// multiplier, which now and then misses a gain by a bit. Offsets below 0 with
// gains below 1 take the lifted fixed point from gains of 2^−24 on.
TEST_F(PixelPlanTest, EveryValueOfEveryFormGetsTheRulesValueOverManyPairs) {
  const std::vector<GainPair> pairs = gainPairs();
  const struct {
    const char* name;
    Frame frame;
    size_t extraBytes;  // target bytes beyond the frame
  } kForms[] = {
      {"8-bit grey", {.depth = 8, .channels = 1, .width = 293, .rows = 3, .shift = 101}, 37},
      {"7-bit grey, all in place", {.depth = 7, .channels = 1, .width = 0, .rows = 0, .shift = 0}, 300},
      {"3 channels", {.depth = 8, .channels = 3, .width = 263, .rows = 3, .shift = 263 - 77}, 40},
      {"16-bit", {.depth = 16, .channels = 1, .width = 1031, .rows = 64, .shift = 517}, 39},
  };
  std::set<std::string> taken;  // kernels, with AVX2
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const Frame& f = form.frame;
    const bool sixteenBit = f.depth == 16;
    const size_t frameBytes = f.frameBytes();
    // Every value in every channel: sample i holds i × 40503 mod 65536 (an
    // odd factor: all of them), a byte its low 8 bits; colour pixel p
    // channel k holds 13p + 85k mod 256.
    Bytes image(frameBytes);
    Bytes before(frameBytes + form.extraBytes);
    for (size_t i = 0; i < before.size(); ++i) {
      const size_t n = sixteenBit ? i / 2 : i;
      const unsigned value = f.channels == 3 ? (13 * (n / 3) + 85 * (n % 3)) % 256
                                             : static_cast<unsigned>(n * 40503 % 65536);
      const auto byte = static_cast<unsigned char>(sixteenBit && i % 2 ? value >> 8 : value);
      if (i < frameBytes) {
        image[i] = byte;
        before[i] = static_cast<unsigned char>(~byte);
      } else {
        before[i] = byte;
      }
    }
    int usualFrames = 0;
    int fastFrames = 0;
    for (size_t n = 0; n < pairs.size(); ++n) {
      const bool oneForAll = f.channels == 1 || n % 2 == 0;
      bool usual = true;
      float offset[3], gain[3];
      for (size_t k = 0; k < 3; ++k) {
        const GainPair& pair = pairs[(n + (oneForAll ? 0 : 5 * k)) % pairs.size()];
        offset[k] = pair.offset;
        gain[k] = pair.gain;
        usual = usual && pair.usual && pair.gain < 16.9f;
      }
      SCOPED_TRACE(testing::Message() << "offsets " << offset[0] << " " << offset[1] << " "
                                      << offset[2] << ", gains " << gain[0] << " " << gain[1]
                                      << " " << gain[2]);
      const Bytes expected = f.rule(offset, gain, image, before);
      const size_t given = oneForAll ? 1 : 3;
      for (PixelInstructionSet set : instructionSets()) {
        SCOPED_TRACE(set == PixelInstructionSet::avx2 ? "AVX2" : "portable");
        ASSERT_TRUE(veltrane::usePixelInstructionSet(set));
        const PixelPlan plan(f.depth, f.channels, {offset, given}, {gain, given});
        // The target at every address modulo 4, an odd one for 16-bit
        // samples too: vectors aligned to their stores must stay on samples.
        const size_t skew = n % 4;
        Bytes storage(skew + before.size());
        std::copy(before.begin(), before.end(), storage.begin() + static_cast<std::ptrdiff_t>(skew));
        f.make(plan, image, storage.data() + skew, before.size());
        const Bytes frame(storage.begin() + static_cast<std::ptrdiff_t>(skew), storage.end());
        const PixelKernel kernel = kernelOf(plan);
        const auto at = std::mismatch(frame.begin(), frame.end(), expected.begin()).first;
        ASSERT_EQ(frame.end(), at) << "first difference at byte " << (at - frame.begin()) << ", "
                                   << nameOf(kernel);
        if (set == PixelInstructionSet::avx2)
          taken.insert(std::string(form.name) + ": " + nameOf(kernel));
        if (set != PixelInstructionSet::avx2 || !usual) continue;
        if (sixteenBit) {
          const float size = std::fabs(offset[0]);
          if (gain[0] >= 0x1p-24f && (size == 0.0f || size >= 0x1p-13f)) {
            EXPECT_TRUE(kernel == PixelKernel::sampleFixedPoint ||
                        kernel == PixelKernel::sampleMultiplier)
                << nameOf(kernel);
          }
        } else if (std::min({offset[0], offset[1], offset[2]}) >= -1000.0f) {
          // Below that, v − K outgrows the multiplier's 16-bit lanes.
          ++usualFrames;
          fastFrames += kernel == PixelKernel::byteMultiplier ||
                        kernel == PixelKernel::byteShifted || kernel == PixelKernel::byteLaneOffset;
        }
      }
    }
    EXPECT_GE(fastFrames, usualFrames - usualFrames / 100);
  }
  // Every kernel had its share of the pairs.
  if (veltrane::usePixelInstructionSet(PixelInstructionSet::avx2)) {
    veltrane::usePixelInstructionSet(initialSet);
    for (const char* form : {"8-bit grey", "3 channels"})
      for (PixelKernel kernel : {PixelKernel::byteMultiplier, PixelKernel::byteShifted,
                                 PixelKernel::byteLaneOffset, PixelKernel::byteTable})
        EXPECT_EQ(1u, taken.count(std::string(form) + ": " + nameOf(kernel)));
    for (PixelKernel kernel : {PixelKernel::sampleFixedPoint, PixelKernel::sampleMultiplier,
                               PixelKernel::sampleDouble, PixelKernel::sampleTable})
      EXPECT_EQ(1u, taken.count(std::string("16-bit: ") + nameOf(kernel)));
  }
}

// A plan that the check over all 256 values rejects is not taken: an offset
// of 2^−50 is lost in v − offset (rounded to v) for v above 8 but not up to
// 8, so no single K stands for it.
TEST_F(PixelPlanTest, BytePlanThatFailsTheCheckTakesTheTable) {
  Bytes image(256);
  for (size_t v = 0; v < image.size(); ++v) image[v] = static_cast<unsigned char>(v);
  for (const float gain : {1.0f, 1.5f, 0.8f}) {
    SCOPED_TRACE(testing::Message() << "gain " << gain);
    const float offset = 0x1p-50f;
    const PixelPlan plan(8, 1, {&offset, 1}, {&gain, 1});
    Bytes frame(image.size());
    plan.apply({.to = frame.data(), .from = image.data(), .rowBytes = 256, .count = 1});
    const Frame f{.depth = 8, .channels = 1, .width = 256, .rows = 1, .shift = 0};
    const float offsets[3] = {offset}, gains[3] = {gain};
    EXPECT_EQ(f.rule(offsets, gains, image, image), frame);
    EXPECT_EQ(PixelKernel::byteTable, kernelOf(plan)) << nameOf(kernelOf(plan));
    EXPECT_EQ(0, frame[8 - 7]);                       // 1 − 2^−50, truncated to 0
    EXPECT_EQ(static_cast<int>(9 * gain), frame[9]);  // 9 − 2^−50 rounded to 9
  }
}

// set() makes the plan again where anything it was made for changed, and
// only then: a kept table or plan must follow a new offset, gain, depth or
// instruction set.
TEST_F(PixelPlanTest, SetFollowsEveryChangeOfWhatThePlanIsMadeFor) {
  Bytes image(4096);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7 + i / 256);
  const struct {
    int depth, channels;
    float offset[3], gain[3];
  } kSteps[] = {
      {8, 1, {0}, {1}},           {8, 1, {10}, {1}},       {8, 1, {10}, {1.5f}},
      {8, 1, {-10}, {0.5f}},      {5, 1, {-10}, {0.5f}},   {8, 3, {1, 2, 3}, {1, 2, 3}},
      {8, 3, {1, 2, 3}, {1, 2, 4}}, {16, 1, {100}, {1.5f}}, {16, 1, {100}, {3.0f}},
      {16, 1, {-7}, {3.0f}},      {8, 1, {-7}, {3.0f}},    {16, 1, {-7}, {3.0f}},
      {16, 1, {0}, {1}},
  };
  PixelPlan plan;
  for (PixelInstructionSet set : instructionSets()) {
    ASSERT_TRUE(veltrane::usePixelInstructionSet(set));
    for (const auto& step : kSteps) {
      SCOPED_TRACE(testing::Message() << "depth " << step.depth << ", channels " << step.channels
                                      << ", offset " << step.offset[0] << ", gain " << step.gain[0]
                                      << (set == PixelInstructionSet::avx2 ? ", AVX2" : ""));
      const auto count = static_cast<size_t>(step.channels);
      plan.set(step.depth, step.channels, {step.offset, count}, {step.gain, count});
      const Frame f{.depth = step.depth, .channels = step.channels, .width = 64, .rows = 4, .shift = 3};
      Bytes target(f.frameBytes(), 0xEE);
      f.make(plan, image, target.data(), target.size());
      EXPECT_EQ(f.rule(step.offset, step.gain, image, Bytes(f.frameBytes(), 0xEE)), target)
          << nameOf(kernelOf(plan));
    }
  }
}

// What a plan cannot be made for, or rows it cannot take, raise
// std::invalid_argument before anything changes or is written.
TEST_F(PixelPlanTest, RefusesArgumentsOutsideItsRulesNamingThem) {
  const float one[] = {1.0f}, two[] = {1.0f, 2.0f}, three[] = {1.0f, 2.0f, 3.0f};
  const struct {
    int depth, channels;
    std::span<const float> offsets, gains;
    const char* named;
  } kPlans[] = {
      {12, 1, one, one, "depth 12"},           {-1, 1, one, one, "depth -1"},
      {16, 3, three, three, "channels 3"},     {8, 2, two, two, "channels 2"},
      {8, 3, two, one, "2 offsets"},           {8, 1, one, three, "3 gains"},
      {8, 1, {}, one, "0 offsets"},
  };
  const float offset = 0.0f, gain = 2.0f;
  PixelPlan plan(8, 1, {&offset, 1}, {&gain, 1});
  for (const auto& c : kPlans) {
    SCOPED_TRACE(c.named);
    try {
      plan.set(c.depth, c.channels, c.offsets, c.gains);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.named)) << e.what();
    }
  }
  // The plan is as it was: gain 2.
  Bytes image{1, 2, 3, 4, 5, 6}, target(6, 0xEE);
  plan.apply({.to = target.data(), .from = image.data(), .rowBytes = 6, .count = 1});
  EXPECT_EQ((Bytes{2, 4, 6, 8, 10, 12}), target);

  Bytes buffer(64, 0xEE);
  const Bytes untouched = buffer;
  const PixelPlan sixteen(16, 1, {&offset, 1}, {&gain, 1});
  const PixelPlan colour(8, 3, {&offset, 1}, {&gain, 1});
  const struct {
    const PixelPlan& plan;
    PixelRows rows;
    const char* named;
  } kRows[] = {
      {sixteen, {buffer.data() + 32, buffer.data(), 7, 2, 0}, "7 bytes"},
      {plan, {buffer.data() + 32, buffer.data(), 8, 2, 8}, "shift of 8"},
      {colour, {buffer.data() + 32, buffer.data(), 9, 2, 4}, "shift of 4"},
      {colour, {buffer.data() + 32, buffer.data(), 10, 2, 3}, "in rows of 10"},
      {plan, {buffer.data() + 4, buffer.data(), 8, 2, 0}, "overlap"},
      {plan, {buffer.data(), buffer.data(), 8, 2, 1}, "overlap"},
      {plan, {nullptr, buffer.data(), 8, 2, 0}, "without memory"},
  };
  for (const auto& c : kRows) {
    SCOPED_TRACE(c.named);
    try {
      c.plan.apply(c.rows);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.named)) << e.what();
    }
    EXPECT_EQ(untouched, buffer);
  }
}

}  // namespace
