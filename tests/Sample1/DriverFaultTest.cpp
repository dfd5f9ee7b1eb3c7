// Fault injection into the driver: each framework call of its construction
// and each allocation fails in turn, and so does each open and read of camera
// selection. Every fault ends in the framework exception it raised, nothing
// leaks (the debug build's leak checker watches the driver's storage and the
// parameters handed over), and a failed selection changes nothing.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "ModuleTestSupport.h"

namespace {

// The process's open file descriptors.
int openDescriptorCount() {
  int count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
  }
  return count;
}

const char kTwoCameras[] =
    "[[camera]]\n"
    "name = \"Grey\"\n"
    "color-type = 1\n"
    "width = 4\n"
    "height = 1\n"
    "depth = 8\n"
    "[camera.parameters]\n"
    "File = \"grey.raw\"\n"
    "[[camera]]\n"
    "name = \"Colour\"\n"
    "color-type = 2\n"
    "storage = 3\n"
    "width = 2\n"
    "height = 1\n"
    "depth = 8\n";

class ConstructionFaultTest : public DriverFixture {
protected:
  void SetUp() override {
    DriverFixture::SetUp();
    writeFile("Drivers/Sample/Sample.cam", Bytes(kTwoCameras, kTwoCameras + sizeof kTwoCameras - 1));
    cameraFile = QorString((root / "Drivers/Sample/Sample.cam").c_str());
  }

  QorString cameraFile;
};

// A construction that went on past a failed call (or was not stopped by it)
// would show calls after the failing one; one that kept a half-built driver
// would leak it.
TEST_F(ConstructionFaultTest, EachProbedCallFailingStopsConstructionThere) {
  const std::vector<std::pair<std::string, std::string>> kCalls = {
      {"setAcqCap", ""},
      {"addCamParameter", "Speed"},
      {"addCamParameter", "File"},
      {"addCamParameter", "Header"},
      {"make", cameraFile.c_str()},
  };
  ProbeLog::start();
  { QorTSmartP<QorSample1Acq> whole(new QorSample1Acq(cameraFile)); }
  ASSERT_EQ(kCalls, ProbeLog::all()) << "the calls the table below makes fail in turn";

  for (size_t failing = 0; failing < kCalls.size(); ++failing) {
    const std::string& call = kCalls[failing].first;
    long nth = 0;
    for (size_t i = 0; i <= failing; ++i) nth += kCalls[i].first == call;
    SCOPED_TRACE(call + " #" + std::to_string(nth));

    ProbeLog::start();
    QorProbe::failAt(call.c_str(), nth);
    std::string argument;
    EXPECT_EQ("injectedFaultE", raisedKey([&] { new QorSample1Acq(cameraFile); },
                                          [&](const QorException& e) { argument = e.argument().c_str(); }));
    EXPECT_EQ(call, argument);
    const std::vector<std::pair<std::string, std::string>> upToTheFault(kCalls.begin(),
                                                                        kCalls.begin() + failing + 1);
    EXPECT_EQ(upToTheFault, ProbeLog::all());
    QorProbe::reset();
  }

  // Nothing armed is left over: the next driver is built whole.
  QorTSmartP<QorSample1Acq> made(new QorSample1Acq(cameraFile));
  EXPECT_EQ(2, made->cameraCount());
}

// Every allocation of a construction that reads two cameras (the driver, its
// three parameters, each camera and its copies of them) fails in turn; the
// first number past them is never reached and construction succeeds.
TEST_F(ConstructionFaultTest, EachAllocationFailingRaisesOutOfMemoryAndLeavesNoDriver) {
  QorAllocatorFault::failAt(0);
  { QorTSmartP<QorSample1Acq> whole(new QorSample1Acq(cameraFile)); }
  const long allocations = QorAllocatorFault::calls();
  ASSERT_LE(1 + 3 + 2 * (1 + 3), allocations);

  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    QorAllocatorFault::failAt(n);
    EXPECT_RAISES("outOfMemoryE", new QorSample1Acq(cameraFile));
    EXPECT_EQ(n, QorAllocatorFault::calls()) << "construction went on past the failing allocation";
  }

  QorAllocatorFault::failAt(allocations + 1);
  QorTSmartP<QorSample1Acq> made(new QorSample1Acq(cameraFile));
  EXPECT_EQ(allocations, QorAllocatorFault::calls());
  EXPECT_EQ(2, made->cameraCount());
  EXPECT_EQ(3, made->camParameterCount());
}

class SelectionFaultTest : public DriverFixture {
protected:
  // The selection every fault must leave: its image, its camera, its clock.
  void SetUp() override {
    DriverFixture::SetUp();
    selectPrevious();
  }
};

// Where the image is found decides how many opens a selection makes, and the
// frame size how many reads: each of them fails in turn. A fault after the
// open must still close the file; none may change the selection.
TEST_F(SelectionFaultTest, EachOpenAndReadFailingLeavesTheSelectionAndClosesTheFile) {
  writeImage("new.raw", bytes({0xEE, 5, 6, 7, 8, 9, 10, 11, 12}));
  writeFile("elsewhere/new.raw", bytes({0xEE, 5, 6, 7, 8, 9, 10, 11, 12}));
  const std::string absolute = (root / "elsewhere/new.raw").string();
  const struct {
    const char* name;
    CameraSetup setup;
    long opens;
    long reads;
  } kCases[] = {
      {"under Images", {.width = 8, .file = "new.raw", .header = 1}, 1, 2},
      {"by its absolute name", {.width = 8, .file = absolute.c_str(), .header = 1}, 2, 2},
      {"an empty frame", {.width = 8, .bufferSize = 0, .file = "new.raw", .header = 1}, 1, 1},
  };
  for (const auto& c : kCases) {
    for (const char* call : {"openTestImage", "readTestImage"}) {
      const long calls = std::string(call) == "openTestImage" ? c.opens : c.reads;
      for (long nth = 1; nth <= calls + 1; ++nth) {
        SCOPED_TRACE(std::string(c.name) + ", " + call + " #" + std::to_string(nth));
        driver->setCamera(*previous);
        QorTickSource::advance(1);
        QorCamera& cam = makeCamera(c.setup);
        const int descriptors = openDescriptorCount();

        ProbeLog::start();
        QorProbe::failAt(call, nth);
        const std::string key = raisedKey([&] { driver->setCamera(cam); });
        QorProbe::reset();
        EXPECT_EQ(descriptors, openDescriptorCount()) << "a file was left open";
        EXPECT_EQ(static_cast<size_t>(std::min(nth, calls)), ProbeLog::of(call).size());
        if (nth <= calls) {
          EXPECT_EQ("injectedFaultE", key);
          expectPreviousSelection();
          continue;
        }
        // One past the calls made: the fault never fires.
        EXPECT_EQ("", key);
        EXPECT_EQ(&cam, &driver->camera());
        EXPECT_EQ(cam.bufferSize() == 0 ? Bytes{} : bytes({5, 6, 7, 8, 9, 10, 11, 12}),
                  contentOf(driver->image()));
      }
    }
  }
}

// Selection makes no framework object of its own today; should it ever make
// some, each of them fails in turn here and must change nothing.
TEST_F(SelectionFaultTest, EachAllocationFailingLeavesTheSelection) {
  writeImage("new.raw", bytes({5, 6, 7, 8}));
  QorCamera& cam = makeCamera({.file = "new.raw"});
  QorAllocatorFault::failAt(0);
  driver->setCamera(cam);
  const long allocations = QorAllocatorFault::calls();

  for (long n = 1; n <= allocations + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    driver->setCamera(*previous);
    QorTickSource::advance(1);
    QorAllocatorFault::failAt(n);
    const std::string key = raisedKey([&] { driver->setCamera(cam); });
    if (n <= allocations) {
      EXPECT_EQ("outOfMemoryE", key);
      expectPreviousSelection();
    } else {
      EXPECT_EQ("", key);
      EXPECT_EQ(bytes({5, 6, 7, 8}), contentOf(driver->image()));
    }
  }
  QorAllocatorFault::failAt(0);
}

}  // namespace
