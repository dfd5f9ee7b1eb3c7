#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HostState.h"
#include "Qor/FrameGrabberEnv.h"

namespace veltrane::detail {
namespace {
std::mutex& frameworkMutex() {
  static std::mutex mutex;
  return mutex;
}

// How often this thread holds the lock; the mutex is locked once.
thread_local int lockDepth = 0;
}  // namespace

FrameworkLock::FrameworkLock() {
  if (lockDepth++ == 0) frameworkMutex().lock();
}

FrameworkLock::~FrameworkLock() {
  if (--lockDepth == 0) frameworkMutex().unlock();
}

bool FrameworkLock::heldHere() { return lockDepth > 0; }

FrameworkLock::Released::Released() : depth(lockDepth) {
  if (depth == 0) return;
  lockDepth = 0;
  frameworkMutex().unlock();
}

FrameworkLock::Released::~Released() {
  if (depth == 0) return;
  frameworkMutex().lock();
  lockDepth = depth;
}

namespace {
std::mutex waitersMutex;
std::vector<std::thread::id> waiters;
// The lock given up for the wait in hand on this thread.
thread_local std::unique_ptr<FrameworkLock::Released> releasedForWait;

void onDriverWait(int entering) {
  if (entering) {
    {
      std::lock_guard<std::mutex> hold(waitersMutex);
      waiters.push_back(std::this_thread::get_id());
    }
    releasedForWait = std::make_unique<FrameworkLock::Released>();
    return;
  }
  // The lock back first: until then the thread counts as waiting.
  releasedForWait.reset();
  std::lock_guard<std::mutex> hold(waitersMutex);
  auto mine = std::find(waiters.begin(), waiters.end(), std::this_thread::get_id());
  if (mine != waiters.end()) waiters.erase(mine);
}
}  // namespace

void installWaitHook() { QorFrameGrabberEnv::setWaitHook(&onDriverWait); }

bool driverWaits(std::thread::id thread) {
  std::lock_guard<std::mutex> hold(waitersMutex);
  return std::find(waiters.begin(), waiters.end(), thread) != waiters.end();
}
}  // namespace veltrane::detail
