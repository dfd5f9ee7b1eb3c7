// The module entry: the one QorSample2Acq, made at attach from the
// installation's camera definition file and listed with the framework, taken
// out again at detach, by the SDK's module entry for a module of one driver.
#include "Platform/Export.h"
#include "Qor/DriverModule.h"
#include "Qor/Message.h"
#include "Sample2Acq.h"

// The texts of the module's own keys: its display name and the refusals only
// this driver raises. The loader joins them to the framework's lookup while
// the module is loaded.
QOR_MODULE_MESSAGES = {
    {"sample2S", "Sample 2 (sensor simulator)"},
    {"badRegionE", "region not on the sensor: %1"},
    {"badImageE", "picture not usable: %1"},
    {nullptr, nullptr},
};

namespace {
QorDriverModule<QorSample2Acq> theModule("sample2S", "/Drivers/QorSample2/Sample2.cam");
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return theModule.notify(instance, reason);
}
