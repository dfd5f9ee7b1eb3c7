// Helpers of the module tests: whether a module is still mapped, a record of
// the framework calls a module makes, an error handler that records what it
// is handed, and the drivers the framework lists.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Testing.h"

// Asks the dynamic loader without loading anything: a module that unloaded
// for real (its statics destroyed, nothing pinning it) is no longer mapped.
inline bool isResident(const char* file) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A new empty directory under the test's temporary directory.
inline std::string makeTempDir(const char* prefix) {
  std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// Framework calls entered since start(), as (call, detail) pairs.
class ProbeLog {
public:
  static void start() {
    entries().clear();
    QorProbe::setObserver(&record);
  }
  static const std::vector<std::pair<std::string, std::string>>& all() { return entries(); }
  // The details of every entered `call`, in order.
  static std::vector<std::string> of(const std::string& call) {
    std::vector<std::string> details;
    for (const auto& entry : entries())
      if (entry.first == call) details.push_back(entry.second);
    return details;
  }

private:
  static std::vector<std::pair<std::string, std::string>>& entries() {
    static std::vector<std::pair<std::string, std::string>> log;
    return log;
  }
  static void record(const char* call, const char* detail) { entries().emplace_back(call, detail); }
};

// Takes every exception it is handed over, noting what it was called with.
class RecordingHandler : public QorErrorHandler {
public:
  struct Call {
    std::string key;
    std::string argument;
    int context;
  };

  void handleException(QorException* e, int context) override {
    calls.push_back({e->key(), e->argument().c_str(), context});
    delete e;
  }

  std::vector<Call> calls;
};

// The framework's acquisition list, in order.
inline std::vector<QorAcquisition*> listedDrivers() {
  std::vector<QorAcquisition*> found;
  const QorTList<QorAcquisition>& list = QorFrameGrabberEnv::acquisitionList();
  for (QorLong slot = list.firstSlot(); slot != QorAbstractList::nil(); slot = list.nextSlot(slot))
    found.push_back(&list.item(slot));
  return found;
}

// A temporary installation root for the real module, holding `cameraText` as
// its camera definition file, with a recording error handler installed; both
// are undone afterwards. Fixtures derive from it and add their own state.
class ModuleRootTest : public ::testing::Test {
protected:
  explicit ModuleRootTest(const char* cameraText) : cameraText(cameraText) {}

  void SetUp() override {
    ASSERT_FALSE(isResident(QOR_SAMPLE1_MODULE)) << "left loaded by an earlier test";
    root = makeTempDir("qor-module-");
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root / "Drivers" / "Sample");
    std::filesystem::create_directories(root / "Images");
    writeFile(cameraFile(), cameraText);
    previousRoot = QorBaseEnv::veltranePath();
    QorBaseEnv::setVeltranePath(QorString(root.c_str()));
    handler = new RecordingHandler;
    QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>(handler));
  }

  void TearDown() override {
    QorProbe::reset();
    QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>(new QorErrorHandler));
    QorBaseEnv::setVeltranePath(previousRoot);
    std::filesystem::remove_all(root);
  }

  std::filesystem::path cameraFile() const { return root / "Drivers" / "Sample" / "Sample.cam"; }

  static void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  std::filesystem::path root;
  RecordingHandler* handler = nullptr;  // owned by the environment

private:
  const char* cameraText;
  QorString previousRoot;
};
