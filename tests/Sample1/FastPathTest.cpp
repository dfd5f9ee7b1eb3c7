// The fast path of frame synthesis against the checked form, on random
// cameras, images, shifts, offsets, gains and buffer sizes: the same bytes and
// the same exceptions, with every instruction set the processor has.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "DriverFixture.h"
#include "FrameSynthesis.h"

namespace {

class FastPathTest : public DriverFixture {
 protected:
  void TearDown() override {
    QorFrameSynthesis::useInstructionSet(initialSet);
    DriverFixture::TearDown();
  }

  // The instruction sets this processor can run, the one chosen at start first.
  std::vector<QorInstructionSet> instructionSets() const {
    std::vector<QorInstructionSet> sets{initialSet};
    for (QorInstructionSet set : {QorInstructionSet::portable, QorInstructionSet::avx2})
      if (set != initialSet && QorFrameSynthesis::useInstructionSet(set)) sets.push_back(set);
    QorFrameSynthesis::useInstructionSet(initialSet);
    return sets;
  }

  // A counted frame buffer holding `content`.
  Frame& frameOf(const Bytes& content) {
    Frame& frame = newFrame();
    frame.setSize(static_cast<QorLong>(content.size()));
    if (!content.empty()) std::memcpy(frame.data(), content.data(), content.size());
    return frame;
  }

  // The first byte where the two differ, or -1.
  static long firstDifference(const Frame& a, const Frame& b) {
    if (a.size() != b.size()) return 0;
    const auto [at, _] = std::mismatch(a.data(), a.data() + a.size(), b.data());
    return at == a.data() + a.size() ? -1 : static_cast<long>(at - a.data());
  }

  const QorInstructionSet initialSet = QorFrameSynthesis::instructionSet();
};

// Draws the cases: mostly frames that fit, with the sizes, shifts and values
// where a fast path goes wrong (odd widths, row ends, negative and huge
// shifts, fractions, saturation, NaN), and stores or targets of any size.
class CaseGenerator {
 public:
  explicit CaseGenerator(unsigned seed) : random(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  bool chance(int percent) { return below(100) < percent; }
  template <class T, size_t N>
  T pick(const T (&values)[N]) {
    return values[below(static_cast<int>(N))];
  }

  Bytes randomBytes(QorLong n) {
    Bytes out(static_cast<size_t>(std::max<QorLong>(n, 0)));
    for (unsigned char& b : out) b = static_cast<unsigned char>(random());
    return out;
  }

  float offset() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Beyond ±2^30 the first truncation can saturate; beyond ±2^31 it does.
    const float special[] = {0.0f,    -0.0f,    0.5f,    -0.5f,    4.5f,           255.0f,
                             1000.5f, 65536.0f, 0x1p30f, -0x1p30f, 0x1.000002p30f, -0x1.000002p30f,
                             0x1p31f, -0x1p31f, -3e9f,   3e9f,     1e10f,          -1e10f,
                             inf,     -inf,     nan};
    if (chance(50)) return pick(special);
    return std::uniform_real_distribution<float>(-300.0f, 300.0f)(random);
  }
  float gain() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {1.0f,  1.0f,   0.0f,  -0.0f, 2.0f,   1.5f, -2.0f, 0.999f,
                             1e-9f, -1e-9f, 3e-5f, 1e10f, -1e10f, inf,  -inf,  nan};
    if (chance(50)) return pick(special);
    return std::uniform_real_distribution<float>(-4.0f, 4.0f)(random);
  }

  std::mt19937 random;
};

TEST_F(FastPathTest, SameBytesAndExceptionsAsTheCheckedFormOnRandomFrames) {
  constexpr unsigned kSeed = 20240608;
  constexpr int kCases = 1500;
  CaseGenerator gen(kSeed);
  QorFrameSynthesis synthesis;  // called directly too, with its own tables
  int fastFrames = 0;
  int refusedFrames = 0;

  for (int n = 0; n < kCases; ++n) {
    const bool colour = gen.chance(40);
    const QorLong depths[] = {8, 8, 8, 16, 16, 16, 1, 4, 7, 12, 0, -1, 31, 32};
    const QorLong depth = gen.chance(80) ? (gen.chance(50) ? 8 : 16) : gen.pick(depths);
    // Widths across the vector forms' block sizes, with odd ones; now and then
    // none at all or a negative one.
    const QorLong width =
        gen.chance(85) ? 1 + gen.below(gen.chance(20) ? 400 : 70) : gen.below(3) - 2;
    const QorLong height = gen.chance(90) ? 1 + gen.below(5) : gen.below(3) - 2;
    const QorLong pixelBytes = colour ? 3 : depth == 16 ? 2 : 1;
    const QorLong frameBytes =
        std::max<QorLong>(width, 0) * std::max<QorLong>(height, 0) * pixelBytes;
    const auto sizeNear = [&](QorLong bytes) {
      if (gen.chance(75)) return bytes;
      return std::max<QorLong>(0, bytes + gen.below(2 * pixelBytes * 3 + 1) - pixelBytes * 3);
    };
    const QorLong storeBytes = gen.chance(5) ? 0 : sizeNear(frameBytes);
    const QorLong speeds[] = {0, 1, -1, 7, -7, 1000, -1000, 123456, INT32_MAX, INT32_MIN};
    const QorLong speed = gen.pick(speeds);
    const DWORD selectedAt = static_cast<DWORD>(gen.random());
    const DWORD now =
        selectedAt + static_cast<DWORD>(gen.chance(10) ? gen.random() : gen.below(100000));

    QorTickSource::setVirtual(selectedAt);
    writeImage("frame.raw", gen.randomBytes(storeBytes));
    QorCamera& cam = makeCamera({.colorType = colour ? 2 : 1,
                                 .storage = colour ? 3 : 1,
                                 .width = width,
                                 .height = height,
                                 .depth = depth,
                                 .bufferSize = storeBytes,
                                 .file = "frame.raw",
                                 .speed = speed});
    driver->setCamera(cam);
    // The frame's kind is read anew for every frame: a colour camera that is
    // no longer packed is made as grey.
    if (gen.chance(3)) cam.setKind(colour ? 2 : 1, colour ? 1 : 3);
    const bool sameForAll = gen.chance(50);
    for (QorLong k = 0; k < 3; ++k) {
      cam.setOffset(sameForAll ? -1 : k, gen.offset());
      cam.setGain(sameForAll ? -1 : k, gen.gain());
      if (sameForAll) break;
    }
    QorTickSource::setVirtual(now);

    const QorLong targetBytes = gen.chance(80) ? storeBytes : sizeNear(frameBytes);
    // A second frame of the same camera, after only its gain or only its
    // offset changed (or neither): kept tables must follow.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        if (gen.chance(50))
          cam.setGain(0, gen.gain());
        else
          cam.setOffset(0, gen.offset());
      }
      const Bytes before = gen.randomBytes(targetBytes);
      std::ostringstream what;
      what << "case " << n << "." << round << " (seed " << kSeed
           << "): " << (colour ? "packed colour" : "grey") << " " << width << "x" << height
           << " depth " << depth << ", store " << storeBytes << ", target " << targetBytes
           << ", speed " << speed << ", " << (now - selectedAt) << " ms, offsets " << cam.offset(0)
           << " " << cam.offset(1) << " " << cam.offset(2) << ", gains " << cam.gain(0) << " "
           << cam.gain(1) << " " << cam.gain(2);
      SCOPED_TRACE(what.str());

      Frame& checkedFrame = frameOf(before);
      driver->setTarget(checkedFrame);
      const RaisedAt checked = raisedAt([&] { driver->acquireFrameChecked(); });
      const Bytes expected = contentOf(checkedFrame);
      (checked.key.empty() ? fastFrames : refusedFrames)++;

      for (QorInstructionSet set : instructionSets()) {
        SCOPED_TRACE(set == QorInstructionSet::avx2 ? "AVX2" : "portable");
        ASSERT_TRUE(QorFrameSynthesis::useInstructionSet(set));

        Frame& frame = frameOf(before);
        driver->setTarget(frame);
        const RaisedAt fast = raisedAt([&] { driver->acquireFrame(); });
        EXPECT_EQ(checked.key, fast.key);
        EXPECT_EQ(checked.file, fast.file);
        EXPECT_EQ(checked.line, fast.line);
        EXPECT_EQ(expected, contentOf(frame));

        // The fast path itself makes a frame exactly when the checked form
        // does not raise (here: only for lack of room), and then the same one.
        QorFrameLayout layout;
        layout.packedColour = cam.colorType() == 2 && cam.storage() == 3;
        layout.width = width;
        layout.height = height;
        layout.depth = depth;
        layout.shift = static_cast<long long>(now - selectedAt) * speed / 1000;
        for (int k = 0; k < 3; ++k) {
          layout.offset[k] = cam.offset(k);
          layout.gain[k] = cam.gain(k);
        }
        Bytes direct = before;
        const bool made = synthesis.makeFrame(layout, driver->image().data(),
                                              static_cast<size_t>(driver->image().size()),
                                              direct.data(), direct.size());
        EXPECT_EQ(checked.key.empty(), made);
        EXPECT_EQ(made ? expected : before, direct);
        if (::testing::Test::HasFailure()) return;  // the first failing case says enough
      }
    }
  }
  // Both outcomes were drawn often enough to mean something.
  EXPECT_GT(fastFrames, kCases);
  EXPECT_GT(refusedFrames, kCases / 10);
}

// Every sample value through the gain stage at offsets and gains where a
// shortcut would go wrong: at and past the saturation of the first truncation
// (2^30, 2^31), tiny offsets that round away in double precision, gains that
// saturate the product, NaN and infinities.
TEST_F(FastPathTest, EverySampleValueGetsTheCheckedFormsValueAtTheEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float offsets[] = {
      0.0f,    16.5f,    0.1f,  -0.1f, 1e-30f, 0x1p30f, 0x1.000002p30f, -0x1p30f, -0x1.000002p30f,
      0x1p31f, -0x1p31f, -3e9f, nan,   inf,    -inf};
  const float gains[] = {1.0f, 1.1f, -1.1f, 3e-5f, 1e-9f, 1e10f, 0.0f, inf, nan};
  const struct {
    const char* name;
    CameraSetup setup;
    QorLong values;  // image sample i holds value i % values
  } kFormats[] = {
      {"8-bit grey", {.width = 256}, 256},
      {"4-bit grey: not scrolled, the target's bytes clamped to 15",
       {.width = 256, .depth = 4},
       256},
      {"16-bit grey", {.width = 65536, .depth = 16}, 65536},
      {"packed colour", {.colorType = 2, .storage = 3, .width = 256}, 256},
  };
  for (const auto& format : kFormats) {
    SCOPED_TRACE(format.name);
    const QorLong bytesPerValue = format.setup.depth == 16 ? 2 : 1;
    Bytes image(static_cast<size_t>(format.setup.width * (format.setup.colorType == 2 ? 3 : 1) *
                                    bytesPerValue));
    for (size_t i = 0; i < image.size() / bytesPerValue; ++i) {
      const unsigned short value = static_cast<unsigned short>(i % format.values);
      std::memcpy(image.data() + i * bytesPerValue, &value, bytesPerValue);
    }
    writeImage("values.raw", image);
    CameraSetup setup = format.setup;
    setup.file = "values.raw";
    QorCamera& cam = makeCamera(setup);
    driver->setCamera(cam);
    for (size_t o = 0; o < std::size(offsets); ++o)
      for (size_t g = 0; g < std::size(gains); ++g) {
        SCOPED_TRACE(testing::Message() << "offset " << offsets[o] << ", gain " << gains[g]);
        // Colour channels 1 and 2 take the neighbouring pairs.
        for (QorLong k = 0; k < 3; ++k) {
          cam.setOffset(k, offsets[(o + static_cast<size_t>(k)) % std::size(offsets)]);
          cam.setGain(k, gains[(g + static_cast<size_t>(k)) % std::size(gains)]);
        }
        Frame& checkedFrame = frameOf(image);
        driver->setTarget(checkedFrame);
        driver->acquireFrameChecked();
        for (QorInstructionSet set : instructionSets()) {
          SCOPED_TRACE(set == QorInstructionSet::avx2 ? "AVX2" : "portable");
          ASSERT_TRUE(QorFrameSynthesis::useInstructionSet(set));
          Frame& frame = frameOf(image);
          driver->setTarget(frame);
          driver->acquireFrame();
          ASSERT_EQ(-1, firstDifference(checkedFrame, frame));
        }
      }
  }
}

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

// The frame the rule makes: `before` with the scrolled image over its first
// rows, then every byte (every whole sample of 16-bit grey) of the target
// through the stage of its channel.
Bytes ruleFrame(const QorFrameLayout& layout, const Bytes& image, Bytes frame) {
  const bool sixteenBit = !layout.packedColour && layout.depth == 16;
  const size_t pixelBytes = layout.packedColour ? 3 : sixteenBit ? 2 : layout.depth == 8 ? 1 : 0;
  const auto width = static_cast<size_t>(layout.width);
  const size_t shift =
      static_cast<size_t>((layout.shift % layout.width + layout.width) % layout.width);
  for (size_t row = 0; pixelBytes != 0 && row < static_cast<size_t>(layout.height); ++row)
    for (size_t col = 0; col < width; ++col)
      std::memcpy(&frame[(row * width + col) * pixelBytes],
                  &image[(row * width + (col + shift) % width) * pixelBytes], pixelBytes);
  if (sixteenBit) {
    std::vector<unsigned short> table(65536);
    for (unsigned v = 0; v < 65536; ++v)
      table[v] = static_cast<unsigned short>(
          QorGainStage::value(v, layout.offset[0], layout.gain[0], 65535));
    for (size_t i = 0; i + 1 < frame.size(); i += 2) {
      unsigned short sample;
      std::memcpy(&sample, &frame[i], 2);
      std::memcpy(&frame[i], &table[sample], 2);
    }
    return frame;
  }
  const QorLong maximum = QorGainStage::byteMaximum(layout.depth);
  unsigned char table[3][256];
  for (int k = 0; k < 3; ++k)
    for (unsigned v = 0; v < 256; ++v)
      table[k][v] = static_cast<unsigned char>(
          QorGainStage::value(v, layout.offset[k], layout.gain[k], maximum));
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = table[layout.packedColour ? i % 3 : 0][frame[i]];
  return frame;
}

// Each format over every one of its values, scrolled by an odd distance
// across odd widths (so that vectors start anywhere in a row and rows end
// anywhere in a vector), with bytes beyond the frame: every pair through
// every instruction set, against the rule. Colour takes one pair for all
// channels, then three different pairs. The usual pairs with gains below
// 16.9 take a fast kernel: 16-bit grey always the fixed point where
// v − offset stays within 16 bits, or one multiply where that gives the same;
// byte-wise the multiplier, which now and then misses a gain by a bit.
// Offsets below 0 with gains below 1 take the lifted fixed point from gains of
// 2^−24 on.
TEST_F(FastPathTest, EveryValueOfEveryFormatGetsTheRulesValueOverManyPairs) {
  const std::vector<GainPair> pairs = gainPairs();
  const struct {
    const char* name;
    QorFrameLayout layout;
    size_t extraBytes;  // target bytes beyond the frame
  } kFormats[] = {
      {"8-bit grey", {.width = 293, .height = 3, .depth = 8, .shift = 101}, 37},
      {"7-bit grey: no scroll, all in place", {.width = 300, .height = 1, .depth = 7}, 0},
      {"packed colour", {.packedColour = true, .width = 263, .height = 3, .shift = -77}, 40},
      {"16-bit grey", {.width = 1031, .height = 64, .depth = 16, .shift = 517}, 39},
  };
  std::set<std::string> taken;  // kernels, with AVX2
  for (const auto& format : kFormats) {
    SCOPED_TRACE(format.name);
    const bool sixteenBit = format.layout.depth == 16;
    const size_t pixelBytes = format.layout.packedColour ? 3 : sixteenBit ? 2 : 1;
    const size_t frameBytes =
        static_cast<size_t>(format.layout.width * format.layout.height) * pixelBytes;
    // Every value in every channel: sample i holds i × 40503 mod 65536 (an
    // odd factor: all of them), a byte its low 8 bits; colour pixel p
    // channel k holds 13p + 85k mod 256.
    Bytes image(frameBytes);
    Bytes before(frameBytes + format.extraBytes);
    for (size_t i = 0; i < before.size(); ++i) {
      const size_t n = sixteenBit ? i / 2 : i;
      const unsigned value = format.layout.packedColour ? (13 * (n / 3) + 85 * (n % 3)) % 256
                                                        : static_cast<unsigned>(n * 40503 % 65536);
      const auto byte = static_cast<unsigned char>(sixteenBit && i % 2 ? value >> 8 : value);
      if (i < frameBytes) {
        image[i] = byte;
        before[i] = static_cast<unsigned char>(~byte);
      } else {
        before[i] = byte;
      }
    }
    if (format.layout.depth == 7) before = image;  // the target is the input
    int usualFrames = 0;
    int fastFrames = 0;
    for (size_t n = 0; n < pairs.size(); ++n) {
      QorFrameLayout layout = format.layout;
      const bool oneForAll = !layout.packedColour || n % 2 == 0;
      bool usual = true;
      for (size_t k = 0; k < 3; ++k) {
        const GainPair& pair = pairs[(n + (oneForAll ? 0 : 5 * k)) % pairs.size()];
        layout.offset[k] = pair.offset;
        layout.gain[k] = pair.gain;
        usual = usual && pair.usual && pair.gain < 16.9f;
      }
      SCOPED_TRACE(testing::Message() << "offsets " << layout.offset[0] << " " << layout.offset[1]
                                      << " " << layout.offset[2] << ", gains " << layout.gain[0]
                                      << " " << layout.gain[1] << " " << layout.gain[2]);
      const Bytes expected = ruleFrame(layout, image, before);
      for (QorInstructionSet set : instructionSets()) {
        SCOPED_TRACE(set == QorInstructionSet::avx2 ? "AVX2" : "portable");
        ASSERT_TRUE(QorFrameSynthesis::useInstructionSet(set));
        QorFrameSynthesis synthesis;
        // The target at every address modulo 4, an odd one for 16-bit
        // samples too: vectors aligned to their stores must stay on samples.
        const size_t skew = n % 4;
        Bytes storage(skew + before.size());
        std::copy(before.begin(), before.end(),
                  storage.begin() + static_cast<std::ptrdiff_t>(skew));
        ASSERT_TRUE(synthesis.makeFrame(layout, image.data(), image.size(), storage.data() + skew,
                                        before.size()));
        const Bytes frame(storage.begin() + static_cast<std::ptrdiff_t>(skew), storage.end());
        const QorFrameKernel kernel = synthesis.lastKernel();
        const auto at = std::mismatch(frame.begin(), frame.end(), expected.begin()).first;
        ASSERT_EQ(frame.end(), at)
            << "first difference at byte " << (at - frame.begin()) << ", " << nameOf(kernel);
        if (set == QorInstructionSet::avx2)
          taken.insert(std::string(format.name) + ": " + nameOf(kernel));
        if (set != QorInstructionSet::avx2 || !usual) continue;
        if (sixteenBit) {
          const float size = std::fabs(layout.offset[0]);
          if (layout.gain[0] >= 0x1p-24f && (size == 0.0f || size >= 0x1p-13f)) {
            EXPECT_TRUE(kernel == QorFrameKernel::sampleFixedPoint ||
                        kernel == QorFrameKernel::sampleMultiplier)
                << nameOf(kernel);
          }
        } else if (std::min({layout.offset[0], layout.offset[1], layout.offset[2]}) >= -1000.0f) {
          // Below that, v − K outgrows the multiplier's 16-bit lanes.
          ++usualFrames;
          fastFrames += kernel == QorFrameKernel::byteMultiplier ||
                        kernel == QorFrameKernel::byteShifted ||
                        kernel == QorFrameKernel::byteLaneOffset;
        }
      }
    }
    EXPECT_GE(fastFrames, usualFrames - usualFrames / 100);
  }
  // Every kernel had its share of the pairs.
  if (QorFrameSynthesis::useInstructionSet(QorInstructionSet::avx2)) {
    QorFrameSynthesis::useInstructionSet(initialSet);
    for (const char* format : {"8-bit grey", "packed colour"})
      for (QorFrameKernel kernel : {QorFrameKernel::byteMultiplier, QorFrameKernel::byteShifted,
                                    QorFrameKernel::byteLaneOffset, QorFrameKernel::byteTable})
        EXPECT_EQ(1u, taken.count(std::string(format) + ": " + nameOf(kernel)));
    for (QorFrameKernel kernel :
         {QorFrameKernel::sampleFixedPoint, QorFrameKernel::sampleMultiplier,
          QorFrameKernel::sampleDouble, QorFrameKernel::sampleTable})
      EXPECT_EQ(1u, taken.count(std::string("16-bit grey: ") + nameOf(kernel)));
  }
}

// A plan that the check over all 256 values rejects is not taken: an offset
// of 2^−50 is lost in v − offset (rounded to v) for v above 8 but not up to
// 8, so no single K stands for it.
TEST_F(FastPathTest, ByteFrameWhosePlanFailsTheCheckTakesTheTable) {
  Bytes image(256);
  for (size_t v = 0; v < image.size(); ++v) image[v] = static_cast<unsigned char>(v);
  for (const float gain : {1.0f, 1.5f, 0.8f}) {
    SCOPED_TRACE(testing::Message() << "gain " << gain);
    const QorFrameLayout layout{
        .width = 256, .height = 1, .depth = 8, .offset = {0x1p-50f}, .gain = {gain}};
    Bytes frame(image.size());
    QorFrameSynthesis synthesis;
    ASSERT_TRUE(
        synthesis.makeFrame(layout, image.data(), image.size(), frame.data(), frame.size()));
    EXPECT_EQ(ruleFrame(layout, image, image), frame);
    EXPECT_EQ(QorFrameKernel::byteTable, synthesis.lastKernel()) << nameOf(synthesis.lastKernel());
    EXPECT_EQ(0, frame[8 - 7]);                       // 1 − 2^−50, truncated to 0
    EXPECT_EQ(static_cast<int>(9 * gain), frame[9]);  // 9 − 2^−50 rounded to 9
  }
}

// A target over the image store's own memory: a block copy would read bytes it
// had already overwritten. The fast path leaves such a frame to the checked
// form, byte by byte as it always was.
TEST_F(FastPathTest, TargetOverTheImageStoreGetsTheCheckedFormsBytes) {
  const Bytes image = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  writeImage("row.raw", image);
  QorCamera& cam = makeCamera({.width = 6, .height = 2, .file = "row.raw", .speed = 2});
  cam.setGain(0, 2.0f);
  Bytes results[2];
  for (int checked = 0; checked < 2; ++checked) {
    driver->setCamera(cam);  // the image again, the clock restarted
    QorTickSource::advance(1000);
    Frame& frame = newFrame();
    frame.adopt(driver->image().data(), driver->image().size());
    driver->setTarget(frame);
    checked ? driver->acquireFrameChecked() : driver->acquireFrame();
    results[checked] = contentOf(frame);
  }
  EXPECT_EQ(results[1], results[0]);
  // Each row ends with bytes it had already overwritten: 3, 4, 5, 6, then 3, 4
  // again instead of 1, 2; then the gain of 2.
  EXPECT_EQ(bytes({6, 8, 10, 12, 6, 8, 18, 20, 22, 24, 18, 20}), results[0]);
}

}  // namespace
