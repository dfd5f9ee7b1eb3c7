// Out-of-class definitions of QorVector<T> and QorSerialVector<T>; include
// Vector.h instead.
#pragma once
#ifndef QOR_VECTOR_H
#error "include Qor/Vector.h, not Qor/Vector.inl"
#endif

#include <cstdint>
#include <limits>
#include <typeinfo>

// The exact product of `dimensions` extents, extentOf(d) for d from the last
// dimension to the first; empty when an extent or the product does not fit a
// QorLong.
template <class ExtentOf>
std::optional<QorLong> qorExactProduct(QorLong dimensions, ExtentOf extentOf) {
  constexpr std::int64_t lowest = std::numeric_limits<QorLong>::min();
  constexpr std::int64_t highest = std::numeric_limits<QorLong>::max();
  std::int64_t product = 1;
  bool zero = false;
  bool tooWide = false;
  for (QorLong d = dimensions - 1; d >= 0; --d) {
    std::int64_t extentValue = extentOf(d);
    if (extentValue < lowest || extentValue > highest) return std::nullopt;
    if (extentValue == 0) {
      zero = true;
    } else if (!tooWide) {
      // Both factors fit 32 bits, so the 64-bit product is exact; once too wide
      // it stays so, since no factor is 0.
      product *= extentValue;
      tooWide = product < lowest || product > highest;
    }
  }
  if (zero) return 0;
  if (tooWide) return std::nullopt;
  return static_cast<QorLong>(product);
}

inline std::optional<QorLong> qorElementCount(const QorBuffer<QorLong>& lower,
                                              const QorBuffer<QorLong>& upper) {
  return qorExactProduct(lower.size(), [&](QorLong d) {
    return std::int64_t(upper[d]) - std::int64_t(lower[d]);
  });
}

// QorVector<T>

template <class T>
QorVector<T>::QorVector() : origin(nullptr) {
  setSize(0, 0);
}

template <class T>
QorVector<T>::~QorVector() = default;

template <class T>
void QorVector<T>::setOrigin(std::uint64_t offset) {
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(this->data());
  origin = reinterpret_cast<T*>(start - static_cast<std::uintptr_t>(offset) * sizeof(T));
}

template <class T>
T& QorVector<T>::elementInStorage(QorLong i) const {
  // The range test covered the first dimension only, while origin carries the
  // offset of every dimension: whether origin + i is an element is for the
  // storage to say.
  std::uintptr_t reached = reinterpret_cast<std::uintptr_t>(origin) +
                           static_cast<std::uintptr_t>(static_cast<std::intptr_t>(i)) * sizeof(T);
  std::uintptr_t distance = reached - reinterpret_cast<std::uintptr_t>(this->data());
  if (distance / sizeof(T) >= static_cast<std::uintptr_t>(this->size()))
    QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  if (distance % sizeof(T) != 0) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  return this->data()[distance / sizeof(T)];
}

template <class T>
void QorVector<T>::setSize(QorLong lo, QorLong hi) {
  std::optional<QorLong> count = qorExactProduct(1, [&](QorLong) {
    return std::int64_t(hi) - std::int64_t(lo);
  });
  if (!count) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  lowerBound.setSize(1);
  lowerBound[0] = lo;
  upperBound.setSize(1);
  upperBound[0] = hi;
  extent.setSize(1);
  extent[0] = *count;
  QorBuffer<T>::setSize(extent[0]);
  setOrigin(static_cast<std::uint64_t>(static_cast<std::int64_t>(lo)));
}

template <class T>
void QorVector<T>::resize(QorLong lo, QorLong hi) {
  if (hi < lo) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  std::optional<QorLong> count = qorExactProduct(1, [&](QorLong) {
    return std::int64_t(hi) - std::int64_t(lo);
  });
  if (!count) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  if (this->size() != *count) QorBuffer<T>::resize(*count);
  lowerBound.resize(1);
  lowerBound[0] = lo;
  upperBound.resize(1);
  upperBound[0] = hi;
  extent.resize(1);
  extent[0] = *count;
  setOrigin(static_cast<std::uint64_t>(static_cast<std::int64_t>(lowerBound[0])));
}

template <class T>
void QorVector<T>::setSize(const QorBuffer<QorLong>& lower, const QorBuffer<QorLong>& upper) {
  if (lower.size() == 0) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  if (lower.size() != upper.size()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  // Copied first: `lower` or `upper` may be one of this vector's own bound or
  // extent buffers, which the steps below overwrite.
  QorBuffer<QorLong> lowerCopy;
  QorBuffer<QorLong> upperCopy;
  lowerCopy = lower;
  upperCopy = upper;
  std::optional<QorLong> count = qorElementCount(lowerCopy, upperCopy);
  if (!count) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  lowerBound = lowerCopy;
  upperBound = upperCopy;
  QorLong dimensions = lowerBound.size();
  extent.setSize(dimensions);
  extent[0] = upperBound[0] - lowerBound[0];
  for (QorLong d = dimensions - 1; d >= 1; --d) extent[d] = upperBound[d] - lowerBound[d];
  QorBuffer<T>::setSize(*count);
  // Modulo 2^64: only its value modulo the address space matters for origin.
  std::uint64_t offset = 0;
  std::uint64_t stride = 1;
  for (QorLong d = dimensions - 1; d >= 0; --d) {
    offset += static_cast<std::uint64_t>(static_cast<std::int64_t>(lowerBound[d])) * stride;
    stride *= static_cast<std::uint64_t>(static_cast<std::int64_t>(extent[d]));
  }
  setOrigin(offset);
}

// QorSerialVector<T>

template <class T>
QorLong QorSerialVector<T>::extentProduct() const {
  const QorBuffer<QorLong>& extents = this->extents();
  // Every shape a vector reaches has a product that fits; 0 stands in for one
  // that would not, so that nothing outside the storage is ever written.
  return qorExactProduct(extents.size(), [&](QorLong d) { return std::int64_t(extents[d]); })
      .value_or(0);
}

template <class T>
void QorSerialVector<T>::serialize(QorArchive& archive) {
  if (archive.cArchive().IsStoring()) {
    QorLong count = extentProduct();
    // Only a vector whose last sizing failed to obtain storage has fewer
    // elements than its extents promise; refused before anything is written.
    if (count > this->size()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
    archive << this->lowerBound;
    archive << this->upperBound;
    T* elements = this->data();
    for (QorLong k = 0; k < count; ++k) archive << elements[k];
    return;
  }
  qorLoadOrRefuse([&] {
    if (archive.laterThan(220)) {
      QorSerialBuffer<QorLong> lower;
      QorSerialBuffer<QorLong> upper;
      lower.serialize(archive);
      upper.serialize(archive);
      // Elements are loaded only for a shape setSize takes, so that bounds read
      // from a damaged or crafted archive cannot make the vector allocate what
      // the archive does not hold. Other shapes are left to setSize, which
      // refuses them or gives a vector without elements.
      std::optional<QorLong> count;
      if (lower.size() != 0 && lower.size() == upper.size()) count = qorElementCount(lower, upper);
      if (count && *count > 0) {
        qorLoadElements<T>(archive, *count, [&] {
          this->setSize(lower, upper);
          return this->data();
        });
      } else {
        this->setSize(lower, upper);
      }
      return;
    }
    QorLong lo;
    QorLong hi;
    archive >> lo;
    archive >> hi;
    // As above; a range wider than a QorLong is left to setSize, which refuses it.
    std::int64_t count = std::int64_t(hi) - std::int64_t(lo);
    if (count > 0 && count <= std::numeric_limits<QorLong>::max()) {
      qorLoadElements<T>(archive, static_cast<QorLong>(count), [&] {
        this->setSize(lo, hi);
        return this->data();
      });
    } else {
      this->setSize(lo, hi);
    }
  });
}

template <class T>
CRuntimeClass* QorSerialVector<T>::getRuntimeClass() const {
  return QorRuntimeClassSet::findClass(typeName());
}

template <class T>
QorSerialVector<T>& QorSerialVector<T>::prototype() {
  static QorSerialVector prototypeObject;
  return prototypeObject;
}

template <class T>
const char* QorSerialVector<T>::typeName() {
  return typeid(prototype()).name();
}
