// An open camera: settings, single frames and continuous acquisition.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "HostState.h"
#include "Platform/TickCount.h"

namespace veltrane {
namespace detail {
namespace {
// What the driver's frame callback needs, handed through grabFrames as its
// user data (which the driver never counts).
struct GrabContext : QorObject {
  CameraState* camera = nullptr;
  const GrabOptions* options = nullptr;
  const FrameTarget* target = nullptr;
  const FrameHandler* handler = nullptr;
  std::chrono::steady_clock::time_point started;
  long made = 0;
  // Of the frame in hand.
  long index = 0;
  long skipped = 0;
  std::uint32_t elapsedMs = 0;
  std::int64_t timestampNs = 0;
};

// Milliseconds after the start at which frame k is due, not wrapped: a
// realtime grab waits on the steady clock, which does not wrap.
double dueMs(long k, double fps) { return std::floor(static_cast<double>(k) * 1000.0 / fps); }

std::chrono::steady_clock::time_point dueTime(const GrabContext& grab, long k) {
  // Beyond any wait a process sees (fps is checked to give frame 1 within
  // the 32-bit clock, but k may be large).
  const double ms = std::min(dueMs(k, grab.options->fps), 1e15);
  return grab.started + std::chrono::milliseconds(static_cast<long long>(ms));
}

// Moves the clock to frame k's moment, right before the driver makes it.
void prepareFrame(GrabContext& grab, long k) {
  const GrabOptions& options = *grab.options;
  grab.index = k;
  if (options.realtime)
    QorTickSource::useSystemClock();
  else
    QorTickSource::setVirtual(selectionTick + frameTime(k, options.fps));
  grab.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  grab.elapsedMs = options.realtime ? grab.camera->systemElapsedMs() : frameTime(k, options.fps);
}

// The frame a paced realtime grab makes after `next` - 1: `next` itself
// unless its time has passed, that is unless the frame after it is due
// already; then the first one whose time has not passed.
long firstOnTime(const GrabContext& grab, long next) {
  const double fps = grab.options->fps;
  const double late = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - grab.started)
                          .count();
  // Start two short of the frame at this moment, so that rounding never
  // skips one whose time has not passed; the loop steps to it.
  const double slot = std::floor(late * fps / 1000.0) - 2;
  long k = next;
  if (slot > static_cast<double>(next))
    k = slot < 9e18 ? static_cast<long>(slot) : std::numeric_limits<long>::max() - 1;
  while (k < std::numeric_limits<long>::max() - 1 && dueMs(k + 1, fps) <= late) ++k;
  return k;
}

// Between two frames of grabFrames: hands the frame to the caller's handler
// and sets up the next one, or ends acquisition with freeze().
long onGrabFrame(QorAcquisition& driver, QorBuffer<unsigned char>& frame, QorObject* userData) {
  GrabContext& grab = *static_cast<GrabContext*>(userData);
  CameraState& camera = *grab.camera;
  const GrabOptions& options = *grab.options;
  FrameInfo info;
  info.index = grab.index;
  info.elapsedMs = grab.elapsedMs;
  info.bytes = std::span<unsigned char>(frame.data(), static_cast<size_t>(frame.size()));
  info.timestampNs = grab.timestampNs;
  info.skipped = grab.skipped;
  info.settings = camera.currentSettings();
  if (driver.hasFrameFacts()) {
    info.cameraCounter = driver.frameCounter();
    info.cameraTimestampUs = driver.frameTimestampUs();
  }
  ++grab.made;
  long next = grab.index + 1;
  bool more = true;
  std::span<unsigned char> memory;
  {
    FrameworkLock::Released unlocked;
    more = (*grab.handler)(info) && next != options.frames && !camera.stopRequested;
    if (more && *grab.target) {
      memory = (*grab.target)(next);
      more = !memory.empty() && !camera.stopRequested;
    }
    if (more && options.realtime && options.paced) {
      // A frame is made at its time or not at all: those whose time passed
      // while the caller kept the previous one are skipped and counted.
      const long onTime = firstOnTime(grab, next);
      grab.skipped = onTime - next;
      next = onTime;
      more = options.frames == 0 || next < options.frames;
      // stop() wakes the wait: the grab ends without another frame.
      std::unique_lock<std::mutex> hold(camera.grabMutex);
      if (more)
        camera.grabChanged.wait_until(hold, dueTime(grab, next),
                                      [&] { return camera.stopRequested.load(); });
      more = more && !camera.stopRequested;
    }
  }
  if (!more) {
    driver.freeze();
    return 0;
  }
  if (*grab.target) camera.bindTarget(memory);
  prepareFrame(grab, next);
  return 0;
}

// A failure of the driver while it makes frame `index`, with that said.
Error frameError(QorException* e, const CameraState& camera, long index) {
  return takeError(e).withContext("while making frame " + std::to_string(index) +
                                  " of camera \"" + camera.name + "\"");
}

void checkFrameSize(const CameraState& camera, std::span<unsigned char> frame) {
  const long expected = camera.camera->bufferSize();
  if (static_cast<long long>(frame.size()) == expected) return;
  throw hostError("frameSizeE",
                  "camera \"" + camera.name + "\" makes frames of " + std::to_string(expected) +
                      " bytes; the memory given holds " + std::to_string(frame.size()),
                  __FILE__, __LINE__);
}
}  // namespace

CameraState::~CameraState() {
  FrameworkLock lock;
  closeLocked();
  // The driver may drop its own count of the target on another thread: the
  // count is only ever changed under the lock.
  target = static_cast<QorBuffer<unsigned char>*>(nullptr);
}

void CameraState::checkOpen() const {
  if (!open) throw hostError("cameraClosedE", name, __FILE__, __LINE__);
}

void CameraState::checkIdle() const {
  checkOpen();
  if (grabbing)
    throw hostError("cameraBusyE", "\"" + name + "\" is grabbing; end the grab first", __FILE__,
                    __LINE__);
  if (snapping)
    throw hostError("cameraBusyE",
                    "\"" + name + "\" is making a frame (its driver waits for a trigger)", __FILE__,
                    __LINE__);
}

void CameraState::selectOn(bool system) {
  if (selectedOnSystemClock == system) return;
  if (system)
    QorTickSource::useSystemClock();
  else
    QorTickSource::setVirtual(selectionTick);
  useRootOf(*slot);
  driver().setCamera(*camera);
  selectionNote = driver().selectionNote().c_str();
  selectedOnSystemClock = system;
  systemSelection = std::chrono::steady_clock::now();
}

void CameraState::bindTarget(std::span<unsigned char> frame) {
  checkFrameSize(*this, frame);
  // Bytes beyond the picture are never rewritten by the driver's scroll, yet
  // pass its gain stage on every frame: zero them, so that a frame into this
  // memory is the same whatever it held before. (The library's own grab
  // buffer is bound once; there they keep passing the stage, frame by frame.)
  const long pictureBytes =
      detail::pictureBytes(static_cast<int>(camera->colorType()), static_cast<int>(camera->storage()),
                           camera->size(0), camera->size(1), camera->depth(0));
  const size_t picture = std::min(frame.size(), static_cast<size_t>(pictureBytes));
  std::memset(frame.data() + picture, 0, frame.size() - picture);
  target->adopt(frame.data(), static_cast<QorLong>(frame.size()));
}

// The driver keeps its counted reference to the target; it must not keep the
// caller's memory with it.
void CameraState::releaseTarget() { target->adopt(nullptr, 0); }

void CameraState::snapInto(std::span<unsigned char> frame, bool system, std::uint32_t elapsedMs) {
  checkIdle();
  snapping = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{snapping};
  selectOn(system);
  bindTarget(frame);
  if (system)
    QorTickSource::useSystemClock();
  else
    QorTickSource::setVirtual(selectionTick + elapsedMs);
  try {
    driver().snapFrame(*target);
  } catch (QorException* e) {
    releaseTarget();
    throw frameError(e, *this, 0);
  } catch (...) {
    releaseTarget();
    throw;
  }
  releaseTarget();
}

std::uint32_t CameraState::systemElapsedMs() const {
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days, as a tick count
  // does.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - systemSelection)
                                        .count());
}

std::shared_ptr<const FrameSettings> CameraState::currentSettings() {
  if (!settings) {
    CameraInfo now = describe(*slot, *camera);
    auto made = std::make_shared<FrameSettings>();
    made->generation = settingsGeneration;
    made->gain = std::move(now.gain);
    made->offset = std::move(now.offset);
    made->parameters = std::move(now.parameters);
    settings = std::move(made);
  }
  return settings;
}

void CameraState::settingsChanged() {
  settings.reset();
  ++settingsGeneration;
}

void CameraState::closeLocked() {
  if (!open) return;
  open = false;
  // Cleared only if the slot still names this camera, so that closing does not drop another one's
  // entry.
  if (slot != nullptr && slot->openCamera == this) slot->openCamera = nullptr;
  if (target) releaseTarget();
}
}  // namespace detail

using detail::CameraState;
using detail::FrameworkLock;
using detail::translated;

Camera::Camera(std::shared_ptr<CameraState> state) : state(std::move(state)) {}

CameraState& Camera::live() const {
  if (!state)
    throw hostError("cameraClosedE", "a handle whose camera was moved to another", __FILE__,
                    __LINE__);
  return *state;
}
Camera::Camera(Camera&&) noexcept = default;
Camera& Camera::operator=(Camera&& other) noexcept {
  if (this != &other) {
    try {
      close();
    } catch (const Error& error) {
      detail::report(error);
    }
    state = std::move(other.state);
  }
  return *this;
}

Camera::~Camera() {
  try {
    close();
  } catch (const Error& error) {
    detail::report(error);
  }
}

CameraInfo Camera::info() const {
  CameraState& camera = live();
  FrameworkLock lock;
  return translated([&] {
    camera.checkOpen();
    return detail::describe(*camera.slot, *camera.camera);
  });
}

std::string Camera::selectionNote() const {
  CameraState& camera = live();
  FrameworkLock lock;
  return translated([&] {
    camera.checkOpen();
    return camera.selectionNote;
  });
}

long Camera::frameBytes() const {
  CameraState& camera = live();
  FrameworkLock lock;
  return translated([&] {
    camera.checkOpen();
    return static_cast<long>(camera.camera->bufferSize());
  });
}

void Camera::setGain(const std::vector<float>& gain) {
  CameraState& camera = live();
  FrameworkLock lock;
  translated([&] {
    camera.checkOpen();
    detail::checkChannelCount(*camera.camera, "gain", gain);
    detail::setChannels(camera.driver(), gain, {});
    camera.settingsChanged();
  });
}

void Camera::setOffset(const std::vector<float>& offset) {
  CameraState& camera = live();
  FrameworkLock lock;
  translated([&] {
    camera.checkOpen();
    detail::checkChannelCount(*camera.camera, "offset", offset);
    detail::setChannels(camera.driver(), {}, offset);
    camera.settingsChanged();
  });
}

void Camera::setParameter(const std::string& name, const std::string& value) {
  CameraState& camera = live();
  FrameworkLock lock;
  translated([&] {
    camera.checkOpen();
    camera.camera->getParam(QorString(name.c_str())).setValue(QorString(value.c_str()));
    camera.settingsChanged();
  });
}

void Camera::reset() {
  CameraState& camera = live();
  FrameworkLock lock;
  translated([&] {
    camera.checkOpen();
    const auto defined = camera.slot->definitions.find(camera.camera->name().c_str());
    // Kept by open(), which made this camera.
    if (defined == camera.slot->definitions.end()) return;
    for (const Parameter& parameter : defined->second.parameters) {
      const std::string text = std::holds_alternative<long>(parameter.value)
                                   ? std::to_string(std::get<long>(parameter.value))
                                   : std::get<std::string>(parameter.value);
      camera.camera->getParam(QorString(parameter.name.c_str())).setValue(QorString(text.c_str()));
    }
    detail::setChannels(camera.driver(), defined->second.gain, defined->second.offset);
    camera.settingsChanged();
  });
}

std::shared_ptr<const FrameSettings> Camera::settings() const {
  CameraState& camera = live();
  FrameworkLock lock;
  return translated([&] {
    camera.checkOpen();
    return camera.currentSettings();
  });
}

void Camera::snap(std::span<unsigned char> frame, std::uint32_t elapsedMs) {
  CameraState& camera = live();
  FrameworkLock lock;
  translated([&] { camera.snapInto(frame, false, elapsedMs); });
}

std::vector<unsigned char> Camera::snap(std::uint32_t elapsedMs) {
  std::vector<unsigned char> frame(static_cast<size_t>(frameBytes()));
  snap(frame, elapsedMs);
  return frame;
}

void Camera::snapNow(std::span<unsigned char> frame) {
  CameraState& camera = live();
  FrameworkLock lock;
  translated([&] { camera.snapInto(frame, true, 0); });
}

std::uint32_t Camera::systemElapsedMs() const {
  CameraState& camera = live();
  FrameworkLock lock;
  return camera.systemElapsedMs();
}

long Camera::grab(const GrabOptions& options, const FrameTarget& target,
                  const FrameHandler& handler) {
  CameraState& camera = live();
  // Checked before any arithmetic: frame 1 must fall within the 32-bit clock.
  if (!(options.fps > 0) || !std::isfinite(options.fps) || 1000.0 / options.fps > 4294967295.0 ||
      options.frames < 0) {
    char fps[32];
    std::snprintf(fps, sizeof fps, "%g", options.fps);
    throw hostError("badGrabE",
                    "frames " + std::to_string(options.frames) + ", fps " + fps +
                        ": frames must be 0 or more, fps finite and at least 1000 / (2^32 - 1)",
                    __FILE__, __LINE__);
  }
  // The first frame's memory is asked for before the framework is locked: the
  // caller may wait for it.
  std::span<unsigned char> first;
  if (target) first = target(0);
  std::vector<unsigned char> own;

  FrameworkLock lock;
  return translated([&] {
    camera.checkIdle();
    if (target && first.empty()) return 0L;
    if (!target) {
      own.resize(static_cast<size_t>(camera.camera->bufferSize()));
      first = own;
    }
    camera.selectOn(options.realtime);
    camera.bindTarget(first);
    detail::GrabContext context;
    context.camera = &camera;
    context.options = &options;
    context.target = &target;
    context.handler = &handler;
    context.started = std::chrono::steady_clock::now();
    detail::prepareFrame(context, 0);

    QorAcquisition& driver = camera.driver();
    {
      std::lock_guard<std::mutex> hold(camera.grabMutex);
      camera.grabbing = true;
      camera.stopRequested = false;
      camera.grabThread = std::this_thread::get_id();
    }
    // However the grab ends (a freeze() that fails included), it is over: a
    // close() on another thread waits for exactly this.
    struct Finished {
      CameraState& camera;
      QorAcquisition& driver;
      ~Finished() {
        driver.setGrabCallBack(nullptr);
        camera.releaseTarget();
        std::lock_guard<std::mutex> hold(camera.grabMutex);
        camera.grabbing = false;
        camera.grabChanged.notify_all();
      }
    } finished{camera, driver};
    // After a failure, the freeze that ends acquisition may fail too: that
    // second failure reaches no caller, so it is reported.
    auto freezeAfterFailure = [&] {
      try {
        driver.freeze();
      } catch (QorException* e) {
        detail::report(detail::takeError(e));
      } catch (const std::exception& e) {
        detail::report(hostError("foreignExceptionE", e.what(), __FILE__, __LINE__));
      } catch (QorCancelEx*) {
      }
    };
    driver.setGrabCallBack(detail::onGrabFrame);
    try {
      driver.grabFrames(*camera.target, &context);
    } catch (QorException* e) {
      // The frame in hand failed (the handler's own failures are Errors).
      const Error failure = detail::frameError(e, camera, context.index);
      freezeAfterFailure();
      throw failure;
    } catch (...) {
      // A fault leaves the driver grabbing; nothing more will come.
      freezeAfterFailure();
      throw;
    }
    return static_cast<long>(context.made);
  });
}

namespace detail {
namespace {
// A grab whose driver waits for an outside event (a trigger) is ended by
// freeze(), the framework's cancellation, which the driver's wait honours.
void endDriverWait(CameraState& camera) {
  std::thread::id thread;
  {
    std::lock_guard<std::mutex> hold(camera.grabMutex);
    if (!camera.grabbing) return;
    thread = camera.grabThread;
  }
  if (thread == std::this_thread::get_id() || !driverWaits(thread)) return;
  FrameworkLock lock;
  if (camera.grabbing && camera.open) camera.driver().freeze();
}
}  // namespace
}  // namespace detail

void Camera::stop() {
  CameraState& camera = live();
  {
    std::lock_guard<std::mutex> hold(camera.grabMutex);
    if (!camera.grabbing) return;
    camera.stopRequested = true;
    camera.grabChanged.notify_all();
  }
  detail::endDriverWait(camera);
}

bool Camera::grabbing() const { return state && state->grabbing; }

bool Camera::isOpen() const {
  if (!state) return false;
  FrameworkLock lock;
  return state->open;
}

void Camera::close() {
  if (!state) return;
  // A grab may start between the wait below and taking the framework lock
  // (its start holds the lock until its first frame): closed only when, with
  // the lock held, none runs; otherwise that grab is stopped and waited for
  // too. Closing under a grab would take its frame memory away.
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(state->grabMutex);
      if (state->grabbing) {
        if (state->grabThread == std::this_thread::get_id())
          throw hostError("cameraBusyE",
                          "\"" + state->name + "\" is grabbing; end the grab first", __FILE__,
                          __LINE__);
        state->stopRequested = true;
        state->grabChanged.notify_all();
      }
    }
    detail::endDriverWait(*state);
    {
      std::unique_lock<std::mutex> hold(state->grabMutex);
      state->grabChanged.wait(hold, [&] { return !state->grabbing; });
    }
    FrameworkLock lock;
    if (state->grabbing) continue;
    // A snap whose driver waits for a trigger has let the lock go; the
    // camera is not taken from under it.
    if (state->snapping)
      throw hostError("cameraBusyE",
                      "\"" + state->name + "\" is making a frame (its driver waits for a trigger)",
                      __FILE__, __LINE__);
    state->closeLocked();
    return;
  }
}

}  // namespace veltrane
