// The fast path of frame synthesis against the checked form, on random
// cameras, images, shifts, offsets, gains and buffer sizes: the same bytes and
// the same exceptions, with every instruction set the processor has. The
// pixel library's own tests hold every value of every form against the rule.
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
#include "PixelsTesting.h"
#include "Sample1Testing.h"

namespace {

class FastPathTest : public DriverFixture {
 protected:
  void TearDown() override {
    veltrane::usePixelInstructionSet(initialSet);
    DriverFixture::TearDown();
  }

  // The instruction sets this processor can run, the one chosen at start first.
  std::vector<veltrane::PixelInstructionSet> instructionSets() const {
    std::vector<veltrane::PixelInstructionSet> sets{initialSet};
    for (veltrane::PixelInstructionSet set : {veltrane::PixelInstructionSet::portable, veltrane::PixelInstructionSet::avx2})
      if (set != initialSet && veltrane::usePixelInstructionSet(set)) sets.push_back(set);
    veltrane::usePixelInstructionSet(initialSet);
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

  const veltrane::PixelInstructionSet initialSet = veltrane::pixelInstructionSet();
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
      const RaisedAt checked = raisedAt([&] { QorSample1AcqTesting::acquireFrameChecked(*driver); });
      const Bytes expected = contentOf(checkedFrame);
      (checked.key.empty() ? fastFrames : refusedFrames)++;

      for (veltrane::PixelInstructionSet set : instructionSets()) {
        SCOPED_TRACE(set == veltrane::PixelInstructionSet::avx2 ? "AVX2" : "portable");
        ASSERT_TRUE(veltrane::usePixelInstructionSet(set));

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
        QorSample1AcqTesting::acquireFrameChecked(*driver);
        for (veltrane::PixelInstructionSet set : instructionSets()) {
          SCOPED_TRACE(set == veltrane::PixelInstructionSet::avx2 ? "AVX2" : "portable");
          ASSERT_TRUE(veltrane::usePixelInstructionSet(set));
          Frame& frame = frameOf(image);
          driver->setTarget(frame);
          driver->acquireFrame();
          ASSERT_EQ(-1, firstDifference(checkedFrame, frame));
        }
      }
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
    checked ? QorSample1AcqTesting::acquireFrameChecked(*driver) : driver->acquireFrame();
    results[checked] = contentOf(frame);
  }
  EXPECT_EQ(results[1], results[0]);
  // Each row ends with bytes it had already overwritten: 3, 4, 5, 6, then 3, 4
  // again instead of 1, 2; then the gain of 2.
  EXPECT_EQ(bytes({6, 8, 10, 12, 6, 8, 18, 20, 22, 24, 18, 20}), results[0]);
}

}  // namespace
