// QorSample1Acq's grab control: the grabbing flag's state table, the frame
// callback, cancellation, the target's counting, and what an exception leaves.
#include "DriverFixture.h"

namespace {

std::vector<std::string>& callLog() {
  static std::vector<std::string> calls;
  return calls;
}

// Logs the steps snapFrame and grabFrames take, which reach it only as virtual
// calls on the driver itself; the n-th acquireFrame can be made to fail.
class RecordingDriver : public QorSample1Acq {
public:
  enum class Failure { none, fault, cancel };

  void startGrab(QorBuffer<unsigned char>& buffer) override {
    callLog().push_back("startGrab");
    QorSample1Acq::startGrab(buffer);
  }
  void acquireFrame() override {
    callLog().push_back("acquireFrame");
    if (++frames == failOnFrame) {
      if (failure == Failure::cancel) throw &QorCancelEx::get();
      if (failure == Failure::fault) QOR_RAISE_ARG(QorMessageId("injectedFaultE", 0), "acquireFrame");
    }
    QorSample1Acq::acquireFrame();
  }
  void freeze() override {
    callLog().push_back("freeze");
    QorSample1Acq::freeze();
  }

  int frames = 0;
  int failOnFrame = 0;
  Failure failure = Failure::none;
};

// What the frame callback does on its n-th call (`actOnCall`).
struct CallbackPlan : QorObject {
  enum class Action { nothing, freeze, cancel, fault, snap, uninstall, replace };
  Action action = Action::nothing;
  int actOnCall = 1;
  Frame* snapInto = nullptr;   // Action::snap
  int calls = 0;
  QorAcquisition* seenAcquisition = nullptr;
  Frame* seenFrame = nullptr;
};

long onFrame(QorAcquisition& acquisition, QorBuffer<unsigned char>& frame, QorObject* userData) {
  CallbackPlan& plan = *static_cast<CallbackPlan*>(userData);
  callLog().push_back("callback");
  plan.seenAcquisition = &acquisition;
  plan.seenFrame = &frame;
  // A loop that never ends fails the test instead of hanging it.
  if (++plan.calls >= 100) acquisition.freeze();
  if (plan.calls != plan.actOnCall) return 0;
  switch (plan.action) {
    case CallbackPlan::Action::nothing: break;
    case CallbackPlan::Action::freeze: acquisition.freeze(); break;
    case CallbackPlan::Action::cancel: throw &QorCancelEx::get();
    case CallbackPlan::Action::fault: QOR_RAISE_ARG(QorMessageId("injectedFaultE", 0), "callback");
    case CallbackPlan::Action::snap:
      QorTickSource::advance(1);  // Speed 1000: the snapped frame is one pixel further on
      acquisition.snapFrame(*plan.snapInto);
      break;
    case CallbackPlan::Action::uninstall: acquisition.setGrabCallBack(nullptr); break;
    case CallbackPlan::Action::replace:
      acquisition.setGrabCallBack([](QorAcquisition& a, QorBuffer<unsigned char>&, QorObject*) -> long {
        callLog().push_back("replacement");
        a.freeze();
        return 0;
      });
      break;
  }
  return 0;
}

class GrabControlTest : public DriverFixture {
protected:
  void SetUp() override {
    DriverFixture::SetUp();
    recorder = new RecordingDriver;
    driver = recorder;
    writeImage("grab.raw", bytes({1, 2, 3, 4}));
    driver->setCamera(makeCamera({.file = "grab.raw", .speed = 1000}));
    driver->setGrabCallBack(onFrame);
    callLog().clear();
  }

  RecordingDriver* recorder = nullptr;
  CallbackPlan plan;
};

using Log = std::vector<std::string>;

// Idle and grabbing are the flag's two values. `a` is bound first when the
// driver starts out grabbing; every call gets `b`. Speed 0 frames would hide a
// missing frame, so the clock stands still and the frame is the image itself.
TEST_F(GrabControlTest, GrabbingFlagFollowsTheStateTable) {
  enum class Call { startGrab, snapFrame, grabFrames, freeze };
  const struct {
    const char* name;
    bool grabbingBefore;
    Call call;
    Log steps;
    int grabbingAfter;
    char bound;  // 'a', 'b' or '-' for nothing
    char frameIn;  // the buffer holding a frame, or '-'
  } kCases[] = {
      {"idle startGrab", false, Call::startGrab, {"startGrab"}, 1, 'b', '-'},
      {"idle snapFrame", false, Call::snapFrame, {"startGrab", "acquireFrame", "freeze"}, 0, 'b', 'b'},
      {"idle grabFrames", false, Call::grabFrames,
       {"startGrab", "acquireFrame", "callback", "freeze"}, 0, 'b', 'b'},
      {"idle freeze", false, Call::freeze, {"freeze"}, 0, '-', '-'},
      {"grabbing startGrab: nothing", true, Call::startGrab, {"startGrab"}, 1, 'a', '-'},
      {"grabbing snapFrame: into a, then frozen", true, Call::snapFrame,
       {"startGrab", "acquireFrame", "freeze"}, 0, 'a', 'a'},
      {"grabbing grabFrames: nothing", true, Call::grabFrames, {}, 1, 'a', '-'},
      {"grabbing freeze", true, Call::freeze, {"freeze"}, 0, 'a', '-'},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    driver = new RecordingDriver;  // nothing bound yet
    driver->setCamera(makeCamera({.file = "grab.raw"}));
    driver->setGrabCallBack(onFrame);
    Frame& a = newFrame();
    Frame& b = newFrame();
    if (c.grabbingBefore) driver->startGrab(a);
    callLog().clear();
    plan = CallbackPlan{};
    plan.action = CallbackPlan::Action::freeze;

    switch (c.call) {
      case Call::startGrab: driver->startGrab(b); break;
      case Call::snapFrame: driver->snapFrame(b); break;
      case Call::grabFrames: driver->grabFrames(b, &plan); break;
      case Call::freeze: driver->freeze(); break;
    }

    EXPECT_EQ(c.steps, callLog());
    EXPECT_EQ(c.grabbingAfter, driver->grabbing());
    EXPECT_TRUE(targetIs(c.bound == 'a' ? &a : c.bound == 'b' ? &b : nullptr));
    // A bound buffer is sized to the image; one not bound is left alone.
    EXPECT_EQ(c.bound == 'b' ? 4 : 0, b.size());
    if (c.frameIn != '-') {
      EXPECT_EQ(bytes({1, 2, 3, 4}), contentOf(c.frameIn == 'a' ? a : b));
    }
  }
}

TEST_F(GrabControlTest, CallbackFreezingOnItsNthCallEndsAfterNFrames) {
  for (int n : {1, 2, 5}) {
    SCOPED_TRACE(n);
    recorder->frames = 0;
    plan = CallbackPlan{};
    plan.action = CallbackPlan::Action::freeze;
    plan.actOnCall = n;
    Frame& frame = newFrame();
    driver->grabFrames(frame, &plan);
    EXPECT_EQ(n, recorder->frames);
    EXPECT_EQ(n, plan.calls);
    EXPECT_EQ(0, driver->grabbing());
    // The callback is given the driver, the caller's buffer and the user data.
    EXPECT_EQ(static_cast<QorAcquisition*>(recorder), plan.seenAcquisition);
    EXPECT_EQ(&frame, plan.seenFrame);
  }
}

// A cancellation from the callback or from acquireFrame ends the loop at
// once; the driver freezes and returns normally. The frame made before it
// stays in the target.
TEST_F(GrabControlTest, CancellationEndsTheLoopWithFreezeAndANormalReturn) {
  const struct {
    const char* name;
    int callbackCancelsOnCall;  // or 0
    int acquireCancelsOnFrame;  // or 0
    Log steps;
  } kCases[] = {
      {"callback, first call", 1, 0, {"startGrab", "acquireFrame", "callback", "freeze"}},
      {"callback, second call", 2, 0,
       {"startGrab", "acquireFrame", "callback", "acquireFrame", "callback", "freeze"}},
      {"acquireFrame, second frame", 0, 2,
       {"startGrab", "acquireFrame", "callback", "acquireFrame", "freeze"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    callLog().clear();
    recorder->frames = 0;
    recorder->failOnFrame = c.acquireCancelsOnFrame;
    recorder->failure = RecordingDriver::Failure::cancel;
    plan = CallbackPlan{};
    plan.action = c.callbackCancelsOnCall != 0 ? CallbackPlan::Action::cancel
                                               : CallbackPlan::Action::nothing;
    plan.actOnCall = c.callbackCancelsOnCall;
    Frame& frame = newFrame();
    EXPECT_NO_THROW(driver->grabFrames(frame, &plan));
    EXPECT_EQ(c.steps, callLog());
    EXPECT_EQ(0, driver->grabbing());
    EXPECT_EQ(bytes({1, 2, 3, 4}), contentOf(frame));
  }
}

// From inside the callback, snapFrame binds nothing: its frame goes into the
// running grab's buffer, and its freeze ends the loop once the callback
// returns.
TEST_F(GrabControlTest, SnapFrameFromTheCallbackWritesTheRunningBufferAndEndsTheLoop) {
  Frame& running = newFrame();
  Frame& other = newFrame();
  plan.action = CallbackPlan::Action::snap;
  plan.snapInto = &other;
  driver->grabFrames(running, &plan);
  EXPECT_EQ((Log{"startGrab", "acquireFrame", "callback", "startGrab", "acquireFrame", "freeze"}),
            callLog());
  EXPECT_EQ(bytes({2, 3, 4, 1}), contentOf(running)) << "the snapped frame, one pixel on";
  EXPECT_EQ(0, other.size());
  EXPECT_EQ(1, other.referenceCount()) << "the argument was never bound";
  EXPECT_TRUE(targetIs(&running));
  EXPECT_EQ(0, driver->grabbing());
}

// The callback is fetched for every frame: one that installs another is
// followed by the other from the next frame on.
TEST_F(GrabControlTest, CallbackIsFetchedAgainForEveryFrame) {
  plan.action = CallbackPlan::Action::replace;
  driver->grabFrames(newFrame(), &plan);
  EXPECT_EQ((Log{"startGrab", "acquireFrame", "callback", "acquireFrame", "replacement", "freeze"}),
            callLog());
}

// Without a callback nothing could end the loop: grabFrames is refused before
// anything is bound, and a callback removed while grabbing ends it frozen.
TEST_F(GrabControlTest, GrabFramesWithoutACallbackIsRefused) {
  driver->setName(QorString("Sample driver"));
  driver->setGrabCallBack(nullptr);
  Frame& frame = newFrame();
  std::string argument;
  EXPECT_EQ("noCallbackE", raisedKey([&] { driver->grabFrames(frame, &plan); },
                                     [&](const QorException& e) { argument = e.argument().c_str(); }));
  EXPECT_NE(std::string::npos, argument.find("\"Sample driver\"")) << argument;
  EXPECT_TRUE(callLog().empty());
  EXPECT_TRUE(targetIs(nullptr));
  EXPECT_EQ(1, frame.referenceCount());
  EXPECT_EQ(0, driver->grabbing());

  driver->setGrabCallBack(onFrame);
  plan.action = CallbackPlan::Action::uninstall;
  EXPECT_RAISES("noCallbackE", driver->grabFrames(frame, &plan));
  EXPECT_EQ((Log{"startGrab", "acquireFrame", "callback", "acquireFrame", "freeze"}), callLog());
  EXPECT_EQ(0, driver->grabbing());
}

// Any exception other than a cancellation inside grabFrames leaves snapFrame or
// grabFrames frozen and passes on; a cancellation inside snapFrame passes on
// too. Afterwards snapFrame binds its own buffer again. (With the flag left
// set, the next snapFrame would write into the old buffer.)
TEST_F(GrabControlTest, ExceptionLeavingSnapOrGrabLeavesAcquisitionFrozen) {
  using Failure = RecordingDriver::Failure;
  const struct {
    const char* name;
    bool grab;
    Failure acquireFailure;
    int failOnFrame;
    bool callbackFault;
    const char* raised;  // key, or "cancel"
  } kCases[] = {
      {"snapFrame, frame fails", false, Failure::fault, 1, false, "injectedFaultE"},
      {"snapFrame, frame cancelled", false, Failure::cancel, 1, false, "cancel"},
      {"grabFrames, third frame fails", true, Failure::fault, 3, false, "injectedFaultE"},
      {"grabFrames, callback fails", true, Failure::none, 0, true, "injectedFaultE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder->frames = 0;
    recorder->failure = c.acquireFailure;
    recorder->failOnFrame = c.failOnFrame;
    plan = CallbackPlan{};
    plan.action = c.callbackFault ? CallbackPlan::Action::fault : CallbackPlan::Action::nothing;
    Frame& first = newFrame();
    std::string raised;
    try {
      raised = raisedKey([&] {
        if (c.grab)
          driver->grabFrames(first, &plan);
        else
          driver->snapFrame(first);
      });
    } catch (QorCancelEx* cancelled) {
      EXPECT_EQ(&QorCancelEx::get(), cancelled);
      raised = "cancel";
    }
    EXPECT_EQ(c.raised, raised);
    EXPECT_EQ(0, driver->grabbing());

    recorder->failure = Failure::none;
    Frame& next = newFrame();
    driver->snapFrame(next);
    EXPECT_TRUE(targetIs(&next));
    EXPECT_EQ(bytes({1, 2, 3, 4}), contentOf(next));
  }
}

// The driver holds one count of the bound buffer: binding it again takes no
// second one; binding another moves the count; a buffer that is not counted
// is refused before acquisition starts; destruction gives the count back.
TEST_F(GrabControlTest, TargetIsCountedOnceAndMovedOnRebinding) {
  EXPECT_TRUE(targetIs(nullptr));
  Frame& a = newFrame();
  Frame& b = newFrame();
  driver->startGrab(a);
  driver->freeze();
  driver->startGrab(a);
  driver->freeze();
  EXPECT_EQ(2, a.referenceCount());

  driver->startGrab(b);
  driver->freeze();
  EXPECT_EQ(1, a.referenceCount());
  EXPECT_EQ(2, b.referenceCount());
  {
    const QorTSmartP<Frame> handedOut = driver->grabTarget();
    EXPECT_TRUE(handedOut == static_cast<const Frame*>(&b));
    EXPECT_EQ(3, b.referenceCount());
  }
  EXPECT_EQ(2, b.referenceCount());

  Frame notCounted;
  EXPECT_RAISES("staticObjectE", driver->startGrab(notCounted));
  EXPECT_EQ(0, driver->grabbing());
  EXPECT_TRUE(targetIs(&b));

  driver = static_cast<QorSample1Acq*>(nullptr);
  EXPECT_EQ(1, b.referenceCount());
}

}  // namespace
