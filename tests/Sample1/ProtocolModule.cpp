// A module that reports each step of its life through the framework's probe
// ("protocolModule", with the step as detail), so that a test can see the
// order in which the loader drives a module. Built once with the entry and
// once without it (QOR_WITHOUT_ENTRY).
#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Qor/Exception.h"
#include "Qor/Testing.h"

namespace {
struct LifeReporter {
  LifeReporter() { QorProbe::enter("protocolModule", "static init"); }
  ~LifeReporter() { QorProbe::enter("protocolModule", "static teardown"); }
};
LifeReporter reporter;
}  // namespace

#ifndef QOR_WITHOUT_ENTRY
QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  static const char* const steps[] = {"process detach", "process attach", "thread attach",
                                      "thread detach"};
  // A failure injected here is thrown on from the module's own code, as a
  // driver's would be, so that it carries the module's copy of its type.
  try {
    QorProbe::enter("protocolModule", reason < 4 ? steps[reason] : "unknown");
  } catch (QorException* e) {
    throw e;
  }
  return 1;
}
#endif
