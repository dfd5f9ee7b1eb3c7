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
// Only the loader attaches and detaches; callers deliver thread notifications.
//
// Objects a module leaves behind. A module's code must stay mapped while any
// object it made lives, or the next call of one of its virtual operations (its
// destructor included) runs unmapped code. The loader holds one counted
// reference of its own to every object a module added, during its attach, to a
// list the loader watches (the frame-grabber library's acquisition list), until
// the module is closed:
// - after the detach, an object that only the loader still holds is released
//   then, while the module's code is still mapped;
// - an object somebody else still holds (or whose stamp changed, so that
//   nobody can tell) keeps the module mapped for the rest of the process: the
//   module's static teardown still runs at the close, but its code stays. The
//   error handler is given one warning, "moduleInUseW" (level 0), naming the
//   module and the object, for each such object.
// The order a module sees is unchanged: static initialisation, attach, thread
// notifications, detach, static teardown. A host that lets go of every driver
// of a module before unloading it sees no warning.
#pragma once

#include <vector>

#include "Platform/Export.h"
#include "Platform/WinTypes.h"
#include "Qor/Object.h"
#include "Qor/String.h"

// An object a watched list holds, with the name a warning gives it.
struct QorModuleObject {
  QorObject* object;  // not counted by this record
  QorString name;     // as a warning names it
};

// The objects a watched list holds now, in order.
using QorModuleObjectLister = std::vector<QorModuleObject> (*)();

// A driver module loaded into the process: opened, its entry attached, until
// unload() or destruction.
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

  // The file it was loaded from, and 1 until it is unloaded.
  const QorString& file() const { return path; }
  int isLoaded() const { return handle != nullptr; }
  // Delivers DLL_THREAD_ATTACH or DLL_THREAD_DETACH to the entry point and
  // returns its answer. Any other reason is refused with "moduleNotifyE",
  // argument "FILE: reason", without calling the entry: a second attach would
  // list a second driver that outlives the module. "moduleNotLoadedE" with the
  // file once unloaded.
  BOOL notify(DWORD reason);
  // Detach, then close. Does nothing when already unloaded. A close that fails
  // raises "moduleUnloadE", argument "FILE: reason"; the module counts as
  // unloaded all the same.
  void unload();

  // Has the loader watch a list that modules add their objects to at attach
  // (see above); `unwatch` ends it. The frame-grabber library watches its
  // acquisition list while it is loaded.
  static void watch(QorModuleObjectLister lister);
  static void unwatch(QorModuleObjectLister lister);

private:
  QorString path;
  void* handle = nullptr;
  BOOL (*entry)(HINSTANCE, DWORD, LPVOID) = nullptr;
};
