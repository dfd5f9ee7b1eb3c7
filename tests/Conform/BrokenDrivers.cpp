// Drivers that each break one rule the framework and its hosts rely on, for
// the conformance kit to catch. Each is the sample driver with one operation
// done wrong. A module holds them all and registers the one its
// QOR_BROKEN_RULE names.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Raise.h"
#include "Sample1Acq.h"

namespace {
// The sample's grab loop written out, so that a driver can leave one step out.
void grabLoop(QorSample1Acq& driver, QorBuffer<unsigned char>& buffer, QorObject* userData,
              bool returnWhileGrabbing, bool freezeOnCancel) {
  if (returnWhileGrabbing && driver.grabbing()) return;
  if (driver.grabCallBack() == nullptr)
    QOR_RAISE_ARG(QorMessageId("noCallbackE", 0), driver.name());
  driver.startGrab(buffer);
  try {
    while (driver.grabbing()) {
      driver.acquireFrame();
      driver.grabCallBack()(driver, buffer, userData);
    }
  } catch (QorCancelEx*) {
    if (freezeOnCancel) driver.freeze();
  } catch (...) {
    driver.freeze();
    throw;
  }
}

// Ends a cancelled grab without freeze(): acquisition stays on.
class NoFreezeOnCancel : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void grabFrames(QorBuffer<unsigned char>& buffer, QorObject* userData) override {
    grabLoop(*this, buffer, userData, true, false);
  }
};

// Starts a grab of its own when called while grabbing, from the callback too.
class NestsGrabs : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void grabFrames(QorBuffer<unsigned char>& buffer, QorObject* userData) override {
    grabLoop(*this, buffer, userData, false, true);
  }
};

// Makes the camera current before finding out that it cannot serve it.
class HalfSelect : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void setCamera(QorCamera& camera) override {
    QorAcquisition::setCamera(camera);
    QorSample1Acq::setCamera(camera);
  }
  using QorSample1Acq::setCamera;
};

// Binds the target but leaves its size as the caller gave it.
class UnsizedTarget : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void startGrab(QorBuffer<unsigned char>& buffer) override {
    if (grabbing()) return;
    setTarget(buffer);
    setGrabbing(1);
  }
};

// Makes every frame in scratch memory of its own first.
class AllocatesPerFrame : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void acquireFrame() override {
    QorTSmartP<QorBuffer<unsigned char>> bound = grabTarget();
    QorSample1Acq::acquireFrame();
    QorBuffer<unsigned char> scratch;
    scratch.setSize(bound->size());
    std::memcpy(scratch.data(), bound->data(), static_cast<size_t>(bound->size()));
    std::memcpy(bound->data(), scratch.data(), static_cast<size_t>(bound->size()));
  }
};

// Writes through a wild pointer.
class CrashesInSnap : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void snapFrame(QorBuffer<unsigned char>&) override {
    int* volatile nowhere = reinterpret_cast<int*>(16);
    *nowhere = 1;
  }
};

// Forgets to end acquisition in freeze().
class IgnoresFreeze : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void freeze() override {}
};

// Waits in snapFrame for a freeze that nobody calls.
class LoopsInSnap : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void snapFrame(QorBuffer<unsigned char>& buffer) override {
    startGrab(buffer);
    while (grabbing()) acquireFrame();
  }
};

// Hands out one camera for every camera of the definition file.
class DuplicateCamera : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  QorCamera& getNewCamera() override {
    if (cached == 0) cached = &QorAcquisition::getNewCamera();
    return *cached.get();
  }
  // The constructor's make runs before `cached` exists; so make again.
  static QorSample1Acq* create(const QorString& cameraFile) {
    DuplicateCamera* driver = new DuplicateCamera();
    driver->make(cameraFile);
    return driver;
  }

 private:
  QorTSmartP<QorCamera> cached;
};

// Holds a count on itself, so unloading never destroys it.
class LeaksAtUnload : public QorSample1Acq {
 public:
  explicit LeaksAtUnload(const QorString& cameraFile) : QorSample1Acq(cameraFile) { reference(); }
};

// Keeps its camera definition file open for ever.
class LeaksDescriptor : public QorSample1Acq {
 public:
  explicit LeaksDescriptor(const QorString& cameraFile)
      : QorSample1Acq(cameraFile), kept(::open(cameraFile.c_str(), O_RDONLY)) {}

 private:
  int kept;
};

// Reports a failure with a standard exception instead of the framework's.
class ThrowsStandard : public QorSample1Acq {
 public:
  using QorSample1Acq::QorSample1Acq;
  void acquireFrame() override { throw std::runtime_error("frame timed out"); }
};

template <class Driver>
QorSample1Acq* made(const QorString& cameraFile) {
  return new Driver(cameraFile);
}

const struct {
  const char* rule;
  QorSample1Acq* (*create)(const QorString& cameraFile);
} kDrivers[] = {
    {"noFreezeOnCancel", made<NoFreezeOnCancel>}, {"halfSelect", made<HalfSelect>},
    {"unsizedTarget", made<UnsizedTarget>},       {"allocatesPerFrame", made<AllocatesPerFrame>},
    {"crashesInSnap", made<CrashesInSnap>},       {"ignoresFreeze", made<IgnoresFreeze>},
    {"loopsInSnap", made<LoopsInSnap>},           {"duplicateCamera", DuplicateCamera::create},
    {"leaksAtUnload", made<LeaksAtUnload>},       {"leaksDescriptor", made<LeaksDescriptor>},
    {"nestsGrabs", made<NestsGrabs>},
    {"throwsStandard", made<ThrowsStandard>},
};

QorTSmartP<QorSample1Acq> theDriver;

void unregister() {
  if (theDriver == 0) return;
  QorFrameGrabberEnv::acquisitionList().remove(*theDriver.get());
  theDriver = static_cast<QorSample1Acq*>(nullptr);
}

BOOL attach() {
  try {
    for (const auto& broken : kDrivers) {
      if (std::strcmp(broken.rule, QOR_BROKEN_RULE) != 0) continue;
      theDriver = broken.create(
          QorString(QorBaseEnv::veltranePath().string() + "/Drivers/Sample/Sample.cam"));
      QorFrameGrabberEnv::acquisitionList().add(*theDriver.get());
      theDriver->setName(
          QorString((std::string("Broken sample (") + QOR_BROKEN_RULE + ")").c_str()));
    }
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
