// QorTList<T>: the two chains through the slots after every add and remove,
// growth, counts, and what a refused add leaves. The framework's sizing
// constants are set for each test and put back afterwards.
#include "Qor/List.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Qor/FrameGrabberEnv.h"
#include "QorTestSupport.h"

namespace {

// Opens the chains to inspection.
template <class T>
class InspectableList : public QorTList<T> {
public:
  using QorTList<T>::next;
  using QorTList<T>::freeHead;
  using QorTList<T>::first;
  using QorTList<T>::last;
  using QorTList<T>::items;

  // Slot indices from `start` along `next` (at most capacity() of them, so a
  // broken chain cannot loop).
  std::vector<QorLong> chainFrom(QorLong start) const {
    std::vector<QorLong> slots;
    for (QorLong s = start; s != QorAbstractList::nil() && slots.size() <= size_t(this->capacity());
         s = next[s])
      slots.push_back(s);
    return slots;
  }
  std::vector<QorLong> itemChain() const { return chainFrom(first); }
  bool holds(QorLong slot, const T* object) const { return items[slot] == object; }
  std::vector<QorLong> freeChain() const { return chainFrom(freeHead); }

  // Everything a refused or ignored operation must leave alone.
  std::string state() const {
    std::string text = "capacity " + std::to_string(this->capacity()) + " items";
    auto append = [&](QorLong value) {
      text += ' ';
      text += std::to_string(value);
    };
    for (QorLong s : itemChain()) append(s);
    text += " free";
    for (QorLong s : freeChain()) append(s);
    text += " last";
    append(last);
    return text;
  }
};

// Calls back when destroyed, so that a test can look at the list right then.
class WatchedObject : public QorObject {
public:
  explicit WatchedObject(std::function<void()> onDestroyed) : onDestroyed(std::move(onDestroyed)) {}
  ~WatchedObject() override { onDestroyed(); }

private:
  std::function<void()> onDestroyed;
};

class ListTest : public ::testing::Test {
protected:
  void SetUp() override { QorAbstractList::setSizing(4, 1.5); }
  void TearDown() override { QorAbstractList::setSizing(4, 1.5); }

  // A new counted object that adds to `destroyed` when it goes.
  CountedObject* counted() { return new CountedObject(&destroyed); }

  int destroyed = 0;
};

using Slots = std::vector<QorLong>;

// Default size 4, stretching factor 1.5: slots 0 to 3, then growth to 7, then
// the freed slot 1 reused ahead of slot 5 while the items keep their order.
TEST_F(ListTest, WorkedExampleStepByStep) {
  InspectableList<CountedObject> list;
  EXPECT_EQ(0, list.capacity());
  EXPECT_EQ(1, list.isEmpty());
  EXPECT_EQ(1, list.isFull());
  EXPECT_EQ(QorAbstractList::nil(), list.freeHead);

  CountedObject* objects[6];
  for (CountedObject*& object : objects) object = counted();
  const struct {
    const char* step;
    bool add;  // else remove
    int object;
    QorLong capacity;
    Slots items, free;
  } kSteps[] = {
      {"first add sizes to 4", true, 0, 4, {0}, {1, 2, 3}},
      {"second add", true, 1, 4, {0, 1}, {2, 3}},
      {"third add", true, 2, 4, {0, 1, 2}, {3}},
      {"fourth add fills the list", true, 3, 4, {0, 1, 2, 3}, {}},
      {"fifth add grows to 4 * 1.5 + 1", true, 4, 7, {0, 1, 2, 3, 4}, {5, 6}},
      {"removing slot 1 frees it ahead of 5", false, 1, 7, {0, 2, 3, 4}, {1, 5, 6}},
      {"next add reuses slot 1 at the tail", true, 5, 7, {0, 2, 3, 4, 1}, {5, 6}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.step);
    if (s.add)
      list.add(*objects[s.object]);
    else
      list.remove(*objects[s.object]);
    EXPECT_EQ(s.capacity, list.capacity());
    EXPECT_EQ(s.items, list.itemChain());
    EXPECT_EQ(s.free, list.freeChain());
    EXPECT_EQ(s.items.back(), list.last);
    EXPECT_EQ(QorAbstractList::nil(), list.next[list.last]);
    EXPECT_EQ(s.free.empty() ? 1 : 0, list.isFull());
    EXPECT_EQ(0, list.isEmpty());
  }
  // Each slot holds the object added into it, counted once; the removed one
  // is gone, and nothing was lost while the slots grew.
  const int inSlot[] = {0, 5, 2, 3, 4};
  for (QorLong slot = 0; slot < 5; ++slot) {
    EXPECT_TRUE(list.holds(slot, objects[inSlot[slot]])) << slot;
    EXPECT_EQ(1, objects[inSlot[slot]]->referenceCount()) << slot;
  }
  EXPECT_EQ(1, destroyed);
}

TEST_F(ListTest, FirstAddWithDefaultSizeOneLeavesNoFreeSlot) {
  QorAbstractList::setSizing(1, 1.5);
  InspectableList<CountedObject> list;
  list.add(*counted());
  EXPECT_EQ(1, list.capacity());
  EXPECT_EQ(0, list.first);
  EXPECT_EQ(0, list.last);
  EXPECT_EQ(QorAbstractList::nil(), list.next[0]);
  EXPECT_EQ(QorAbstractList::nil(), list.freeHead);
  list.add(*counted());
  EXPECT_EQ(2, list.capacity());  // 1 * 1.5 + 1, truncated
  EXPECT_EQ((Slots{0, 1}), list.itemChain());
}

TEST_F(ListTest, FreedSlotsAreReusedLastFreedFirst) {
  InspectableList<CountedObject> list;
  CountedObject* objects[4];
  for (CountedObject*& object : objects) list.add(*(object = counted()));
  list.remove(*objects[2]);
  list.remove(*objects[0]);
  EXPECT_EQ((Slots{0, 2}), list.freeChain());
  EXPECT_EQ((Slots{1, 3}), list.itemChain());
  CountedObject* later = counted();
  CountedObject* latest = counted();
  list.add(*later);
  list.add(*latest);
  EXPECT_EQ((Slots{1, 3, 0, 2}), list.itemChain());
  EXPECT_TRUE(list.holds(0, later));
  EXPECT_TRUE(list.holds(2, latest));
  EXPECT_EQ(4, list.capacity());
}

TEST_F(ListTest, SameObjectTwiceTakesTwoSlotsAndRemoveFreesTheOneNearerTheHead) {
  InspectableList<CountedObject> list;
  CountedObject* other = counted();
  CountedObject* twice = counted();
  list.add(*other);
  list.add(*twice);
  list.add(*twice);
  EXPECT_EQ(2, twice->referenceCount());
  list.remove(*twice);
  EXPECT_EQ(1, twice->referenceCount());
  EXPECT_EQ((Slots{0, 2}), list.itemChain());
  EXPECT_EQ((Slots{1, 3}), list.freeChain());
  list.remove(*twice);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ((Slots{0}), list.itemChain());
}

TEST_F(ListTest, RemoveRelinksBothChainsWhereverTheObjectLies) {
  const struct {
    const char* name;
    int added;
    int removed;
    Slots items, free;
  } kCases[] = {
      {"the only object", 1, 0, {}, {0, 1, 2, 3}},
      {"the first of three", 3, 0, {1, 2}, {0, 3}},
      {"the middle of three", 3, 1, {0, 2}, {1, 3}},
      {"the last of three", 3, 2, {0, 1}, {2, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableList<CountedObject> list;
    std::vector<CountedObject*> objects;
    for (int k = 0; k < c.added; ++k) list.add(*objects.emplace_back(counted()));
    list.remove(*objects[c.removed]);
    EXPECT_EQ(c.items, list.itemChain());
    EXPECT_EQ(c.free, list.freeChain());
    EXPECT_EQ(c.items.empty() ? QorAbstractList::nil() : c.items.front(), list.first);
    EXPECT_EQ(c.items.empty() ? QorAbstractList::nil() : c.items.back(), list.last);
    if (!c.items.empty()) {
      EXPECT_EQ(QorAbstractList::nil(), list.next[list.last]);
    }
    EXPECT_EQ(c.items.empty() ? 1 : 0, list.isEmpty());
  }
}

TEST_F(ListTest, RemoveOfAnAbsentObjectChangesNothing) {
  InspectableList<CountedObject> list;
  CountedObject* absent = counted();
  absent->reference();
  list.remove(*absent);
  EXPECT_EQ(0, list.capacity());

  CountedObject* present = counted();
  list.add(*present);
  list.add(*counted());
  const std::string before = list.state();
  list.remove(*absent);
  EXPECT_EQ(before, list.state());
  EXPECT_EQ(1, absent->referenceCount());
  EXPECT_EQ(1, present->referenceCount());
  absent->dereference();
}

// The list's count is released first, so the object goes while its slot is
// still linked; remove touches it no more.
TEST_F(ListTest, RemovingTheLastCountDestroysTheObjectBeforeItsSlotIsUnlinked) {
  InspectableList<QorObject> list;
  list.add(*new QorObject);
  Slots itemsWhenDestroyed;
  QorLong firstWhenDestroyed = 0;
  bool gone = false;
  list.add(*new WatchedObject([&] {
    itemsWhenDestroyed = list.itemChain();
    firstWhenDestroyed = list.first;
    gone = true;
  }));
  list.add(*new QorObject);
  QorObject* watched = list.items[1];
  list.remove(*watched);
  EXPECT_TRUE(gone);
  EXPECT_EQ((Slots{0, 1, 2}), itemsWhenDestroyed);
  EXPECT_EQ(0, firstWhenDestroyed);
  EXPECT_EQ((Slots{0, 2}), list.itemChain());
}

// The refusal comes from the counted reference before any link changes; a
// growth that the add needed first stays.
TEST_F(ListTest, StaticObjectIsRefusedAndLeavesTheChains) {
  const struct {
    const char* name;
    int added;
    std::string after;
  } kCases[] = {
      {"list without slots: the first slots stay", 0, "capacity 4 items free 0 1 2 3 last -1"},
      {"two items", 2, "capacity 4 items 0 1 free 2 3 last 1"},
      {"full list: the growth stays", 4, "capacity 7 items 0 1 2 3 free 4 5 6 last 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InspectableList<CountedObject> list;
    for (int k = 0; k < c.added; ++k) list.add(*counted());
    CountedObject local;
    ASSERT_NE(0, local.isStatic());
    EXPECT_RAISES("staticObjectE", list.add(local));
    EXPECT_EQ(c.after, list.state());
    EXPECT_EQ(0, local.referenceCount());
  }
}

TEST_F(ListTest, UnusableSizingIsRefusedAndChangesNothing) {
  const struct {
    const char* name;
    QorLong defaultSize;
    double factor;
    int addedFirst;  // with the usual sizing
    const char* key;
    std::string after;
  } kCases[] = {
      {"default size 0: no slot to take", 0, 1.5, 0, "indexOutOfRangeE",
       "capacity 0 items free last -1"},
      {"negative default size", -1, 1.5, 0, "negativeSizeE", "capacity 0 items free last -1"},
      // 4 * 1e10 + 1 slots would not fit a QorLong.
      {"growth beyond 32 bits", 4, 1e10, 4, "negativeSizeE",
       "capacity 4 items 0 1 2 3 free last 3"},
      // 4 * 0.5 + 1 = 3 slots would drop the object in slot 3.
      {"factor below 1", 4, 0.5, 4, "negativeSizeE", "capacity 4 items 0 1 2 3 free last 3"},
      // 4 * -1e10 + 1 is no count; converting it would be undefined.
      {"large negative factor", 4, -1e10, 4, "negativeSizeE",
       "capacity 4 items 0 1 2 3 free last 3"},
      {"factor not a number", 4, std::nan(""), 4, "negativeSizeE",
       "capacity 4 items 0 1 2 3 free last 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorAbstractList::setSizing(4, 1.5);
    InspectableList<CountedObject> list;
    for (int k = 0; k < c.addedFirst; ++k) list.add(*counted());
    QorAbstractList::setSizing(c.defaultSize, c.factor);
    CountedObject* refused = counted();
    refused->reference();
    EXPECT_RAISES(c.key, list.add(*refused));
    EXPECT_EQ(c.after, list.state());
    EXPECT_EQ(1, refused->referenceCount());
    refused->dereference();
  }
}

TEST_F(ListTest, TheFrameworksAcquisitionListIsOneListThatHoldsDrivers) {
  QorTList<QorAcquisition>& drivers = QorFrameGrabberEnv::acquisitionList();
  EXPECT_EQ(&drivers, &QorFrameGrabberEnv::acquisitionList());
  ASSERT_EQ(1, drivers.isEmpty());
  QorAcquisition* driver = new QorAcquisition;
  drivers.add(*driver);
  EXPECT_EQ(0, QorFrameGrabberEnv::acquisitionList().isEmpty());
  EXPECT_EQ(1, driver->referenceCount());
  drivers.remove(*driver);
  EXPECT_EQ(1, drivers.isEmpty());
}

}  // namespace
