// Checks of one camera's selection and frames: the frame size, selection and
// refusal, frames as a function of the moment, gain and offset, the tick
// count's wrap.
#include "Checks.h"
#include "Platform/TickCount.h"
#include "Qor/Param.h"

namespace {
Verdict frameSize(const Subject& subject) {
  Loaded loaded(subject);
  QorCamera& camera = loaded.camera();
  require(camera.size(0) > 0 && camera.size(1) > 0 && camera.depth(0) > 0,
          "width, height and depth above 0",
          std::to_string(camera.size(0)) + " x " + std::to_string(camera.size(1)) + " pixels of " +
              std::to_string(camera.depth(0)) + " bits");
  // The declared size may be larger than the layout, which leaves room for padding; only a smaller
  // one fails.
  require(camera.bufferSize() >= layoutBytes(camera),
          "a frame size of at least the layout's " + std::to_string(layoutBytes(camera)) + " bytes",
          std::to_string(camera.bufferSize()));
  return pass();
}

Verdict selectionMakesCurrent(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  QorCamera& camera = loaded.camera();
  // The second round selects a camera that is already current, at a tick kTickStep later, so a
  // driver that treats reselection as a special case is covered too.
  for (int round = 1; round <= 2; ++round) {
    selectOrSkip(driver, camera, kSelectionTick + round * kTickStep);
    // The cameras are compared by address, so another camera of the same name does not count.
    // hasCamera() is asked first because there may be no camera to refer to.
    require(driver.hasCamera() && &driver.camera() == &camera,
            nameOf(camera) + " current after setCamera(" + nameOf(camera) + ") returned normally" +
                (round == 2 ? " (on selecting it a second time)" : ""),
            (driver.hasCamera() ? nameOf(driver.camera()) : std::string("none")) + " current");
  }
  return pass();
}

// Cameras of kinds a driver may well refuse, and one of the camera's own kind
// whose text parameters hold a path that does not exist (where a driver reads
// files), each new from the driver's getNewCamera.
struct Provocation {
  const char* name;
  // A value below 0 here or in storage means "as the camera under test has it". 0 is a real value
  // that gets passed on, as the second entry of the table needs.
  QorLong colorType;
  QorLong storage;
  bool missingFiles;
};
// The first two entries differ from the camera in kind. The third keeps the camera's own kind
// through -1 and differs in its parameters.
const Provocation kProvocations[] = {
    {"veltrane conform: colour, storage 1", QorCamera::colour, 1, false},
    {"veltrane conform: colour type 0", 0, 1, false},
    {"veltrane conform: missing files", -1, -1, true},
};

// Starts from a fresh camera and copies geometry and buffer size from `like`, so that what sets
// the result apart is its name, its kind or its file parameters.
QorTSmartP<QorCamera> provocation(QorAcquisition& driver, QorCamera& like,
                                  const Provocation& kind) {
  QorTSmartP<QorCamera> camera(&driver.getNewCamera());
  // Everything below modifies the camera. If getNewCamera() handed out one the driver lists, these
  // lines would spoil a camera that is offered for use, so that is ruled out first.
  for (QorLong i = 0; i < driver.cameraCount(); ++i)
    require(&driver.cameraAt(i) != camera.get(), "a new camera from getNewCamera()",
            "camera " + nameOf(driver.cameraAt(i)) + ", which the driver lists");
  camera->setName(QorString(kind.name));
  camera->setKind(kind.colorType >= 0 ? kind.colorType : like.colorType(),
                  kind.storage >= 0 ? kind.storage : like.storage());
  camera->setGeometry(like.size(0), like.size(1), like.depth(0));
  camera->setBufferSize(like.bufferSize());
  // A text parameter of a driver may refuse such a value (a choice, a
  // number): it keeps its own, and the others name the missing file.
  for (QorLong i = 0; kind.missingFiles && i < camera->paramCount(); ++i)
    if (dynamic_cast<QorIntParam*>(&camera->param(i)) == nullptr) {
      // The try block sits inside the loop so that one parameter's refusal does not keep the rest
      // from being set.
      try {
        camera->param(i).setValue(QorString("veltrane-conform-no-such-file.raw"));
      } catch (QorException* refused) {
        // Framework exceptions are thrown as pointers, so code that swallows one has to delete it.
        delete refused;
      }
    }
  return camera;
}

// Takes a reference frame, then for each provocation selects the real camera again, offers the odd
// one and looks at what the refusal left behind: first the current camera, then the bytes of the
// next frame.
Verdict refusalChangesNothing(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  QorCamera& camera = loaded.camera();
  const Bytes expected = snapAt(driver, kSelectionTick + 1000);
  int refusals = 0;
  DWORD tick = kSelectionTick;
  for (const Provocation& kind : kProvocations) {
    tick += kTickStep;
    // Each round starts from a new selection, which also brings the real camera back after a round
    // in which the driver served the provocation.
    selectOrSkip(driver, camera, tick);
    QorTSmartP<QorCamera> other = provocation(driver, camera, kind);
    // The refusal comes 300 ms after the good selection on purpose. A driver that restarts its
    // clock before refusing would have an age of 700 ms at tick + 1000 instead of 1000 ms, and its
    // frame could then differ from the reference.
    QorTickSource::setVirtual(tick + 300);
    std::string refusal;
    try {
      driver.setCamera(*other);
      continue;  // served after all: nothing to learn from it
    } catch (QorException* e) {
      // The key is read before `e` is handed to described(), and `e` is not touched after that.
      const bool keyed = *e->key() != '\0';
      refusal = described(e);
      require(keyed, "a framework exception with a key refusing camera " + quoted(kind.name),
              refusal);
    }
    ++refusals;
    const std::string after =
        "after the driver refused camera " + quoted(kind.name) + " with " + refusal;
    // This goes before the frame comparison so that a changed camera is reported as such and not
    // as a difference in bytes.
    require(driver.hasCamera() && &driver.camera() == &camera,
            nameOf(camera) + " to stay current " + after,
            (driver.hasCamera() ? nameOf(driver.camera()) : std::string("none")) + " current");
    const std::string changed = difference(expected, snapAt(driver, tick + 1000));
    require(changed.empty(), "the frame 1000 ms after selection to be what it was before, " + after,
            changed);
  }
  // Without a refusal nothing was put to the test, so the result is a skip and not a pass. One
  // refusal among the provocations is enough for a verdict.
  if (refusals == 0) return skip("the driver served every camera the kit offered it to refuse");
  return pass();
}

Verdict sameMomentSameBytes(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  QorCamera& camera = loaded.camera();
  // A still picture would repeat whatever moment the driver used, so motion is asked for first.
  // The result is ignored, because a driver without "Speed" must repeat its frames as well.
  ensureMotion(camera);
  selectOrSkip(driver, camera, kSelectionTick);
  const Bytes first = snapAt(driver, kSelectionTick + 1234);
  std::string changed = difference(first, snapAt(driver, kSelectionTick + 1234));
  require(changed.empty(), "two frames 1234 ms after selection alike", changed);
  // The second selection moves the absolute tick by kTickStep but keeps the age at 1234 ms. A
  // frame made from the raw tick count instead of the age would be caught here.
  selectOrSkip(driver, camera, kSelectionTick + kTickStep);
  changed = difference(first, snapAt(driver, kSelectionTick + kTickStep + 1234));
  require(changed.empty(), "the frame 1234 ms after selection the same after selecting again",
          changed);
  return pass();
}

Verdict laterMomentOtherBytes(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  QorCamera& camera = loaded.camera();
  if (!ensureMotion(camera)) return skip("the driver declares no \"Speed\" parameter");
  selectOrSkip(driver, camera, kSelectionTick);
  const Bytes atSelection = snapAt(driver, kSelectionTick);
  // One differing frame is enough, since a repeating picture may be back where it began at some of
  // these moments. With a period of 250 ms the frames at 250 and 1000 look like the first, but
  // 3700 is 14 periods and 200 ms and does not.
  for (DWORD later : {250u, 1000u, 3700u})
    if (!difference(atSelection, snapAt(driver, kSelectionTick + later)).empty()) return pass();
  QorString speed;
  camera.getParam(QorString("Speed")).getValue(speed);
  return fail("other bytes at a later moment at \"Speed\" " + std::string(speed.c_str()),
              "the frames 0, 250, 1000 and 3700 ms after selection alike");
}

Verdict framesAcrossTheWrap(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  QorCamera& camera = loaded.camera();
  ensureMotion(camera);
  // Ages after selection. In the second series 0 and 400 lie before the wrap and 1500 and 2700
  // after it.
  const DWORD moments[] = {0, 400, 1500, 2700};
  selectOrSkip(driver, camera, kSelectionTick);
  std::vector<Bytes> expected;
  for (DWORD ms : moments) expected.push_back(snapAt(driver, kSelectionTick + ms));
  // Selected 1000 ms before the 32-bit tick count wraps.
  const DWORD beforeWrap = 0xFFFFFFFFu - 999u;
  // beforeWrap is 4294966296, which is 2^32 - 1000. Selecting here restarts the driver's clock, so
  // the ages match those of the first series.
  selectOrSkip(driver, camera, beforeWrap);
  for (size_t i = 0; i < std::size(moments); ++i) {
    // The DWORD sum is meant to wrap: at 1500 ms the tick reads 500. Unsigned subtraction still
    // gives the age, as 500 - 4294966296 is 1500 modulo 2^32, whereas a wider or signed type would
    // give a large negative number.
    const std::string changed = difference(expected[i], snapAt(driver, beforeWrap + moments[i]));
    require(changed.empty(),
            "the frame " + std::to_string(moments[i]) +
                " ms after a selection 1000 ms before the tick count wraps to be the frame " +
                std::to_string(moments[i]) + " ms after any other selection",
            changed);
  }
  return pass();
}

// A frame made by grabFrames, with gain 2 set from the callback after the
// first frame: the second frame must show it.
void gainAfterFirstFrame(QorAcquisition& driver, QorBuffer<unsigned char>&) {
  driver.setCameraGain(2.0f);
}

// Every snap uses the same moment, so a difference between two frames comes from gain or offset
// and not from motion. The steps build on each other: each relies on the gain and offset the one
// before it left set.
Verdict gainAndOffset(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  QorCamera& camera = loaded.camera();
  const DWORD moment = kSelectionTick + 700;
  const Bytes asConfigured = snapAt(driver, moment);
  bool neutral = true;
  const QorLong channels = camera.colorType() == QorCamera::colour ? 3 : 1;
  // Stays true only if each channel in use has gain 1 and offset 0. Otherwise setting those values
  // may rightly change the picture, and the comparison with asConfigured is left out.
  for (QorLong k = 0; k < channels; ++k)
    neutral = neutral && camera.gain(k) == 1.0f && camera.offset(k) == 0.0f;

  driver.setCameraGain(1.0f);
  driver.setCameraOffset(0.0f);
  const Bytes plain = snapAt(driver, moment);
  if (neutral) {
    const std::string changed = difference(asConfigured, plain);
    require(changed.empty(),
            "the frame as the driver makes it without them after gain 1 and offset 0 are set",
            changed);
  }
  // Tries a value in each direction because clipping can hide one: a picture at full scale gets no
  // brighter at gain 2 but does get darker at 0.5. Both are always set, so the driver is left at
  // `b` and the caller must restore it.
  auto differsWith = [&](void (QorAcquisition::*set)(float), float a, float b) {
    (driver.*set)(a);
    const bool first = !difference(plain, snapAt(driver, moment)).empty();
    (driver.*set)(b);
    const bool second = !difference(plain, snapAt(driver, moment)).empty();
    return first || second;
  };
  require(differsWith(&QorAcquisition::setCameraGain, 2.0f, 0.5f),
          "gain 2 or 0.5 to show in the next frame", "both frames equal to the frame at gain 1");
  // The lambda left the gain at 0.5. The offset is judged against `plain`, which was made at gain
  // 1, so the gain has to go back first.
  driver.setCameraGain(1.0f);
  require(differsWith(&QorAcquisition::setCameraOffset, 10.0f, -10.0f),
          "offset 10 or -10 to show in the next frame",
          "both frames equal to the frame at offset 0");
  driver.setCameraOffset(0.0f);
  std::string changed = difference(plain, snapAt(driver, moment));
  require(changed.empty(), "the frame back when gain 1 and offset 0 are set again", changed);

  // Between two frames of one grab.
  driver.setCameraGain(2.0f);
  // What the second frame of the grab below must equal. It is snapped at the same moment, before
  // the gain returns to 1 for the first frame.
  const Bytes doubled = snapAt(driver, moment);
  driver.setCameraGain(1.0f);
  GrabScript script;
  script.freezeOn = 2;
  script.during = gainAfterFirstFrame;
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
  // The same tick as for `doubled`, so that the gain is what decides whether the frames match.
  QorTickSource::setVirtual(moment);
  grabWith(driver, *frame, script);
  // Checked before the bytes: after a single frame the buffer would hold the picture at gain 1,
  // and the failure would be blamed on the gain.
  require(script.calls == 2, "the grab to make two frames",
          "the callback called " + std::to_string(script.calls) + " time(s)");
  // The buffer is overwritten by each frame, so after the grab it holds the second one.
  changed = difference(doubled, Bytes(frame->data(), frame->data() + frame->size()));
  require(changed.empty(),
          "gain 2 set from the callback after the first frame of a grab to show in the second",
          changed);
  return pass();
}
}  // namespace

// A const object at namespace scope has internal linkage in C++, so each of these definitions
// needs `extern` to be visible to other source files. The initialisers go by position: name,
// scope, what is checked, the function and the advice to the driver's author.
extern const Check kFrameSize{
    "camera.frameSize", CheckScope::camera,
    "width, height and depth are above 0 and the frame size is at least the "
    "layout's bytes (width x height x channels x bytes a sample)",
    frameSize,
    "declare width, height and depth above 0 and a frame size of at least the layout's bytes"};
extern const Check kSelectCurrent{
    "select.current", CheckScope::camera,
    "selection makes the camera current, or raises a framework exception "
    "with a message key (the camera's other checks are then skipped)",
    selectionMakesCurrent, "call the base class's setCamera once the selection succeeds"};
extern const Check kSelectRefusal{
    "select.refusal", CheckScope::camera,
    "a refused selection (the kit offers cameras of other kinds and one whose "
    "text parameters hold a path that does not exist) raises "
    "a keyed framework exception and changes nothing: the camera stays "
    "current and its next frame is byte for byte what it would have been",
    refusalChangesNothing,
    "in setCamera check everything before changing anything, and refuse with a keyed framework "
    "exception"};
extern const Check kFrameRepeatable{
    "frame.repeatable", CheckScope::camera,
    "the same moment after selection on the virtual clock gives the same "
    "bytes, also after selecting again",
    sameMomentSameBytes,
    "make each frame from the time since selection alone (GetTickCount() - startTick), restarting "
    "the clock in setCamera"};
extern const Check kFrameSpeed{
    "frame.speed", CheckScope::camera,
    "with a non-zero \"Speed\" (where the driver declares one) a later moment "
    "gives other bytes",
    laterMomentOtherBytes,
    "make the frame depend on the time since selection when \"Speed\" is not 0"};
extern const Check kGainOffset{
    "gain.offset", CheckScope::camera,
    "gain and offset set between frames show in the next frame, also during a "
    "grab; gain 1 and offset 0 leave the frame as the driver makes it",
    gainAndOffset, "apply the camera's gain and offset, as they are when each frame is made"};
extern const Check kClockWrap{
    "clock.wrap", CheckScope::camera, "frames stay right across the wrap of the 32-bit tick count",
    framesAcrossTheWrap,
    "take the time since selection in unsigned 32-bit arithmetic (GetTickCount() - startTick)"};
