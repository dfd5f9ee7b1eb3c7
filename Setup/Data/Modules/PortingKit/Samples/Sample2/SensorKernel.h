// The sensor model's kernel, private to SensorModel.cpp (the scalar path)
// and SensorModelAvx2.cpp (built for AVX2: the vector path and its tail).
// Each file has its own copy (an unnamed namespace), so the AVX2 build of a
// function never stands in for the scalar one.
#pragma once
#ifndef QOR_SENSOR_KERNEL
#error "SensorKernel.h is private to the sensor model"
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "SensorModel.h"

// One kernel, written once over a lane type: Lanes<1> is the scalar path,
// Lanes<8> the AVX2 one (GCC's vector extensions, compiled for AVX2 where
// called from an AVX2 function). Only operations that IEEE arithmetic rounds
// the same way in both are used (no fused multiply-add: this file is built
// with -ffp-contract=off), and every mathematical function is our own
// polynomial, so each lane computes exactly what the scalar path computes.
namespace {
typedef float v8f __attribute__((vector_size(32)));
typedef std::uint32_t v8u __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));
typedef std::uint16_t v8u16 __attribute__((vector_size(16)));
typedef std::uint8_t v8u8 __attribute__((vector_size(8)));


#define QOR_LANES_INLINE inline __attribute__((always_inline))

template <int N>
struct Lanes;

template <>
struct Lanes<1> {
  static constexpr int width = 1;
  using F = float;
  using U = std::uint32_t;
  using I = std::int32_t;
  static QOR_LANES_INLINE F f(float x) { return x; }
  static QOR_LANES_INLINE U u(std::uint32_t x) { return x; }
  static QOR_LANES_INLINE I i(std::int32_t x) { return x; }
  static QOR_LANES_INLINE U iota() { return 0; }
  static QOR_LANES_INLINE F load(const float* p, int) { return *p; }
  static QOR_LANES_INLINE F floorOf(F x) { return std::floor(x); }
  static QOR_LANES_INLINE F sqrtOf(F x) { return std::sqrt(x); }
  static QOR_LANES_INLINE F toF(I x) { return static_cast<float>(x); }
  static QOR_LANES_INLINE I toI(F x) { return static_cast<std::int32_t>(x); }
  static QOR_LANES_INLINE F asF(U x) { return std::bit_cast<float>(x); }
  static QOR_LANES_INLINE U asU(F x) { return std::bit_cast<std::uint32_t>(x); }
  static QOR_LANES_INLINE bool any(bool m) { return m; }
  // Masks: a comparison's result as an integer lane (0 or non-zero).
  static QOR_LANES_INLINE I mask(bool m) { return m ? -1 : 0; }
  static QOR_LANES_INLINE void store(std::uint16_t* out, I x) { *out = static_cast<std::uint16_t>(x); }
  static QOR_LANES_INLINE void store(std::uint8_t* out, I x) { *out = static_cast<std::uint8_t>(x); }
};

#ifdef __AVX2__
template <>
struct Lanes<8> {
  static constexpr int width = 8;
  using F = v8f;
  using U = v8u;
  using I = v8i;
  static QOR_LANES_INLINE F f(float x) { return F{x, x, x, x, x, x, x, x}; }
  static QOR_LANES_INLINE U u(std::uint32_t x) { return U{x, x, x, x, x, x, x, x}; }
  static QOR_LANES_INLINE I i(std::int32_t x) { return I{x, x, x, x, x, x, x, x}; }
  static QOR_LANES_INLINE U iota() { return U{0, 1, 2, 3, 4, 5, 6, 7}; }
  static QOR_LANES_INLINE F load(const float* p, int stride) {
    if (stride == 1) {
      F x;
      std::memcpy(&x, p, sizeof x);
      return x;
    }
    return F{p[0], p[stride], p[2 * stride], p[3 * stride],
             p[4 * stride], p[5 * stride], p[6 * stride], p[7 * stride]};
  }
  static QOR_LANES_INLINE F floorOf(F x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static QOR_LANES_INLINE F sqrtOf(F x) { return _mm256_sqrt_ps(x); }
  static QOR_LANES_INLINE F toF(I x) { return __builtin_convertvector(x, F); }
  static QOR_LANES_INLINE I toI(F x) { return __builtin_convertvector(x, I); }
  static QOR_LANES_INLINE F asF(U x) { return reinterpret_cast<F>(x); }
  static QOR_LANES_INLINE U asU(F x) { return reinterpret_cast<U>(x); }
  static QOR_LANES_INLINE bool any(I m) { return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0; }
  static QOR_LANES_INLINE I mask(I m) { return m; }
  static QOR_LANES_INLINE void store(std::uint16_t* out, I x) {
    const v8u16 narrow = __builtin_convertvector(x, v8u16);
    std::memcpy(out, &narrow, sizeof narrow);
  }
  static QOR_LANES_INLINE void store(std::uint8_t* out, I x) {
    const v8u8 narrow = __builtin_convertvector(x, v8u8);
    std::memcpy(out, &narrow, sizeof narrow);
  }
};

#endif

template <class L>
QOR_LANES_INLINE typename L::U mixHash(typename L::U x, std::uint32_t key, std::uint32_t mix) {
  x ^= key;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= mix;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// 2^x e-based: e^x for x from -88 to 0, by 2^floor(y) times a polynomial of
// 2^frac(y), y = x log2(e). Relative error below 1e-6.
template <class L>
QOR_LANES_INLINE typename L::F expOf(typename L::F x) {
  using F = typename L::F;
  const F y = x * 1.44269504f;
  const F n = L::floorOf(y);
  const F g = (y - n) * 0.693147181f;
  F p = g * (1.0f / 40320.0f) + (1.0f / 5040.0f);
  p = p * g + (1.0f / 720.0f);
  p = p * g + (1.0f / 120.0f);
  p = p * g + (1.0f / 24.0f);
  p = p * g + (1.0f / 6.0f);
  p = p * g + 0.5f;
  p = p * g + 1.0f;
  p = p * g + 1.0f;
  const typename L::I e = L::toI(n) + 127;
  return p * L::asF(((typename L::U)e) << 23);
}

// ln(u) for u in (0, 1], normal floats: exponent, and the series of
// atanh((m - 1) / (m + 1)) for the mantissa m in [sqrt(1/2), sqrt(2)).
template <class L>
QOR_LANES_INLINE typename L::F logOf(typename L::F u) {
  using F = typename L::F;
  using I = typename L::I;
  const typename L::U bits = L::asU(u);
  I e = (I)(bits >> 23) - 127;
  F m = L::asF((bits & 0x7fffffu) | 0x3f800000u);
  const auto big = L::mask(m > 1.41421356f);
  m = big ? m * 0.5f : m;
  e = big ? e + 1 : e;
  const F s = (m - 1.0f) / (m + 1.0f);
  const F s2 = s * s;
  F series = s2 * (1.0f / 7.0f) + (1.0f / 5.0f);
  series = series * s2 + (1.0f / 3.0f);
  series = series * s2 + 1.0f;
  return L::toF(e) * 0.693147181f + (s + s) * series;
}

// cos and sin of 2 pi u for u in [0, 1): a quarter turn's Taylor series,
// turned into the right quadrant.
template <class L>
QOR_LANES_INLINE void turnOf(typename L::F u, typename L::F& c, typename L::F& s) {
  using F = typename L::F;
  const F v = u * 4.0f;
  const F quadrant = L::floorOf(v);
  const F t = (v - quadrant) * 1.57079633f;
  const F t2 = t * t;
  F sn = t2 * (1.0f / 362880.0f) + (-1.0f / 5040.0f);
  sn = sn * t2 + (1.0f / 120.0f);
  sn = sn * t2 + (-1.0f / 6.0f);
  sn = (sn * t2 + 1.0f) * t;
  F cs = t2 * (-1.0f / 3628800.0f) + (1.0f / 40320.0f);
  cs = cs * t2 + (-1.0f / 720.0f);
  cs = cs * t2 + (1.0f / 24.0f);
  cs = cs * t2 + (-0.5f);
  cs = cs * t2 + 1.0f;
  const typename L::I q = L::toI(quadrant);
  const typename L::I odd = q & 1;
  const typename L::I half = q & 2;
  F cq = odd ? -sn : cs;
  F sq = odd ? cs : sn;
  c = half ? -cq : cq;
  s = half ? -sq : sq;
}

template <class L>
QOR_LANES_INLINE typename L::F unitOpen(typename L::U h) {  // (0, 1]
  return L::toF((typename L::I)(h >> 8)) * 5.96046448e-8f + 5.96046448e-8f;
}

template <class L>
QOR_LANES_INLINE typename L::F unitHalfOpen(typename L::U h) {  // [0, 1)
  return L::toF((typename L::I)(h >> 8)) * 5.96046448e-8f;
}

// Output samples j0 ... j0 + N - 1 of a row as integer ADU. Binning, noise
// and defects are constants of each instance, so that each loop is straight.
template <class L, int b, bool noise, bool defects>
QOR_LANES_INLINE typename L::I block(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                                     const float* const* lightRows, std::uint32_t first,
                                     std::uint32_t sensorWidth, int j0) {
  using F = typename L::F;
  using U = typename L::U;
  const U column = (L::iota() + static_cast<std::uint32_t>(j0)) * static_cast<std::uint32_t>(b);
  F total = L::f(0.0f);
  F readZ = L::f(0.0f);
  for (int dy = 0; dy < b; ++dy) {
    for (int dx = 0; dx < b; ++dx) {
      const F light = L::load(lightRows[dy] + j0 * b + dx, b);
      const U p = column + (first + static_cast<std::uint32_t>(dy) * sensorWidth +
                            static_cast<std::uint32_t>(dx));
      F mu = light * k.exposureQe + k.darkMean;
      if constexpr (defects) {
        const U h = mixHash<L>(p, k.defectKey, k.defectMix);
        mu = L::mask(h < k.hotBelow) ? light * k.exposureQe + k.hotMean : mu;
        mu = L::mask(h > k.deadAbove) ? L::f(0.0f) : mu;
      }
      F electrons;
      if constexpr (noise) {
        const F u1 = unitOpen<L>(mixHash<L>(p, keys.uniformA, keys.mixA));
        const F u2 = unitHalfOpen<L>(mixHash<L>(p, keys.uniformB, keys.mixB));
        F c, s;
        turnOf<L>(u2, c, s);
        const F radius = L::sqrtOf(logOf<L>(u1) * -2.0f);
        if (dy == 0 && dx == 0) readZ = radius * s;
        const F normal = L::floorOf(mu + L::sqrtOf(mu) * (radius * c) + 0.5f);
        electrons = L::mask(normal > 0.0f) ? normal : L::f(0.0f);
        const auto small = L::mask(mu < 30.0f);
        if (L::any(small)) {
          const F u3 = unitHalfOpen<L>(mixHash<L>(p, keys.poisson, keys.poissonMix));
          const F m = small ? mu : L::f(0.0f);
          const F cap = m * 3.0f + 20.0f;
          F count = L::f(0.0f);
          F term = expOf<L>(-m);
          F cumulative = term;
          auto active = small & L::mask(u3 > cumulative);
          while (L::any(active)) {
            count = active ? count + 1.0f : count;
            term = active ? term * m / count : term;
            cumulative = active ? cumulative + term : cumulative;
            active = active & L::mask(u3 > cumulative) & L::mask(count < cap);
          }
          electrons = small ? count : electrons;
        }
      } else {
        electrons = mu;
      }
      total = total + (L::mask(electrons < k.fullWell) ? electrons : L::f(k.fullWell));
    }
  }
  if constexpr (noise) total = total + readZ * k.readNoise;
  F adu = L::floorOf(total * k.aduPerE + 0.5f) + k.blackLevel;
  adu = L::mask(adu > 0.0f) ? adu : L::f(0.0f);
  adu = L::mask(adu < k.maxAdu) ? adu : L::f(k.maxAdu);
  return L::toI(adu);
}

// Every instance of the kernel a row may take, chosen once a row.
// The constants and keys are copied: the stores into `out` could alias them,
// and the loop would reload each one every time.
template <class L, class Sample, int b, bool noise, bool defects>
QOR_LANES_INLINE void rowOf(const QorSensorModel::Constants k, const QorFrameKeys keys,
                            const float* const* lightRows, std::uint32_t first, std::uint32_t sensorWidth,
                            int& j, int count, Sample* out) {
  for (; j + L::width <= count; j += L::width)
    L::store(out + j, block<L, b, noise, defects>(k, keys, lightRows, first, sensorWidth, j));
}

template <class L, class Sample>
QOR_LANES_INLINE void rowChosen(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                                const float* const* lightRows, int b, std::uint32_t first,
                                std::uint32_t sensorWidth, int& j, int count, Sample* out) {
  const bool defects = k.hotBelow != 0;
#define QOR_ROW_CASE(B, NOISE, DEFECTS)                                                      \
  if (b == B && k.noise == NOISE && defects == DEFECTS)                                      \
    return rowOf<L, Sample, B, NOISE, DEFECTS>(k, keys, lightRows, first, sensorWidth, j, count, out);
  QOR_ROW_CASE(1, true, true) QOR_ROW_CASE(1, true, false) QOR_ROW_CASE(1, false, true)
  QOR_ROW_CASE(1, false, false) QOR_ROW_CASE(2, true, true) QOR_ROW_CASE(2, true, false)
  QOR_ROW_CASE(2, false, true) QOR_ROW_CASE(2, false, false) QOR_ROW_CASE(4, true, true)
  QOR_ROW_CASE(4, true, false) QOR_ROW_CASE(4, false, true) QOR_ROW_CASE(4, false, false)
#undef QOR_ROW_CASE
}

template <class Sample>
void rowScalarOf(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                 const float* const* lightRows, int b, std::uint32_t first, std::uint32_t sensorWidth,
                 int from, int count, Sample* out) {
  int j = from;
  rowChosen<Lanes<1>>(k, keys, lightRows, b, first, sensorWidth, j, count, out);
}

#ifdef __AVX2__
template <class Sample>
void rowVectorOf(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                 const float* const* lightRows, int b, std::uint32_t first, std::uint32_t sensorWidth,
                 int count, Sample* out) {
  int j = 0;
  rowChosen<Lanes<8>>(k, keys, lightRows, b, first, sensorWidth, j, count, out);
  rowScalarOf(k, keys, lightRows, b, first, sensorWidth, j, count, out);
}
#endif
}  // namespace
