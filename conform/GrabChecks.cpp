// Checks of one camera's acquisition: snapFrame's sizing, continuous
// acquisition with the framework's callback and the ways it ends, calls from
// inside the callback, freeze when idle, the bound target, allocations.
#include <algorithm>

#include "Checks.h"
#include "Platform/TickCount.h"
#include "Qor/Message.h"

namespace {
// Copies the bytes, so the result stays as it was when the driver writes to the buffer again.
Bytes bytesOf(const QorBuffer<unsigned char>& frame) {
  return Bytes(frame.data(), frame.data() + frame.size());
}

// Any value of grabbing() other than 0 fails. `when` completes the sentence "acquisition frozen
// ..." in the message, so callers pass a phrase such as "after the snap".
void requireFrozen(QorAcquisition& driver, const std::string& when) {
  require(driver.grabbing() == 0, "acquisition frozen " + when,
          "grabbing() reading " + std::to_string(driver.grabbing()));
}

Verdict snapSizes(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  QorCamera& camera = loaded.camera();
  const long frameBytes = camera.bufferSize();
  // The comparison stops at the end of the picture, so padding after it may hold anything. The
  // smaller of the two sizes is taken because a driver may declare a frame below its layout, and
  // reading layoutBytes() from it would then run past the buffer.
  const long picture = std::min(layoutBytes(camera), frameBytes);
  Bytes first;
  // An empty buffer has to grow, one of half a frame has to grow while holding old bytes, and one
  // 100 bytes too long has to shrink.
  for (long initial : {0L, frameBytes / 2, frameBytes + 100}) {
    QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer(initial);
    // The pattern marks old content. Picture bytes that the driver leaves unwritten can still read
    // 0xA5 and then differ from the frame made into the empty buffer.
    std::fill(frame->data(), frame->data() + frame->size(), static_cast<unsigned char>(0xA5));
    QorTickSource::setVirtual(kSelectionTick + 500);
    driver.snapFrame(*frame);
    const std::string given = "a buffer of " + std::to_string(initial) + " bytes";
    require(
        frame->size() == frameBytes,
        "snapFrame to size " + given + " to one frame of " + std::to_string(frameBytes) + " bytes",
        "a buffer of " + std::to_string(frame->size()) + " bytes");
    requireFrozen(driver, "after snapFrame into " + given);
    // Must stay below the size check above, which guarantees that `picture` bytes are there to
    // copy.
    const Bytes made(frame->data(), frame->data() + picture);
    // The first round, with the empty buffer, sets the reference and compares it with itself; the
    // later rounds are measured against it.
    if (first.empty()) first = made;
    const std::string changed = difference(first, made);
    require(changed.empty(),
            "the picture snapFrame makes into " + given +
                " to be the one it makes into an empty buffer",
            changed);
  }
  return pass();
}

Verdict grabWithoutCallback(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  // A callback can come from the driver's own setting or from the argument of grabFrames. Both are
  // null here, so the grab has nothing to call.
  driver.setGrabCallBack(nullptr);
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
  try {
    driver.grabFrames(*frame, nullptr);
  } catch (QorException* e) {
    // The key is read first because `e` is given to described() on the next line and not used
    // afterwards.
    const bool keyed = *e->key() != '\0';
    const std::string what = described(e);
    require(keyed, "grabFrames without a callback to be refused with a keyed framework exception",
            what);
    requireFrozen(driver, "after the refusal");
    return pass();
  }
  // Reached only when grabFrames returned without an exception.
  return fail("grabFrames without a callback to be refused with a framework exception",
              "a normal return");
}

Verdict freezeOnNthCall(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  // The same driver runs all six grabs without a new selection in between, so a frame count or a
  // freeze request carried over from one grab can upset the next.
  for (long n : {1L, 2L, 3L, 5L, 8L, 89L}) {
    grabCounted(driver, n, "a grab");
    requireFrozen(driver, "after grabFrames returned,");
  }
  return pass();
}

// Brackets three grabs with two snaps at the same tick. Nothing is selected again in between, so
// both snaps have an age of 900 ms, and a grab that moved the start of the clock or left other
// state behind shows up as different bytes.
Verdict startStop(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  const Bytes expected = snapAt(driver, kSelectionTick + 900);
  for (int round = 1; round <= 3; ++round) {
    grabCounted(driver, 2, "grab " + std::to_string(round) + " of three in a row");
    // Checked after each round, since a later grab could cover up that an earlier one did not end
    // frozen.
    requireFrozen(driver, "after grab " + std::to_string(round) + " of three");
  }
  const std::string changed = difference(expected, snapAt(driver, kSelectionTick + 900));
  require(changed.empty(), "a snap after three grabs to make the frame it made before them",
          changed);
  requireFrozen(driver, "after the snap");
  return pass();
}

Verdict cancellation(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  // Cancels once on the very first frame and once after two frames have gone through normally.
  for (long on : {1L, 3L}) {
    GrabScript script;
    script.cancelOn = on;
    QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
    try {
      // The handler takes QorCancelEx alone. Another exception leaves the check from here and is
      // not reported as a cancellation that escaped.
      grabWith(driver, *frame, script);
    } catch (QorCancelEx*) {
      throw fail("a QorCancelEx from the callback to end the grab with a normal return",
                 "the QorCancelEx out of grabFrames");
    }
    const std::string when = "after a QorCancelEx from the callback's call " + std::to_string(on);
    // The call that cancels is counted too, so a cancellation on call 3 must leave the count at
    // exactly 3.
    require(script.calls == on, "no more frames " + when,
            "the callback called " + std::to_string(script.calls) + " time(s)");
    requireFrozen(driver, when);
    // Shows that the cancellation does not linger: the same driver must complete an ordinary grab
    // of two frames.
    grabCounted(driver, 2, when + ", the next grab");
  }
  return pass();
}

// Lets the callback throw on its second call, expects that very exception object to come out of
// grabFrames, and then uses the driver again to see that it recovered.
Verdict callbackException(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  QorCamera& camera = loaded.camera();
  GrabScript script;
  script.throwOn = 2;
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
  try {
    grabWith(driver, *frame, script);
    return fail("a framework exception from the callback to pass on out of grabFrames",
                "a normal return");
  } catch (QorException* e) {
    // Compares pointers, not keys or texts, so a copy or a new exception with the same message
    // counts as changed.
    if (e != script.thrown)
      throw fail("the callback's framework exception to pass on unchanged",
                 "another: " + described(e));
    // The exception has arrived and belongs to this handler. From here on script.thrown points to
    // a deleted object and must not be used.
    delete e;
  }
  requireFrozen(driver, "after the callback's exception passed");
  // A new buffer, so that its size comes from this snap and not from the grab that was broken off.
  QorTSmartP<QorBuffer<unsigned char>> next = newFrameBuffer();
  QorTickSource::setVirtual(kSelectionTick + 200);
  driver.snapFrame(*next);
  // This tests the size alone; the bytes of the frame are not compared.
  require(next->size() == camera.bufferSize(),
          "a frame of " + std::to_string(camera.bufferSize()) +
              " bytes from the snap after the callback's exception",
          std::to_string(next->size()) + " bytes");
  requireFrozen(driver, "after that snap");
  return pass();
}

// What the callback of grab.reentrant found on its first call.
struct Reentry {
  // The running grab's frame as it was on entry, copied before any nested call can touch it.
  Bytes before;
  long sizeBefore = 0;
  // Empty as long as nothing was found. Otherwise it holds both halves of the message, what was
  // expected and what was there.
  std::string problem;
};
// Carries the findings from callFromInside, which receives just the driver and the frame, to
// callsFromTheCallback. Nothing resets it; it starts empty because each check has a process of its
// own.
Reentry reentry;

// Records the running grab's frame, calls grabFrames and snapFrame with buffers of their own, then
// looks at the frame again. An exception from either call is not caught here and so leaves the
// callback.
void callFromInside(QorAcquisition& driver, QorBuffer<unsigned char>& frame) {
  reentry.before = bytesOf(frame);
  reentry.sizeBefore = frame.size();
  QorTSmartP<QorBuffer<unsigned char>> inner = newFrameBuffer();
  driver.grabFrames(*inner, nullptr);
  QorTSmartP<QorBuffer<unsigned char>> snapped = newFrameBuffer();
  driver.snapFrame(*snapped);
  // The size is settled first, and the return keeps the comparison below from replacing this
  // message with a less direct one.
  if (frame.size() != reentry.sizeBefore) {
    reentry.problem = "the running grab's frame to keep its size of " +
                      std::to_string(reentry.sizeBefore) + " bytes, got " +
                      std::to_string(frame.size()) + " bytes afterwards";
    return;
  }
  const std::string changed = difference(reentry.before, bytesOf(frame));
  if (!changed.empty())
    reentry.problem =
        "the running grab's frame to stay a whole frame of the same moment, got " + changed;
}

Verdict callsFromTheCallback(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  GrabScript script;
  script.during = callFromInside;
  // The grab has to go on to a third frame after the nested calls instead of ending with the
  // first.
  script.freezeOn = 3;
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
  QorTickSource::setVirtual(kSelectionTick + 600);
  grabWith(driver, *frame, script);
  // The problem is reported after the grab has ended. Thrown inside the callback, the verdict
  // would have to travel through the driver's own grab code.
  if (!reentry.problem.empty())
    throw Verdict{
        // Put together by hand because `problem` already contains both the expectation and the
        // finding, which fail() takes separately.
        Verdict::failed,
        "expected, after grabFrames and snapFrame called from the callback, " + reentry.problem};
  requireFrozen(driver, "after the grab");
  return pass();
}

Verdict freezeWhenIdle(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  const Bytes expected = snapAt(driver, kSelectionTick + 500);
  driver.freeze();
  // The second call meets a driver that has just been frozen, so repeating freeze() is tested as
  // well.
  driver.freeze();
  requireFrozen(driver, "after freeze() twice when idle,");
  const std::string changed = difference(expected, snapAt(driver, kSelectionTick + 500));
  require(changed.empty(), "the frame after freeze() when idle to be the one before", changed);
  // A freeze request remembered from the idle time could end this grab before its frame is
  // counted.
  grabCounted(driver, 1, "after freeze() when idle, a grab");
  return pass();
}

Verdict targetKeptAlive(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrameBuffer();
  // Kept for comparing addresses and not dereferenced, because the buffer may be gone once the
  // caller's reference is dropped.
  QorBuffer<unsigned char>* bound = frame.get();
  QorTickSource::setVirtual(kSelectionTick + 300);
  driver.snapFrame(*frame);
  // Copied while the caller still holds the buffer, as the original may not outlive the next
  // statement.
  const Bytes made = bytesOf(*frame);
  frame = static_cast<QorBuffer<unsigned char>*>(
      nullptr);  // the caller lets it go: only the driver holds it
  QorTSmartP<QorBuffer<unsigned char>> target = driver.grabTarget();
  require(target != 0, "grabTarget() after snapFrame to return the bound buffer",
          "an empty reference");
  require(target.get() == bound,
          "grabTarget() after snapFrame to return the buffer snapFrame was given", "another");
  // The address alone proves little, since freed memory can be handed out again at the same place.
  // The contents must match too.
  const std::string changed = difference(made, bytesOf(*target));
  require(changed.empty(), "the bound buffer to hold the frame still after the caller let it go",
          changed);
  return pass();
}

// Compares a grab of 10 frames with one of 110, so that costs paid once a grab cancel out. With 4
// allocations a grab the counts are 4 and 4; with one more for each frame they are 14 and 114, a
// surplus of 100 over 100 extra frames, reported as 1 a frame.
Verdict noAllocationPerFrame(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.selected();
  // Buffers and scripts are made ahead of the loop so that their own allocations stay out of the
  // counts.
  QorTSmartP<QorBuffer<unsigned char>> buffers[3] = {newFrameBuffer(), newFrameBuffer(),
                                                     newFrameBuffer()};
  GrabScript scripts[3];
  const long frames[3] = {3, 10, 110};  // a first grab for whatever a driver sets up once
  long framework[3] = {}, heap[3] = {};
  for (int i = 0; i < 3; ++i) {
    scripts[i].freezeOn = frames[i];
    // The counters are read right around grabWith. The strings built for the messages also
    // allocate, so they must stay outside this stretch.
    const long frameworkBefore = frameworkAllocations(), heapBefore = heapAllocations();
    grabWith(driver, *buffers[i], scripts[i]);
    framework[i] = frameworkAllocations() - frameworkBefore;
    heap[i] = heapAllocations() - heapBefore;
    // The difference is only meaningful if each grab made the number of frames it was asked for.
    require(scripts[i].calls == frames[i],
            "the grab to make " + std::to_string(frames[i]) + " frames",
            "the callback called " + std::to_string(scripts[i].calls) + " time(s)");
  }
  const long moreFrames = frames[2] - frames[1];
  const long moreFramework = framework[2] - framework[1], moreHeap = heap[2] - heap[1];
  // The two counts are tested separately, so a saving in one cannot hide growth in the other.
  // Fewer allocations in the longer grab are accepted.
  require(moreFramework <= 0 && moreHeap <= 0, "no allocation a frame while grabbing",
          std::to_string(frames[2]) + " frames taking " + std::to_string(moreFramework) +
              " more framework allocations and " + std::to_string(moreHeap) +
              " more operator new calls than " + std::to_string(frames[1]) + " (" +
              std::to_string(static_cast<double>(moreFramework + moreHeap) /
                             static_cast<double>(moreFrames)) +
              " a frame)");
  return pass();
}
}  // namespace

extern const Check kSnapSize{
    "snap.size", CheckScope::camera,
    "snapFrame sizes an empty, a smaller and a larger buffer to exactly one frame, "
    "makes the same picture in each and leaves acquisition frozen",
    snapSizes,
    "size the buffer to one frame (setSize(bufferSize())) before writing into it, and call "
    "freeze() before snapFrame returns"};
extern const Check kGrabNoCallback{
    "grab.noCallback", CheckScope::camera,
    "grabFrames without a callback is refused with a keyed framework "
    "exception and leaves acquisition frozen",
    grabWithoutCallback,
    "refuse grabFrames without a callback with a keyed framework exception, frozen"};
// The values of N are written out in this text and again in the loop of freezeOnNthCall; change
// both together.
extern const Check kGrabFreezeCount{
    "grab.freezeCount", CheckScope::camera,
    "a callback that calls freeze() on its N-th call (N = 1, 2, 3, 5, 8, 89) "
    "is called exactly N times and grabFrames returns normally, frozen",
    freezeOnNthCall, "call the callback once a frame and stop as soon as it has called freeze()"};
extern const Check kGrabStartStop{
    "grab.startStop", CheckScope::camera,
    "three grabs in a row each make their frames, and a snap afterwards makes "
    "the frame it made before them",
    startStop, "leave nothing of a grab behind: each grab starts afresh and ends frozen"};
extern const Check kGrabCancel{
    "grab.cancel", CheckScope::camera,
    "a QorCancelEx from the callback ends the grab frozen with a normal return, and "
    "the next grab works",
    cancellation, "catch the cancellation and call freeze() before it leaves grabFrames"};
extern const Check kGrabException{
    "grab.exception", CheckScope::camera,
    "a framework exception from the callback passes on unchanged, acquisition "
    "frozen, and the next snap works",
    callbackException,
    "call freeze() and let the callback's framework exception pass on unchanged"};
extern const Check kGrabReentrant{
    "grab.reentrant", CheckScope::camera,
    "grabFrames and snapFrame called from inside the callback neither call it "
    "again nor change the running grab's frame",
    callsFromTheCallback,
    "let a grabFrames or snapFrame called from the callback leave the callback and the running "
    "grab's frame alone"};
extern const Check kFreezeIdle{
    "freeze.idle", CheckScope::camera,
    "freeze() when idle is harmless: the next frame and the next grab are as before",
    freezeWhenIdle, "let freeze() when idle change nothing"};
extern const Check kGrabTarget{
    "grab.target", CheckScope::camera,
    "grabTarget() returns the buffer snapFrame bound and keeps it alive after the "
    "caller lets it go",
    targetKeptAlive,
    "keep the buffer snapFrame was given bound (a counted reference) until the next snap or grab"};
// Allocations made once at the start of a grab pass this check; what fails is a number that grows
// with the frames.
extern const Check kGrabAllocations{
    "grab.allocations", CheckScope::camera,
    "grabbing allocates nothing per frame: neither the framework's allocator "
    "nor operator new",
    noAllocationPerFrame,
    "allocate once, at selection or at the start of a grab, not for each frame"};
