// The sample driver whose acquisition fails at the third frame and whose
// freeze() refuses once acquisition is off, as a driver may: what ends a grab
// that failed must mark it finished all the same.
#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Raise.h"
#include "Sample1Acq.h"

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

QorTSmartP<FailingFreeze> theDriver;

void unregister() {
  if (theDriver == 0) return;
  QorFrameGrabberEnv::acquisitionList().remove(*theDriver.get());
  theDriver = static_cast<FailingFreeze*>(nullptr);
}

BOOL attach() {
  try {
    theDriver = new FailingFreeze(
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
