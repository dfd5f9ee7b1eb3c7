// The module entry: at attach the one QorSample2Acq is made from the
// installation's camera definition file and listed with the framework; at
// detach it is taken out again. Nothing of the module outlives it: a refused
// start-up and a detach both leave the list, the handle and the class
// library's extension-module state as they were before the attach.
#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Platform/WinTypes.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Message.h"
#include "Sample2Acq.h"

// The texts of the module's own keys: its display name and the refusal only
// this driver raises. The loader joins them to the framework's lookup while
// the module is loaded.
QOR_MODULE_MESSAGES = {
    {"sample2S", "Sample 2 (sensor simulator)"},
    {"badRegionE", "region not on the sensor: %1"},
    {"badImageE", "picture not usable: %1"},
    {nullptr, nullptr},
};

namespace {
// Constructed empty at load, before the attach; destroyed at unload, after the
// detach has emptied it.
QorTSmartP<QorSample2Acq> theDriver;

// The driver as listed, by address only: the list finds its slot by address,
// and the handle refuses every use once the driver's stamp has changed.
QorSample2Acq* listedDriver = nullptr;

// Zero at load; filled by AfxInitExtensionModule.
AFX_EXTENSION_MODULE sample2Module = {};

// Takes the driver out of the list, if it got there, and drops the module's
// reference. Used at detach and on every failed start-up, because the module
// gets no detach after a refused attach and a listed driver must not outlive
// the code it runs. A driver whose stamp changed is unlisted all the same;
// the list slot and the handle report it through the framework's trace and
// leave it alone.
void unregisterDriver() {
  if (listedDriver != nullptr) {
    QorSample2Acq* driver = listedDriver;
    listedDriver = nullptr;
    QorFrameGrabberEnv::acquisitionList().remove(*driver);
  }
  theDriver = nullptr;
}

BOOL registerDriver() {
  // Outside the guarded section: a failure here leaves the entry.
  new CDynLinkLibrary(sample2Module, FALSE);

  try {
    QorString cameraFile(QorBaseEnv::veltranePath().string() + "/Drivers/QorSample2/Sample2.cam");
    theDriver = new QorSample2Acq(cameraFile);
    if (theDriver != 0) {
      QorSample2Acq* driver = theDriver;
      QorFrameGrabberEnv::acquisitionList().add(*driver);
      listedDriver = driver;
      theDriver->setNameId(QorMessageId("sample2S", 0));
    }
    return 1;
  } catch (QorException* e) {
    // Undone before reporting, so the handler sees the framework as it was.
    unregisterDriver();
    QorTSmartP<QorErrorHandler> current(QorTNullP<QorErrorHandler>(0));
    QorBaseEnv::errorHandler(current).handleException(e, 0);
    return 0;
  }
}

BOOL attach(HINSTANCE instance) {
  if (!AfxInitExtensionModule(sample2Module, instance)) return 0;
  BOOL registered = 0;
  try {
    registered = registerDriver();
  } catch (...) {
    unregisterDriver();
    AfxTermExtensionModule(sample2Module);
    throw;
  }
  if (!registered) AfxTermExtensionModule(sample2Module);
  return registered;
}
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return attach(instance);
    case DLL_PROCESS_DETACH:
      unregisterDriver();
      AfxTermExtensionModule(sample2Module);
      return 1;
    default:  // thread attach and detach
      return 1;
  }
}
