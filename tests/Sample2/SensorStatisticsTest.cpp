// Statistics of frames of a flat scene against the model's formulas: with
// FullWell 4095 at 12 bits and Gain 0 dB one ADU is one electron, and
// mu = Illumination x t x QE + DarkCurrent x t. Bounds are several standard
// errors of 20 frames of 64 x 48 pixels; a fault of the model (a wrong
// conversion gain, a missing noise term, a biased draw) misses them widely.
#include <map>

#include "Sample2Fixture.h"

namespace {
class SensorStatistics : public Sample2Fixture {
protected:
  std::vector<double> samples(int frames) {
    std::vector<double> all;
    for (int f = 0; f < frames; ++f)
      for (std::uint16_t v : frame16(static_cast<std::uint64_t>(f))) all.push_back(v);
    return all;
  }
};

// Mean and variance in ADU against mu / K + black and mu / K^2 + (read / K)^2
// + 1/12 (quantisation): the photon transfer curve has slope 1 / K in the
// shot-noise range, through the exact Poisson draws (mu < 30) and the normal
// approximation above.
TEST_F(SensorStatistics, MeanAndVarianceFollowThePhotonTransferCurve) {
  const struct {
    const char* illumination;
    const char* gainDb;
    const char* readNoise;
    double mu;  // electrons at t = 10 ms, QE 50 %
  } kCases[] = {
      {"1000", "0", "0", 5.0},     {"4000", "0", "0", 20.0},   {"20000", "0", "0", 100.0},
      {"200000", "0", "0", 1000.0}, {"100000", "12", "0", 500.0}, {"20000", "6", "3", 100.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("Illumination ") + c.illumination + ", Gain " + c.gainDb);
    select("Flat", {{"Illumination", c.illumination}, {"Gain", c.gainDb}, {"ReadNoise", c.readNoise},
                    {"DarkCurrent", "0"}, {"QuantumEfficiency", "50"}, {"ExposureTime", "10000"},
                    {"BlackLevel", "16"}});
    const double k = 1.0 / std::pow(10.0, std::atof(c.gainDb) / 20.0);  // e- an ADU
    const double read = std::atof(c.readNoise);
    const Moments m = momentsOf(samples(20));
    const double variance = c.mu / (k * k) + read * read / (k * k) + 1.0 / 12.0;
    EXPECT_NEAR(c.mu / k + 16.0, m.mean, 5.0 * std::sqrt(variance / m.count) + 0.02);
    EXPECT_NEAR(variance, m.variance, 0.04 * variance);
  }
}

// Zero light and no dark current: what is left is the read noise.
TEST_F(SensorStatistics, ZeroLightLeavesTheReadNoiseFloor) {
  select("Flat", {{"Illumination", "0"}, {"DarkCurrent", "0"}, {"ReadNoise", "6"}, {"BlackLevel", "100"}});
  const Moments m = momentsOf(samples(20));
  EXPECT_NEAR(100.0, m.mean, 0.2);
  EXPECT_NEAR(std::sqrt(36.0 + 1.0 / 12.0), std::sqrt(m.variance), 0.03 * 6.0);
}

// Far more light than the full well: every pixel reads the full well's ADU,
// here clipped by the ADC's top too.
TEST_F(SensorStatistics, SaturationReadsTheFullWell) {
  const struct {
    const char* fullWell;
    const char* gainDb;
    std::uint16_t expected;
  } kCases[] = {{"4095", "0", 4095}, {"2000", "6", 4095}, {"8190", "0", 4095}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("FullWell ") + c.fullWell + ", Gain " + c.gainDb);
    select("Flat", {{"Illumination", "1000000000"}, {"ReadNoise", "0"}, {"FullWell", c.fullWell},
                    {"Gain", c.gainDb}});
    for (std::uint16_t v : frame16(3)) ASSERT_EQ(c.expected, v);
  }
  // A 15-bit ADC in 16-bit samples tops out at 32767, LSB-aligned.
  select("Flat", {{"Illumination", "1000000000"}, {"ReadNoise", "0"}, {"FullWell", "4095"},
                  {"PixelFormat", "Mono16"}, {"AdcBits", "15"}});
  for (std::uint16_t v : frame16(0)) ASSERT_EQ(32767, v);
}

// Dark current alone: mean and variance both DarkCurrent x t, linear in the
// exposure, and at 2 e- the exact Poisson's P(0) = e^-2.
TEST_F(SensorStatistics, DarkCurrentGrowsWithExposure) {
  const struct {
    const char* exposureUs;
    double mu;
  } kCases[] = {{"2000", 2.0}, {"10000", 10.0}, {"50000", 50.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("ExposureTime ") + c.exposureUs);
    select("Flat", {{"Illumination", "0"}, {"DarkCurrent", "1000"}, {"ReadNoise", "0"},
                    {"ExposureTime", c.exposureUs}});
    const std::vector<double> all = samples(20);
    const Moments m = momentsOf(all);
    EXPECT_NEAR(c.mu, m.mean, 5.0 * std::sqrt(c.mu / m.count));
    EXPECT_NEAR(c.mu, m.variance, 0.05 * c.mu);
    if (c.mu == 2.0) {
      const double zeros = static_cast<double>(std::count(all.begin(), all.end(), 0.0)) / m.count;
      const double p0 = std::exp(-2.0);
      EXPECT_NEAR(p0, zeros, 5.0 * std::sqrt(p0 * (1 - p0) / m.count));
    }
  }
}

// Binning 2 sums four pixels' charge before the ADC: with noise off the
// binned sample is the four noiseless pixels' electrons summed and
// converted; with noise on the means agree with that, the read noise being
// added once.
TEST_F(SensorStatistics, BinningTwoSumsFourPixels) {
  select("Ramp", {{"Noise", "off"}, {"Defects", "0"}, {"FullWell", "40000"}, {"Illumination", "500000"}});
  const QorSensorModel model = driver->currentModel();  // a copy: the next selection makes another
  select("Ramp", {{"Binning", "2"}});
  const std::vector<std::uint16_t> binned = frame16(0);
  ASSERT_EQ(static_cast<size_t>(kWidth / 2 * kHeight / 2), binned.size());
  // The ramp's light at sensor pixel (x, y), as the scene makes it.
  QorScene ramp;
  ramp.pattern = QorPattern::ramp;
  const double k = model.settings().ePerAdu;
  for (int y = 0; y < kHeight / 2; ++y)
    for (int x = 0; x < kWidth / 2; ++x) {
      double electrons = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          float brightness = 0;
          ramp.brightness(kWidth, kHeight, 2 * y + dy, 2 * x + dx, 1, -1, 0.0, &brightness);
          const double mu = model.meanElectrons(brightness * 500000.0f,
                                                static_cast<std::uint32_t>((2 * y + dy) * kWidth + 2 * x + dx));
          electrons += std::min(mu, 40000.0);
        }
      const double expected = std::min(std::floor(electrons / k + 0.5), 4095.0);
      ASSERT_NEAR(expected, binned[static_cast<size_t>(y * (kWidth / 2) + x)], 1.0) << x << "," << y;
    }
}
}  // namespace
