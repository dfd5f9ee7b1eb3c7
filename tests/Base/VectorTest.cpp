// QorVector<T>: which indices reach which stored element, what each sizing
// keeps, and what a refusal leaves. An index that reached outside the storage
// would be caught by AddressSanitizer in the debug configuration; here it must
// be refused instead.
#include "Qor/Vector.h"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Qor/SmartPointer.h"
#include "QorTestSupport.h"

namespace {

// Opens the bounds and origin to inspection.
template <class T>
class InspectableVector : public QorVector<T> {
public:
  using QorVector<T>::lowerBound;
  using QorVector<T>::upperBound;
  using QorVector<T>::extent;

  // origin - data() in elements.
  std::intptr_t originOffset() const {
    return (reinterpret_cast<std::intptr_t>(this->origin) -
            reinterpret_cast<std::intptr_t>(this->data())) /
           static_cast<std::intptr_t>(sizeof(T));
  }
  const T* originPointer() const { return this->origin; }
};

std::vector<QorLong> entries(const QorBuffer<QorLong>& buffer) {
  std::vector<QorLong> values;
  for (QorLong i = 0; i < buffer.size(); ++i) values.push_back(buffer[i]);
  return values;
}

void setEntries(QorBuffer<QorLong>& buffer, const std::vector<QorLong>& values) {
  buffer.setSize(static_cast<QorLong>(values.size()));
  for (QorLong i = 0; i < buffer.size(); ++i) buffer[i] = values[i];
}

// `v` shaped [lower[d], upper[d]) in every dimension d.
template <class V>
void shape(V& v, const std::vector<QorLong>& lower, const std::vector<QorLong>& upper) {
  QorBuffer<QorLong> lowerBuffer, upperBuffer;
  setEntries(lowerBuffer, lower);
  setEntries(upperBuffer, upper);
  v.setSize(lowerBuffer, upperBuffer);
}

// The bounds, extents, count, storage and contents of a vector, for checking
// that a refusal changed none of them.
struct Shape {
  std::vector<QorLong> lower, upper, extent;
  QorLong size;
  const void* storage;
  std::intptr_t originOffset;
  std::vector<int> contents;

  template <class V>
  explicit Shape(const V& v)
      : lower(entries(v.lowerBound)), upper(entries(v.upperBound)), extent(entries(v.extent)),
        size(v.size()), storage(v.data()), originOffset(v.originOffset()) {
    for (QorLong k = 0; k < v.size(); ++k) contents.push_back(v.data()[k]);
  }
  bool operator==(const Shape&) const = default;
};

// A one-dimensional vector [lo, lo + values) holding `values`.
void fill(InspectableVector<int>& v, QorLong lo, std::initializer_list<int> values) {
  v.setSize(lo, lo + static_cast<QorLong>(values.size()));
  QorLong i = lo;
  for (int value : values) v[i++] = value;
}

TEST(VectorTest, NewVectorIsOneDimensionalAndEmpty) {
  InspectableVector<int> v;
  EXPECT_EQ(std::vector<QorLong>{0}, entries(v.lowerBound));
  EXPECT_EQ(std::vector<QorLong>{0}, entries(v.upperBound));
  EXPECT_EQ(std::vector<QorLong>{0}, entries(v.extents()));
  EXPECT_EQ(0, v.size());
  EXPECT_EQ(nullptr, v.data());
  EXPECT_EQ(nullptr, v.originPointer());
  RaisedAt site = raisedAt([&] { v[0]; });
  EXPECT_EQ("indexOutOfRangeE", site.key);
  EXPECT_EQ("Base/include/Qor/Vector.h", site.file);
}

// Each index reaches the stored element it names, or is refused.
TEST(VectorTest, IndicesReachTheirElementsOrAreRefused) {
  const struct {
    const char* name;
    QorLong lo, hi;
    std::vector<QorLong> refused;
  } kCases[] = {
      {"[5, 8)", 5, 8, {4, 8, INT_MIN, INT_MAX}},
      {"[3, 3) is empty", 3, 3, {2, 3, 4}},
      {"[-2, 1)", -2, 1, {-3, 1}},
      {"[INT_MAX - 2, INT_MAX)", INT_MAX - 2, INT_MAX, {INT_MAX - 3, INT_MAX}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableVector<int> v;
    v.setSize(c.lo, c.hi);
    EXPECT_EQ(std::vector<QorLong>{c.hi - c.lo}, entries(v.extents()));
    ASSERT_EQ(c.hi - c.lo, v.size());
    for (QorLong i = c.lo; i < c.hi; ++i) EXPECT_EQ(v.data() + (i - c.lo), &v[i]) << i;
    for (QorLong i : c.refused) EXPECT_RAISES("indexOutOfRangeE", v[i]) << i;
  }
}

TEST(VectorTest, RefusedSetSizeLeavesBoundsNewAndStorageOldSoNoIndexPasses) {
  InspectableVector<int> v;
  fill(v, 0, {10, 11, 12});
  const int* storage = v.data();

  RaisedAt site = raisedAt([&] { v.setSize(2, 1); });
  EXPECT_EQ("negativeSizeE", site.key);
  EXPECT_EQ("Base/include/Qor/Buffer.inl", site.file);
  EXPECT_EQ(std::vector<QorLong>{2}, entries(v.lowerBound));
  EXPECT_EQ(std::vector<QorLong>{1}, entries(v.upperBound));
  EXPECT_EQ(std::vector<QorLong>{-1}, entries(v.extents()));
  EXPECT_EQ(storage, v.data());
  EXPECT_EQ(3, v.size());
  for (QorLong i : {0, 1, 2, 3}) EXPECT_RAISES("indexOutOfRangeE", v[i]) << i;
}

TEST(VectorTest, ResizeKeepsStoredElementsAndTakesNewIndices) {
  const struct {
    const char* name;
    QorLong lo, hi;
    bool sameStorage;
    std::vector<int> kept;  // at lo, lo + 1, ...
    std::vector<QorLong> refused;
  } kCases[] = {
      {"resize(0, 6) adds two", 0, 6, false, {10, 11, 12, 13}, {-1, 6}},
      {"resize(0, 2) keeps two", 0, 2, false, {10, 11}, {2}},
      {"resize(2, 6) moves the indices only", 2, 6, true, {10, 11, 12, 13}, {0, 1, 6}},
      {"resize(0, 4) changes nothing", 0, 4, true, {10, 11, 12, 13}, {4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableVector<int> v;
    fill(v, 0, {10, 11, 12, 13});
    const int* storage = v.data();
    v.resize(c.lo, c.hi);
    EXPECT_EQ(c.sameStorage, v.data() == storage);
    EXPECT_EQ(c.hi - c.lo, v.size());
    EXPECT_EQ(std::vector<QorLong>{c.lo}, entries(v.lowerBounds()));
    EXPECT_EQ(std::vector<QorLong>{c.hi}, entries(v.upperBound));
    EXPECT_EQ(std::vector<QorLong>{c.hi - c.lo}, entries(v.extents()));
    for (size_t k = 0; k < c.kept.size(); ++k)
      EXPECT_EQ(c.kept[k], v[c.lo + static_cast<QorLong>(k)]) << k;
    for (QorLong i : c.refused) EXPECT_RAISES("indexOutOfRangeE", v[i]) << i;
  }
}

TEST(VectorTest, ResizeMakesAMultiDimensionalVectorOneDimensional) {
  InspectableVector<int> v;
  shape(v, {0, 0}, {2, 2});
  for (int k = 0; k < 4; ++k) v.data()[k] = 20 + k;
  v.resize(1, 5);
  EXPECT_EQ(std::vector<QorLong>{1}, entries(v.lowerBound));
  EXPECT_EQ(std::vector<QorLong>{5}, entries(v.upperBound));
  EXPECT_EQ(std::vector<QorLong>{4}, entries(v.extent));
  EXPECT_EQ(20, v[1]);
  EXPECT_EQ(23, v[4]);
}

TEST(VectorTest, MultiDimensionalShapeHasRowMajorStridesAndBiasedOrigin) {
  const struct {
    const char* name;
    std::vector<QorLong> lower, upper, extents;
    QorLong size;
    std::intptr_t originOffset;
  } kCases[] = {
      {"[1, 3) x [0, 4)", {1, 0}, {3, 4}, {2, 4}, 8, -4},
      {"[0, 5) x [0, 0) is empty", {0, 0}, {5, 0}, {5, 0}, 0, 0},
      {"[1, 2) x [2, 4) x [3, 6)", {1, 2, 3}, {2, 4, 6}, {1, 2, 3}, 6, -(1 * 6 + 2 * 3 + 3)},
      // Negative extents pass while their product is not negative.
      {"[0, -2) x [0, -3)", {0, 0}, {-2, -3}, {-2, -3}, 6, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableVector<int> v;
    shape(v, c.lower, c.upper);
    EXPECT_EQ(c.lower, entries(v.lowerBounds()));
    EXPECT_EQ(c.upper, entries(v.upperBound));
    EXPECT_EQ(c.extents, entries(v.extents()));
    EXPECT_EQ(c.size, v.size());
    if (c.size > 0) {
      EXPECT_EQ(c.originOffset, v.originOffset());
    }
  }
}

// The element with indices (2, 3) of [1, 3) x [0, 4) lies at origin + 2 * 4 + 3,
// storage element 7; (1, 0) is element 0.
TEST(VectorTest, IndicesTimesStridesFromOriginReachTheRowMajorElement) {
  InspectableVector<int> v;
  shape(v, {1, 0}, {3, 4});
  EXPECT_EQ(7, v.originOffset() + 2 * 4 + 3);
  EXPECT_EQ(0, v.originOffset() + 1 * 4 + 0);
}

// operator[] takes one index and tests it against the first dimension, while
// origin carries the offset of all of them: origin + i may lie outside the
// storage, and must then be refused rather than reached.
TEST(VectorTest, MultiDimensionalIndexIsCheckedAgainstTheStorage) {
  const struct {
    const char* name;
    std::vector<QorLong> lower, upper;
    QorLong index;
    QorLong reached;  // storage element, or -1 when refused
  } kCases[] = {
      {"[1, 3) x [0, 4): origin + 1 lies before the storage", {1, 0}, {3, 4}, 1, -1},
      {"[1, 3) x [0, 4): origin + 2 lies before the storage", {1, 0}, {3, 4}, 2, -1},
      {"[0, 3) x [0, 4): origin + 2 is element 2", {0, 0}, {3, 4}, 2, 2},
      {"[0, 1) x [-5, -4): origin + 0 lies after the storage", {0, -5}, {1, -4}, 0, -1},
      {"[0, 3) x [-1, 4): origin + 2 is element 3", {0, -1}, {3, 4}, 2, 3},
      {"[0, 5) x [0, 0): no storage at all", {0, 0}, {5, 0}, 0, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableVector<int> v;
    shape(v, c.lower, c.upper);
    if (c.reached < 0) {
      RaisedAt site = raisedAt([&] { v[c.index]; });
      EXPECT_EQ("indexOutOfRangeE", site.key);
      EXPECT_EQ("Base/include/Qor/Vector.inl", site.file);
    } else {
      EXPECT_EQ(v.data() + c.reached, &v[c.index]);
    }
  }
}

TEST(VectorTest, RefusedShapesChangeNothing) {
  const struct {
    const char* name;
    std::vector<QorLong> lower, upper;
    const char* key;
    const char* file;
  } kCases[] = {
      {"lower [0], upper [1, 2]", {0}, {1, 2}, "indexOutOfRangeE", "Base/include/Qor/Vector.inl"},
      {"lower [0, 0], upper [1]", {0, 0}, {1}, "indexOutOfRangeE", "Base/include/Qor/Vector.inl"},
      {"empty lower and upper", {}, {}, "indexOutOfRangeE", "Base/include/Qor/Vector.inl"},
      // Wider than 32 bits: the extents' product wraps to -2^31 and to 65536.
      {"product 2^31", {0, 0}, {65536, 32768}, "negativeSizeE", "Base/include/Qor/Vector.inl"},
      {"product 2^32 + 2^16", {0, 0}, {65536, 65537}, "negativeSizeE",
       "Base/include/Qor/Vector.inl"},
      {"extent 2^32 - 1 beside a zero extent", {INT_MIN, 0}, {INT_MAX, 0}, "negativeSizeE",
       "Base/include/Qor/Vector.inl"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableVector<int> v;
    fill(v, 2, {7, 8, 9});
    const Shape before(v);
    RaisedAt site = raisedAt([&] { shape(v, c.lower, c.upper); });
    EXPECT_EQ(c.key, site.key);
    EXPECT_EQ(c.file, site.file);
    EXPECT_TRUE(before == Shape(v));
  }
}

// A negative product is refused by the buffer once the bounds are new: the
// first dimension still admits 0 and 1, which the storage test then refuses.
TEST(VectorTest, NegativeProductLeavesNewBoundsOverOldStorage) {
  InspectableVector<int> v;
  fill(v, 5, {7, 8});
  const int* storage = v.data();
  EXPECT_RAISES("negativeSizeE", shape(v, {0, 0}, {2, -3}));
  EXPECT_EQ((std::vector<QorLong>{0, 0}), entries(v.lowerBound));
  EXPECT_EQ((std::vector<QorLong>{2, -3}), entries(v.upperBound));
  EXPECT_EQ((std::vector<QorLong>{2, -3}), entries(v.extents()));
  EXPECT_EQ(storage, v.data());
  EXPECT_EQ(2, v.size());
  EXPECT_RAISES("indexOutOfRangeE", v[0]);
  EXPECT_RAISES("indexOutOfRangeE", v[1]);
}

// A vector's own bound buffers may be handed back to it.
TEST(VectorTest, ShapeFromItsOwnBoundsIsKept) {
  InspectableVector<int> v;
  shape(v, {1, 0}, {3, 4});
  v.setSize(v.lowerBound, v.upperBound);
  EXPECT_EQ((std::vector<QorLong>{2, 4}), entries(v.extents()));
  EXPECT_EQ(8, v.size());

  // The old lower bounds handed back as the new upper ones: they are
  // overwritten by the new lower bounds on the way, so the shape must come
  // from their values as they were passed.
  shape(v, {1, 2}, {3, 4});
  QorBuffer<QorLong> zeroes;
  setEntries(zeroes, {0, 0});
  v.setSize(zeroes, v.lowerBound);
  EXPECT_EQ((std::vector<QorLong>{1, 2}), entries(v.upperBound));
  EXPECT_EQ((std::vector<QorLong>{1, 2}), entries(v.extents()));
  EXPECT_EQ(2, v.size());
}

TEST(VectorTest, ZeroExtentMakesAnEmptyVectorHoweverWideTheOthers) {
  InspectableVector<int> v;
  shape(v, {0, 0, 0}, {0, INT_MAX, INT_MAX});
  EXPECT_EQ((std::vector<QorLong>{0, INT_MAX, INT_MAX}), entries(v.extents()));
  EXPECT_EQ(0, v.size());
  EXPECT_RAISES("indexOutOfRangeE", v[0]);
}

// hi < lo and ranges wider than 32 bits are refused by the vector itself,
// before anything changes (for resize the buffer would refuse a negative count
// too, from its own file).
TEST(VectorTest, RefusedOneDimensionalRangesChangeNothing) {
  const struct {
    const char* name;
    bool resize;
    QorLong lo, hi;
  } kCases[] = {
      {"resize(3, 1)", true, 3, 1},
      {"resize(INT_MIN, INT_MAX)", true, INT_MIN, INT_MAX},
      {"setSize(INT_MIN, INT_MAX)", false, INT_MIN, INT_MAX},
      {"setSize(-1, INT_MAX)", false, -1, INT_MAX},
      {"setSize(INT_MAX, INT_MIN)", false, INT_MAX, INT_MIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableVector<int> v;
    fill(v, 2, {7, 8, 9});
    const Shape before(v);
    RaisedAt site = raisedAt([&] {
      if (c.resize)
        v.resize(c.lo, c.hi);
      else
        v.setSize(c.lo, c.hi);
    });
    EXPECT_EQ("negativeSizeE", site.key);
    EXPECT_EQ("Base/include/Qor/Vector.inl", site.file);
    EXPECT_TRUE(before == Shape(v));
    EXPECT_EQ(7, v[2]);
  }
}

// The slot list's use: vectors of counted references keep their objects
// through growth and release the ones they drop.
TEST(VectorTest, VectorOfCountedReferencesKeepsAndReleasesObjects) {
  int destroyed = 0;
  QorVector<QorTSmartP<CountedObject>> slots;
  slots.setSize(3);
  CountedObject* objects[3];
  for (QorLong i = 0; i < 3; ++i) {
    objects[i] = new CountedObject(&destroyed);
    slots[i] = objects[i];
  }
  slots.resize(5);
  EXPECT_EQ(0, destroyed);
  for (QorLong i = 0; i < 3; ++i) EXPECT_EQ(1, objects[i]->referenceCount());
  EXPECT_TRUE(slots[3] == static_cast<const CountedObject*>(nullptr));
  slots.resize(2);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(1, objects[0]->referenceCount());
}

}  // namespace
