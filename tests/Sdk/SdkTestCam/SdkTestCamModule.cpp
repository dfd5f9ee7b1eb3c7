// The smallest module: one driver with no cameras, named by a text the module
// carries itself.
#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Platform/WinTypes.h"
#include "Qor/Acquisition.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Message.h"
#include "Qor/SmartPointer.h"

QOR_MODULE_MESSAGES = {
    {"sdkTestCamS", "SDK test camera (no pictures)"},
    {nullptr, nullptr},
};

namespace {
class SdkTestCamAcq : public QorAcquisition {};

QorTSmartP<SdkTestCamAcq> theDriver;
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    theDriver = new SdkTestCamAcq;
    // The plain pointer is taken from theDriver, which keeps its own count on the object beside
    // the list's.
    SdkTestCamAcq* driver = theDriver;
    QorFrameGrabberEnv::acquisitionList().add(*driver);
    // The key must match the entry in the message table above.
    theDriver->setNameId(QorMessageId("sdkTestCamS", 0));
  } else if (reason == DLL_PROCESS_DETACH && theDriver != 0) {
    // Reached only when attach stored a driver. It leaves the list while theDriver still holds it,
    // so remove works on a live object.
    SdkTestCamAcq* driver = theDriver;
    QorFrameGrabberEnv::acquisitionList().remove(*driver);
    theDriver = nullptr;
  }
  return 1;
}
