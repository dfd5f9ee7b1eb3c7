/*
 * Turns rows of light into digitised sensor samples. The constructor reduces the settings to the
 * constants k and, when pixelCount is set, lists the defective pixels once. keysFor then gives one
 * frame's keys, and noise depends on those keys and the pixel's index alone, so rows may be made
 * in any order. The AVX2 or the scalar kernel makes a row, without defects if they are listed;
 * samples holding a listed pixel are then made again.
 */
#include "SensorModel.h"

#include <algorithm>

#define QOR_SENSOR_KERNEL
#include "SensorKernel.h"

// Built for AVX2 in SensorModelAvx2.cpp.
void qorSensorRowAvx2(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                      const float* const* lightRows, int b, std::uint32_t first,
                      std::uint32_t sensorWidth, int count, std::uint16_t* out);
void qorSensorRowAvx2(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                      const float* const* lightRows, int b, std::uint32_t first,
                      std::uint32_t sensorWidth, int count, std::uint8_t* out);

namespace {

std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Streams of the keys: each draw of a pixel has its own.
enum : std::uint32_t { streamA = 1, streamB, streamPoisson, streamDefect, streamDrop };
}  // namespace

std::uint32_t QorSensorMath::hash(std::uint32_t counter, std::uint32_t key, std::uint32_t mix) {
  return mixHash<Lanes<1>>(counter, key, mix);
}

// Mixing the seed before the frame is XORed in keeps the two apart: with a plain XOR, seed 1 frame
// 2 and seed 2 frame 1 would both start from 3 and share their keys.
std::uint32_t QorSensorMath::deriveKey(std::uint64_t seed, std::uint64_t frame, std::uint32_t stream) {
  return static_cast<std::uint32_t>(splitMix(splitMix(splitMix(seed) ^ frame) + stream) >> 32);
}

QorSensorModel::QorSensorModel(const QorSensorSettings& settings) : config(settings) {
  const double seconds = settings.exposureUs * 1e-6;
  k.exposureQe = static_cast<float>(seconds * settings.quantumEfficiency);
  k.darkMean = static_cast<float>(settings.darkCurrent * seconds);
  // The constant term keeps a hot pixel bright even without dark current: at 0 and a 10 ms
  // exposure it still collects 10 electrons on average.
  k.hotMean = static_cast<float>((1000.0 * settings.darkCurrent + 1000.0) * seconds);
  k.fullWell = static_cast<float>(settings.fullWell);
  k.readNoise = static_cast<float>(settings.readNoise);
  k.aduPerE = static_cast<float>(1.0 / settings.ePerAdu);
  k.blackLevel = static_cast<float>(settings.blackLevel);
  k.maxAdu = static_cast<float>(maxAdu());
  // Scales the rate to the 32-bit hash range, in 64 bits since the product overflows 32. A rate of
  // 100 gives 429496: that many of the lowest hash values mean hot, and as many of the highest
  // mean dead.
  const std::uint64_t share = static_cast<std::uint64_t>(settings.defectsPerMillion) * 4294967296ull / 1000000ull;
  k.hotBelow = static_cast<std::uint32_t>(share);
  k.deadAbove = share == 0 ? 0xffffffffu : static_cast<std::uint32_t>(0xffffffffull - share);
  // The 0 and 1 stand where a frame number would, so the same pixels are defective in every frame.
  k.defectKey = QorSensorMath::deriveKey(settings.seed, 0, streamDefect);
  k.defectMix = QorSensorMath::deriveKey(settings.seed, 1, streamDefect);
  k.noise = settings.noise;
  // Pixels are appended in ascending order, which the binary search in mendDefects relies on. With
  // pixelCount 0 the list stays empty and the kernel tests each pixel itself.
  if (k.hotBelow != 0 && settings.pixelCount != 0) {
    for (std::uint32_t p = 0; p < settings.pixelCount; ++p)
      if (defect(p) != QorDefect::none) defective.push_back(p);
  }
}

// The samples of a row made without defects that hold a defective pixel,
// made again through the scalar path with them.
template <class Sample>
void QorSensorModel::mendDefects(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                                 std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                                 Sample* out) const {
  const std::uint32_t span = static_cast<std::uint32_t>(count) * static_cast<std::uint32_t>(binning);
  // A sample sums binning x binning pixels, so the list is searched once for each sensor row under
  // the output row.
  for (int dy = 0; dy < binning; ++dy) {
    const std::uint32_t start = firstPixel + static_cast<std::uint32_t>(dy) * sensorWidth;
    for (auto p = std::lower_bound(defective.begin(), defective.end(), start);
         p != defective.end() && *p < start + span; ++p) {
      // With binning 2 and start 1000, pixel 1005 falls in sample 5 / 2 = 2, which covers 1004 and
      // 1005.
      const int j = static_cast<int>((*p - start) / static_cast<std::uint32_t>(binning));
      // Uses the member k, whose hotBelow is still set, and the row's own keys, so the sample's
      // sound pixels get the same electrons as before. A sample with two defects is made twice,
      // with the same result.
      rowScalarOf(k, keys, lightRows, binning, firstPixel, sensorWidth, j, j + 1, out);
    }
  }
}

// Depends only on the seed and the frame number, so a frame can be made again with identical
// noise. Frame 3 takes counter 6 for its keys and 7 for its mixes.
QorFrameKeys QorSensorModel::keysFor(std::uint64_t frame) const {
  const std::uint64_t seed = config.seed;
  QorFrameKeys keys;
  // Frames 2f and 2f + 1 of a stream would share keys with the mixes below
  // if they came from one counter; each gets its own pair.
  keys.uniformA = QorSensorMath::deriveKey(seed, 2 * frame, streamA);
  keys.mixA = QorSensorMath::deriveKey(seed, 2 * frame + 1, streamA);
  keys.uniformB = QorSensorMath::deriveKey(seed, 2 * frame, streamB);
  keys.mixB = QorSensorMath::deriveKey(seed, 2 * frame + 1, streamB);
  keys.poisson = QorSensorMath::deriveKey(seed, 2 * frame, streamPoisson);
  keys.poissonMix = QorSensorMath::deriveKey(seed, 2 * frame + 1, streamPoisson);
  return keys;
}

// Must use the same hash, keys and thresholds as the kernel's block(), or the list would name
// other pixels than the kernel alters.
QorDefect QorSensorModel::defect(std::uint32_t sensorPixel) const {
  if (k.hotBelow == 0) return QorDefect::none;
  const std::uint32_t h = QorSensorMath::hash(sensorPixel, k.defectKey, k.defectMix);
  if (h > k.deadAbove) return QorDefect::dead;
  if (h < k.hotBelow) return QorDefect::hot;
  return QorDefect::none;
}

// The mean before noise, full well and gain are applied.
double QorSensorModel::meanElectrons(float light, std::uint32_t sensorPixel) const {
  switch (defect(sensorPixel)) {
    case QorDefect::dead: return 0.0;
    case QorDefect::hot: return light * k.exposureQe + k.hotMean;
    default: return light * k.exposureQe + k.darkMean;
  }
}

bool QorSensorModel::vectorPath() {
  // The CPU is asked once, on the first call; the answer holds for the life of the process.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

namespace {
template <class Sample>
void anyRow(const QorSensorModel::Constants& constants, bool listed, const QorFrameKeys& keys,
            const float* const* lightRows, int binning, std::uint32_t firstPixel,
            std::uint32_t sensorWidth, int count, Sample* out) {
  // A copy, because clearing hotBelow makes rowChosen take the kernel without defects, while
  // mendDefects still needs the original.
  QorSensorModel::Constants k = constants;
  // Listed defects are mended afterwards: the row itself is made without.
  if (listed) k.hotBelow = 0;
  if (QorSensorModel::vectorPath())
    qorSensorRowAvx2(k, keys, lightRows, binning, firstPixel, sensorWidth, count, out);
  else
    rowScalarOf(k, keys, lightRows, binning, firstPixel, sensorWidth, 0, count, out);
}
}  // namespace

void QorSensorModel::row(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                         std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                         std::uint16_t* out) const {
  // The list covers pixels 0 to pixelCount - 1 only, so a nonzero pixelCount must span the whole
  // sensor: a defect beyond it would not show.
  const bool listed = k.hotBelow != 0 && config.pixelCount != 0;
  anyRow(k, listed, keys, lightRows, binning, firstPixel, sensorWidth, count, out);
  if (listed) mendDefects(keys, lightRows, binning, firstPixel, sensorWidth, count, out);
}

// Storing keeps only the low 8 bits, so k.maxAdu must not exceed 255: a 256 would come out as 0.
void QorSensorModel::row8(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                          std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                          std::uint8_t* out) const {
  const bool listed = k.hotBelow != 0 && config.pixelCount != 0;
  anyRow(k, listed, keys, lightRows, binning, firstPixel, sensorWidth, count, out);
  if (listed) mendDefects(keys, lightRows, binning, firstPixel, sensorWidth, count, out);
}

// Followed by mend with the same arguments, this gives what row gives. If defects are not listed
// they are already in the samples, and mend does nothing.
void QorSensorModel::rowUnmended(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                                 std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                                 std::uint16_t* out) const {
  anyRow(k, k.hotBelow != 0 && config.pixelCount != 0, keys, lightRows, binning, firstPixel, sensorWidth,
         count, out);
}

void QorSensorModel::rowUnmended(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                                 std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                                 std::uint8_t* out) const {
  anyRow(k, k.hotBelow != 0 && config.pixelCount != 0, keys, lightRows, binning, firstPixel, sensorWidth,
         count, out);
}

// The light rows must still hold what the row was made from, since affected samples are computed
// afresh from them, not corrected in place.
void QorSensorModel::mend(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                          std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                          std::uint16_t* out) const {
  if (k.hotBelow != 0 && config.pixelCount != 0)
    mendDefects(keys, lightRows, binning, firstPixel, sensorWidth, count, out);
}

void QorSensorModel::mend(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                          std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                          std::uint8_t* out) const {
  if (k.hotBelow != 0 && config.pixelCount != 0)
    mendDefects(keys, lightRows, binning, firstPixel, sensorWidth, count, out);
}

// Takes the scalar kernel whatever the CPU, with defects drawn inside it from k, so neither the
// list nor mending is involved.
void QorSensorModel::rowScalar(const QorFrameKeys& keys, const float* const* lightRows, int binning,
                               std::uint32_t firstPixel, std::uint32_t sensorWidth, int count,
                               std::uint16_t* out) const {
  rowScalarOf(k, keys, lightRows, binning, firstPixel, sensorWidth, 0, count, out);
}
