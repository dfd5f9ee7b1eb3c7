// A grab whose frames the caller pulls: grabFrames runs on a thread of its
// own, and its frame callback hands each frame over and waits for the memory
// of the next.
#include <thread>

#include "HostState.h"

namespace veltrane {

// Guarded by the camera's grabMutex, whose grabChanged also wakes the grab
// when the camera is stopped or closed.
struct Sequence::Shared {
  std::shared_ptr<detail::CameraState> camera;
  GrabOptions options;
  std::thread worker;
  std::span<unsigned char> request;
  bool requested = false;
  bool delivered = false;
  bool ended = false;
  bool endRequested = false;
  FrameInfo frame;
  std::exception_ptr failure;

  ~Shared() {
    {
      std::lock_guard<std::mutex> hold(camera->grabMutex);
      endRequested = true;
      camera->grabChanged.notify_all();
    }
    if (worker.joinable()) worker.join();
  }

  // The memory of the next frame, once asked for; empty when the sequence
  // ends instead.
  std::span<unsigned char> awaitRequest() {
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

std::optional<FrameInfo> Sequence::next(std::span<unsigned char> memory) {
  if (!shared) return std::nullopt;
  Shared& s = *shared;
  std::unique_lock<std::mutex> hold(s.camera->grabMutex);
  if (s.ended || s.endRequested) {
    if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
    return std::nullopt;
  }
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
  s.camera->grabChanged.notify_all();
  if (!s.worker.joinable()) s.worker = std::thread([&s] { s.run(); });
  s.camera->grabChanged.wait(hold, [&] { return s.delivered || s.ended; });
  if (s.delivered) {
    s.delivered = false;
    return s.frame;
  }
  s.requested = false;
  if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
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
