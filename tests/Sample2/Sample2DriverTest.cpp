// The driver's layout, reproducibility, timing, triggers and frame facts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Sample2Fixture.h"

namespace {
using Sample2Driver = Sample2Fixture;

std::uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// A region is the same pixels of the full frame, noise and all: the draws
// are keyed by the sensor pixel, not the frame's.
TEST_F(Sample2Driver, RegionIsThePixelsOfTheFullFrame) {
  select("Ramp", {});
  const std::vector<std::uint16_t> full = frame16(5);
  select("Ramp", {{"OffsetX", "10"}, {"OffsetY", "7"}, {"Width", "20"}, {"Height", "30"}});
  EXPECT_EQ(20, driver->camera().size(0));
  EXPECT_EQ(30, driver->camera().size(1));
  EXPECT_EQ(20 * 30 * 2, driver->camera().bufferSize());
  const std::vector<std::uint16_t> region = frame16(5);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 20; ++x)
      ASSERT_EQ(full[static_cast<size_t>((y + 7) * kWidth + x + 10)], region[static_cast<size_t>(y * 20 + x)]);
}

// The seed decides the bytes: the same seed the same bytes, another seed or
// another frame other bytes. The pinned digest is the model's frame 3 of
// seed 7, the same in every build configuration and on every x86-64.
TEST_F(Sample2Driver, SeedDecidesTheBytes) {
  select("Ramp", {{"Seed", "7"}});
  const std::vector<unsigned char> first = frameBytes(3);
  QorTSmartP<QorSample2Acq> other = new QorSample2Acq(QorString((root.string() + "/Drivers/QorSample2/Sample2.cam").c_str()));
  QorCamera& cam = *other->findCamera("Ramp");
  cam.getParam("Seed").setValue("7");
  other->setCamera(cam);
  std::vector<unsigned char> second(first.size());
  other->renderFrame(3, second.data());
  EXPECT_EQ(first, second);
  EXPECT_EQ(0x597a1470a6041647u, fnv1a(first));
  EXPECT_NE(first, frameBytes(4));
  set("Seed", "8");
  EXPECT_NE(first, frameBytes(3));
}

// The vector path gives the scalar path's bytes, lane by lane, over rows
// that take both Poisson draws, the normal approximation, defects (listed
// and mended, against checked pixel by pixel) and the leftover samples of a
// row.
TEST_F(Sample2Driver, VectorAndScalarPathsAgree) {
  QorSensorSettings settings;
  settings.defectsPerMillion = 20000;
  settings.ePerAdu = 0.7;
  const QorSensorModel reference(settings);
  settings.pixelCount = 4000;
  const QorSensorModel model(settings);
  const int count = 203;
  std::vector<float> light(count * 2);
  for (int i = 0; i < count * 2; ++i) light[static_cast<size_t>(i)] = static_cast<float>(i % 50) * 97.0f;
  for (int binning : {1, 2}) {
    SCOPED_TRACE(binning);
    const float* rows[2] = {light.data(), light.data() + count};
    const int outputs = count / binning;
    std::vector<std::uint16_t> vector(static_cast<size_t>(outputs)), scalar(static_cast<size_t>(outputs));
    for (std::uint64_t frame = 0; frame < 4; ++frame) {
      const QorFrameKeys keys = model.keysFor(frame);
      model.row(keys, rows, binning, 1000, 500, outputs, vector.data());
      reference.rowScalar(keys, rows, binning, 1000, 500, outputs, scalar.data());
      ASSERT_EQ(scalar, vector);
    }
  }
}

// The camera's layout follows from PixelFormat, region and binning.
TEST_F(Sample2Driver, LayoutFollowsTheParameters) {
  const struct {
    Settings settings;
    QorLong width, height, depth, colorType, bytes, bits;
    const char* filter;
  } kCases[] = {
      {{{"PixelFormat", "Mono8"}}, 64, 48, 8, QorCamera::grey, 64 * 48, 8, ""},
      {{{"PixelFormat", "Mono10"}, {"Binning", "4"}}, 16, 12, 16, QorCamera::grey, 16 * 12 * 2, 10, ""},
      {{{"PixelFormat", "Mono16"}, {"AdcBits", "14"}}, 64, 48, 16, QorCamera::grey, 64 * 48 * 2, 14, ""},
      {{{"PixelFormat", "BayerRG12"}, {"OffsetX", "2"}, {"Width", "8"}}, 8, 48, 16, QorCamera::grey, 8 * 48 * 2, 12, "RGGB"},
      {{{"PixelFormat", "RGB8"}, {"Height", "10"}}, 64, 10, 8, QorCamera::colour, 64 * 10 * 3, 8, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.settings.front().second);
    select("Ramp", c.settings);
    QorCamera& cam = driver->camera();
    EXPECT_EQ(c.width, cam.size(0));
    EXPECT_EQ(c.height, cam.size(1));
    EXPECT_EQ(c.depth, cam.depth(0));
    EXPECT_EQ(c.colorType, cam.colorType());
    EXPECT_EQ(c.bytes, cam.bufferSize());
    EXPECT_EQ(c.bits, cam.significantBits());
    EXPECT_EQ(std::string(c.filter), cam.colorFilter().c_str());
    const std::vector<unsigned char> frame = frameBytes(0);
    if (c.depth == 16) {
      for (size_t i = 1; i < frame.size(); i += 2) ASSERT_LT(frame[i], 1 << (c.bits - 8));
    }
    // Reset for the next case: the camera's parameters persist.
    select("Ramp", {{"PixelFormat", "Mono12"}, {"AdcBits", "0"}, {"Binning", "1"}, {"OffsetX", "0"},
                    {"Width", "0"}, {"Height", "0"}});
  }
}

// Each refusal names what is wrong, and the camera stays as it was.
TEST_F(Sample2Driver, RefusesSettingsOutsideTheirRange) {
  select("Ramp", {});
  const struct {
    const char* name;
    const char* value;
    const char* key;
  } kAtSet[] = {{"ExposureTime", "0", "badParamValueE"}, {"Gain", "49", "badParamValueE"},
                {"Gain", "2x", "badParamValueE"},       {"PixelFormat", "Mono14", "badParamValueE"},
                {"DropRate", "1.5", "badParamValueE"},  {"Binning", "5", "badParamValueE"}};
  for (const auto& c : kAtSet) {
    SCOPED_TRACE(c.name);
    QorString before;
    driver->camera().getParam(c.name).getValue(before);
    EXPECT_RAISES(c.key, set(c.name, c.value));
    QorString after;
    driver->camera().getParam(c.name).getValue(after);
    EXPECT_EQ(before, after);
  }
  const struct {
    Settings settings;
    const char* key;
    const char* names;
  } kAtSelection[] = {
      {{{"OffsetX", "60"}, {"Width", "8"}}, "badRegionE", "region 8 x 48 at (60, 0)"},
      {{{"Binning", "3"}}, "badParamValueE", "Binning = 3"},
      {{{"PixelFormat", "BayerRG8"}, {"OffsetY", "1"}}, "badRegionE", "even offsets"},
      {{{"PixelFormat", "Mono8"}, {"AdcBits", "12"}}, "badParamValueE", "Mono8 carries 8 bits"},
  };
  for (const auto& c : kAtSelection) {
    SCOPED_TRACE(c.names);
    QorCamera& cam = *driver->findCamera("Flat");
    for (const auto& [name, value] : c.settings) cam.getParam(QorString(name.c_str())).setValue(QorString(value.c_str()));
    std::string message;
    EXPECT_EQ(c.key, raisedKey([&] { driver->setCamera(cam); },
                               [&](const QorException& e) { message = e.argument().c_str(); }));
    EXPECT_NE(std::string::npos, message.find(c.names)) << message;
    EXPECT_EQ("Ramp", std::string(driver->camera().name().c_str()));
    select("Flat", {{"OffsetX", "0"}, {"Width", "0"}, {"Binning", "1"}, {"OffsetY", "0"},
                    {"PixelFormat", "Mono12"}, {"AdcBits", "0"}});
    driver->setCamera(*driver->findCamera("Ramp"));
  }
  select("Ramp", {{"BlackLevel", "5000"}});
  EXPECT_RAISES("badParamValueE", frameBytes(0));
}

struct GrabLog : QorObject {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<long long> counters, timestamps;
  long stopAfter = 0;
};

long logFrame(QorAcquisition& acquisition, QorBuffer<unsigned char>&, QorObject* userData) {
  GrabLog& log = *static_cast<GrabLog*>(userData);
  std::lock_guard<std::mutex> hold(log.mutex);
  log.counters.push_back(acquisition.frameCounter());
  log.timestamps.push_back(acquisition.frameTimestampUs());
  if (static_cast<long>(log.counters.size()) == log.stopAfter) acquisition.freeze();
  log.changed.notify_all();
  return 0;
}

// Free-running on the virtual clock: frame k at k x period, the one the
// clock has reached; a dropped frame (at the seeded rate) is never
// delivered: the last one that arrived is, and then the counter jumps.
TEST_F(Sample2Driver, CountersTimestampsAndDroppedFrames) {
  select("Ramp", {{"AcquisitionFrameRate", "50"}, {"ExposureTime", "1000"}, {"PixelFormat", "Mono8"},
                  {"DropRate", "0.25"}, {"Seed", "11"}});
  QorBuffer<unsigned char>& frame = *new QorBuffer<unsigned char>;
  QorTSmartP<QorBuffer<unsigned char>> hold(&frame);
  long jumps = 0;
  for (long long k = 0; k < 300; ++k) {
    QorTickSource::setVirtual(kStart + static_cast<DWORD>(k * 20));
    driver->snapFrame(frame);
    long long expected = k;
    while (expected > 0 && driver->dropped(static_cast<std::uint64_t>(expected))) --expected;
    ASSERT_EQ(expected, driver->frameCounter()) << k;
    ASSERT_EQ(expected * 20000, driver->frameTimestampUs());
    jumps += expected != k;
  }
  EXPECT_GT(jumps, 0);
  long droppedOfMany = 0;
  for (std::uint64_t k = 0; k < 20000; ++k) droppedOfMany += driver->dropped(k);
  // A binomial count of rate 0.25.
  EXPECT_NEAR(5000.0, droppedOfMany, 4.0 * std::sqrt(20000 * 0.25 * 0.75));
  set("Seed", "12");
  long otherSeed = 0, both = 0;
  for (std::uint64_t k = 0; k < 20000; ++k) {
    const bool d = driver->dropped(k);
    otherSeed += d;
    set("Seed", "11");
    both += d && driver->dropped(k);
    set("Seed", "12");
  }
  EXPECT_NEAR(5000.0, otherSeed, 4.0 * std::sqrt(20000 * 0.25 * 0.75));
  // Independent seeds: both drop about a sixteenth, not a quarter.
  EXPECT_NEAR(1250.0, both, 4.0 * std::sqrt(20000 * 0.0625 * 0.9375));
}

// The clock decides the frame: 100 ms after selection at 50 fps is frame 5.
// The stamp carries counter and timestamp in the first row's first samples.
TEST_F(Sample2Driver, SnapTakesTheFrameTheClockReachedAndStampsIt) {
  select("Ramp", {{"AcquisitionFrameRate", "50"}, {"Stamp", "on"}, {"PixelFormat", "Mono12"}});
  QorTickSource::setVirtual(kStart + 100);
  QorBuffer<unsigned char>& frame = *new QorBuffer<unsigned char>;
  QorTSmartP<QorBuffer<unsigned char>> hold(&frame);
  driver->snapFrame(frame);
  EXPECT_EQ(5, driver->frameCounter());
  EXPECT_EQ(100000, driver->frameTimestampUs());
  std::uint64_t counter = 0, timestamp = 0;
  for (int i = 0; i < 4; ++i) counter |= static_cast<std::uint64_t>(frame[2 * i]) << (8 * i);
  for (int i = 0; i < 8; ++i) timestamp |= static_cast<std::uint64_t>(frame[2 * (4 + i)]) << (8 * i);
  EXPECT_EQ(5u, counter);
  EXPECT_EQ(100000u, timestamp);
  // Without the stamp the row is the frame's own: the same as rendered.
  set("Stamp", "off");
  QorTickSource::setVirtual(kStart + 120);
  driver->snapFrame(frame);
  EXPECT_EQ(6, driver->frameCounter());
  std::vector<unsigned char> made(frame.data(), frame.data() + frame.size());
  EXPECT_EQ(frameBytes(6), made);
}

// With the trigger on a grab makes exactly one frame a write of
// TriggerSoftware, written from another thread, and freeze() from another
// thread ends a wait for one.
TEST_F(Sample2Driver, SoftwareTriggerMakesExactlyTheTriggeredFrames) {
  select("Ramp", {{"TriggerMode", "On"}, {"PixelFormat", "Mono8"}});
  GrabLog log;
  driver->setGrabCallBack(logFrame);
  QorBuffer<unsigned char>& frame = *new QorBuffer<unsigned char>;
  QorTSmartP<QorBuffer<unsigned char>> hold(&frame);
  QorParam& trigger = driver->camera().getParam("TriggerSoftware");
  std::thread grabber([&] { driver->grabFrames(frame, &log); });
  for (int i = 0; i < 3; ++i) trigger.setValue("1");
  {
    std::unique_lock<std::mutex> wait(log.mutex);
    ASSERT_TRUE(log.changed.wait_for(wait, std::chrono::seconds(30), [&] { return log.counters.size() == 3; }));
  }
  driver->freeze();
  grabber.join();
  EXPECT_EQ((std::vector<long long>{0, 1, 2}), log.counters);
}
}  // namespace

namespace {
// Noise off, a scene of the same light on every row: rows are copied from
// the first and their own defects mended. Each row must be what the model
// makes of it alone, in both sample widths, and under a Bayer mosaic (whose
// rows alternate between two filters, so are not copies) too.
TEST_F(Sample2Driver, CopiedRowsKeepTheirOwnDefects) {
  for (const char* format : {"Mono12", "Mono8", "BayerRG8"}) {
    SCOPED_TRACE(format);
    // Moving bars, so that the frame shows bars whose channels differ.
    select("Ramp", {{"Pattern", "bars"}, {"Noise", "off"}, {"Defects", "50000"}, {"PixelFormat", format},
                    {"Speed", "1000"}, {"AcquisitionFrameRate", "30"}});
    const std::vector<unsigned char> frame = frameBytes(2);
    const QorSensorModel& model = driver->currentModel();
    const QorFrameKeys keys = model.keysFor(2);
    QorScene bars;
    bars.speed = 1000.0;
    const double seconds = 2.0 * (1e6 / 30.0) * 1e-6;  // frame 2's moment
    // The light of each row: the luminance, or the RGGB filter's channel.
    const bool bayer = std::string(format) == "BayerRG8";
    std::vector<float> channel[4];
    for (int c = -1; c < 3; ++c) {
      channel[c + 1].resize(kWidth);
      bars.brightness(kWidth, kHeight, 0, 0, kWidth, c, seconds, channel[c + 1].data());
    }
    const bool wide = std::string(format) == "Mono12";
    int defects = 0;
    for (int y = 0; y < kHeight; ++y) {
      std::vector<float> light(kWidth);
      for (int x = 0; x < kWidth; ++x) {
        const int c = !bayer ? -1 : y % 2 == 0 ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
        light[static_cast<size_t>(x)] = channel[c + 1][static_cast<size_t>(x)] * 1e6f;
      }
      const float* rows[1] = {light.data()};
      std::vector<std::uint16_t> expected(kWidth);
      model.row(keys, rows, 1, static_cast<std::uint32_t>(y * kWidth), kWidth, kWidth, expected.data());
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(y * kWidth + x);
        const unsigned made = wide ? frame[2 * i] | frame[2 * i + 1] << 8 : frame[i];
        ASSERT_EQ(expected[static_cast<size_t>(x)], made) << x << "," << y;
        defects += model.defect(static_cast<std::uint32_t>(i)) != QorDefect::none;
      }
    }
    EXPECT_GT(defects, 100);  // 2 x 5 % of 3072 pixels: the mending is exercised
  }
}
}  // namespace

namespace {
// The camera's offset and gain act on ADU, by the pixel library's rule, and
// deep samples stay within the ADC's bits.
TEST_F(Sample2Driver, GainAndOffsetActOnAduWithinTheAdcBits) {
  const struct {
    const char* format;
    float offset, gain;
    std::int32_t top;
  } kCases[] = {{"Mono12", 0.0f, 2.0f, 4095}, {"Mono12", 100.0f, 0.5f, 4095}, {"Mono8", 10.0f, 3.0f, 255}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.format) + " gain " + std::to_string(c.gain));
    select("Ramp", {{"PixelFormat", c.format}, {"Seed", "3"}});
    driver->setCameraGain(1.0f);
    driver->setCameraOffset(0.0f);
    QorBuffer<unsigned char>& frame = *new QorBuffer<unsigned char>;
    QorTSmartP<QorBuffer<unsigned char>> hold(&frame);
    driver->snapFrame(frame);
    const std::vector<unsigned char> plain(frame.data(), frame.data() + frame.size());
    driver->setCameraGain(c.gain);
    driver->setCameraOffset(c.offset);
    driver->snapFrame(frame);
    const bool wide = std::string(c.format) == "Mono12";
    long changed = 0;
    for (size_t i = 0; i < plain.size() / (wide ? 2 : 1); ++i) {
      const unsigned before = wide ? plain[2 * i] | plain[2 * i + 1] << 8 : plain[i];
      const unsigned after = wide ? frame[static_cast<QorLong>(2 * i)] | frame[static_cast<QorLong>(2 * i + 1)] << 8
                                  : frame[static_cast<QorLong>(i)];
      const std::int32_t expected = std::min(c.top, veltrane::pixelValue(before, c.offset, c.gain, wide ? 65535 : 255));
      ASSERT_EQ(static_cast<unsigned>(expected), after) << i;
      changed += before != after;
    }
    EXPECT_GT(changed, 0);
  }
}
}  // namespace
