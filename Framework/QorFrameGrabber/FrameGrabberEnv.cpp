#include "Qor/FrameGrabberEnv.h"

#include "Qor/ModuleLoader.h"

#include <atomic>

QorTList<QorAcquisition>& QorFrameGrabberEnv::acquisitionList() {
  // Built on first use and destroyed when the library is unloaded, after every
  // module that registered a driver has taken it out again.
  static QorTList<QorAcquisition> drivers;
  return drivers;
}

namespace {
std::atomic<QorFrameGrabberEnv::WaitHook> waitHook{nullptr};
}  // namespace

void QorFrameGrabberEnv::setWaitHook(WaitHook hook) { waitHook = hook; }

void QorFrameGrabberEnv::waiting(int entering) {
  if (WaitHook hook = waitHook.load()) hook(entering);
}

namespace {
// The listed drivers, for the module loader, which holds the ones a module
// lists at its attach until it closes the module. A slot whose stamp changed
// is left out: nothing can be held through it.
std::vector<QorModuleObject> listedDrivers() {
  std::vector<QorModuleObject> listed;
  const QorTList<QorAcquisition>& drivers = QorFrameGrabberEnv::acquisitionList();
  for (QorLong slot = drivers.firstSlot(); slot != QorAbstractList::nil();
       slot = drivers.nextSlot(slot)) {
    try {
      QorAcquisition& driver = drivers.item(slot);
      listed.push_back(QorModuleObject{&driver, driver.name()});
    } catch (QorException* e) {
      delete e;
    }
  }
  return listed;
}

// Watches the list for as long as this library is loaded.
struct AcquisitionListWatch {
  AcquisitionListWatch() { QorModule::watch(&listedDrivers); }
  ~AcquisitionListWatch() { QorModule::unwatch(&listedDrivers); }
} acquisitionListWatch;
}  // namespace
