// The module entry of a module with one driver, in its shortest correct form:
// at attach the driver is made from its camera definition file under the
// installation root and listed with the framework; at detach, or when the
// attach fails, it is taken out again, so that nothing of the module outlives
// it.
//
//   QOR_MODULE_MESSAGES = {{"myCamS", "My camera"}, {nullptr, nullptr}};
//   QorDriverModule<MyCamAcq> theModule("myCamS", "/Drivers/MyCam/MyCam.cam");
//   QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
//     return theModule.notify(instance, reason);
//   }
//
// Driver is a QorAcquisition made as `new Driver(cameraFile)`. A
// QorException on the way (a bad definition file) goes to the framework's
// error handler and the attach answers 0: the module does not load.
#pragma once

#include "Platform/ExtensionModule.h"
#include "Platform/WinTypes.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Message.h"
#include "Qor/SmartPointer.h"

template <class Driver>
class QorDriverModule {
public:
  // `nameKey` is the driver's display-name key; `cameraFile` the definition
  // file's path under the installation root, starting with "/".
  QorDriverModule(const char* nameKey, const char* cameraFile)
      : nameKey(nameKey), cameraFile(cameraFile) {}

  // The module entry's answer to `reason`: attach, detach, or (thread
  // notifications) nothing.
  BOOL notify(HINSTANCE instance, DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) return attach(instance);
    if (reason == DLL_PROCESS_DETACH) {
      unregister();
      AfxTermExtensionModule(module);
    }
    return 1;
  }

private:
  BOOL attach(HINSTANCE instance) {
    if (!AfxInitExtensionModule(module, instance)) return 0;
    // Outside the guarded section: a failure here leaves the entry.
    new CDynLinkLibrary(module, FALSE);
    try {
      driver = new Driver(QorString(QorBaseEnv::veltranePath().string() + cameraFile));
      Driver* made = driver;
      QorFrameGrabberEnv::acquisitionList().add(*made);
      listed = made;
      driver->setNameId(QorMessageId(nameKey, 0));
      return 1;
    } catch (QorException* e) {
      // Undone before reporting, so the handler sees the framework as it was.
      unregister();
      AfxTermExtensionModule(module);
      QorTSmartP<QorErrorHandler> current(QorTNullP<QorErrorHandler>(0));
      QorBaseEnv::errorHandler(current).handleException(e, 0);
      return 0;
    } catch (...) {
      unregister();
      AfxTermExtensionModule(module);
      throw;
    }
  }

  // Out of the list by address (a driver whose stamp changed is unlisted all
  // the same), then the module's reference goes.
  void unregister() {
    if (listed != nullptr) {
      Driver* unlisted = listed;
      listed = nullptr;
      QorFrameGrabberEnv::acquisitionList().remove(*unlisted);
    }
    driver = nullptr;
  }

  const char* nameKey;
  const char* cameraFile;
  QorTSmartP<Driver> driver;
  Driver* listed = nullptr;
  AFX_EXTENSION_MODULE module = {};
};
