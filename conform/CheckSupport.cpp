// What the checks share inside their own process: the module loaded, frames
// taken at chosen moments of the virtual clock, and the kit's frame callback.
#include <cmath>
#include <cstdio>

#include "Checks.h"
#include "Platform/TickCount.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Message.h"
#include "Qor/Param.h"

// Gives the checks their common steps: finding the subject's driver and camera by position in the
// framework's list, selecting a camera, taking a frame at a set virtual tick and running grabs
// under a scripted callback. Outcomes a check cannot go on from leave as thrown Verdicts, so
// callers test no return codes for them. The callback gets its GrabScript through the file-level
// pointer runningScript, which installScript sets; so one script is active at a time, and it has
// to be installed before the grab starts.
std::vector<QorAcquisition*> listedDrivers() {
  std::vector<QorAcquisition*> found;
  const QorTList<QorAcquisition>& list = QorFrameGrabberEnv::acquisitionList();
  for (QorLong slot = list.firstSlot(); slot != QorAbstractList::nil(); slot = list.nextSlot(slot))
    found.push_back(&list.item(slot));
  return found;
}

// In a process of its own the module's drivers are the only ones listed, in
// the order it registered them.
Loaded::Loaded(const Subject& subject)
    : installation(subject.installation), cameraIndex(subject.camera) {
  const std::vector<QorAcquisition*> drivers = listedDrivers();
  const char* const remedy = "register the same drivers and cameras each time the module loads";
  // Tested before indexing, since a position found in an earlier load need not exist in this one.
  // With two drivers listed, positions 0 and 1 pass, while 2 and the unset -1 fail.
  if (subject.driver < 0 || subject.driver >= static_cast<long>(drivers.size()))
    throw fail("the drivers of the first load",
               std::to_string(drivers.size()) + " driver(s) this time, fewer than the first time",
               remedy);
  acquisition = drivers[static_cast<size_t>(subject.driver)];
  if (subject.driverName != acquisition->name().c_str())
    throw fail("driver " + quoted(subject.driverName) + " as the first time",
               "driver " + quoted(acquisition->name().c_str()) + " this time", remedy);
  // Only the upper bound is tested, so -1 passes for checks that need no camera; camera() and
  // selected() must not be called then.
  if (cameraIndex >= acquisition->cameraCount())
    throw fail("the cameras of the first load",
               std::to_string(acquisition->cameraCount()) +
                   " camera(s) this time, fewer than the first time",
               remedy);
}

QorCamera& Loaded::camera() const { return acquisition->cameraAt(cameraIndex); }

QorAcquisition& Loaded::selected() const {
  selectOrSkip(*acquisition, camera(), kSelectionTick);
  return *acquisition;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string nameOf(QorCamera& camera) { return quoted(camera.name().c_str()); }

// Copies the text out before freeing e, so a caller must read whatever else it needs from e
// beforehand. An empty key or file name leaves out its bracket.
std::string described(QorException* e) {
  std::string text = e->message().str();
  if (*e->key() != '\0') text += std::string(" [") + e->key() + "]";
  if (*e->fileName() != '\0')
    text += std::string(" (") + e->fileName() + ":" + std::to_string(e->lineNumber()) + ")";
  delete e;
  return text;
}

void selectOrSkip(QorAcquisition& driver, QorCamera& camera, DWORD tick) {
  QorTickSource::setVirtual(tick);
  try {
    driver.setCamera(camera);
  } catch (QorException* e) {
    // Read now, because described() frees e on the next line.
    const bool keyed = *e->key() != '\0';
    const std::string why = described(e);
    if (!keyed)
      throw fail(
          "setCamera(" + nameOf(camera) + ") to succeed or raise a keyed framework exception",
          "a refusal without a message key: " + why,
          "refuse a camera with QOR_RAISE_ARG and a message key of the module's table");
    Verdict refused = skip("the driver refuses this camera at selection: " + why);
    refused.cameraRefused = true;
    throw refused;
  }
}

QorTSmartP<QorBuffer<unsigned char>> newFrameBuffer(long bytes) {
  QorTSmartP<QorBuffer<unsigned char>> buffer(new QorBuffer<unsigned char>);
  buffer->setSize(bytes);
  return buffer;
}

Bytes snapAt(QorAcquisition& driver, DWORD tick, long initialBytes) {
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer(initialBytes);
  QorTickSource::setVirtual(tick);
  driver.snapFrame(*frame);
  return Bytes(frame->data(), frame->data() + frame->size());
}

long layoutBytes(QorCamera& camera) {
  const long channels = camera.colorType() == QorCamera::colour ? 3 : 1;
  // Bits round up to whole bytes: 8 gives 1, and 10 gives (10 + 7) / 8 = 2. A 640 x 480 camera
  // that is not colour and has 10 bits thus needs 614400 bytes.
  const long sampleBytes = (camera.depth(0) + 7) / 8;
  return camera.size(0) * camera.size(1) * channels * sampleBytes;
}

std::string difference(const Bytes& expected, const Bytes& made) {
  if (expected.size() != made.size())
    return std::to_string(made.size()) + " bytes instead of " + std::to_string(expected.size());
  // Sizes are equal from here on. For expected {1, 2, 3} and made {1, 9, 8} the loop ends with
  // differing 2 and first 1, giving "2 of 3 bytes differ, the first at byte 1 (9 instead of 2)".
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < made.size(); ++i)
    if (made[i] != expected[i] && differing++ == 0) first = i;
  if (differing == 0) return "";
  return std::to_string(differing) + " of " + std::to_string(made.size()) +
         " bytes differ, the first at byte " + std::to_string(first) + " (" +
         std::to_string(made[first]) + " instead of " + std::to_string(expected[first]) + ")";
}

bool ensureMotion(QorCamera& camera) {
  for (QorLong i = 0; i < camera.paramCount(); ++i) {
    QorParam& param = camera.param(i);
    if (param.name() != QorString("Speed")) continue;
    QorString value;
    param.getValue(value);
    if (value == QorString("0")) param.setValue(QorString("100"));
    return true;
  }
  return false;
}

namespace {
GrabScript* runningScript = nullptr;

long scriptedCallBack(QorAcquisition& driver, QorBuffer<unsigned char>& frame, QorObject*) {
  GrabScript& script = *runningScript;
  // A call after the freeze leaves `calls` as it was, and the throw is what stops a driver that
  // ignored freeze().
  if (script.frozeOnCall != 0) {
    script.overran = true;
    throw &QorCancelEx::get();
  }
  ++script.calls;
  ++script.depth;
  if (script.depth > script.deepest) script.deepest = script.depth;
  if (script.depth > 1) {
    // Entered again from inside itself: end the grab, once.
    script.frozeOnCall = script.calls;
    driver.freeze();
    --script.depth;
    return 0;
  }
  // Runs with depth still at 1, so a callback that `during` provokes is recognised as re-entry by
  // the test above.
  if (script.calls == 1 && script.during != nullptr) script.during(driver, frame);
  // Lowered before the throws below, which would otherwise leave the depth raised.
  --script.depth;
  if (script.calls == script.cancelOn) throw &QorCancelEx::get();
  if (script.calls == script.throwOn) {
    script.thrown = &QorException::get(QorMessageId("injectedFaultE", 0),
                                       QorString("the conformance kit's frame callback"), 1);
    script.thrown->setFileName(__FILE__);
    script.thrown->setLineNumber(__LINE__);
    throw script.thrown;
  }
  if (script.calls == script.freezeOn) {
    // Set before freeze(), so that a callback made from within freeze() itself already counts as
    // an overrun.
    script.frozeOnCall = script.calls;
    driver.freeze();
  }
  return 0;
}
}  // namespace

void installScript(QorAcquisition& driver, GrabScript& script) {
  runningScript = &script;
  driver.setGrabCallBack(scriptedCallBack);
}

void grabWith(QorAcquisition& driver, QorBuffer<unsigned char>& frame, GrabScript& script) {
  installScript(driver, script);
  driver.grabFrames(frame, nullptr);
  require(script.deepest <= 1, "the callback to run once at a time",
          "the callback entered again while it ran: the driver called it from inside itself");
  require(!script.overran,
          "no more calls of the callback after it called freeze() on its call " +
              std::to_string(script.frozeOnCall),
          "the callback called again after it called freeze(): the driver went on grabbing (the "
          "kit then cancelled)");
}

// `frames` must be at least 1: calls are numbered from 1, so a freezeOn of 0 never freezes. Extra
// calls fail in grabWith as an overrun, which leaves the count test here to catch a grab that
// ended early.
void grabCounted(QorAcquisition& driver, long frames, const std::string& which) {
  GrabScript script;
  script.freezeOn = frames;
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
  grabWith(driver, *frame, script);
  require(script.calls == frames,
          which + " to make " + std::to_string(frames) +
              " frame(s), its callback freezing on call " + std::to_string(frames),
          "the callback called " + std::to_string(script.calls) + " time(s)");
}
