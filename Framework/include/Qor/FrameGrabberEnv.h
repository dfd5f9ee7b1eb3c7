// The frame-grabber library's environment: the framework's list of
// acquisition drivers, which modules add their drivers to at load.
#pragma once

#include "Platform/Export.h"
#include "Qor/Acquisition.h"
#include "Qor/List.h"

class QOR_API QorFrameGrabberEnv {
public:
  // The loaded drivers, each added by its module's entry at load and removed
  // at unload; hosts find drivers here.
  static QorTList<QorAcquisition>& acquisitionList();

  // A driver that blocks on an outside event (a software trigger written from
  // another thread, say) calls waiting(1) before the wait and waiting(0)
  // after it, on the waiting thread. A host that lets one thread at a time
  // into the framework installs a hook that lets others in meanwhile (a write
  // of the trigger parameter, a freeze() that ends the wait); without a hook
  // the calls do nothing. Process-wide; the hook must not throw.
  using WaitHook = void (*)(int entering);
  static void setWaitHook(WaitHook hook);
  static void waiting(int entering);
};
