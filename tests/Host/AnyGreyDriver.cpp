// Another driver than the sample: it serves grey cameras of any depth, reads
// no file and says nothing about its cameras, so what a host prints about
// them is the framework's and this driver's word alone.
#include <algorithm>

#include "Platform/Export.h"
#include "Platform/ExtensionModule.h"
#include "Platform/WinTypes.h"
#include "Qor/Acquisition.h"
#include "Qor/BaseEnv.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Message.h"
#include "Qor/Raise.h"
#include "Qor/SmartPointer.h"

// Offers one grabber driver for as long as the module is loaded. DllMain builds it from its camera
// file and adds it to the framework's acquisition list, and on unload takes it off again. For a
// frame, startGrab stores and sizes the caller's buffer and acquireFrame fills that stored buffer,
// so startGrab has to come first.
QOR_MODULE_MESSAGES = {
    {"anyGreyS", "Any grey (test driver)"},
    {nullptr, nullptr},
};

namespace {
class AnyGreyAcq : public QorAcquisition {
public:
  explicit AnyGreyAcq(const QorString& cameraFile) {
    setAcqCap(3);
    make(cameraFile);
  }
  void setCamera(QorCamera& camera) override {
    // Checked before the base call, so a camera that is not grey is refused before the base class
    // hears of it.
    if (camera.colorType() != QorCamera::grey)
      QOR_RAISE_ARG(QorMessageId("notADefinedCamE", 0), camera.name());
    QorAcquisition::setCamera(camera);
  }
  using QorAcquisition::setCamera;
  void startGrab(QorBuffer<unsigned char>& buffer) override {
    if (grabbing()) return;
    target = &buffer;
    setGrabbing(1);
    buffer.setSize(camera().bufferSize());
  }
  void acquireFrame() override {
    QorBuffer<unsigned char>& frame = *target.get();
    // Fills bytes, not pixels: a 4 x 2 camera of depth 12 has 16 bytes, so each two-byte pixel
    // reads 0x0707.
    std::fill(frame.data(), frame.data() + frame.size(), static_cast<unsigned char>(7));
  }
  void snapFrame(QorBuffer<unsigned char>& buffer) override {
    startGrab(buffer);
    acquireFrame();
    freeze();
  }
  QorTSmartP<QorBuffer<unsigned char>> grabTarget() override { return target; }

private:
  QorTSmartP<QorBuffer<unsigned char>> target;
};

QorTSmartP<AnyGreyAcq> theDriver;
// Stays null until the driver has been built, so a detach without a listed driver removes nothing.
AnyGreyAcq* listed = nullptr;
AFX_EXTENSION_MODULE thisModule = {};
}  // namespace

QOR_MODULE_ENTRY BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (!AfxInitExtensionModule(thisModule, instance)) return 0;
    new CDynLinkLibrary(thisModule, FALSE);
    try {
      theDriver = new AnyGreyAcq(QorString(QorBaseEnv::veltranePath().string() + "/Drivers/AnyGrey/AnyGrey.cam"));
    } catch (QorException* e) {
      theDriver = nullptr;
      AfxTermExtensionModule(thisModule);
      QorTSmartP<QorErrorHandler> current(QorTNullP<QorErrorHandler>(0));
      QorBaseEnv::errorHandler(current).handleException(e, 0);
      return 0;
    }
    listed = theDriver;
    QorFrameGrabberEnv::acquisitionList().add(*listed);
    theDriver->setNameId(QorMessageId("anyGreyS", 0));
  } else if (reason == DLL_PROCESS_DETACH) {
    // Leaves the list before theDriver lets go of the object, as remove still needs a reference to
    // it.
    if (listed != nullptr) QorFrameGrabberEnv::acquisitionList().remove(*listed);
    listed = nullptr;
    theDriver = nullptr;
    AfxTermExtensionModule(thisModule);
  }
  return 1;
}
