#include "Qor/ModuleLoader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/Raise.h"

namespace {
using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// Serialises notifications as the original platform's loader lock does;
// recursive because an entry may load a module of its own.
std::recursive_mutex& loaderLock() {
  static std::recursive_mutex lock;
  return lock;
}

// dlopen counts opens of one file; the entry must see one attach and one
// detach per process, as on the original platform, not one per open.
std::map<void*, QorLong>& openCounts() {
  static std::map<void*, QorLong> counts;
  return counts;
}

QorString loadFailure(const QorString& file, const char* reason) {
  return QorString(file.string() + ": " + (reason != nullptr ? reason : "unknown reason"));
}
}  // namespace

QorModule::QorModule(const QorString& file) : path(file) {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  dlerror();
  void* opened = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (opened == nullptr) QOR_RAISE_ARG(QorMessageId("moduleLoadE", 0), loadFailure(path, dlerror()));

  dlerror();
  Entry found = reinterpret_cast<Entry>(dlsym(opened, "DllMain"));
  if (found == nullptr) {
    QorString reason = loadFailure(path, dlerror());
    dlclose(opened);
    QOR_RAISE_ARG(QorMessageId("moduleLoadE", 0), reason);
  }

  if (openCounts()[opened] == 0) {
    BOOL answer = FALSE;
    try {
      answer = found(opened, DLL_PROCESS_ATTACH, nullptr);
    } catch (...) {
      // Exceptions that leave a module are of framework types (their code lives
      // in the framework libraries), so they survive the close.
      openCounts().erase(opened);
      dlclose(opened);
      throw;
    }
    if (!answer) {
      openCounts().erase(opened);
      dlclose(opened);
      QOR_RAISE_ARG(QorMessageId("moduleLoadE", 0),
                    loadFailure(path, "the module refused to start (its entry answered the attach with 0)"));
    }
  }
  ++openCounts()[opened];
  handle = opened;
  entry = found;
}

QorModule::~QorModule() {
  try {
    unload();
  } catch (QorException* e) {
    QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>()).handleException(e, 0);
  }
}

BOOL QorModule::notify(DWORD reason) {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  if (handle == nullptr) QOR_RAISE_ARG(QorMessageId("moduleNotLoadedE", 0), path);
  return entry(handle, reason, nullptr);
}

void QorModule::unload() {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  if (handle == nullptr) return;
  void* closing = handle;
  Entry closingEntry = entry;
  handle = nullptr;
  entry = nullptr;

  auto opens = openCounts().find(closing);
  if (--opens->second == 0) {
    openCounts().erase(opens);
    try {
      closingEntry(closing, DLL_PROCESS_DETACH, nullptr);
    } catch (...) {
      dlclose(closing);
      throw;
    }
  }
  // The close runs the module's static teardown, after its detach.
  dlerror();
  if (dlclose(closing) != 0)
    QOR_RAISE_ARG(QorMessageId("moduleUnloadE", 0), loadFailure(path, dlerror()));
}
