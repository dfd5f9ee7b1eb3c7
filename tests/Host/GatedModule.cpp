// The sample driver in a module whose loading waits at a gate: the FIFO that
// $VELTRANE_TEST_GATE names, until the test writes to it. A test signals the
// host while its modules load.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Sample1Acq.h"

namespace {
QorTSmartP<QorSample1Acq> theDriver;

void waitAtTheGate() {
  const char* gate = std::getenv("VELTRANE_TEST_GATE");
  if (gate == nullptr) return;
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 0;
  while (::read(fd, &byte, 1) < 0) {
  }
  ::close(fd);
}

void unregister() {
  if (theDriver == 0) return;
  QorFrameGrabberEnv::acquisitionList().remove(*theDriver.get());
  theDriver = static_cast<QorSample1Acq*>(nullptr);
}

BOOL attach() {
  waitAtTheGate();
  try {
    theDriver = new QorSample1Acq(
        QorString(QorBaseEnv::veltranePath().string() + "/Drivers/Sample/Sample.cam"));
    QorFrameGrabberEnv::acquisitionList().add(*theDriver.get());
    return 1;
  } catch (QorException* e) {
    unregister();
    QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>(QorTNullP<QorErrorHandler>(0)))
        .handleException(e, 0);
    return 0;
  }
}
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) return attach();
  if (reason == DLL_PROCESS_DETACH) unregister();
  return 1;
}
