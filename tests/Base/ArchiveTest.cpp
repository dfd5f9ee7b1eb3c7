// CArchive and QorArchive: the encoding of single values, the direction of an
// archive, the end of its data, what it knows of the bytes that remain, file
// archives and their failures; the runtime-class registry.
#include "Qor/Archive.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Qor/RuntimeClassSet.h"
#include "QorTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A temporary directory, removed with what it holds.
class ArchiveFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An array and not a pointer to the literal, since mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/qor-archive-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    directory = pattern;
  }
  void TearDown() override {
    // Removing a name that was never created, such as missing.bin, fails without effect. rmdir
    // needs an empty directory, so a test must get each file name it writes from path().
    for (const std::string& file : files) std::remove(file.c_str());
    rmdir(directory.c_str());
  }
  // Only records the name for TearDown and creates nothing. Returned by value, because a later
  // push_back may move the strings.
  std::string path(const char* name) {
    files.push_back(directory + "/" + name);
    return files.back();
  }
  static Bytes contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string directory;
  std::vector<std::string> files;
};

// 7 (long), -1 (int), 1.0f, 1.0, INT_MIN (long): 24 bytes in all.
const Bytes kValues = {0x07, 0x00, 0x00, 0x00,                          // 7
                       0xFF, 0xFF, 0xFF, 0xFF,                          // -1
                       0x00, 0x00, 0x80, 0x3F,                          // 1.0f
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0
                       0x00, 0x00, 0x00, 0x80};                         // INT_MIN

// The order and types are those of kValues: 4 + 4 + 4 + 8 + 4 = 24 bytes, a QorLong taking four.
// Change this, kValues and expectValues together.
void writeValues(QorArchive& archive) {
  QorLong seven = 7;
  int minusOne = -1;
  float oneF = 1.0f;
  double one = 1.0;
  QorLong lowest = INT_MIN;
  archive << seven << minusOne << oneF << one << lowest;
}

// The variables start at values other than the expected ones, so an extraction that stores nothing
// is noticed.
void expectValues(QorArchive& archive) {
  QorLong seven = 0, lowest = 0;
  int minusOne = 0;
  float oneF = 0;
  double one = 0;
  archive >> seven >> minusOne >> oneF >> one >> lowest;
  EXPECT_EQ(7, seven);
  EXPECT_EQ(-1, minusOne);
  EXPECT_EQ(1.0f, oneF);
  EXPECT_EQ(1.0, one);
  EXPECT_EQ(INT_MIN, lowest);
}

TEST(ArchiveTest, ValuesAreLeastSignificantByteFirstWithoutGaps) {
  CArchive out;
  QorArchive storing(out);
  writeValues(storing);
  EXPECT_EQ(kValues, out.GetBytes());

  // Loads from kValues and not from what was just stored, so that matching mistakes in storing and
  // loading cannot cancel out.
  CArchive in(kValues.data(), kValues.size());
  QorArchive loading(in);
  expectValues(loading);
  EXPECT_EQ(0u, *in.GetRemaining());
}

TEST(ArchiveTest, FloatsKeepEveryBit) {
  const struct {
    float value;
    Bytes bytes;
  } kCases[] = {
      {-0.5f, {0x00, 0x00, 0x00, 0xBF}},
      {FLT_MIN, {0x00, 0x00, 0x80, 0x00}},
      {-0.0f, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    CArchive out;
    QorArchive archive(out);
    archive << c.value;
    EXPECT_EQ(c.bytes, out.GetBytes());
    CArchive in(c.bytes.data(), c.bytes.size());
    float back = 1;
    in >> back;
    // Compared as bytes, because -0.0f == 0.0f holds and would hide a lost sign bit. -0.5f, for
    // example, has the bits 0xBF000000, stored as 00 00 00 BF.
    EXPECT_EQ(0, std::memcmp(&c.value, &back, sizeof back));
  }
}

// The value that does not fit is refused whole: nothing of it is consumed.
TEST(ArchiveTest, ReadingPastTheEndRaisesAndConsumesNothing) {
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  CArchive in(bytes.data(), bytes.size());
  QorArchive archive(in);
  QorLong first = 0;
  // Takes four of the six bytes. The two left are too few for the double (8) and for another
  // QorLong (4), so both extractions below are refused and the remainder stays 2.
  archive >> first;
  EXPECT_EQ(0x04030201, first);
  double wide = 0;
  EXPECT_RAISES("endOfArchiveE", archive >> wide);
  EXPECT_EQ(2u, *in.GetRemaining());
  QorLong narrow = 0;
  EXPECT_RAISES("endOfArchiveE", archive >> narrow);
  EXPECT_EQ(0, narrow);
}

TEST(ArchiveTest, AnArchiveMovesInItsOwnDirectionOnly) {
  // Eight bytes are enough for any of the three types, so the refusals below can only come from
  // the direction and not from the length.
  const Bytes bytes = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  CArchive in(bytes.data(), bytes.size());
  CArchive out;
  EXPECT_EQ(FALSE, in.IsStoring());
  EXPECT_EQ(TRUE, in.IsLoading());
  EXPECT_EQ(TRUE, out.IsStoring());
  QorLong n = 5;
  float f = 1;
  double d = 1;
  EXPECT_RAISES("archiveLoadingE", in << n);
  EXPECT_RAISES("archiveLoadingE", in << f);
  EXPECT_RAISES("archiveLoadingE", in << d);
  EXPECT_EQ(8u, *in.GetRemaining());
  EXPECT_RAISES("archiveStoringE", out >> n);
  EXPECT_RAISES("archiveStoringE", out >> f);
  EXPECT_RAISES("archiveStoringE", out >> d);
  EXPECT_TRUE(out.GetBytes().empty());
  // A storing archive has no remainder to tell: the optional is empty, which is different from 0.
  EXPECT_FALSE(out.GetRemaining().has_value());
}

TEST(ArchiveTest, VersionDecidesWhatIsLater) {
  const struct {
    QorLong version;
    int laterThan220;
  } kCases[] = {{QorArchive::currentVersion, 1}, {221, 1}, {220, 0}, {100, 0}};
  // laterThan is strict: version 221 is later than 220, while 220 is not. The two checks against
  // c.version and c.version - 1 test the same edge for each row.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    CArchive out;
    QorArchive archive(out, c.version);
    EXPECT_EQ(c.version, archive.version());
    EXPECT_EQ(c.laterThan220, archive.laterThan(220));
    EXPECT_EQ(0, archive.laterThan(c.version));
    EXPECT_EQ(1, archive.laterThan(c.version - 1));
  }
  CArchive out;
  EXPECT_EQ(QorArchive::currentVersion, QorArchive(out).version());
}

// Inserting a framework object hands the archive to its serialize.
TEST(ArchiveTest, InsertingAnObjectCallsItsSerialize) {
  struct Marker : QorObject {
    void serialize(QorArchive& archive) override {
      QorLong mark = 0x2A;
      archive << mark;
      ++calls;
    }
    int calls = 0;
  } marker;
  CArchive out;
  QorArchive archive(out);
  // The same object is inserted twice on purpose: each insertion calls serialize again and writes
  // four more bytes, with no record of objects already stored. The returned reference is what lets
  // insertions be chained.
  QorArchive& result = archive << marker << marker;
  EXPECT_EQ(&archive, &result);
  EXPECT_EQ(2, marker.calls);
  EXPECT_EQ((Bytes{0x2A, 0, 0, 0, 0x2A, 0, 0, 0}), out.GetBytes());
}

TEST(ArchiveTest, CheckAvailableRefusesOnlyWhatAKnownRemainderCannotHold) {
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04};
  CArchive in(bytes.data(), bytes.size());
  QorArchive loading(in);
  loading.checkAvailable(0);
  loading.checkAvailable(4);
  // One byte more than remains is the nearest refusal. UINT64_MAX would wrap round if it were
  // added to a position, and so pass as a small number.
  EXPECT_RAISES("endOfArchiveE", loading.checkAvailable(5));
  EXPECT_RAISES("endOfArchiveE", loading.checkAvailable(UINT64_MAX));
  // The checks only compare; none of them consumes bytes.
  EXPECT_EQ(4u, *in.GetRemaining());

  CArchive out;
  QorArchive storing(out);
  // An empty key stands for "nothing raised": without a known remainder there is nothing to
  // compare with, so even the largest count passes.
  EXPECT_RAISES("", storing.checkAvailable(UINT64_MAX));
}

TEST_F(ArchiveFileTest, FileHoldsTheSameBytesAsMemoryAndKnowsWhatRemains) {
  const std::string file = path("values.bin");
  {
    CArchive out(file.c_str(), CArchive::store);
    QorArchive archive(out);
    writeValues(archive);
    EXPECT_FALSE(out.GetRemaining().has_value());
    out.Close();
    // A second Close() must neither raise nor write the bytes again, as the comparison with the
    // file's contents shows.
    out.Close();
  }
  EXPECT_EQ(kValues, contents(file));

  CArchive in(file.c_str(), CArchive::load);
  ASSERT_TRUE(in.GetRemaining().has_value());
  EXPECT_EQ(kValues.size(), *in.GetRemaining());
  QorArchive archive(in);
  expectValues(archive);
  EXPECT_EQ(0u, *in.GetRemaining());
  QorLong more = 0;
  EXPECT_RAISES("endOfArchiveE", archive >> more);
}

// Whatever is buffered reaches the file when the archive goes, too.
TEST_F(ArchiveFileTest, DestroyingAStoringFileArchiveWritesItOut) {
  const std::string file = path("unclosed.bin");
  {
    CArchive out(file.c_str(), CArchive::store);
    // Declared after `out` and so destroyed before it: the QorArchive never refers to a CArchive
    // that is gone, and it is the end of `out` that writes the buffered bytes.
    QorArchive archive(out);
    writeValues(archive);
  }
  EXPECT_EQ(kValues, contents(file));
}

TEST_F(ArchiveFileTest, FileFailuresNameThePath) {
  // path() only makes up the name, so loading from it finds no file.
  const std::string missing = path("missing.bin");
  std::string argument;
  EXPECT_EQ("archiveOpenE", raisedKey([&] { CArchive in(missing.c_str(), CArchive::load); },
                                      [&](const QorException& e) { argument = e.argument().c_str(); }));
  EXPECT_EQ(missing, argument);

  // Writing out to a full device fails when the buffered bytes go.
  CArchive full("/dev/full", CArchive::store);
  QorArchive archive(full);
  // Does not raise yet: the 24 bytes stay in the buffer, and the device refuses them only when
  // Close() writes them out.
  writeValues(archive);
  EXPECT_EQ("archiveWriteE", raisedKey([&] { full.Close(); },
                                       [&](const QorException& e) { argument = e.argument().c_str(); }));
  EXPECT_EQ("/dev/full", argument);

  // A directory opens, but cannot be read; nor can its size be known.
  CArchive directoryArchive(directory.c_str(), CArchive::load);
  EXPECT_FALSE(directoryArchive.GetRemaining().has_value());
  QorLong n = 0;
  // Since the remainder is unknown, the extraction is not refused beforehand with endOfArchiveE;
  // the read is tried and its failure is reported.
  EXPECT_EQ("archiveReadE", raisedKey([&] { directoryArchive >> n; },
                                      [&](const QorException& e) { argument = e.argument().c_str(); }));
  EXPECT_EQ(directory, argument);
}

// A key without a row in the message table would show as the bare key.
// A signal that arrives while a pipe archive waits for data (a timer, a
// profiler) interrupted the read, and the interruption was reported as a
// read error of the file.
TEST(ArchiveTest, PipeReadGoesOnAfterASignal) {
  struct sigaction interrupting = {};
  interrupting.sa_handler = [](int) {};  // no SA_RESTART: the read returns EINTR
  struct sigaction previous;
  // The handler has to be in place before the writer starts, because the default action of SIGUSR1
  // ends the process.
  ASSERT_EQ(0, sigaction(SIGUSR1, &interrupting, &previous));
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  // Taken here, in the thread that will read, so that pthread_kill interrupts this thread's read
  // and not the writer.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    // Not a timing check: the pauses only let the reader block on the empty pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const unsigned char seven[4] = {0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(4, write(ends[1], seven, 4));
    close(ends[1]);
  });
  QorLong value = 0;
  const std::string key = raisedKey([&] {
    // The archive opens by path, so the pipe's read end is named through /dev/fd.
    CArchive in(("/dev/fd/" + std::to_string(ends[0])).c_str(), CArchive::load);
    QorArchive archive(in);
    archive >> value;
  });
  // The read end is closed only after the writer has finished. If the archive gave up early, the
  // write would otherwise meet a pipe without a reader, and SIGPIPE would end the process.
  writer.join();
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ("", key);
  EXPECT_EQ(7, value);
}

TEST(ArchiveTest, EveryArchiveRefusalHasAMessageText) {
  for (const char* key : {"endOfArchiveE", "archiveOpenE", "archiveReadE", "archiveWriteE",
                          "archiveLoadingE", "archiveStoringE"}) {
    SCOPED_TRACE(key);
    // Compares the texts and not the pointers, so a copy of the key returned as its own message
    // fails as well.
    EXPECT_STRNE(key, QorMessages::text(key));
  }
}

TEST(RuntimeClassSetTest, UnknownNamesFindNothingAndAddedClassesAreFound) {
  EXPECT_EQ(nullptr, QorRuntimeClassSet::findClass(nullptr));
  EXPECT_EQ(nullptr, QorRuntimeClassSet::findClass("noSuchClass"));

  // Static, because the registry hands back the address of the added object itself; a local one
  // would leave a dangling entry for later lookups.
  static CRuntimeClass first{"RuntimeClassSetTest", 1, nullptr};
  static CRuntimeClass second{"RuntimeClassSetTest", 2, nullptr};
  QorRuntimeClassSet::addClass(first);
  EXPECT_EQ(&first, QorRuntimeClassSet::findClass("RuntimeClassSetTest"));
  // Found by the name's text, not its address.
  const std::string name = "RuntimeClassSetTest";
  EXPECT_EQ(&first, QorRuntimeClassSet::findClass(name.c_str()));
  // Adding a second class under a registered name is allowed, and from then on the lookup gives
  // the one added last.
  QorRuntimeClassSet::addClass(second);
  EXPECT_EQ(&second, QorRuntimeClassSet::findClass("RuntimeClassSetTest"));
}

}  // namespace
