// The real QorSample1 module of this configuration, loaded through the
// framework's loader in a temporary installation root: what its start-up
// leaves on the acquisition list, and what a refused start-up and an unload
// leave behind (nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ModuleTestSupport.h"
#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/Camera.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/ModuleLoader.h"
#include "QorTestSupport.h"

namespace {
using Bytes = std::vector<unsigned char>;
using Frame = QorBuffer<unsigned char>;

const char kCameraFile[] = R"([[camera]]
name = "Grey 8-bit"
color-type = 1
width = 4
height = 2
depth = 8
[camera.parameters]
File = "grey8.raw"
)";
const Bytes kImage = {10, 20, 30, 40, 50, 60, 70, 80};

// The module's defined dynamic symbols, as `nm` lists them.
std::set<std::string> exportedSymbols(const char* module) {
  std::set<std::string> names;
  const std::string command = std::string("nm -D --defined-only '") + module + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  if (pclose(pipe) != 0) names.insert("<nm failed>");
  return names;
}

class Sample1ModuleTest : public ModuleRootTest {
protected:
  Sample1ModuleTest() : ModuleRootTest(kCameraFile) {}

  void SetUp() override {
    ModuleRootTest::SetUp();
    if (HasFatalFailure()) return;
    writeFile(root / "Images" / "grey8.raw", std::string(kImage.begin(), kImage.end()));
    ProbeLog::start();
    ASSERT_TRUE(QorFrameGrabberEnv::acquisitionList().isEmpty());
    ASSERT_EQ(0, QorExtensionModules::libraryCount());
  }

  void TearDown() override {
    QorExtensionModules::failInitAt(0);
    ModuleRootTest::TearDown();
  }

  // Loads the module expecting a refusal; returns the refusal's argument.
  std::string refusedLoad() {
    std::string argument;
    EXPECT_EQ("moduleLoadE", raisedKey([] { QorModule module(QOR_SAMPLE1_MODULE); },
                                       [&](const QorException& e) {
                                         argument = e.argument().c_str();
                                       }));
    return argument;
  }

  // Nothing of the module is left: no driver listed, no class library state,
  // the module itself closed.
  void expectNothingLeft() {
    EXPECT_TRUE(listedDrivers().empty());
    EXPECT_EQ(0, QorExtensionModules::libraryCount());
    EXPECT_EQ(0, QorExtensionModules::initializedCount());
    EXPECT_FALSE(isResident(QOR_SAMPLE1_MODULE));
    EXPECT_STREQ("sample1S", QorMessages::text("sample1S")) << "the module's texts left with it";
  }

};

// Catches a driver listed twice or not at all, a missing or extra count, a
// wrong name, and a driver that survives the unload (on the list, or held).
TEST_F(Sample1ModuleTest, LoadListsOneNamedDriverAndUnloadDestroysIt) {
  QorModule module(QOR_SAMPLE1_MODULE);

  const std::vector<QorAcquisition*> drivers = listedDrivers();
  ASSERT_EQ(1u, drivers.size());
  QorAcquisition& driver = *drivers[0];
  EXPECT_EQ(3, driver.referenceCount());  // the module's handle, the list slot, the loader
  EXPECT_STREQ("sample1S", driver.nameId().key());
  EXPECT_STREQ("Sample 1 (simulated camera)", driver.name()) << "the module's own text";
  EXPECT_EQ(1, QorExtensionModules::libraryCount());
  EXPECT_TRUE(handler->calls.empty());

  // The driver works across the module boundary, and what it holds of ours
  // shows when it is destroyed: the bound frame and its camera.
  ASSERT_EQ(1, driver.cameraCount());
  QorTSmartP<QorCamera> camera(&driver.cameraAt(0));
  driver.setCamera(QorString("Grey 8-bit"));
  QorTSmartP<Frame> frame(new Frame);
  driver.snapFrame(*frame);
  ASSERT_EQ(static_cast<QorLong>(kImage.size()), frame->size());
  EXPECT_EQ(kImage, Bytes(frame->data(), frame->data() + frame->size()));
  EXPECT_EQ(2, frame->referenceCount());
  EXPECT_LT(1, camera->referenceCount());

  module.unload();
  expectNothingLeft();
  EXPECT_EQ(1, frame->referenceCount());   // the driver's target let go
  EXPECT_EQ(1, camera->referenceCount());  // so did its cameras
  EXPECT_TRUE(handler->calls.empty());
}

// The module's name for its definition file is not rebuilt or normalised: a
// separator too many or a detour in the root reaches the framework as it is.
TEST_F(Sample1ModuleTest, DefinitionPathIsRootWithSuffixAppendedAsItStands) {
  const std::string base = root.string();
  const std::string kRoots[] = {base, base + "/", base + "/Images/.."};
  for (const std::string& installation : kRoots) {
    SCOPED_TRACE(installation);
    QorBaseEnv::setVeltranePath(QorString(installation.c_str()));
    ProbeLog::start();
    QorModule module(QOR_SAMPLE1_MODULE);
    EXPECT_EQ(std::vector<std::string>{installation + "/Drivers/Sample/Sample.cam"},
              ProbeLog::of("make"));
    EXPECT_EQ(1u, listedDrivers().size());
  }
  expectNothingLeft();
}

// A start-up failure must reach the handler exactly once, as thrown, and
// leave nothing of the module behind (extension-module state included).
TEST_F(Sample1ModuleTest, BadCameraFileReachesHandlerOnceAndRefusesLoad) {
  const struct {
    const char* what;
    const char* text;  // nullptr: no file at all
  } kCases[] = {
      {"missing file", nullptr},
      {"syntax error", "[[camera]\n"},
      {"unknown key", "[[camera]]\nname = \"A\"\ncolour = 1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(cameraFile());
    if (c.text != nullptr) writeFile(cameraFile(), c.text);
    handler->calls.clear();

    const std::string refusal = refusedLoad();
    EXPECT_EQ(0u, refusal.find(std::string(QOR_SAMPLE1_MODULE) + ": ")) << refusal;
    ASSERT_EQ(1u, handler->calls.size());
    EXPECT_EQ("badCameraFileE", handler->calls[0].key);
    EXPECT_EQ(0u, handler->calls[0].argument.find(cameraFile().string() + ":"))
        << handler->calls[0].argument;
    EXPECT_EQ(0, handler->calls[0].context);
    expectNothingLeft();
  }
}

// The naming step runs after the driver was listed; a start-up that left it
// there would leave the framework a driver whose code is unloaded.
TEST_F(Sample1ModuleTest, FailedNamingTakesDriverOffListBeforeRefusing) {
  QorProbe::failAt("setNameId", 1);
  refusedLoad();
  EXPECT_EQ(std::vector<std::string>{"sample1S"}, ProbeLog::of("setNameId"));
  ASSERT_EQ(1u, handler->calls.size());
  EXPECT_EQ("injectedFaultE", handler->calls[0].key);
  EXPECT_EQ("setNameId", handler->calls[0].argument);
  EXPECT_EQ(0, handler->calls[0].context);
  expectNothingLeft();

  // Nothing stale stands in the way of the next start-up.
  QorModule module(QOR_SAMPLE1_MODULE);
  EXPECT_EQ(1u, listedDrivers().size());
  EXPECT_EQ(3, listedDrivers()[0]->referenceCount());
}

TEST_F(Sample1ModuleTest, RefusedExtensionModuleInitRefusesLoadWithoutDriverOrHandler) {
  QorExtensionModules::failInitAt(1);
  const std::string refusal = refusedLoad();
  EXPECT_NE(std::string::npos, refusal.find("refused to start")) << refusal;
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_TRUE(ProbeLog::all().empty());  // no driver was begun
  expectNothingLeft();
}

TEST_F(Sample1ModuleTest, ThreadNotificationsChangeNothing) {
  QorModule module(QOR_SAMPLE1_MODULE);
  ASSERT_EQ(1u, listedDrivers().size());
  QorAcquisition* driver = listedDrivers()[0];
  const size_t callsBefore = ProbeLog::all().size();

  EXPECT_EQ(1, module.notify(DLL_THREAD_ATTACH));
  EXPECT_EQ(1, module.notify(DLL_THREAD_DETACH));

  EXPECT_EQ(std::vector<QorAcquisition*>{driver}, listedDrivers());
  EXPECT_EQ(3, driver->referenceCount());
  EXPECT_EQ(1, QorExtensionModules::libraryCount());
  EXPECT_EQ(1, QorExtensionModules::initializedCount());
  EXPECT_EQ(callsBefore, ProbeLog::all().size());
  EXPECT_TRUE(handler->calls.empty());
}

// What a check in a child process found: empty while every check held.
struct ChildChecks {
  void operator()(bool held, const std::string& what) {
    if (!held && failed.empty()) failed = what;
  }
  // Reports to the parent through stderr and ends the child without running
  // the process's teardown.
  [[noreturn]] void report() const {
    std::fprintf(stderr, "%s\n", failed.empty() ? "every check held" : failed.c_str());
    std::_Exit(0);
  }
  std::string failed;
};

// Scenarios that leave the module mapped for the rest of the process run in a
// child of their own.
#define EXPECT_CHECKS_HOLD_IN_CHILD(scenario) \
  EXPECT_EXIT(scenario, ::testing::ExitedWithCode(0), "^every check held\n$")

std::vector<unsigned short>& tracedStamps() {
  static std::vector<unsigned short> held;
  return held;
}

// A handle whose driver's stamp changed made the detach throw before the driver
// left the list and the extension module was undone: the list kept a driver
// whose code was then unmapped.
TEST_F(Sample1ModuleTest, DetachWithAStaleHandleStillUnlistsAndUndoes) {
  EXPECT_CHECKS_HOLD_IN_CHILD({
    ChildChecks check;
    QorModule module(QOR_SAMPLE1_MODULE);
    QorAcquisition* driver = listedDrivers().at(0);
    const unsigned short stamp = driver->stamp;
    QorTrace::setInconsistencyObserver(
        [](unsigned short held, unsigned short) { tracedStamps().push_back(held); });
    driver->stamp = static_cast<unsigned short>(stamp + 1);

    const std::string raised = raisedKey([&] { module.unload(); });
    check(raised.empty(), "the unload raised " + raised);
    check(listedDrivers().empty(), "the driver is still listed");
    check(QorExtensionModules::libraryCount() == 0 &&
              QorExtensionModules::initializedCount() == 0,
          "the extension module was not undone");
    check(!tracedStamps().empty() &&
              std::all_of(tracedStamps().begin(), tracedStamps().end(),
                          [&](unsigned short held) { return held == stamp; }),
          "the stale handle was not reported through the trace");
    check(handler->calls.size() == 1 && handler->calls[0].key == "moduleInUseW",
          "no single warning that the module stays mapped");
    check(isResident(QOR_SAMPLE1_MODULE), "the module was closed under a stale driver");
    // The counts nobody could give back, taken back while the code is there.
    if (isResident(QOR_SAMPLE1_MODULE)) {
      driver->stamp = stamp;
      for (QorLong n = driver->referenceCount(); n > 0; --n) driver->dereference();
    }
    check.report();
  });
}

// A host that held a driver across the unload of its module crashed at its
// next use of it, or when letting it go: the driver's code was unmapped.
TEST_F(Sample1ModuleTest, DriverHeldAcrossTheUnloadKeepsItsModuleMapped) {
  EXPECT_CHECKS_HOLD_IN_CHILD({
    ChildChecks check;
    QorModule module(QOR_SAMPLE1_MODULE);
    QorTSmartP<QorAcquisition> held(listedDrivers().at(0));
    QorTSmartP<QorCamera> camera(&held->cameraAt(0));
    module.unload();

    check(listedDrivers().empty(), "the driver is still listed");
    check(isResident(QOR_SAMPLE1_MODULE), "the module was closed while its driver is held");
    check(handler->calls.size() == 1, "not exactly one report");
    check(!handler->calls.empty() && handler->calls[0].key == "moduleInUseW" &&
              handler->calls[0].argument ==
                  std::string(QOR_SAMPLE1_MODULE) + ": Sample 1 (simulated camera)",
          "the warning does not name the module and the driver");
    check(held->referenceCount() == 1, "the loader or the module still holds the driver");

    held->setCamera(QorString("Grey 8-bit"));
    QorTSmartP<Frame> frame(new Frame);
    held->snapFrame(*frame);
    check(Bytes(frame->data(), frame->data() + frame->size()) == kImage,
          "the held driver no longer makes frames");
    held = nullptr;  // destroyed by its own code
    check(frame->referenceCount() == 1 && camera->referenceCount() == 1,
          "the driver did not let go of its target and cameras");
    check.report();
  });
}

// Anything else exported could clash with the host or another module, and a
// unique-global symbol would pin the module in memory.
TEST(Sample1ModuleSymbols, ExportsItsEntryAndMessagesAndNothingElse) {
  EXPECT_EQ((std::set<std::string>{"DllMain", "QorModuleMessages"}),
            exportedSymbols(QOR_SAMPLE1_MODULE));
}
}  // namespace
