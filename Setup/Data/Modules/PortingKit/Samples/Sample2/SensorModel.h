// The sensor in electrons: light (photons a pixel a second) in, samples out.
//
//   QorSensorModel model(settings);               // conversion gain, keys of the seed
//   QorFrameKeys keys = model.keysFor(frameIndex);
//   model.row(keys, light, 1, firstSensorPixel, 1, width, out16);
//
// Each sensor pixel p (its index y * sensor width + x in the full sensor)
// collects mu = light * t * QE + darkCurrent * t electrons on average (t the
// exposure in seconds). A hot pixel has 1000 times the dark current plus
// 1000 e-/s; a dead one collects nothing. Which pixels are hot or dead
// depends on the seed alone (defectsPerMillion of each kind).
//
// With noise on, the electrons are a Poisson sample of mu: drawn exactly by
// inversion of the distribution function below mu = 30; from 30 on the
// normal approximation floor(mu + sqrt(mu) z + 1/2), at least 0. The count is
// clipped at the full well. Binning sums the clipped counts of b x b pixels
// (charge summed before the readout, as a CCD bins; the sum may exceed one
// pixel's full well), then one read noise (normal, readNoise e- rms) is added
// for the binned pixel. The ADC gives floor(e / ePerAdu + 1/2) + blackLevel,
// clamped to 0 ... 2^adcBits - 1. With noise off the electrons are mu clipped
// at the full well, summed, with no read noise: the noiseless image of the
// same model.
//
// Randomness is a counter-based generator: every draw is a hash of the pixel
// index under a key made from (seed, frame, stream), so a frame is a pure
// function of (seed, frame index, settings, light), the same for any region
// that holds the pixel. The vector path (AVX2, chosen at run time) computes
// the same IEEE operations in the same order as the scalar path, lane by
// lane, so both give the same bytes.
#pragma once

#include <cstdint>
#include <vector>

struct QorSensorSettings {
  std::uint32_t seed = 1;
  double exposureUs = 10000.0;
  double quantumEfficiency = 0.6;  // 0 to 1
  double darkCurrent = 10.0;       // e-/s
  double readNoise = 2.5;          // e- rms
  double fullWell = 10000.0;       // e-
  double ePerAdu = 1.0;            // conversion gain
  std::uint32_t blackLevel = 0;    // ADU
  int adcBits = 12;                // 8 to 16
  bool noise = true;
  std::uint32_t defectsPerMillion = 0;  // hot pixels, and as many dead ones
  // How many sensor pixel indices frames use (all planes): the defective ones
  // among them are listed once, and rows pass over defects at full speed,
  // mending the few binned samples that hold one. 0: each pixel is checked
  // as it is made. The bytes are the same either way.
  std::uint32_t pixelCount = 0;

  bool operator==(const QorSensorSettings&) const = default;
};

// The keys of one frame's draws, made once a frame from the seed.
struct QorFrameKeys {
  std::uint32_t uniformA = 0, uniformB = 0;  // the normal pair of each pixel
  std::uint32_t mixA = 0, mixB = 0;
  std::uint32_t poisson = 0, poissonMix = 0;  // the exact draw below mu = 30
};

// Which defect, if any, a sensor pixel has.
enum class QorDefect { none, hot, dead };

// Building blocks of the model, exposed so that tests can check the model
// against its own formulas.
namespace QorSensorMath {
// A bijective mix of a 32-bit counter under two keys.
std::uint32_t hash(std::uint32_t counter, std::uint32_t key, std::uint32_t mix);
// 64-bit key derivation (seed, frame, stream) -> 32 bits.
std::uint32_t deriveKey(std::uint64_t seed, std::uint64_t frame, std::uint32_t stream);
}  // namespace QorSensorMath

class QorSensorModel {
public:
  explicit QorSensorModel(const QorSensorSettings& settings);

  const QorSensorSettings& settings() const { return config; }
  QorFrameKeys keysFor(std::uint64_t frame) const;
  QorDefect defect(std::uint32_t sensorPixel) const;
  // The mean electrons of sensor pixel p under `light` photons/s, defects included.
  double meanElectrons(float light, std::uint32_t sensorPixel) const;
  std::uint32_t maxAdu() const { return (1u << config.adcBits) - 1u; }

  // One row of `count` output samples. Output sample j bins the b x b sensor
  // pixels whose light is lightRows[dy][j * b + dx] and whose index is
  // firstPixel + dy * sensorWidth + j * b + dx (dy, dx from 0 to b - 1).
  // `out` receives 8-bit samples when adcBits is 8 and `narrow` is set,
  // else 16-bit ones.
  void row(const QorFrameKeys& keys, const float* const* lightRows, int binning,
           std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
           std::uint16_t* out) const;
  void row8(const QorFrameKeys& keys, const float* const* lightRows, int binning,
            std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
            std::uint8_t* out) const;

  // A row in two steps, for rows of the same light (noise off): the row
  // without its listed defects, made once and copied, then each copy's
  // defective samples made again. row() is the two in one.
  void rowUnmended(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                   std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                   std::uint16_t* out) const;
  void rowUnmended(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                   std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                   std::uint8_t* out) const;
  void mend(const QorFrameKeys& keys, const float* const* lightRows, int binning,
            std::uint32_t firstPixel, std::uint32_t sensorWidth, int count, std::uint16_t* out) const;
  void mend(const QorFrameKeys& keys, const float* const* lightRows, int binning,
            std::uint32_t firstPixel, std::uint32_t sensorWidth, int count, std::uint8_t* out) const;

  // The same rows through the scalar path only, whatever the machine has.
  void rowScalar(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                 std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                 std::uint16_t* out) const;
  // Whether row() takes the vector path on this machine.
  static bool vectorPath();

  // The per-pixel constants, in the form both paths use.
  struct Constants {
    float exposureQe;    // t * QE
    float darkMean;      // darkCurrent * t
    float hotMean;       // (1000 darkCurrent + 1000) * t
    float fullWell;
    float readNoise;
    float aduPerE;       // 1 / ePerAdu
    float blackLevel;
    float maxAdu;
    std::uint32_t hotBelow;   // hash of the defect stream below this: hot
    std::uint32_t deadAbove;  // above this: dead
    std::uint32_t defectKey, defectMix;
    bool noise;
  };
  const Constants& constants() const { return k; }

private:
  template <class Sample>
  void mendDefects(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                   std::uint32_t firstPixel, std::uint32_t sensorWidth, int count, Sample* out) const;

  QorSensorSettings config;
  Constants k{};
  // The defective sensor pixels in increasing order, when pixelCount is given.
  std::vector<std::uint32_t> defective;
};
