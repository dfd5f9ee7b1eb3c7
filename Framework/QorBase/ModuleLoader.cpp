#include "Qor/ModuleLoader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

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

// dlopen counts opens of one file; the entry must see one attach and one
// detach per process, as on the original platform, not one per open.
std::map<void*, QorLong>& openCounts() {
  static std::map<void*, QorLong> counts;
  return counts;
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

// Delivers `reason` to the entry; when a framework exception leaves it, the
// module is closed and the same exception object thrown on. It is thrown
// again from here, after the handler that caught it has ended, because an
// exception thrown inside the module carries the module's own copy of its
// type's description, which the close unmaps. An exception of any other type
// may be described only there, so it leaves the module open.
BOOL deliverClosingOnFailure(Entry entry, void* module, DWORD reason) {
  QorException* fault = nullptr;
  QorCancelEx* cancellation = nullptr;
  try {
    return entry(module, reason, nullptr);
  } catch (QorException* e) {
    fault = e;
  } catch (QorCancelEx* e) {
    cancellation = e;
  }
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

  if (openCounts().count(opened) == 0) {
    QorMessages::join(messagesOf(opened));
    BOOL answer = deliverClosingOnFailure(found, opened, DLL_PROCESS_ATTACH);
    if (!answer) {
      closeRefused(opened);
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
    QorTSmartP<QorErrorHandler> current(QorTNullP<QorErrorHandler>(0));
    QorBaseEnv::errorHandler(current).handleException(e, 0);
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
    deliverClosingOnFailure(closingEntry, closing, DLL_PROCESS_DETACH);
    QorMessages::leave(messagesOf(closing));
  }
  // The close runs the module's static teardown, after its detach.
  dlerror();
  if (dlclose(closing) != 0)
    QOR_RAISE_ARG(QorMessageId("moduleUnloadE", 0), loadFailure(path, dlerror()));
}
