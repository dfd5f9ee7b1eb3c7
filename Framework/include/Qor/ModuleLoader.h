// Loading acquisition modules the way the framework's host process does.
//
//   QorModule sample("lib/veltrane/modules/QorSample1.so");  // static init, then attach
//   ...                                                     // the module's drivers are listed
//   sample.unload();                                         // detach, then static teardown
//
// A module is a shared object that exports one entry point,
//   extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
// It is opened with dlopen(RTLD_NOW | RTLD_LOCAL) and given DLL_PROCESS_ATTACH;
// unloading gives it DLL_PROCESS_DETACH and then closes it, which runs its
// static teardown. As on the original platform, a file loaded by several
// QorModule objects at once is attached by the first and detached by the last.
// A module's message table (QOR_MODULE_MESSAGES, Qor/Message.h) is joined to
// the lookup from just before the attach until just after the detach.
#pragma once

#include "Platform/Export.h"
#include "Platform/WinTypes.h"
#include "Qor/String.h"

class QOR_API QorModule {
public:
  // Loads `file`. Refuses a file that cannot be opened as a module, that lacks
  // the entry point, or whose entry answers the attach with 0, with
  // "moduleLoadE", argument "FILE: reason" (dlerror()'s text where it has
  // one). A refused module is closed again.
  explicit QorModule(const QorString& file);
  ~QorModule();
  QorModule(const QorModule&) = delete;
  QorModule& operator=(const QorModule&) = delete;

  const QorString& file() const { return path; }
  int isLoaded() const { return handle != nullptr; }
  // Delivers a notification to the entry point and returns its answer;
  // "moduleNotLoadedE" with the file once unloaded.
  BOOL notify(DWORD reason);
  // Detach, then close. Does nothing when already unloaded. A close that fails
  // raises "moduleUnloadE", argument "FILE: reason"; the module counts as
  // unloaded all the same.
  void unload();

private:
  QorString path;
  void* handle = nullptr;
  BOOL (*entry)(HINSTANCE, DWORD, LPVOID) = nullptr;
};
