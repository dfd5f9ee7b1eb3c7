// QorBuffer<T>: sizing, adopting and copying from every state,
// what a refusal leaves unchanged, and buffers of counted references.
// Storage freed twice, adopted storage freed, or owned storage never freed is
// caught by AddressSanitizer and LeakSanitizer in the debug configuration.
#include "Qor/Buffer.h"

#include <cstdint>
#include <vector>

#include "Qor/SmartPointer.h"
#include "QorTestSupport.h"

namespace {

// owned {1..5}; adopting {10, 20, 30, 40}; adopting a null block of 4; a view
// of an empty frame (a null block of 0)
enum class Start { empty, owned5, adopted4, adoptedNull, adoptedEmpty };
enum class Op { setSize, resize, adopt, assign, assignSelf };
enum class Storage { same, fresh, none, otherBlock };

TEST(BufferTest, SizingAdoptingAndCopyingFromEveryState) {
  const char* const neg = "negativeSizeE";
  const struct {
    const char* name;
    Start start;
    Op op;
    QorLong n;  // the count passed, or the size of the buffer assigned from (7, 8, 9, 6, ...)
    const char* key;
    QorLong size;
    Storage storage;
    int foreign;
    std::vector<int> leading;  // the first elements afterwards (the rest uninitialised)
  } kCases[] = {
      {"new: setSize(0) obtains nothing", Start::empty, Op::setSize, 0, "", 0, Storage::none, 0, {}},
      {"new: setSize(5) owns five", Start::empty, Op::setSize, 5, "", 5, Storage::fresh, 0, {}},
      {"new: setSize(-1)", Start::empty, Op::setSize, -1, neg, 0, Storage::none, 0, {}},
      {"new: resize(-1)", Start::empty, Op::resize, -1, neg, 0, Storage::none, 0, {}},
      {"new: resize(0)", Start::empty, Op::resize, 0, "", 0, Storage::none, 0, {}},
      {"new: adopt(block, 4)", Start::empty, Op::adopt, 4, "", 4, Storage::otherBlock, 1,
       {50, 60, 70, 80}},
      {"new: adopt(block, -1)", Start::empty, Op::adopt, -1, neg, 0, Storage::none, 0, {}},
      {"new: assign 3", Start::empty, Op::assign, 3, "", 3, Storage::fresh, 0, {7, 8, 9}},

      {"owned: setSize(5) changes nothing", Start::owned5, Op::setSize, 5, "", 5, Storage::same, 0,
       {1, 2, 3, 4, 5}},
      {"owned: setSize(3) keeps three in new storage", Start::owned5, Op::setSize, 3, "", 3,
       Storage::fresh, 0, {1, 2, 3}},
      {"owned: setSize(6) keeps five in new storage", Start::owned5, Op::setSize, 6, "", 6,
       Storage::fresh, 0, {1, 2, 3, 4, 5}},
      {"owned: setSize(0) frees", Start::owned5, Op::setSize, 0, "", 0, Storage::none, 0, {}},
      {"owned: setSize(-1)", Start::owned5, Op::setSize, -1, neg, 5, Storage::same, 0,
       {1, 2, 3, 4, 5}},
      {"owned: resize(5) changes nothing", Start::owned5, Op::resize, 5, "", 5, Storage::same, 0,
       {1, 2, 3, 4, 5}},
      {"owned: resize(2)", Start::owned5, Op::resize, 2, "", 2, Storage::fresh, 0, {1, 2}},
      {"owned: resize(-1)", Start::owned5, Op::resize, -1, neg, 5, Storage::same, 0,
       {1, 2, 3, 4, 5}},
      {"owned: adopt frees the owned storage", Start::owned5, Op::adopt, 4, "", 4,
       Storage::otherBlock, 1, {50, 60, 70, 80}},
      {"owned: adopt(block, -1)", Start::owned5, Op::adopt, -1, neg, 5, Storage::same, 0,
       {1, 2, 3, 4, 5}},
      {"owned: assign 3 sizes first, then copies", Start::owned5, Op::assign, 3, "", 3,
       Storage::fresh, 0, {7, 8, 9}},
      {"owned: assign 5 writes into the same storage", Start::owned5, Op::assign, 5, "", 5,
       Storage::same, 0, {7, 8, 9, 6, 5}},
      {"owned: assign empty frees", Start::owned5, Op::assign, 0, "", 0, Storage::none, 0, {}},
      {"owned: assign itself", Start::owned5, Op::assignSelf, 0, "", 5, Storage::same, 0,
       {1, 2, 3, 4, 5}},

      {"adopted: setSize(4) stays adopting", Start::adopted4, Op::setSize, 4, "", 4, Storage::same,
       1, {10, 20, 30, 40}},
      {"adopted: setSize(8) copies into owned storage", Start::adopted4, Op::setSize, 8, "", 8,
       Storage::fresh, 0, {10, 20, 30, 40}},
      {"adopted: setSize(0) lets go", Start::adopted4, Op::setSize, 0, "", 0, Storage::none, 0,
       {}},
      {"adopted: setSize(-1)", Start::adopted4, Op::setSize, -1, neg, 4, Storage::same, 1,
       {10, 20, 30, 40}},
      {"adopted: resize(4) stays adopting", Start::adopted4, Op::resize, 4, "", 4, Storage::same,
       1, {10, 20, 30, 40}},
      {"adopted: resize(2) copies into owned storage", Start::adopted4, Op::resize, 2, "", 2,
       Storage::fresh, 0, {10, 20}},
      {"adopted: adopt replaces without freeing", Start::adopted4, Op::adopt, 4, "", 4,
       Storage::otherBlock, 1, {50, 60, 70, 80}},
      {"adopted: adopt(block, -1)", Start::adopted4, Op::adopt, -1, neg, 4, Storage::same, 1,
       {10, 20, 30, 40}},
      {"adopted: assign 4 writes into the block", Start::adopted4, Op::assign, 4, "", 4,
       Storage::same, 1, {7, 8, 9, 6}},
      {"adopted: assign 3 into owned storage", Start::adopted4, Op::assign, 3, "", 3,
       Storage::fresh, 0, {7, 8, 9}},

      // Storage that setSize obtains is the buffer's own, also where a foreign
      // flag stood without storage; setSize(4) is no "unchanged count" here
      // since there is no storage.
      {"adopted null: setSize(4) obtains storage of its own", Start::adoptedNull, Op::setSize, 4,
       "", 4, Storage::fresh, 0, {}},
      {"view of an empty frame: setSize(16) obtains storage of its own", Start::adoptedEmpty,
       Op::setSize, 16, "", 16, Storage::fresh, 0, {}},
      {"adopted null: resize(4) changes nothing", Start::adoptedNull, Op::resize, 4, "", 4,
       Storage::none, 1, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int block[4] = {10, 20, 30, 40};
    int otherBlock[4] = {50, 60, 70, 80};
    {
      QorBuffer<int> buffer;
      if (c.start == Start::owned5) {
        buffer.setSize(5);
        for (int i = 0; i < 5; ++i) buffer[i] = i + 1;
      } else if (c.start == Start::adopted4) {
        buffer.adopt(block, 4);
      } else if (c.start == Start::adoptedNull) {
        buffer.adopt(nullptr, 4);
      } else if (c.start == Start::adoptedEmpty) {
        buffer.adopt(nullptr, 0);
      }
      QorBuffer<int> other;
      const int otherValues[] = {7, 8, 9, 6, 5};
      if (c.op == Op::assign) {
        other.setSize(c.n);
        for (QorLong i = 0; i < c.n; ++i) other[i] = otherValues[i];
      }
      int* const before = buffer.data();

      const std::string key = raisedKey([&] {
        switch (c.op) {
          case Op::setSize: buffer.setSize(c.n); break;
          case Op::resize: buffer.resize(c.n); break;
          case Op::adopt: buffer.adopt(otherBlock, c.n); break;
          case Op::assign: buffer = other; break;
          case Op::assignSelf: {
            const QorBuffer<int>& itself = buffer;
            buffer = itself;
            break;
          }
        }
      });

      EXPECT_EQ(c.key, key);
      EXPECT_EQ(c.size, buffer.size());
      EXPECT_EQ(c.foreign, buffer.isForeign());
      switch (c.storage) {
        case Storage::same: EXPECT_EQ(before, buffer.data()); break;
        case Storage::none: EXPECT_EQ(nullptr, buffer.data()); break;
        case Storage::otherBlock: EXPECT_EQ(otherBlock, buffer.data()); break;
        case Storage::fresh:
          EXPECT_NE(nullptr, buffer.data());
          EXPECT_NE(before, buffer.data());
          EXPECT_NE(block, buffer.data());
          break;
      }
      ASSERT_LE(static_cast<QorLong>(c.leading.size()), buffer.size());
      for (size_t i = 0; i < c.leading.size(); ++i) EXPECT_EQ(c.leading[i], buffer[i]) << i;
      if (buffer.data() == otherBlock) {
        buffer[3] = 99;  // reads and writes the adopted block
        EXPECT_EQ(99, otherBlock[3]);
      }
    }  // destruction frees only owned storage
    if (c.start == Start::adopted4) {
      // The adopted block is the buffer's storage only while `same`.
      const std::vector<int> expected =
          c.storage == Storage::same ? c.leading : std::vector<int>{10, 20, 30, 40};
      EXPECT_EQ(expected, std::vector<int>(block, block + 4)) << "adopted block";
    }
  }
}

// `frame = part` where `part` adopts elements of frame's own storage: the
// storage was replaced (and freed) before the elements were copied from it.
TEST(BufferTest, AssignmentFromAViewOfItsOwnStorageCopiesTheViewFirst) {
  const struct {
    const char* name;
    bool frameAdopted;  // frame adopts the first 8 of a block of 12, else owns 8
    QorLong from;       // where the view starts in the block
    QorLong count;
    Storage storage;
    int foreign;
  } kCases[] = {
      {"first half of owned storage", false, 0, 4, Storage::fresh, 0},
      {"second half of owned storage", false, 4, 4, Storage::fresh, 0},
      {"middle of owned storage", false, 3, 2, Storage::fresh, 0},
      {"the whole owned storage", false, 0, 8, Storage::same, 0},
      {"overlapping adopted storage, same count", true, 2, 8, Storage::same, 1},
      {"part of adopted storage", true, 5, 3, Storage::fresh, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int block[12];
    for (int i = 0; i < 12; ++i) block[i] = 100 + i;
    QorBuffer<int> frame;
    if (c.frameAdopted) {
      frame.adopt(block, 8);
    } else {
      frame.setSize(8);
      for (int i = 0; i < 8; ++i) frame[i] = block[i];
    }
    int* const before = frame.data();
    const QorBuffer<int> part(frame.data() + c.from, c.count);

    frame = part;

    ASSERT_EQ(c.count, frame.size());
    EXPECT_EQ(c.foreign, frame.isForeign());
    if (c.storage == Storage::same) {
      EXPECT_EQ(before, frame.data());
    } else {
      EXPECT_NE(before, frame.data());
    }
    for (QorLong i = 0; i < c.count; ++i) EXPECT_EQ(100 + c.from + i, frame[i]) << i;
  }
}

// The index check uses the count only; each refusal reports its own line.
TEST(BufferTest, RefusalsRaiseFromTheirOwnLines) {
  QorBuffer<unsigned char> empty;
  QorBuffer<unsigned char> three;
  three.setSize(3);
  const struct {
    const char* name;
    QorBuffer<unsigned char>* buffer;
    QorLong index;
    bool refused;
  } kIndexCases[] = {
      {"new buffer, 0", &empty, 0, true}, {"-1", &three, -1, true}, {"0", &three, 0, false},
      {"2", &three, 2, false},           {"3", &three, 3, true},
  };
  for (const auto& c : kIndexCases) {
    SCOPED_TRACE(c.name);
    const RaisedAt site = raisedAt([&] { (*c.buffer)[c.index] = 1; });
    EXPECT_EQ(c.refused ? "indexOutOfRangeE" : "", site.key);
    EXPECT_EQ(c.refused ? "Base/include/Qor/Buffer.h" : "", site.file);
  }

  unsigned short block[2] = {};
  const RaisedAt bySetSize = raisedAt([&] { three.setSize(-1); });
  const RaisedAt byAdopt = raisedAt([&] { three.adopt(three.data(), -1); });
  const RaisedAt byConstructor = raisedAt([&] { QorBuffer<unsigned short> view(block, -1); });
  const RaisedAt onHeap = raisedAt([&] { new QorBuffer<unsigned short>(block, -1); });
  for (const RaisedAt& site : {bySetSize, byAdopt, byConstructor, onHeap}) {
    EXPECT_EQ("negativeSizeE", site.key);
    EXPECT_EQ("Base/include/Qor/Buffer.inl", site.file);
  }
  EXPECT_NE(bySetSize.line, byAdopt.line);
  EXPECT_EQ(byAdopt.line, byConstructor.line) << "the constructor adopts";
  EXPECT_EQ(3, three.size());
}

// Slots of the slot list: counted references, released as elements.
class BufferOfCountedTest : public TracedObjectTest {};

TEST_F(BufferOfCountedTest, ResizeCopiesBeforeReleasingAndReleasesTheDropped) {
  TracedObject* a = new TracedObject('A');
  TracedObject* b = new TracedObject('B');
  TracedObject* c = new TracedObject('C');
  using Slots = QorBuffer<QorTSmartP<TracedObject>>;
  QorTSmartP<Slots> holder(new Slots);  // a buffer is a counted object itself
  Slots& slots = *holder;

  slots.setSize(3);
  for (QorLong i = 0; i < 3; ++i) EXPECT_TRUE(slots[i] == 0) << i;
  slots[0] = a;
  slots[1] = b;
  slots[2] = c;

  // Kept objects gain their count in the new storage (A2 B2) before the old
  // storage lets go of them, last element first: C goes first.
  slots.resize(2);
  EXPECT_EQ(std::vector<std::string>{"~C A2 B2"}, TracedObject::log());
  EXPECT_EQ("A1 B1", TracedObject::counts());
  EXPECT_EQ(a, slots[0].get());
  EXPECT_EQ(b, slots[1].get());

  EXPECT_RAISES("negativeSizeE", slots.resize(-1));
  EXPECT_RAISES("negativeSizeE", slots.setSize(-1));
  slots.setSize(4);
  EXPECT_EQ(4, slots.size());
  EXPECT_TRUE(slots[2] == 0 && slots[3] == 0);
  EXPECT_EQ("A1 B1", TracedObject::counts());

  holder = 0;  // the buffer's last count: its elements are released, the last first
  EXPECT_EQ((std::vector<std::string>{"~C A2 B2", "~B A1", "~A"}), TracedObject::log());
}

// Frame copies run at full speed only into storage on a 64-byte boundary.
TEST(BufferTest, OwnedStorageStartsOnA64ByteBoundary) {
  const auto aligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
  for (QorLong n : {1, 3, 640 * 480 + 1}) {
    SCOPED_TRACE(n);
    QorBuffer<unsigned char> bytes;
    bytes.setSize(n);
    EXPECT_TRUE(aligned(bytes.data()));
    bytes.resize(n + 7);
    EXPECT_TRUE(aligned(bytes.data()));
    QorBuffer<double> numbers;
    numbers.setSize(n);
    EXPECT_TRUE(aligned(numbers.data()));
    QorBuffer<QorTSmartP<CountedObject>> slots;
    slots.setSize(n);
    EXPECT_TRUE(aligned(slots.data()));
  }
}

}  // namespace
