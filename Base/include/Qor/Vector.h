// QorVector<T>: a QorBuffer<T> whose elements are addressed through an index
// range per dimension, [lower, upper), instead of from 0.
//
//   QorVector<QorLong> v;
//   v.setSize(5, 8);           // indices 5, 6, 7
//   v[5] = 10;                 // the first stored element
//   v.resize(0, 6);            // keeps the stored elements, now at 0 to 2
//   v[6];                      // raises "indexOutOfRangeE"
//
// Elements are stored row by row, the last dimension varying fastest; origin
// is where the element with index 0 in every dimension would lie, so that an
// index reaches its element with one addition.
//
// Contracts:
// - operator[] refuses an index outside the first dimension's range with
//   "indexOutOfRangeE", and with the same key a position origin + i outside
//   the storage. On a vector of several dimensions, whose contents are meant
//   to be reached through data() in storage order, the second test is what
//   keeps origin + i inside the storage; on one dimension it can fail only
//   for a vector whose last sizing failed to obtain storage.
// - setSize(lo, hi) with hi < lo raises "negativeSizeE" from the buffer: the
//   bounds then already read [lo, hi), so every index is refused, while the
//   storage and origin stay as they were.
// - resize(lo, hi) with hi < lo raises "negativeSizeE" and changes nothing.
// - setSize(lower, upper) with an empty `lower`, or `lower` and `upper` of
//   different lengths, raises "indexOutOfRangeE" and changes nothing. A
//   negative product of the extents raises "negativeSizeE" from the buffer
//   with the bounds and extents already new and the storage and origin old.
// - A range or extent wider than a QorLong holds, or extents whose product
//   does not fit a QorLong, are refused with "negativeSizeE" before anything
//   changes: such a vector could not be stored, and its bounds must never
//   admit indices beyond the storage.
#pragma once
#define QOR_VECTOR_H

#include <cstdint>
#include <optional>

#include "Qor/Buffer.h"

// The exact product of the extents upper[d] - lower[d] of `lower.size()`
// dimensions (`upper` at least as long), taken from the last dimension to the
// first; empty when an extent or the product does not fit a QorLong. A zero
// extent makes the product 0, however large the others are.
inline std::optional<QorLong> qorElementCount(const QorBuffer<QorLong>& lower,
                                       const QorBuffer<QorLong>& upper);

// A buffer addressed through an index range per dimension (the contracts
// are at the top of this file).
template <class T>
class QorVector : public QorBuffer<T> {
public:
  QorVector();
  QorVector(const QorVector&) = delete;
  void operator=(const QorVector&) = delete;
  ~QorVector() override;

  // One dimension of indices [lo, hi) ([0, n)), as QorBuffer's setSize and
  // resize keep elements; or several, [lower[d], upper[d]) each.
  void setSize(QorLong lo, QorLong hi);
  void setSize(QorLong n) { setSize(0, n); }
  void resize(QorLong lo, QorLong hi);
  void resize(QorLong n) { resize(0, n); }
  void setSize(const QorBuffer<QorLong>& lower, const QorBuffer<QorLong>& upper);
  // Foreign storage would leave the bounds behind; a vector sizes only itself.
  void adopt(T* block, QorLong n) = delete;

  // The element of index i in the first dimension, checked as above.
  T& operator[](QorLong i) const {
    if (i < lowerBound[0] || i >= upperBound[0]) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
    return elementInStorage(i);
  }

  // Each dimension's lower bound and extent (upper - lower).
  const QorSerialBuffer<QorLong>& lowerBounds() const { return lowerBound; }
  const QorBuffer<QorLong>& extents() const { return extent; }

protected:
  // origin + i, refused unless it is one of the stored elements.
  T& elementInStorage(QorLong i) const;
  // data() - offset elements, with the address arithmetic done modulo the
  // address space: origin may lie outside the storage (even before address 0)
  // and is only dereferenced for indices that reach into it.
  void setOrigin(std::uint64_t offset);

  // A dimension's range [lowerBound[d], upperBound[d]) and its extent.
  QorSerialBuffer<QorLong> lowerBound;
  QorSerialBuffer<QorLong> upperBound;
  QorBuffer<QorLong> extent;
  T* origin;  // where index 0 in every dimension would lie (see setOrigin)
};

// QorSerialVector<T>: a QorVector<T> that writes itself to and reads itself
// from a QorArchive, and reports its framework runtime class. T is float or
// int.
//
//   QorSerialVector<int> v;
//   v.setSize(2, 5);
//   archive << v;              // 01 00 00 00  02 00 00 00  (lower bounds)
//                              // 01 00 00 00  05 00 00 00  (upper bounds)
//                              // then the three elements
//
// Layout as written, and read from archives later than version 220: the lower
// bounds, then the upper bounds, each as a QorSerialBuffer<QorLong>, then the
// product-of-extents elements in storage order. Archives of version 220 and
// earlier hold one dimension as lo, hi and the hi - lo elements.
//
// Contracts when loading:
// - Bound lists that are empty or of different lengths raise
//   "indexOutOfRangeE" after both were read; the vector is unchanged.
// - A negative element count raises "negativeSizeE" with the bounds already
//   new and the storage old, as setSize does.
// - A shape that needs more bytes than the archive is known to hold raises
//   "endOfArchiveE" before the vector is shaped; from an archive that cannot
//   know its remainder (a pipe), the elements are read before the vector is
//   shaped (qorLoadElements), and data that ends early raises "endOfArchiveE".
//   Either way the vector keeps its former shape and contents.
// Other errors while elements are read from an archive of known remainder pass
// through; elements read before stay. An allocation failure anywhere in
// loading raises "outOfMemoryE".
template <class T>
class QorSerialVector : public QorVector<T> {
public:
  QorSerialVector() = default;
  ~QorSerialVector() override = default;

  // As QorSerialBuffer's: this instantiation's class, through its prototype.
  CRuntimeClass* getRuntimeClass() const override;
  void serialize(QorArchive& archive) override;

  // The instantiation's prototype object and its class's name in archives.
  static QorSerialVector& prototype();
  static const char* typeName();

private:
  // The product of the extents, from the last dimension to the first: the
  // element count of a vector that completed its last shaping.
  QorLong extentProduct() const;
};

#include "Qor/Vector.inl"
