// The loader against two small probe modules: the order in which it drives a
// module, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ModuleTestSupport.h"
#include "Platform/ExtensionModule.h"
#include "Qor/ModuleLoader.h"
#include "QorTestSupport.h"

namespace {
using Steps = std::vector<std::string>;

class ModuleLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(isResident(QOR_PROTOCOL_MODULE)) << "left loaded by an earlier test";
    ProbeLog::start();
  }
  void TearDown() override { QorProbe::reset(); }

  static Steps steps() { return ProbeLog::of("protocolModule"); }
};

// Catches an attach before the module's statics exist, a detach after they are
// gone, or a close that leaves the module mapped.
TEST_F(ModuleLoaderTest, DrivesStaticInitAttachUseDetachTeardownInOrder) {
  QorModule module(QOR_PROTOCOL_MODULE);
  EXPECT_TRUE(module.isLoaded());
  EXPECT_EQ((Steps{"static init", "process attach"}), steps());

  EXPECT_EQ(1, module.notify(DLL_THREAD_ATTACH));
  EXPECT_EQ(1, module.notify(DLL_THREAD_DETACH));
  module.unload();
  EXPECT_FALSE(module.isLoaded());
  EXPECT_EQ((Steps{"static init", "process attach", "thread attach", "thread detach",
                   "process detach", "static teardown"}),
            steps());
  EXPECT_FALSE(isResident(QOR_PROTOCOL_MODULE));

  module.unload();  // a second unload must not detach again
  EXPECT_EQ(6u, steps().size());
  EXPECT_RAISES("moduleNotLoadedE", module.notify(DLL_THREAD_ATTACH));
}

// A process attach passed on by a caller listed a second driver that outlived
// the module; a process detach tore the module down while it stayed loaded.
TEST_F(ModuleLoaderTest, NotifyDeliversThreadNotificationsOnly) {
  QorModule module(QOR_PROTOCOL_MODULE);
  const struct {
    DWORD reason;
    const char* named;
  } kCases[] = {{DLL_PROCESS_ATTACH, "process attach"},
                {DLL_PROCESS_DETACH, "process detach"},
                {7, "reason 7"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.named);
    std::string argument;
    EXPECT_EQ("moduleNotifyE",
              raisedKey([&] { module.notify(c.reason); },
                        [&](const QorException& e) { argument = e.argument().c_str(); }));
    EXPECT_EQ(std::string(QOR_PROTOCOL_MODULE) + ": " + c.named, argument);
  }
  EXPECT_EQ((Steps{"static init", "process attach"}), steps()) << "the entry was not called";
  EXPECT_TRUE(module.isLoaded());
}

TEST_F(ModuleLoaderTest, DestructorUnloads) {
  { QorModule module(QOR_PROTOCOL_MODULE); }
  EXPECT_EQ((Steps{"static init", "process attach", "process detach", "static teardown"}), steps());
  EXPECT_FALSE(isResident(QOR_PROTOCOL_MODULE));
}

// dlopen of an open file only counts up; a loader that attached on every open
// would start a module's drivers twice and tear them down while still in use.
TEST_F(ModuleLoaderTest, FileLoadedTwiceIsAttachedByFirstAndDetachedByLast) {
  auto first = std::make_unique<QorModule>(QOR_PROTOCOL_MODULE);
  auto second = std::make_unique<QorModule>(QOR_PROTOCOL_MODULE);
  EXPECT_EQ((Steps{"static init", "process attach"}), steps());

  first->unload();
  EXPECT_EQ(2u, steps().size());
  EXPECT_TRUE(isResident(QOR_PROTOCOL_MODULE));

  second->unload();
  EXPECT_EQ((Steps{"static init", "process attach", "process detach", "static teardown"}), steps());
  EXPECT_FALSE(isResident(QOR_PROTOCOL_MODULE));
}

// A refusal must name the file and pass on the dynamic loader's reason, and
// must close whatever it opened.
TEST_F(ModuleLoaderTest, RefusesFilesThatAreNotModulesNamingFileAndReason) {
  const std::filesystem::path dir = makeTempDir("qor-loader-");
  ASSERT_FALSE(dir.empty());
  const std::string textFile = (dir / "notes.so").string();
  // Longer than an ELF header, so that the header itself is found wrong.
  std::ofstream(textFile) << std::string(200, '#') << "\n";
  const std::string emptyFile = (dir / "empty.so").string();
  std::ofstream{emptyFile};
  const std::string missingFile = (dir / "missing.so").string();

  const struct {
    const char* what;
    std::string file;
    const char* reason;  // part of what dlerror() says
  } kCases[] = {
      {"text file", textFile, "invalid ELF header"},
      {"empty file", emptyFile, "file too short"},
      {"missing file", missingFile, "No such file or directory"},
      {"library without the entry", QOR_NO_ENTRY_MODULE, "undefined symbol: DllMain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string argument;
    EXPECT_EQ("moduleLoadE", raisedKey([&] { QorModule module(c.file.c_str()); },
                                       [&](const QorException& e) {
                                         argument = e.argument().c_str();
                                       }));
    EXPECT_EQ(0u, argument.find(c.file + ": ")) << argument;
    EXPECT_NE(std::string::npos, argument.find(c.reason)) << argument;
    EXPECT_FALSE(isResident(c.file.c_str()));
  }
  // The library without the entry was opened (its statics ran) and closed again.
  EXPECT_EQ((Steps{"static init", "static teardown"}), steps());
  std::filesystem::remove_all(dir);
}
// An exception thrown inside a module describes its type with the module's
// own copy, which the close unmaps: the loader must throw it on from its own
// code, or catching it after a refused attach or a failed detach crashes.
TEST_F(ModuleLoaderTest, ExceptionFromTheEntryIsCaughtAfterTheModuleIsClosed) {
  QorProbe::failAt("protocolModule", 2);  // static init, then the attach
  EXPECT_RAISES("injectedFaultE", QorModule module(QOR_PROTOCOL_MODULE));
  EXPECT_FALSE(isResident(QOR_PROTOCOL_MODULE));

  QorModule module(QOR_PROTOCOL_MODULE);
  QorProbe::failAt("protocolModule", 1);  // the detach
  EXPECT_RAISES("injectedFaultE", module.unload());
  EXPECT_FALSE(isResident(QOR_PROTOCOL_MODULE));
}
}  // namespace
