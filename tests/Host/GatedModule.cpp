// The sample driver in a module whose loading waits at a gate: the FIFO that
// $VELTRANE_TEST_GATE names, until the test writes to it. A test signals the
// host while its modules load.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Export.h"
#include "Qor/DriverModule.h"
#include "Qor/Message.h"
#include "Sample1Acq.h"

QOR_MODULE_MESSAGES = {
    {"gatedS", "Gated sample (test driver)"},
    {nullptr, nullptr},
};

namespace {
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

QorDriverModule<QorSample1Acq> theModule("gatedS", "/Drivers/Sample/Sample.cam");
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) waitAtTheGate();
  return theModule.notify(instance, reason);
}
