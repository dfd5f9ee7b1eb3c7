/*
 * Keeps a driver's cameras, the one currently selected, and the parameters declared for them.
 * addCamParameter collects the declarations and getNewCamera clones them into a new camera, so a
 * parameter has to be declared before the cameras that should carry it are made. setCamera picks
 * the camera that camera() returns and that the gain and offset setters change. The calls that
 * would make frames raise notSupportedE here.
 */
#include "Qor/Acquisition.h"

#include "ProbePoint.h"
#include "Qor/Raise.h"

namespace {
// Being [[noreturn]], it lets grabTarget end without a return value.
[[noreturn]] void notSupported(const char* what, const char* file, QorLong line) {
  qorRaise(QorMessageId("notSupportedE", 0), QorString(what), file, line);
}
}  // namespace

// A macro, so that __FILE__ and __LINE__ name the refusing method and not the helper.
#define QOR_NOT_SUPPORTED(what) notSupported((what), __FILE__, __LINE__)

QorAcquisition::QorAcquisition() = default;
QorAcquisition::~QorAcquisition() = default;

void QorAcquisition::closeDriver() {}

// The lookup comes before any change, so an unknown name raises with the old selection still in
// place.
void QorAcquisition::setCamera(const QorString& name) {
  QorCamera* found = findCamera(name);
  if (found == nullptr) QOR_RAISE_ARG(QorMessageId("noSuchCameraE", 0), name);
  setCamera(*found);
}

void QorAcquisition::setCamera(QorCamera& camera) {
  // Counted first: a refused hold leaves the selection as it was.
  currentHold = camera.isStatic() ? nullptr : &camera;
  // For a static camera this plain pointer is all that is kept, so the camera must outlive its
  // selection.
  current = &camera;
}

void QorAcquisition::checkCamera(QorCamera&, std::vector<QorCameraFinding>&) {}

QorString QorAcquisition::selectionNote() { return QorString(""); }

QorCamera& QorAcquisition::getNewCamera() {
  QorCamera& camera = *new QorCamera;
  try {
    // Each camera gets its own clones; the declared parameters stay behind as the pattern for the
    // next one.
    for (QorTSmartP<QorParam>& declared : camParams) camera.addParam(declared->clone());
  } catch (...) {
    delete &camera;  // not counted yet: nobody else can free it
    throw;
  }
  return camera;
}

// -1 is not a channel here: the all-channel form is setCameraGain(float).
void QorAcquisition::setCameraGain(QorLong channel, float gain) {
  QorCamera& cam = camera();
  // setGain would take -1 as every channel, so this check is what refuses it.
  cam.checkChannel(channel);
  cam.setGain(channel, gain);
}

void QorAcquisition::setCameraGain(float gain) { camera().setGain(-1, gain); }

void QorAcquisition::setCameraOffset(QorLong channel, float offset) {
  QorCamera& cam = camera();
  cam.checkChannel(channel);
  cam.setOffset(channel, offset);
}

void QorAcquisition::setCameraOffset(float offset) { camera().setOffset(-1, offset); }

// A driver that makes frames overrides these.
void QorAcquisition::snapFrame(QorBuffer<unsigned char>&) { QOR_NOT_SUPPORTED("snapFrame"); }
void QorAcquisition::grabFrames(QorBuffer<unsigned char>&, QorObject*) { QOR_NOT_SUPPORTED("grabFrames"); }
void QorAcquisition::startGrab(QorBuffer<unsigned char>&) { QOR_NOT_SUPPORTED("startGrab"); }
void QorAcquisition::acquireFrame() { QOR_NOT_SUPPORTED("acquireFrame"); }
QorTSmartP<QorBuffer<unsigned char>> QorAcquisition::grabTarget() { QOR_NOT_SUPPORTED("grabTarget"); }

// Frame-grabber memory and display windows do not exist on this platform.
void QorAcquisition::snap(QorFGMemId&) { QOR_NOT_SUPPORTED("snap (frame-grabber memory)"); }
void QorAcquisition::sequenceSnap(QorVector<QorFGMemId>&, float) {
  QOR_NOT_SUPPORTED("sequenceSnap (frame-grabber memory)");
}
void QorAcquisition::bgSnap(QorFGMemId&, QorFGMemId&) { QOR_NOT_SUPPORTED("bgSnap (frame-grabber memory)"); }
void QorAcquisition::average(QorFGMemId&, QorLong, QorLong) {
  QOR_NOT_SUPPORTED("average (frame-grabber memory)");
}
void QorAcquisition::bgGrab(QorFGMemId&, QorFGMemId&) { QOR_NOT_SUPPORTED("bgGrab (frame-grabber memory)"); }
void QorAcquisition::setHWND(HWND*) { QOR_NOT_SUPPORTED("setHWND (display windows)"); }

void QorAcquisition::setExposureTime(double ms) { exposureTime = ms; }
double QorAcquisition::getExposureTime() { return exposureTime; }
void QorAcquisition::setExposureTimeDelay(double ms) { exposureTimeDelay = ms; }
double QorAcquisition::getExposureTimeDelay() { return exposureTimeDelay; }

void QorAcquisition::freeze() { grabFlag = 0; }

void QorAcquisition::setAcqCap(unsigned long capabilities) {
  QOR_PROBE("setAcqCap", "");
  acqCap = capabilities;
}

void QorAcquisition::addCamParameter(QorParam& param) {
  // Taken over first, so that a failure below still disposes of it.
  QorTSmartP<QorParam> held(&param);
  QOR_PROBE("addCamParameter", param.name());
  camParams.push_back(held);
}

// Valid from 0 to camParameterCount() - 1; the list keeps its hold on the parameter returned.
QorParam& QorAcquisition::camParameter(QorLong i) {
  if (i < 0 || i >= camParameterCount()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  return *camParams[static_cast<size_t>(i)].get();
}

// make() clears the selection, so after loading a camera file this raises until setCamera is
// called again.
QorCamera& QorAcquisition::camera() {
  if (current == nullptr) QOR_RAISE(QorMessageId("noCameraE", 0));
  return *current;
}

QorCamera& QorAcquisition::cameraAt(QorLong i) {
  if (i < 0 || i >= cameraCount()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  return *cameras[static_cast<size_t>(i)].get();
}

// Returns null when no name matches and leaves it to the caller to raise; the pointer is borrowed
// from the list, which make() replaces.
QorCamera* QorAcquisition::findCamera(const QorString& name) {
  for (QorTSmartP<QorCamera>& cam : cameras)
    if (cam->name() == name) return cam.get();
  return nullptr;
}
