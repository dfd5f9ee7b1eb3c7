#include "Qor/ModuleLoader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/Message.h"
#include "Qor/Raise.h"

namespace {
using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// Serialises notifications as the original platform's loader lock does;
// recursive because an entry may load a module of its own.
std::recursive_mutex& loaderLock() {
  static std::recursive_mutex lock;
  return lock;
}

// An object a module added to a watched list during its attach, held by the
// loader until the module is closed.
struct HeldObject {
  QorTSmartP<QorObject> reference;
  QorObject* object;
  unsigned short stamp;
  QorString name;
};

struct OpenModule {
  // dlopen counts opens of one file; the entry must see one attach and one
  // detach per process, as on the original platform, not one per open.
  QorLong opens = 0;
  std::vector<HeldObject> held;
};

std::map<void*, OpenModule>& openModules() {
  static std::map<void*, OpenModule> modules;
  return modules;
}

// The module's own message table, if it has one. Joined before the attach (the
// entry names its driver with it) and left after the detach, before the close
// unmaps it.
const QorMessageText* messagesOf(void* module) {
  dlerror();
  const void* table = dlsym(module, "QorModuleMessages");
  dlerror();
  return static_cast<const QorMessageText*>(table);
}

// Closes a module whose start-up failed, its texts first.
void closeRefused(void* module) {
  QorMessages::leave(messagesOf(module));
  dlclose(module);
}

std::vector<QorModuleObjectLister>& watchedLists() {
  static std::vector<QorModuleObjectLister> listers;
  return listers;
}

// The objects every watched list holds now; false when there was no memory
// to list them.
bool watchedObjects(std::vector<QorModuleObject>& objects) {
  try {
    for (QorModuleObjectLister lister : watchedLists()) {
      std::vector<QorModuleObject> listed = lister();
      objects.insert(objects.end(), listed.begin(), listed.end());
    }
    return true;
  } catch (const std::bad_alloc&) {
    objects.clear();
    return false;
  }
}

// What `after` holds beyond `before` (used up on the way), each object as
// often as it was added.
std::vector<QorModuleObject> addedObjects(std::vector<QorModuleObject>& before,
                                          const std::vector<QorModuleObject>& after) {
  std::vector<QorModuleObject> added;
  for (const QorModuleObject& entry : after) {
    auto found = std::find_if(before.begin(), before.end(), [&](const QorModuleObject& old) {
      return old.object == entry.object;
    });
    if (found != before.end()) {
      before.erase(found);
    } else if (entry.object != nullptr && !entry.object->isStatic()) {
      added.push_back(entry);
    }
  }
  return added;
}

// Hands the error handler a warning (level 0) that `module` stays mapped for
// `name`.
void warnStillInUse(const QorString& module, const QorString& name) {
  QorException& warning = QorException::get(QorMessageId("moduleInUseW", 0),
                                            QorString(module.string() + ": " + name.string()), 0);
  warning.setFileName(__FILE__);
  warning.setLineNumber(__LINE__);
  QorTSmartP<QorErrorHandler> current(QorTNullP<QorErrorHandler>(0));
  QorBaseEnv::errorHandler(current).handleException(&warning, 0);
}

// Lets go of what the loader held for `module`, after its detach and before
// its close: what only the loader held is destroyed now, while its code is
// mapped; for anything still held elsewhere, or stale, the module is kept
// mapped for good, with one warning each.
void letGoOfHeldObjects(std::vector<HeldObject>& held, void* module, const QorString& path) {
  bool keepMapped = false;
  for (auto entry = held.begin(); entry != held.end(); ++entry) {
    // An object added twice is held twice, and warned of once.
    auto sameObject = [&](const HeldObject& other) { return other.object == entry->object; };
    if (std::find_if(held.begin(), entry, sameObject) != entry) continue;
    const bool stale = entry->object->stamp != entry->stamp;
    const QorLong ours = static_cast<QorLong>(std::count_if(held.begin(), held.end(), sameObject));
    if (!stale && entry->object->referenceCount() == ours) continue;
    keepMapped = true;
    warnStillInUse(path, entry->name);
  }
  if (keepMapped) {
    // Marks the open module as never to be unmapped; the extra open is closed
    // at once, the mark stays.
    link_map* map = nullptr;
    const char* file = dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_name
                                                                                     : path.c_str();
    if (void* pinned = dlopen(file, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  }
  // A stale reference is reported through the trace and left alone.
  held.clear();
}

// Delivers `reason` to the entry; when a framework exception leaves it,
// `beforeClose` runs, the module is closed and the same exception object
// thrown on. It is thrown again from here, after the handler that caught it
// has ended, because an exception thrown inside the module carries the
// module's own copy of its type's description, which the close unmaps. An
// exception of any other type may be described only there, so it leaves the
// module open.
BOOL deliverClosingOnFailure(Entry entry, void* module, DWORD reason,
                             const std::function<void()>& beforeClose = {}) {
  QorException* fault = nullptr;
  QorCancelEx* cancellation = nullptr;
  try {
    return entry(module, reason, nullptr);
  } catch (QorException* e) {
    fault = e;
  } catch (QorCancelEx* e) {
    cancellation = e;
  }
  if (beforeClose) beforeClose();
  closeRefused(module);
  if (fault != nullptr) throw fault;
  throw cancellation;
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

  OpenModule& open = openModules()[opened];
  if (open.opens == 0) {
    std::vector<QorModuleObject> before;
    const bool listedBefore = watchedObjects(before);
    QorMessages::join(messagesOf(opened));
    BOOL answer = 0;
    try {
      answer = deliverClosingOnFailure(found, opened, DLL_PROCESS_ATTACH);
    } catch (...) {
      openModules().erase(opened);
      throw;
    }
    if (!answer) {
      openModules().erase(opened);
      closeRefused(opened);
      QOR_RAISE_ARG(QorMessageId("moduleLoadE", 0),
                    loadFailure(path, "the module refused to start (its entry answered the attach with 0)"));
    }
    std::vector<QorModuleObject> after;
    if (listedBefore && watchedObjects(after)) {
      try {
        for (const QorModuleObject& added : addedObjects(before, after))
          open.held.push_back(HeldObject{QorTSmartP<QorObject>(added.object), added.object,
                                         added.object->stamp, added.name});
      } catch (const std::bad_alloc&) {
        // Without memory to hold them the module is loaded as it would be
        // without the watch: its objects are the host's to let go in time.
        open.held.clear();
      }
    }
  }
  ++open.opens;
  handle = opened;
  entry = found;
}

QorModule::~QorModule() {
  try {
    unload();
  } catch (QorException* e) {
    QorTSmartP<QorErrorHandler> current(QorTNullP<QorErrorHandler>(0));
    QorBaseEnv::errorHandler(current).handleException(e, 0);
  }
}

BOOL QorModule::notify(DWORD reason) {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  if (handle == nullptr) QOR_RAISE_ARG(QorMessageId("moduleNotLoadedE", 0), path);
  if (reason != DLL_THREAD_ATTACH && reason != DLL_THREAD_DETACH) {
    const std::string named = reason == DLL_PROCESS_ATTACH   ? "process attach"
                              : reason == DLL_PROCESS_DETACH ? "process detach"
                                                             : "reason " + std::to_string(reason);
    QOR_RAISE_ARG(QorMessageId("moduleNotifyE", 0), QorString(path.string() + ": " + named.c_str()));
  }
  return entry(handle, reason, nullptr);
}

void QorModule::unload() {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  if (handle == nullptr) return;
  void* closing = handle;
  Entry closingEntry = entry;
  handle = nullptr;
  entry = nullptr;

  auto open = openModules().find(closing);
  if (--open->second.opens == 0) {
    std::vector<HeldObject> held = std::move(open->second.held);
    openModules().erase(open);
    deliverClosingOnFailure(closingEntry, closing, DLL_PROCESS_DETACH,
                            [&] { letGoOfHeldObjects(held, closing, path); });
    letGoOfHeldObjects(held, closing, path);
    QorMessages::leave(messagesOf(closing));
  }
  // The close runs the module's static teardown, after its detach.
  dlerror();
  if (dlclose(closing) != 0)
    QOR_RAISE_ARG(QorMessageId("moduleUnloadE", 0), loadFailure(path, dlerror()));
}

void QorModule::watch(QorModuleObjectLister lister) {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  watchedLists().push_back(lister);
}

void QorModule::unwatch(QorModuleObjectLister lister) {
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  std::vector<QorModuleObjectLister>& listers = watchedLists();
  listers.erase(std::remove(listers.begin(), listers.end(), lister), listers.end());
}
