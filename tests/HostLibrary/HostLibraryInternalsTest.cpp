// The embedding library's state from inside: the framework's reference
// counts change under the framework lock only, and a close never takes a
// running grab's frame memory away.
#include <atomic>
#include <chrono>
#include <thread>

#include "HostState.h"
#include "HostTestSupport.h"
#include "Qor/Raise.h"

namespace {

// A frame target that notes whether the lock was held when it went.
struct WatchedTarget : QorBuffer<unsigned char> {
  explicit WatchedTarget(std::atomic<int>& lockedAtEnd) : lockedAtEnd(lockedAtEnd) {}
  ~WatchedTarget() override { lockedAtEnd = veltrane::detail::FrameworkLock::heldHere() ? 1 : 0; }
  std::atomic<int>& lockedAtEnd;
};

// The driver may drop its own count of the target on another thread, under
// the lock: the camera's last count must go under it too.
TEST(HostLibraryInternalsTest, ACameraReleasesItsFrameTargetUnderTheLock) {
  std::atomic<int> lockedAtEnd{-1};
  {
    auto camera = std::make_shared<veltrane::detail::CameraState>();
    camera->open = false;
    camera->target = new WatchedTarget(lockedAtEnd);
  }
  EXPECT_EQ(1, lockedAtEnd.load());
}

// A close that comes while a grab starts: it passed its look at the grab
// before the grab began and then waited for the lock, which the starting
// grab holds until its first frame's handler. The close must then stop the
// grab and wait for it, not take the frame memory from under the driver.
TEST(HostLibraryInternalsTest, ACloseThatRacesAStartingGrabWaitsForIt) {
  HostRoot root;
  ASSERT_TRUE(root.made());
  root.writeCameraFile("[[camera]]\nname = \"g8\"\ncolor-type = 1\nwidth = 7\nheight = 3\n"
                       "depth = 8\n[camera.parameters]\nFile = \"g8.raw\"\n");
  root.writeImage("g8.raw", noise(21, 1));
  veltrane::Installation inst({.root = root.path(), .modules = {SAMPLE_MODULE}});
  veltrane::Camera cam = inst.open({.camera = "g8"});

  std::atomic<bool> closed{false};
  long made = 0;
  std::optional<veltrane::Error> failure;
  // Held by this thread: the close waits for it after finding no grab, and
  // the grab (on this thread too) starts under it.
  std::optional<veltrane::detail::FrameworkLock> lock(std::in_place);
  std::thread closer([&] {
    cam.close();
    closed = true;
  });
  // Time for the closer to reach the lock; the test holds whatever the order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  try {
    made = cam.grab({.frames = 5, .fps = 10}, {}, [&](const veltrane::FrameInfo&) {
      // The lock is released while the handler runs: a close that takes it
      // now and closes would close under the grab.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    });
  } catch (const veltrane::Error& error) {
    failure = error;
  }
  EXPECT_FALSE(closed.load()) << "closed while this thread holds the lock";
  lock.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_GE(made, 1);
  EXPECT_LT(made, 5) << "the close stops the grab";
  EXPECT_FALSE(cam.isOpen());
}

// What leaves a framework call becomes one keyed Error: a framework exception
// keeps its key and line, the framework's cancellation gets the library's key,
// and the library's own Error passes as it was raised.
TEST(HostLibraryInternalsTest, TranslatedCallsRaiseKeyedErrorsOnly) {
  using veltrane::detail::translated;
  const struct {
    const char* what;
    void (*raise)();
    const char* key;
  } kCases[] = {
      {"framework exception",
       [] { QOR_RAISE_ARG(QorMessageId("noSuchCameraE", 0), QorString("g9")); }, "noSuchCameraE"},
      {"cancellation", [] { throw &QorCancelEx::get(); }, "cancelledE"},
      {"library error", [] { throw veltrane::hostError("frameSizeE", "7 bytes", "here.cpp", 12); },
       "frameSizeE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      translated(c.raise);
      ADD_FAILURE() << "nothing raised";
    } catch (const veltrane::Error& error) {
      EXPECT_EQ(c.key, error.key());
      EXPECT_FALSE(error.text().empty());
      EXPECT_FALSE(error.source().empty());
      EXPECT_GT(error.line(), 0);
    }
  }
}
}  // namespace
