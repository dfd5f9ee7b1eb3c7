// Fault injection into the module's start-up: the real QorSample1 of this
// configuration is loaded through the framework's loader in a temporary
// installation root while each framework call of its start-up, and each
// allocation, fails in turn. Every fault reaches the error handler once, the
// load is refused, and the acquisition list and the class library are as they
// were; the debug build's leak checker watches for a driver left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ModuleTestSupport.h"
#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/ModuleLoader.h"
#include "QorTestSupport.h"

namespace {

const char kCameraFile[] = R"([[camera]]
name = "Grey"
color-type = 1
width = 4
height = 1
depth = 8
[camera.parameters]
File = "grey.raw"

[[camera]]
name = "Colour"
color-type = 2
storage = 3
width = 2
height = 1
depth = 8
)";

class StartUpFaultTest : public ModuleRootTest {
protected:
  StartUpFaultTest() : ModuleRootTest(kCameraFile) {}

  void SetUp() override {
    ModuleRootTest::SetUp();
    if (HasFatalFailure()) return;
    // A driver of another module, listed before: a refused load must leave it
    // where it is, and alone.
    other = new QorAcquisition;
    QorFrameGrabberEnv::acquisitionList().add(*other);
  }

  void TearDown() override {
    QorAllocatorFault::failAt(0);
    if (other != 0) QorFrameGrabberEnv::acquisitionList().remove(*other);
    other = static_cast<QorAcquisition*>(nullptr);
    ModuleRootTest::TearDown();
  }

  // Loads the module and expects the refusal; then the handler was called
  // once, with `key` and context 0, and nothing of the module is left.
  void expectRefusedLoad(const std::string& key, const std::string& argument) {
    handler->calls.clear();
    EXPECT_RAISES("moduleLoadE", QorModule module(QOR_SAMPLE1_MODULE));
    ASSERT_EQ(1u, handler->calls.size());
    EXPECT_EQ(key, handler->calls[0].key);
    if (!argument.empty()) {
      EXPECT_EQ(argument, handler->calls[0].argument);
    }
    EXPECT_EQ(0, handler->calls[0].context);
    EXPECT_EQ(std::vector<QorAcquisition*>{other.get()}, listedDrivers());
    EXPECT_EQ(2, other->referenceCount());  // ours and the list's
    EXPECT_EQ(0, QorExtensionModules::libraryCount());
    EXPECT_EQ(0, QorExtensionModules::initializedCount());
    EXPECT_FALSE(isResident(QOR_SAMPLE1_MODULE));
  }

  // A load that goes through lists the module's driver after ours, held by the
  // module, the list and the loader.
  void expectDriverListed() {
    const std::vector<QorAcquisition*> drivers = listedDrivers();
    ASSERT_EQ(2u, drivers.size());
    EXPECT_EQ(other.get(), drivers[0]);
    EXPECT_EQ(3, drivers[1]->referenceCount());
    EXPECT_EQ(2, drivers[1]->cameraCount());
    EXPECT_TRUE(handler->calls.empty());
  }

  QorTSmartP<QorAcquisition> other;
};

// Each probed call of the start-up in turn: the driver's construction
// (capability word, three parameters, the definition file) and its naming,
// which comes after it was listed.
TEST_F(StartUpFaultTest, EachProbedCallFailingRefusesTheLoadAndLeavesTheList) {
  const std::string cameraFile = (root / "Drivers/Sample/Sample.cam").string();
  const std::vector<std::pair<std::string, std::string>> kCalls = {
      {"setAcqCap", ""},         {"addCamParameter", "Speed"}, {"addCamParameter", "File"},
      {"addCamParameter", "Header"}, {"make", cameraFile},     {"setNameId", "sample1S"},
  };
  ProbeLog::start();
  { QorModule whole(QOR_SAMPLE1_MODULE); }
  ASSERT_EQ(kCalls, ProbeLog::all()) << "the calls the table below makes fail in turn";

  for (size_t failing = 0; failing < kCalls.size(); ++failing) {
    const std::string& call = kCalls[failing].first;
    long nth = 0;
    for (size_t i = 0; i <= failing; ++i) nth += kCalls[i].first == call;
    SCOPED_TRACE(call + " #" + std::to_string(nth));
    ProbeLog::start();
    QorProbe::failAt(call.c_str(), nth);
    expectRefusedLoad("injectedFaultE", call);
    const std::vector<std::pair<std::string, std::string>> upToTheFault(kCalls.begin(),
                                                                        kCalls.begin() + failing + 1);
    EXPECT_EQ(upToTheFault, ProbeLog::all());
    QorProbe::reset();
  }

  handler->calls.clear();
  QorModule module(QOR_SAMPLE1_MODULE);
  expectDriverListed();
}

// Each allocation of the start-up in turn: the driver itself, its parameters,
// each camera with its copies of them.
TEST_F(StartUpFaultTest, EachAllocationFailingRefusesTheLoadAndLeavesTheList) {
  QorAllocatorFault::failAt(0);
  { QorModule whole(QOR_SAMPLE1_MODULE); }
  const long allocations = QorAllocatorFault::calls();
  ASSERT_LE(1 + 3 + 2 * (1 + 3), allocations);

  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    QorAllocatorFault::failAt(n);
    expectRefusedLoad("outOfMemoryE", "");
    EXPECT_EQ(n, QorAllocatorFault::calls()) << "start-up went on past the failing allocation";
  }

  QorAllocatorFault::failAt(allocations + 1);
  handler->calls.clear();
  QorModule module(QOR_SAMPLE1_MODULE);
  expectDriverListed();
}

}  // namespace
