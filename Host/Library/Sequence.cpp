// A grab whose frames the caller pulls: grabFrames runs on a thread of its
// own, and its frame callback hands each frame over and waits for the memory
// of the next.
#include <atomic>
#include <chrono>
#include <thread>

#include "HostState.h"

namespace veltrane {
namespace {
// Waits a little for `ready` without sleeping. A frame handed between the
// caller and the grab's thread would otherwise cost two wake-ups, each of
// them tens of microseconds, where a small frame takes a few to make.
template <class Ready>
void spinFor(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (!ready() && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    // Lets a hyperthread sibling (the thread making the frame) run at speed.
    for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}
}  // namespace

// Guarded by the camera's grabMutex, whose grabChanged also wakes the grab
// when the camera is stopped or closed.
struct Sequence::Shared {
  std::shared_ptr<detail::CameraState> camera;
  GrabOptions options;
  std::thread worker;
  std::span<unsigned char> request;
  // Written under the mutex; atomic so that a waiter can spin on them first.
  std::atomic<bool> requested{false};
  std::atomic<bool> delivered{false};
  bool awaiting = false;  // a request stands that no frame has answered yet
  std::atomic<bool> ended{false};
  std::atomic<bool> endRequested{false};
  FrameInfo frame;
  std::exception_ptr failure;

  ~Shared() {
    {
      std::lock_guard<std::mutex> hold(camera->grabMutex);
      endRequested = true;
      // Also wakes a realtime grab waiting for the time of its next frame.
      if (worker.joinable()) camera->stopRequested = true;
      camera->grabChanged.notify_all();
    }
    if (worker.joinable()) worker.join();
  }

  // The memory of the next frame, once asked for; empty when the sequence
  // ends instead.
  std::span<unsigned char> awaitRequest() {
    spinFor([&] { return requested || endRequested || camera->stopRequested; });
    std::unique_lock<std::mutex> hold(camera->grabMutex);
    camera->grabChanged.wait(
        hold, [&] { return requested || endRequested || camera->stopRequested.load(); });
    if (!requested) return {};
    requested = false;
    return request;
  }

  bool deliver(const FrameInfo& made) {
    std::lock_guard<std::mutex> hold(camera->grabMutex);
    frame = made;
    delivered = true;
    camera->grabChanged.notify_all();
    return !endRequested;
  }

  void run() {
    Camera handle(camera);
    try {
      handle.grab(
          options, [&](long) { return awaitRequest(); },
          [&](const FrameInfo& made) { return deliver(made); });
    } catch (...) {
      failure = std::current_exception();
    }
    // The handle only borrowed the camera: closing stays its owner's.
    handle.state.reset();
    std::lock_guard<std::mutex> hold(camera->grabMutex);
    ended = true;
    camera->grabChanged.notify_all();
  }
};

Sequence::Sequence(std::shared_ptr<detail::CameraState> camera, const GrabOptions& options)
    : shared(std::make_shared<Shared>()) {
  shared->camera = std::move(camera);
  shared->options = options;
}

Sequence::Sequence(Sequence&&) noexcept = default;
Sequence& Sequence::operator=(Sequence&&) noexcept = default;
Sequence::~Sequence() = default;

Sequence::Status Sequence::next(std::span<unsigned char> memory,
                                std::chrono::steady_clock::time_point deadline, FrameInfo& made) {
  if (!shared) return Status::ended;
  Shared& s = *shared;
  std::unique_lock<std::mutex> hold(s.camera->grabMutex);
  if (s.ended || s.endRequested) {
    if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
    return Status::ended;
  }
  if (!s.awaiting) {
    if (!s.worker.joinable()) {
      // The camera must be idle now, not only when the thread gets to it.
      hold.unlock();
      {
        detail::FrameworkLock lock;
        detail::translated([&] { s.camera->checkIdle(); });
      }
      hold.lock();
    }
    s.request = memory;
    s.requested = true;
    s.delivered = false;
    s.awaiting = true;
    s.camera->grabChanged.notify_all();
    if (!s.worker.joinable()) s.worker = std::thread([&s] { s.run(); });
  }
  const auto arrived = [&] { return s.delivered || s.ended; };
  hold.unlock();
  spinFor(arrived);
  hold.lock();
  if (deadline == std::chrono::steady_clock::time_point::max())
    s.camera->grabChanged.wait(hold, arrived);
  else if (!s.camera->grabChanged.wait_until(hold, deadline, arrived))
    return Status::pending;
  s.awaiting = false;
  if (s.delivered) {
    s.delivered = false;
    made = s.frame;
    return Status::frame;
  }
  s.requested = false;
  if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
  return Status::ended;
}

std::optional<FrameInfo> Sequence::next(std::span<unsigned char> memory) {
  FrameInfo made;
  if (next(memory, std::chrono::steady_clock::time_point::max(), made) == Status::frame)
    return made;
  return std::nullopt;
}

void Sequence::end() {
  if (!shared) return;
  std::shared_ptr<Shared> ending = std::move(shared);
  // ~Shared asks the grab to end and waits for its thread.
}

Sequence Camera::sequence(const GrabOptions& options) {
  {
    detail::CameraState& camera = live();
    detail::FrameworkLock lock;
    detail::translated([&] { camera.checkIdle(); });
  }
  return Sequence(state, options);
}

}  // namespace veltrane
