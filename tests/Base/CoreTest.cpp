// The core library: counted objects, exceptions and messages, the
// error handler, list constants and the shared tick source.
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Platform/TickCount.h"
#include "Qor/AbstractList.h"
#include "Qor/BaseEnv.h"
#include "Qor/Buffer.h"
#include "Qor/Raise.h"
#include "Qor/SmartPointer.h"
#include "QorTestSupport.h"

namespace {

TEST(ObjectTest, OnlyObjectsFromTheFrameworkAllocatorAreCounted) {
  int destroyed = 0;
  CountedObject* counted = new CountedObject(&destroyed);
  CountedObject local(&destroyed);
  CountedObject* inArray = new CountedObject[2];  // array new: not the framework's allocator
  EXPECT_EQ(0, counted->isStatic());
  EXPECT_EQ(1, local.isStatic());
  EXPECT_EQ(1, inArray[1].isStatic());

  // Each object gets one reference and two dereferences. For a static object the unmatched
  // dereference leaves the count at 0 and destroys nothing, because its storage is not the count's
  // to free.
  for (CountedObject* object : {&local, &inArray[0]}) {
    object->reference();
    object->dereference();
    object->dereference();
    EXPECT_EQ(0, object->referenceCount());
  }
  EXPECT_EQ(0, destroyed);
  // The elements were made without the counter, so their destructors leave `destroyed` at 0, which
  // the check further down still expects.
  delete[] inArray;

  counted->reference();
  counted->reference();
  counted->dereference();
  EXPECT_EQ(1, counted->referenceCount());
  EXPECT_EQ(0, destroyed);
  counted->dereference();  // the last count destroys
  EXPECT_EQ(1, destroyed);
}

// A base of its own before the QorObject part puts that part past the start of
// the allocated block; the earlier base may hold framework objects too.
class Mixin {
public:
  virtual ~Mixin() = default;
  QorBuffer<int> part;  // a member: static, though it lies in a counted block
};

// The order of the bases matters: with CountedObject first, the QorObject part would lie at the
// start of the block and the tests below would lose the case they are for.
class CountedAfterMixin : public Mixin, public CountedObject {
public:
  explicit CountedAfterMixin(int* destroyed = nullptr) : CountedObject(destroyed) {}
};

// Owns a framework object as a member: the member is static.
class Holder : public CountedObject {
public:
  CountedObject member;
};

// Recognition by the block's start alone refused every object whose QorObject
// part is not its first base, and each such object kept one entry of a fixed
// table until the allocator refused everything.
TEST(ObjectTest, CountedWhereverTheObjectPartLiesAndHoweverManyLive) {
  int destroyed = 0;
  {
    CountedAfterMixin* made = new CountedAfterMixin(&destroyed);
    ASSERT_EQ(0, made->isStatic()) << "made by the framework's allocator";
    // The smart pointer takes the one count of the raw object. The block ends its life, which is
    // why the check after the block can expect a destruction.
    QorTSmartP<CountedAfterMixin> named(made);
    EXPECT_EQ(1, named->referenceCount());
    EXPECT_EQ(1, named->part.isStatic());
    // Counting a member on its own would let its last count free memory in the middle of the
    // enclosing object, so taking the reference raises instead.
    EXPECT_RAISES("staticObjectE", QorTSmartP<QorBuffer<int>> part(&named->part));
  }
  EXPECT_EQ(1, destroyed) << "the last count destroys";

  // All 10000 objects are held at once, so recognition has to work without giving up an entry of
  // some limited table for each live object.
  std::vector<QorTSmartP<CountedAfterMixin>> alive(10000);
  for (auto& object : alive) object = new CountedAfterMixin(&destroyed);
  // Made on another thread, let go on this one.
  std::thread([&] { alive[0] = new CountedAfterMixin(&destroyed); }).join();
  QorTSmartP<CountedObject> plain;
  EXPECT_RAISES("", plain = new CountedObject(&destroyed));
  EXPECT_EQ(1, plain->referenceCount());
  alive.clear();
  plain = nullptr;
  // 1 from the block above, 10001 through the vector (10000 from the loop plus the one the thread
  // put in slot 0, displacing the first), and 1 for `plain`. The thread is joined before anything
  // else touches the counter.
  EXPECT_EQ(1 + 10001 + 1, destroyed);

  static CountedObject staticObject;
  CountedObject stackObject;
  QorTSmartP<Holder> holder(new Holder);
  // Three kinds of storage outside the allocator's own blocks: static, stack, and a member inside
  // a counted object. The casts give the list one common element type.
  for (const QorObject* object : {static_cast<const QorObject*>(&staticObject),
                                  static_cast<const QorObject*>(&stackObject),
                                  static_cast<const QorObject*>(&holder->member)})
    EXPECT_EQ(1, object->isStatic());
  EXPECT_EQ(0, holder->isStatic());
}

// The leak count of a module's unload rests on it.
TEST(ObjectTest, LiveCountFollowsTheAllocatorBothWays) {
  int destroyed = 0;
  // Objects made elsewhere may still be alive, so the checks compare with this starting value and
  // not with 0.
  const long before = QorAllocatorFault::live();
  CountedObject* first = new CountedObject(&destroyed);
  CountedObject* second = new CountedObject(&destroyed);
  CountedObject local(&destroyed);  // not the allocator's
  EXPECT_EQ(before + 2, QorAllocatorFault::live());
  first->reference();
  first->dereference();
  EXPECT_EQ(before + 1, QorAllocatorFault::live());
  // This object was never referenced. A plain delete lowers the live count just as the last
  // dereference did, so the figure follows allocation and not reference counts.
  delete second;
  EXPECT_EQ(before, QorAllocatorFault::live());
}

TEST(ObjectTest, EveryObjectHasItsOwnNonZeroStamp) {
  CountedObject first;
  CountedObject second;
  CountedObject copy(first);
  EXPECT_NE(0, first.stamp);
  EXPECT_NE(first.stamp, second.stamp);
  EXPECT_NE(first.stamp, copy.stamp) << "a copy is a new object";
  const unsigned short before = second.stamp;
  // Assignment copies into an object that already exists, so it keeps its identity; copy
  // construction above makes a new one.
  second = first;
  EXPECT_EQ(before, second.stamp) << "the stamp stays while the object lives";
}

TEST(ObjectTest, ExhaustedAllocatorRaisesFromTheLibrarySource) {
  QorAllocatorFault::failAt(1);
  const RaisedAt site = raisedAt([] { new CountedObject; });
  EXPECT_EQ("outOfMemoryE", site.key);
  EXPECT_EQ("Framework/QorBase/Object.cpp", site.file) << "repository-relative";
  // The setting is static and would carry over into later tests. The checks above are EXPECT and
  // not ASSERT, so a failure there still reaches this reset.
  QorAllocatorFault::failAt(0);
}

TEST(ExceptionTest, CarriesWhatWasRaisedWithTheArgumentFilledIn) {
  // Two fallbacks are covered besides the plain cases: a missing argument is filled in as empty
  // text, and a key without a text gives the key itself as the message, with or without an
  // argument.
  const struct {
    const char* key;
    const char* argument;  // null: raised without one
    const char* message;
  } kCases[] = {
      {"fileNotFoundE", "gray8.raw", "test image file not found: gray8.raw"},
      {"noSuchParamE", "Gain", "the camera has no parameter Gain"},
      {"negativeSizeE", nullptr, "negative size"},
      {"fileNotFoundE", nullptr, "test image file not found: "},
      {"noTextForThisKeyE", "ignored", "noTextForThisKeyE"},
      {"noTextForThisKeyE", nullptr, "noTextForThisKeyE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    QorLong raisingLine = 0;
    const std::string key = raisedKey(
        [&] {
          const QorMessageId id(c.key, 0);
          // The raise must stay on the line right after this one, with both branches on it;
          // anything inserted between them makes the expected line number wrong. The value is set
          // before the raise, so the second lambda can compare with it.
          raisingLine = __LINE__ + 1;
          if (c.argument) QOR_RAISE_ARG(id, QorString(c.argument)); else QOR_RAISE(id);
        },
        [&](const QorException& e) {
          EXPECT_STREQ(c.key, e.messageId().key());
          EXPECT_EQ(0, e.messageId().number());
          EXPECT_STREQ(c.argument ? c.argument : "", e.argument());
          EXPECT_EQ(1, e.level());
          EXPECT_STREQ(c.message, e.message());
          EXPECT_STREQ("tests/Base/CoreTest.cpp", e.fileName());
          EXPECT_EQ(raisingLine, e.lineNumber());
        });
    EXPECT_EQ(c.key, key);
  }
}

TEST(ExceptionTest, ThePredefinedMessagesHaveTheirKeysAndTexts) {
  const QorBaseStringTable& strings = QorBaseStrings();
  const struct {
    const QorMessageId& id;
    const char* key;
  } kCases[] = {
      {strings.msgNegativeSize, "negativeSizeE"},
      {strings.msgIndexOutOfRange, "indexOutOfRangeE"},
      {strings.msgStaticObject, "staticObjectE"},
      {strings.msgNullReference, "nullReferenceE"},
      {strings.msgStampMismatch, "stampMismatchE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_STREQ(c.key, c.id.key());
    EXPECT_EQ(0, c.id.number());
    // An unknown key comes back as its own text, as the case table of the previous test shows, so
    // a text that differs from the key proves that an entry exists.
    EXPECT_STRNE(c.key, QorMessages::text(c.key)) << "has a text of its own";
  }
}

TEST(ExceptionTest, CancellationIsOneFrameworkObject) {
  EXPECT_EQ(&QorCancelEx::get(), &QorCancelEx::get());
}

// A null pointer asks the environment for its current handler without replacing it.
QorTSmartP<QorErrorHandler> noHandler() {
  return QorTSmartP<QorErrorHandler>(QorTNullP<QorErrorHandler>(0));
}

// LeakSanitizer (debug) fails this test if the handler does not free `e`.
TEST(ErrorHandlerTest, DefaultHandlerReportsAndFreesTheException) {
  QorErrorHandler& handler = QorBaseEnv::errorHandler(noHandler());
  EXPECT_EQ(&handler, &QorBaseEnv::errorHandler(noHandler()));
  // The exception is not thrown but passed by pointer, so no catch block frees it; the handler
  // takes over ownership.
  QorException& e = QorException::get(QorMessageId("fileNotFoundE", 0), "a.raw", 1);
  e.setFileName("Setup/Data/Modules/PortingKit/Samples/Sample1/Sample1Acq.cpp");
  e.setLineNumber(42);
  testing::internal::CaptureStderr();
  handler.handleException(&e, 0);
  EXPECT_EQ(
      "test image file not found: a.raw [fileNotFoundE] "
      "(Setup/Data/Modules/PortingKit/Samples/Sample1/Sample1Acq.cpp:42)\n",
      testing::internal::GetCapturedStderr());
}

class RecordingHandler : public QorErrorHandler {
public:
  explicit RecordingHandler(int* destroyed) : destroyed(destroyed) {}
  ~RecordingHandler() override { ++*destroyed; }
  void handleException(QorException* e, int) override {
    // The key is copied into a string before the exception that supplies it is deleted. Deleting
    // is part of a handler's duty here.
    keys.push_back(e->key());
    delete e;
  }
  std::vector<std::string> keys;

private:
  int* destroyed;
};

TEST(ErrorHandlerTest, InstalledHandlerIsReturnedAndCounted) {
  int destroyed = 0;
  RecordingHandler* mine = new RecordingHandler(&destroyed);
  EXPECT_EQ(mine, &QorBaseEnv::errorHandler(mine));
  // The temporary smart pointer made for the call is gone by now, so the remaining count is the
  // environment's own.
  EXPECT_EQ(1, mine->referenceCount()) << "the environment keeps one count";

  QorBaseEnv::errorHandler(noHandler()).handleException(
      &QorException::get(QorMessageId("noCameraE", 0), 1), 0);
  EXPECT_EQ(std::vector<std::string>{"noCameraE"}, mine->keys);

  // This destroys `mine`, so its recorded keys have to be read before this line. It must also
  // happen while `destroyed` is in scope, since the destructor writes to it.
  QorBaseEnv::errorHandler(new QorErrorHandler);  // back to a default handler
  EXPECT_EQ(1, destroyed) << "replacing the handler gives its count back";
}

TEST(EnvironmentTest, ListConstantsAndInstallationRoot) {
  EXPECT_EQ(-1, QorAbstractList::nil());
  EXPECT_EQ(4, QorAbstractList::defaultSize());
  EXPECT_EQ(1.5, QorAbstractList::stretchingFactor());

  // The path is shared by the whole process, so it is saved here and put back at the end.
  const QorString before = QorBaseEnv::veltranePath();
  QorBaseEnv::setVeltranePath("/opt/veltrane");
  EXPECT_STREQ("/opt/veltrane/Images/", (QorBaseEnv::veltranePath().string() + "/Images/"));
  QorBaseEnv::setVeltranePath(before);
}

class TickSourceTest : public ::testing::Test {
protected:
  // The clock is shared too. Restoring it here works even when a test stops early at a failed
  // check.
  void TearDown() override { QorTickSource::useSystemClock(); }
};

TEST_F(TickSourceTest, VirtualClockMovesOnlyWhenToldAndWraps) {
  // The sums are taken modulo 2^32: 0xFFFFFF00 + 0x180 is 0x100000080, which reads as 0x80.
  // Subtracting the start again, also modulo 2^32, gives back 0x180.
  const struct {
    DWORD set;
    DWORD advance;
    DWORD reads;
  } kCases[] = {
      {1000, 2500, 3500},
      {0, 0, 0},
      {0xFFFFFFFFu, 1, 0},
      {0xFFFFFF00u, 0x180, 0x80},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.set);
    QorTickSource::setVirtual(c.set);
    EXPECT_TRUE(QorTickSource::isVirtual());
    EXPECT_EQ(c.set, GetTickCount());
    QorTickSource::advance(c.advance);
    EXPECT_EQ(c.reads, GetTickCount());
    EXPECT_EQ(c.advance, GetTickCount() - c.set) << "elapsed time survives the wrap";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 0x80 is the reading the last row of the table left behind, so a new last row changes this
  // value.
  EXPECT_EQ(0x80u, GetTickCount()) << "a virtual clock does not follow the system";
}

TEST_F(TickSourceTest, SystemClockIsTheMonotonicClockInMilliseconds) {
  EXPECT_FALSE(QorTickSource::isVirtual());
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const DWORD monotonic =
      static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
  const DWORD first = GetTickCount();
  // The difference is unsigned: a tick reading earlier than the clock read before it would wrap to
  // a huge number and fail, so one comparison checks both bounds.
  EXPECT_LE(first - monotonic, 50u);

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const DWORD elapsed = GetTickCount() - first;
  EXPECT_GE(elapsed, 30u);
  // The upper bound is wide because a sleep may last much longer than asked on a busy machine.
  EXPECT_LT(elapsed, 5000u);

  // advance() from the system clock starts the virtual clock at the current reading.
  const DWORD start = GetTickCount();
  QorTickSource::advance(500);
  EXPECT_TRUE(QorTickSource::isVirtual());
  // What remains after taking off 500 is the time between reading `start` and the switch to the
  // virtual clock; a reading short of 500 would wrap and fail.
  EXPECT_LE(GetTickCount() - start - 500, 50u);
}

}  // namespace
