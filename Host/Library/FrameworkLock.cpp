#include <mutex>

#include "HostState.h"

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
}  // namespace veltrane::detail
