// QorSerialBuffer<T> and QorSerialVector<T>: their archive layouts pinned byte
// for byte, written and read back; what a refused load leaves; runtime classes
// through one prototype per instantiation.
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Qor/Buffer.h"
#include "Qor/RuntimeClassSet.h"
#include "Qor/Vector.h"
#include "QorTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A default-constructed CArchive collects the stored bytes in memory, so the result can be
// compared with a literal table. The version is handed to the QorArchive around it, which lets a
// test ask whether an older version changes what is written.
Bytes stored(QorObject& object, QorLong version = QorArchive::currentVersion) {
  CArchive out;
  QorArchive archive(out, version);
  archive << object;
  return out.GetBytes();
}

// An archive loading from `bytes`.
struct Loader {
  explicit Loader(const Bytes& bytes, QorLong version = QorArchive::currentVersion)
      : in(bytes.data(), bytes.size()), archive(in, version) {}
  // The optional is dereferenced unchecked, which holds because an archive over a memory block
  // knows its remainder. A result of 0 after a load shows that the last byte was consumed.
  std::uint64_t remaining() const { return *in.GetRemaining(); }

  // Must stay declared before archive: members are initialised in declaration order, and archive
  // is built from this one.
  CArchive in;
  QorArchive archive;
};

// Copies the elements out one by one through the index operator, so an empty buffer gives an empty
// std::vector without its data pointer being touched.
template <class T>
std::vector<T> entries(const QorBuffer<T>& buffer) {
  std::vector<T> values;
  for (QorLong i = 0; i < buffer.size(); ++i) values.push_back(buffer[i]);
  return values;
}

// Sizes the buffer first, because the assignments that follow need the elements to exist. Former
// contents are replaced, and an empty list leaves size 0.
template <class T>
void setEntries(QorBuffer<T>& buffer, const std::vector<T>& values) {
  buffer.setSize(static_cast<QorLong>(values.size()));
  for (QorLong i = 0; i < buffer.size(); ++i) buffer[i] = values[i];
}

// Shape and contents of a vector, to compare one with another or with itself
// before a refusal.
template <class T>
struct VectorState {
  // Takes copies of the bounds and elements, so the snapshot stays valid when the vector is loaded
  // into afterwards. The pointer range needs a size of 0 or more, so a vector whose extents are
  // negative must not be captured this way.
  explicit VectorState(const QorVector<T>& v)
      : lower(entries(v.lowerBounds())), extents(entries(v.extents())), size(v.size()),
        storage(v.data()), contents(v.data(), v.data() + v.size()) {}
  // Storage is left out on purpose: two separate vectors with equal contents have different
  // addresses. A test that also requires the storage to have stayed compares that member itself.
  bool sameShapeAndContents(const VectorState& other) const {
    return lower == other.lower && extents == other.extents && contents == other.contents;
  }

  std::vector<QorLong> lower, extents;
  QorLong size;
  // Kept for comparing addresses and never read through, since the vector may have replaced its
  // storage by then.
  const T* storage;
  std::vector<T> contents;
};

// Gives v the half-open range from lower to upper in each dimension and fills its storage in flat
// order. Lower {2} and upper {5} take 5 - 2 = 3 elements. A wrong number of contents fails the
// ASSERT, which returns from this helper alone; the calling test goes on.
template <class T>
void shape(QorVector<T>& v, const std::vector<QorLong>& lower, const std::vector<QorLong>& upper,
           const std::vector<T>& contents) {
  QorBuffer<QorLong> lowerBuffer, upperBuffer;
  setEntries(lowerBuffer, lower);
  setEntries(upperBuffer, upper);
  v.setSize(lowerBuffer, upperBuffer);
  ASSERT_EQ(static_cast<QorLong>(contents.size()), v.size());
  for (QorLong k = 0; k < v.size(); ++k) v.data()[k] = contents[k];
}

// `v` is stored as exactly `bytes`, and `bytes` load into a vector of another
// shape as a copy of `v`, to the last byte.
template <class T>
void expectLayout(QorSerialVector<T>& v, const Bytes& bytes) {
  // Storing is checked against the literal bytes before those same bytes are loaded, so an error
  // made alike in writing and reading cannot cancel itself out.
  EXPECT_EQ(bytes, stored(v));
  QorSerialVector<T> back;
  // The range [-3, -1) has two elements, 99 and 98. Starting from visible contents means a load
  // that did nothing would not pass for a good one, even when v itself is empty.
  shape<T>(back, {-3}, {-1}, {T(99), T(98)});
  Loader in(bytes);
  back.serialize(in.archive);
  EXPECT_TRUE(VectorState<T>(v).sameShapeAndContents(VectorState<T>(back)));
  EXPECT_EQ(0u, in.remaining());
}

// A pipe's read end holding `bytes`, opened as a file archive: one that cannot
// know how many bytes remain.
class PipeArchive {
public:
  // The whole content is written before anything reads, so it must fit in the pipe's own buffer,
  // as the few dozen bytes of these tests do. Closing the write end lets the reader meet the end
  // of the data instead of waiting for more. The read end has to be open while its /dev/fd path is
  // opened.
  explicit PipeArchive(const Bytes& bytes) {
    int ends[2];
    EXPECT_EQ(0, pipe(ends));
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(ends[1], bytes.data(), bytes.size()));
    close(ends[1]);
    readEnd = ends[0];
    in = std::make_unique<CArchive>(("/dev/fd/" + std::to_string(readEnd)).c_str(), CArchive::load);
  }
  ~PipeArchive() {
    // Members are destroyed after the destructor's body, so without this reset the descriptor
    // would be closed while the archive opened through it still existed.
    in.reset();
    close(readEnd);
  }

  int readEnd;
  std::unique_ptr<CArchive> in;
};

// Serializable buffers

TEST(SerialBufferTest, LongLayoutWrittenAndReadBack) {
  // The layout is a four-byte count followed by four bytes per element, low byte first: 0x12345678
  // is stored as 78 56 34 12, and two elements take 4 + 2 * 4 = 12 bytes.
  const struct {
    const char* name;
    std::vector<QorLong> elements;
    Bytes bytes;
  } kCases[] = {
      {"empty", {}, {0x00, 0x00, 0x00, 0x00}},
      {"7 and -1",
       {7, -1},
       {0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"INT_MIN and 0x12345678",
       {INT_MIN, 0x12345678},
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorSerialBuffer<QorLong> buffer;
    setEntries(buffer, c.elements);
    EXPECT_EQ(c.bytes, stored(buffer));
    QorSerialBuffer<QorLong> back;
    // Three elements are in place beforehand, so the load has to shrink the buffer: to two
    // elements in the longer cases, and to none in the empty one.
    setEntries<QorLong>(back, {5, 5, 5});
    Loader in(c.bytes);
    back.serialize(in.archive);
    EXPECT_EQ(c.elements, entries(back));
    EXPECT_EQ(0u, in.remaining());
  }
}

TEST(SerialBufferTest, DoubleLayoutWrittenAndReadBack) {
  // Each element takes eight bytes directly after the four-byte count, with no padding to align
  // it: one double gives 12 bytes and two give 20.
  const struct {
    const char* name;
    std::vector<double> elements;
    Bytes bytes;
  } kCases[] = {
      {"1.0",
       {1.0},
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"-2.5 and -0.0",
       {-2.5, -0.0},
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorSerialBuffer<double> buffer;
    setEntries(buffer, c.elements);
    EXPECT_EQ(c.bytes, stored(buffer));
    QorSerialBuffer<double> back;
    Loader in(c.bytes);
    back.serialize(in.archive);
    ASSERT_EQ(c.elements.size(), size_t(back.size()));
    // Compared as bytes because -0.0 == 0.0 holds, so an ordinary comparison would not notice a
    // lost sign bit.
    for (QorLong i = 0; i < back.size(); ++i)
      EXPECT_EQ(0, std::memcmp(&c.elements[i], &back[i], sizeof(double))) << i;
  }
}

// A refused count leaves the buffer's former contents, and no byte beyond the
// count is read. The archive knows how many bytes remain, so a count that
// promises more than that is refused before the buffer is sized: a crafted
// 12-byte archive does not ask for gigabytes.
TEST(SerialBufferTest, RefusedCountLeavesTheBufferAsItWas) {
  // After the count, 4 bytes remain in the first case and 8 in the others. Three longs need 12
  // bytes, so the last case is refused although two of its elements are present. The negative
  // count has its own key, which shows that the sign is tested before the remainder.
  const struct {
    const char* name;
    Bytes bytes;
    const char* key;
  } kCases[] = {
      {"count -1", {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00}, "negativeSizeE"},
      {"count 2^31 - 1 in 12 bytes (8 GiB of longs)",
       {0xFF, 0xFF, 0xFF, 0x7F, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00},
       "endOfArchiveE"},
      {"count 3 with two elements",
       {0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00},
       "endOfArchiveE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorSerialBuffer<QorLong> buffer;
    setEntries<QorLong>(buffer, {5, 6, 7});
    const QorLong* storage = buffer.data();
    Loader in(c.bytes);
    EXPECT_RAISES(c.key, buffer.serialize(in.archive));
    EXPECT_EQ((std::vector<QorLong>{5, 6, 7}), entries(buffer));
    EXPECT_EQ(storage, buffer.data());
    // Just the four bytes of the count have been consumed: of 12 bytes 8 remain, of 8 bytes 4.
    EXPECT_EQ(c.bytes.size() - 4, in.remaining());
  }
}

// The count 2^31 - 1 would need 17179869176 bytes of doubles, and 8 follow it. The buffer starts
// without storage, so a null data pointer afterwards shows that none was left behind by the
// refusal.
TEST(SerialBufferTest, CraftedDoubleCountIsRefusedBeforeAllocating) {
  const Bytes crafted = {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};
  QorSerialBuffer<double> buffer;
  Loader in(crafted);
  EXPECT_RAISES("endOfArchiveE", buffer.serialize(in.archive));
  EXPECT_EQ(0, buffer.size());
  EXPECT_EQ(nullptr, buffer.data());
}

// Without a known remainder the count could not be checked before sizing: a
// count of 2^31 - 1 doubles reserved 16 GiB and kept that size after the end of
// the data. The elements are now read before the buffer is sized.
TEST(SerialBufferTest, StreamLoadSizesTheBufferOnlyOnceItsElementsArrived) {
  // With count 3 and two elements, 1.0 and 2.0 do arrive before the data ends, yet the buffer must
  // still hold 5, 6, 7. This tells a load that gathers elements aside from one that writes them
  // straight into the buffer.
  const struct {
    const char* name;
    Bytes bytes;
    const char* key;
    std::vector<double> after;
  } kCases[] = {
      {"count 2^31 - 1 with one element",
       {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F},
       "endOfArchiveE", {5, 6, 7}},
      {"count 3 with two elements",
       {0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40},
       "endOfArchiveE", {5, 6, 7}},
      {"count -1", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, "negativeSizeE",
       {5, 6, 7}},
      {"count 2 with two elements",
       {0x02, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}, "",
       {1, 2}},
      {"count 0", {0x00, 0x00, 0x00, 0x00}, "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PipeArchive source(c.bytes);
    // The precondition of this test: if the archive could tell its remainder, the load would be
    // checked like one from memory and the cases would prove nothing new.
    ASSERT_FALSE(source.in->GetRemaining().has_value());
    QorArchive archive(*source.in);
    QorSerialBuffer<double> buffer;
    setEntries<double>(buffer, {5, 6, 7});
    const double* storage = buffer.data();
    EXPECT_RAISES(c.key, buffer.serialize(archive));
    EXPECT_EQ(c.after, entries(buffer));
    // The address is compared for refusals alone, as a load that succeeds is free to put its
    // elements in other storage.
    if (*c.key != '\0') {
      EXPECT_EQ(storage, buffer.data()) << "a refusal leaves the storage";
    }
  }
}

// The same shapes through a pipe and from memory: the same vector, or the same
// refusal with the vector as it was.
TEST(SerialVectorTest, StreamLoadGivesWhatAMemoryLoadGives) {
  // The current layout gives each list of bounds its own count: 1, 2, 1, 4 is one lower bound 2
  // and one upper bound 4, hence two elements, 7 and 8. The older layout begins with the two
  // bounds themselves, 2 and 4.
  const struct {
    const char* name;
    QorLong version;
    Bytes bytes;
    const char* key;
  } kCases[] = {
      {"range 2 to 4", QorArchive::currentVersion,
       {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}, ""},
      {"range 0 to 2^31 - 1 with one element", QorArchive::currentVersion,
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 7, 0, 0, 0}, "endOfArchiveE"},
      {"older layout, range 2 to 4", 220, {2, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}, ""},
      {"older layout, range 0 to 2^31 - 1", 220,
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 7, 0, 0, 0}, "endOfArchiveE"},
      {"bound count 2^31 - 1", QorArchive::currentVersion, {0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0},
       "endOfArchiveE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorSerialVector<int> fromMemory, fromPipe;
    shape<int>(fromMemory, {3}, {6}, {1, 2, 3});
    shape<int>(fromPipe, {3}, {6}, {1, 2, 3});
    // One snapshot serves both vectors, since they start with the same range [3, 6) and the same
    // contents.
    const VectorState<int> before(fromPipe);
    Loader memory(c.bytes, c.version);
    EXPECT_RAISES(c.key, fromMemory.serialize(memory.archive));
    PipeArchive source(c.bytes);
    QorArchive archive(*source.in, c.version);
    EXPECT_RAISES(c.key, fromPipe.serialize(archive));
    // Once the two vectors are known to agree, comparing the one from the pipe with the snapshot
    // settles the refusal for both.
    EXPECT_TRUE(VectorState<int>(fromMemory).sameShapeAndContents(VectorState<int>(fromPipe)));
    if (*c.key != '\0') {
      EXPECT_TRUE(before.sameShapeAndContents(VectorState<int>(fromPipe)));
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Loads a QorSerialBuffer<double> of 2^31 - 1 elements from a pipe fed `fill`
// without end (or only the count, when `endless` is false), under an address
// space limit of what the process has plus 64 MiB, and writes the refusal's
// key to stderr.
[[noreturn]] void loadUnderMemoryLimit(bool endless) {
  // With the signal ignored, a write to a pipe that has no reader returns an error, which ends the
  // writer's loop, instead of killing the process before it can report.
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (pipe(ends) != 0) std::_Exit(2);
  // Writing needs a thread of its own: a pipe holds a limited amount, so an endless write blocks
  // until the load below drains it. Capturing locals by reference works because this function
  // never returns. The thread starts before the process size is read, so its stack is already part
  // of the base figure.
  std::thread writer([&] {
    const unsigned char count[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    if (write(ends[1], count, 4) != 4) return;
    static const unsigned char fill[4096] = {};
    while (endless && write(ends[1], fill, sizeof fill) > 0) {
    }
    // Reached in the endless case only if a write fails. Otherwise it follows the count at once,
    // and the load finds the end of the data where the first element should be.
    close(ends[1]);
  });
  // Detached because an endless writer gives nothing to join; the exit of the process ends it.
  writer.detach();
  long pages = 0;
  // The first field of statm is the total size of the address space in pages, the same quantity
  // that RLIMIT_AS limits. Zero stands for a failed read.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  // Pages are turned into bytes and 64 * 2^20 = 67108864 bytes are added. That is far below the
  // nearly 16 GiB the count promises, so sizing the buffer from the count could not succeed.
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(64) << 20);
  const rlimit space = {limit, limit};
  // Exit code 2 makes the test fail when the limit could not be set, so the load is never judged
  // without one.
  if (pages == 0 || setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);

  std::string key = "none";
  try {
    CArchive in(("/dev/fd/" + std::to_string(ends[0])).c_str(), CArchive::load);
    QorArchive archive(in);
    QorSerialBuffer<double> buffer;
    key = raisedKey([&] { buffer.serialize(archive); });
    // The added words keep the line from matching the expected pattern, so the right key with a
    // buffer that was sized anyway still fails.
    if (buffer.size() != 0) key += " with the buffer sized";
  } catch (const std::bad_alloc&) {
    // Written out as a name of its own, so an exception that escaped the framework's conversion
    // shows up in the failure output and matches neither expected key.
    key = "std::bad_alloc";
  }
  std::fprintf(stderr, "%s\n", key.c_str());
  // Leaves at once, without running static destructors while the detached thread may still be
  // writing. The key is already out by then, as stderr is not buffered by default.
  std::_Exit(0);
}

// The memory a stream load takes follows the data received, and running out
// of it is the framework's refusal, not a std::bad_alloc.
TEST(SerialBufferTest, StreamLoadUnderAMemoryLimit) {
  // EXPECT_EXIT runs the call in a child process, so the address space limit and the ignored
  // signal do not reach the other tests. The anchors in the pattern demand that the key be the
  // whole output.
  EXPECT_EXIT(loadUnderMemoryLimit(false), ::testing::ExitedWithCode(0), "^endOfArchiveE\n$");
  EXPECT_EXIT(loadUnderMemoryLimit(true), ::testing::ExitedWithCode(0), "^outOfMemoryE\n$");
}
#endif

// Runtime classes

template <class C>
CRuntimeClass* registered() {
  // Classes are looked up under their typeid name, and a type that was not registered gives null,
  // which the derived class test relies on.
  return QorRuntimeClassSet::findClass(typeid(C).name());
}

TEST(RuntimeClassTest, EveryObjectReportsItsInstantiationsOneClassThroughOnePrototype) {
  QorSerialBuffer<QorLong> a, b;
  CRuntimeClass* fromA = a.getRuntimeClass();
  ASSERT_NE(nullptr, fromA);
  EXPECT_EQ(fromA, b.getRuntimeClass());
  EXPECT_EQ(registered<QorSerialBuffer<QorLong>>(), fromA);
  EXPECT_STREQ(typeid(QorSerialBuffer<QorLong>).name(), QorSerialBuffer<QorLong>::typeName());
  EXPECT_NE(0, QorSerialBuffer<QorLong>::prototype().isStatic());
}

TEST(RuntimeClassTest, OnePrototypeAndOneClassPerInstantiation) {
  // The fromObject entries are asked of temporaries that are gone once the table is built. The
  // pointers remain usable because they name the class and not the object.
  const struct {
    const char* name;
    const QorObject* prototype;
    const char* typeName;
    CRuntimeClass* fromObject;
    CRuntimeClass* expected;
  } kCases[] = {
      {"QorSerialBuffer<QorLong>", &QorSerialBuffer<QorLong>::prototype(),
       QorSerialBuffer<QorLong>::typeName(), QorSerialBuffer<QorLong>().getRuntimeClass(),
       registered<QorSerialBuffer<QorLong>>()},
      {"QorSerialBuffer<double>", &QorSerialBuffer<double>::prototype(),
       QorSerialBuffer<double>::typeName(), QorSerialBuffer<double>().getRuntimeClass(),
       registered<QorSerialBuffer<double>>()},
      {"QorSerialVector<float>", &QorSerialVector<float>::prototype(),
       QorSerialVector<float>::typeName(), QorSerialVector<float>().getRuntimeClass(),
       registered<QorSerialVector<float>>()},
      {"QorSerialVector<int>", &QorSerialVector<int>::prototype(),
       QorSerialVector<int>::typeName(), QorSerialVector<int>().getRuntimeClass(),
       registered<QorSerialVector<int>>()},
  };
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const auto& c = kCases[k];
    SCOPED_TRACE(c.name);
    // Must be an ASSERT, because the lines below read through this pointer.
    ASSERT_NE(nullptr, c.expected);
    EXPECT_EQ(c.expected, c.fromObject);
    EXPECT_STREQ(c.typeName, c.expected->m_lpszClassName);
    // Applied to a dereferenced QorObject pointer, typeid gives the dynamic type, so this checks
    // what the prototype really is and not how the table declares it.
    EXPECT_STREQ(c.typeName, typeid(*c.prototype).name());
    // The registry makes new, counted objects of the class it names.
    QorObject* made = c.expected->m_pfnCreateObject();
    EXPECT_EQ(0, made->isStatic());
    EXPECT_EQ(c.expected, made->getRuntimeClass());
    // The create function hands its new object to the caller, so the test has to delete it.
    delete made;
    // Comparing each row with the earlier ones covers each pair once: four rows give 0 + 1 + 2 + 3
    // = 6 pairs.
    for (size_t other = 0; other < k; ++other) {
      EXPECT_NE(kCases[other].prototype, c.prototype) << kCases[other].name;
      EXPECT_NE(kCases[other].expected, c.expected) << kCases[other].name;
    }
  }
}

TEST(RuntimeClassTest, DerivedClassWithoutItsOwnReportsTheInstantiationsClass) {
  // Declares nothing of its own, so the runtime class query it inherits answers for the base
  // instantiation, and no entry exists under the name of Derived.
  struct Derived : QorSerialVector<float> {};
  Derived derived;
  EXPECT_EQ(registered<QorSerialVector<float>>(), derived.getRuntimeClass());
  EXPECT_EQ(nullptr, registered<Derived>());
}

// Serializable vectors

TEST(SerialVectorTest, NewVectorIsSixteenBytesOfBoundsAndNoElement) {
  QorSerialVector<float> v;
  expectLayout(v, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // lower bounds [0]
                   0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // upper bounds [0]
}

const Bytes kRange2To5 = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,   // lower bounds [2]
                          0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,   // upper bounds [5]
                          0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,   // 7, 8
                          0x09, 0x00, 0x00, 0x00};                          // 9
// Without counts of dimensions this layout takes 20 bytes where the current one takes 28. Nothing
// in the bytes tells them apart: read as the current layout, the leading 2 would be a count of
// lower bounds. The archive's version has to decide.
const Bytes kRange2To5Older = {0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // lo, hi
                               0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x09, 0x00,
                               0x00, 0x00};

TEST(SerialVectorTest, RangeIsWrittenInTheCurrentLayoutWhateverTheVersion) {
  QorSerialVector<int> v;
  v.setSize(2, 5);
  v[2] = 7;
  v[3] = 8;
  v[4] = 9;
  expectLayout(v, kRange2To5);
  // Storing ignores the archive's version, so bytes written under 220 or 100 are in the current
  // layout and have to be loaded with a version above 220.
  EXPECT_EQ(kRange2To5, stored(v, 220));
  EXPECT_EQ(kRange2To5, stored(v, 100));
}

// Archives later than 220 hold the current layout, 220 and earlier the older
// one; both give the vector [2, 5) holding 7, 8, 9.
TEST(SerialVectorTest, LayoutIsChosenByTheArchivesVersion) {
  // The rows 220 and 221 pin both sides of the boundary, so a comparison that is off by one fails
  // here.
  const struct {
    QorLong version;
    const Bytes* bytes;
  } kCases[] = {
      {QorArchive::currentVersion, &kRange2To5},
      {221, &kRange2To5},
      {220, &kRange2To5Older},
      {100, &kRange2To5Older},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    QorSerialVector<int> v;
    Loader in(*c.bytes, c.version);
    v.serialize(in.archive);
    EXPECT_EQ(std::vector<QorLong>{2}, entries(v.lowerBounds()));
    // Extents are derived as upper minus lower bound, 5 - 2 = 3; they are not stored in either
    // layout.
    EXPECT_EQ(std::vector<QorLong>{3}, entries(v.extents()));
    ASSERT_EQ(3, v.size());
    EXPECT_EQ(7, v[2]);
    EXPECT_EQ(8, v[3]);
    EXPECT_EQ(9, v[4]);
    EXPECT_EQ(0u, in.remaining());
  }
}

TEST(SerialVectorTest, TwoDimensionsAreWrittenRowByRow) {
  QorSerialVector<float> v;
  // The last index runs fastest: with rows of 3, element (1, 0) is at 1 * 3 + 0 = 3. The stored
  // form has 12 bytes for each list of bounds and 6 * 4 = 24 for the elements, 48 in all.
  shape<float>(v, {0, 0}, {2, 3}, {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
  expectLayout(v, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00,    // (0, 0) = 0.0
                   0x00, 0x00, 0x80, 0x3F,    // (0, 1) = 1.0
                   0x00, 0x00, 0x00, 0x40,    // (0, 2) = 2.0
                   0x00, 0x00, 0x40, 0x40,    // (1, 0) = 3.0
                   0x00, 0x00, 0x80, 0x40,    // (1, 1) = 4.0
                   0x00, 0x00, 0xA0, 0x40});  // (1, 2) = 5.0
}

TEST(SerialVectorTest, ZeroExtentIsWrittenAsBoundsAlone) {
  QorSerialVector<float> v;
  // The extents 5 and 0 multiply to no elements. The upper bound 5 is still written, so the shape
  // survives a round trip that carries no contents.
  shape<float>(v, {0, 0}, {5, 0}, {});
  expectLayout(v, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}

// Each refused load leaves the vector [2, 5) holding 7, 8, 9 exactly as it was:
// its shape, its storage and its contents.
TEST(SerialVectorTest, RefusedLoadLeavesTheVectorAsItWas) {
  // The two-dimensional case has 2^16 * 2^15 = 2^31 elements, one more than a signed 32-bit count
  // can hold, and [INT_MIN, INT_MAX) has an extent of 2^32 - 1. Both are refused as negative sizes
  // while the old bounds are still in place, unlike a range that is really negative, which has its
  // own test below.
  const struct {
    const char* name;
    QorLong version;
    Bytes bytes;
    const char* key;
  } kCases[] = {
      {"one lower bound, two upper bounds", 300,
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
       "indexOutOfRangeE"},
      {"no dimensions", 300, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "indexOutOfRangeE"},
      {"older layout [0, 2^31 - 1) in 12 bytes (8 GiB)", 220,
       {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x07, 0x00, 0x00, 0x00}, "endOfArchiveE"},
      {"[0, 2^30) without its elements", 300,
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}, "endOfArchiveE"},
      {"2^31 - 1 lower bounds in 12 bytes", 300,
       {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "endOfArchiveE"},
      {"[0, 65536) x [0, 32768): 2^31 elements", 300,
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00},
       "negativeSizeE"},
      {"older layout [INT_MIN, INT_MAX)", 220,
       {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, "negativeSizeE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorSerialVector<int> v;
    shape<int>(v, {2}, {5}, {7, 8, 9});
    const VectorState<int> before(v);
    Loader in(c.bytes, c.version);
    EXPECT_RAISES(c.key, v.serialize(in.archive));
    const VectorState<int> after(v);
    EXPECT_TRUE(before.sameShapeAndContents(after));
    // The same address as before shows that the elements were not moved or rebuilt with equal
    // values.
    EXPECT_EQ(before.storage, after.storage);
    EXPECT_EQ(3, v.size());
  }
}

// A negative element count is refused by the buffer once the bounds are new;
// the storage stays and no index passes.
TEST(SerialVectorTest, NegativeCountLeavesNewBoundsOverOldStorage) {
  // The expected extents are upper minus lower: -1 - 0 = -1 and 2 - 5 = -3. Unlike the other
  // refusals, this one leaves the vector with the bounds just read.
  const struct {
    const char* name;
    QorLong version;
    Bytes bytes;
    std::vector<QorLong> lower, extents;
  } kCases[] = {
      {"current layout [0, -1)", 300,
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, {0}, {-1}},
      {"older layout [5, 2)", 220,
       {0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, {5}, {-3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QorSerialVector<int> v;
    shape<int>(v, {2}, {5}, {7, 8, 9});
    const int* storage = v.data();
    Loader in(c.bytes, c.version);
    EXPECT_RAISES("negativeSizeE", v.serialize(in.archive));
    EXPECT_EQ(c.lower, entries(v.lowerBounds()));
    EXPECT_EQ(c.extents, entries(v.extents()));
    EXPECT_EQ(storage, v.data());
    // Indexes 2 and 4 were valid in the old range [2, 5) and must be refused now, although the old
    // storage is still there. With a negative extent no index lies between the bounds, so the
    // lower bounds 0 and 5 themselves are refused too.
    for (QorLong i : {-1, 0, 2, 4, 5}) EXPECT_RAISES("indexOutOfRangeE", v[i]) << i;
  }
}

}  // namespace
