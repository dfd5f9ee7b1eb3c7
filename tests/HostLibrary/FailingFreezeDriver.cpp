// The sample driver whose acquisition fails at the third frame and whose
// freeze() refuses once acquisition is off, as a driver may: what ends a grab
// that failed must mark it finished all the same.
#include "Platform/Export.h"
#include "Qor/DriverModule.h"
#include "Qor/Message.h"
#include "Qor/Raise.h"
#include "Sample1Acq.h"

QOR_MODULE_MESSAGES = {
    {"failingFreezeS", "Failing freeze (test driver)"},
    {nullptr, nullptr},
};

namespace {
class FailingFreeze : public QorSample1Acq {
public:
  using QorSample1Acq::QorSample1Acq;
  void acquireFrame() override {
    if (++frames == 3) QOR_RAISE_ARG(QorMessageId("frameFailedE", 0), QorString("frame 2"));
    QorSample1Acq::acquireFrame();
  }
  void freeze() override {
    const bool wasGrabbing = grabbing();
    QorSample1Acq::freeze();
    if (!wasGrabbing) QOR_RAISE_ARG(QorMessageId("notGrabbingE", 0), name());
  }

private:
  int frames = 0;
};

QorDriverModule<FailingFreeze> theModule("failingFreezeS", "/Drivers/Sample/Sample.cam");
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return theModule.notify(instance, reason);
}
