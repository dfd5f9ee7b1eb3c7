/*
 * Runs the one acquisition thread behind the live view and hands its frames to the viewers. The
 * grab thread copies what the library makes into a new LiveFrame and publishes it on the board,
 * where readers wait for a sequence above the one they have. The camera is opened, closed and
 * stopped under `control`, which the grab thread does not take, so a caller can join that thread
 * while holding it. `pacing` guards the request to stop, and `status` the failure the thread
 * leaves behind.
 */
#include "LiveCamera.h"

#include "JpegEncoder.h"
#include "Veltrane/Images.h"

const std::vector<unsigned char>& LiveFrame::jpeg() const {
  // Viewers share a frame, so one of them encodes while the others wait for its result; should
  // encoding throw, the next caller tries again. The encoder is kept per thread because it reuses
  // a buffer, which two threads must not fill at once.
  std::call_once(jpegOnce, [this] {
    thread_local JpegEncoder encoder;
    jpegBytes = encoder.encode(veltrane::frameImage(camera, bytes, "the live view"));
  });
  return jpegBytes;
}

void FrameBoard::publish(std::shared_ptr<const LiveFrame> next) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    frame = std::move(next);
  }
  changed.notify_all();
}

std::shared_ptr<const LiveFrame> FrameBoard::latest() const {
  std::lock_guard<std::mutex> hold(mutex);
  return frame;
}

std::shared_ptr<const LiveFrame> FrameBoard::waitNewer(std::uint64_t seen,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mutex);
  changed.wait_for(hold, timeout, [&] { return isClosed || (frame && frame->sequence > seen); });
  // A timeout and a closed board both give null, so a caller that must tell them apart asks
  // closed() as well.
  if (isClosed || !frame || frame->sequence <= seen) return nullptr;
  return frame;
}

void FrameBoard::close() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    isClosed = true;
  }
  changed.notify_all();
}

bool FrameBoard::closed() const {
  std::lock_guard<std::mutex> hold(mutex);
  return isClosed;
}

LiveCamera::LiveCamera(veltrane::Installation& inst, const LiveOptions& options)
    : inst(inst), options(options), all(inst.cameras()) {}

LiveCamera::~LiveCamera() { shutDown(); }

void LiveCamera::select(const veltrane::OpenOptions& selection) {
  std::lock_guard<std::mutex> hold(control);
  if (board.closed()) return;
  std::optional<veltrane::OpenOptions> previous;
  if (camera) {
    stopGrab();
    // What brings the previous camera back should the new one refuse.
    const veltrane::CameraInfo info = camera->info();
    previous.emplace();
    previous->camera = info.name;
    previous->driver = info.driver;
    previous->gain = info.gain;
    previous->offset = info.offset;
    if (const veltrane::Parameter* speed = info.parameter("Speed"))
      if (const long* value = std::get_if<long>(&speed->value))
        previous->parameters.emplace_back("Speed", std::to_string(*value));
    camera->close();
    camera.reset();
  }
  try {
    camera.emplace(inst.open(selection));
  } catch (...) {
    if (previous) {
      camera.emplace(inst.open(*previous));
      startGrab();
    }
    throw;
  }
  // Counted before startGrab(), so that the new grab's first frame already carries the new number.
  ++settingsCount;
  startGrab();
}

std::uint64_t LiveCamera::change(const LiveSettings& settings) {
  std::lock_guard<std::mutex> hold(control);
  if (!camera)
    throw veltrane::hostError("noCameraE", "", __FILE__, __LINE__);
  const veltrane::CameraInfo before = camera->info();
  try {
    if (settings.gain) camera->setGain(*settings.gain);
    if (settings.offset) camera->setOffset(*settings.offset);
    if (settings.speed) camera->setParameter("Speed", *settings.speed);
  } catch (...) {
    // Set back in the same order; values the camera had are values it takes.
    camera->setGain(before.gain);
    camera->setOffset(before.offset);
    if (const veltrane::Parameter* speed = before.parameter("Speed"))
      if (const long* value = std::get_if<long>(&speed->value))
        camera->setParameter("Speed", std::to_string(*value));
    throw;
  }
  // Raised once the setters have returned, so a frame that carries this number was made with the
  // settings in place.
  return ++settingsCount;
}

void LiveCamera::freeze() {
  std::lock_guard<std::mutex> hold(control);
  stopGrab();
}

void LiveCamera::resume() {
  std::lock_guard<std::mutex> hold(control);
  if (!camera) throw veltrane::hostError("noCameraE", "", __FILE__, __LINE__);
  if (board.closed() || (grabber.joinable() && !grabEnded)) return;
  // Assigning a new std::thread over one that is still joinable would terminate the program.
  if (grabber.joinable()) grabber.join();  // ended on its own
  startGrab();
}

std::optional<veltrane::CameraInfo> LiveCamera::current() const {
  std::lock_guard<std::mutex> hold(control);
  if (!camera) return std::nullopt;
  return camera->info();
}

bool LiveCamera::running() const {
  std::lock_guard<std::mutex> hold(control);
  return grabber.joinable() && !grabEnded;
}

std::optional<veltrane::Error> LiveCamera::failure() const {
  std::lock_guard<std::mutex> hold(status);
  return grabFailure;
}

void LiveCamera::shutDown() {
  std::lock_guard<std::mutex> hold(control);
  stopGrab();
  // From here select() and resume() return without starting anything, so no grab can begin after
  // the shutdown.
  board.close();
  if (camera) {
    camera->close();
    camera.reset();
  }
}

void LiveCamera::startGrab() {
  {
    std::lock_guard<std::mutex> hold(status);
    grabFailure.reset();
  }
  {
    std::lock_guard<std::mutex> hold(pacing);
    stopping = false;
  }
  // Set before the thread starts: set after it, this could overwrite the true left by a grab that
  // failed at once.
  grabEnded = false;
  grabber = std::thread(&LiveCamera::grabLoop, this, camera->info());
}

void LiveCamera::stopGrab() {
  // With no thread there may be no camera either, as in a shutdown before the first select, and
  // `camera` is used below.
  if (!grabber.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(pacing);
    stopping = true;
  }
  paced.notify_all();
  camera->stop();
  grabber.join();
}

void LiveCamera::grabLoop(veltrane::CameraInfo layout) {
  // The view paces the frames itself, on either clock: so the settings
  // number a frame carries is read just before it is made, and a change
  // shows in the very next frame's label.
  const veltrane::GrabOptions grab{.frames = 0, .fps = options.fps,
                                   .realtime = !options.virtualClock, .paced = false};
  const auto started = std::chrono::steady_clock::now();
  // Read before the grab for its first frame, then after each wait for the next one. A change that
  // lands while a frame is being made is thus claimed only by the frame after it.
  std::uint64_t settingsInFrame = settingsCount;
  try {
    camera->grab(grab, {}, [&](const veltrane::FrameInfo& made) {
      auto frame = std::make_shared<LiveFrame>();
      // Runs on across grabs, so a reader waiting for a sequence above its own also gets the first
      // frame after a new selection.
      frame->sequence = ++sequence;
      frame->index = made.index;
      frame->elapsedMs = made.elapsedMs;
      frame->settings = settingsInFrame;
      frame->camera = layout;
      frame->bytes.assign(made.bytes.begin(), made.bytes.end());
      frame->info = made;
      frame->info.bytes = {};
      board.publish(std::move(frame));
      // Camera::stop() reaches a grab that runs; a freeze asked for while
      // this one was still starting is seen here.
      std::unique_lock<std::mutex> hold(pacing);
      // The deadline counts from the start of the grab, not from the last frame, so one late frame
      // does not shift the ones after it.
      paced.wait_until(hold,
                       started + std::chrono::milliseconds(
                                     veltrane::frameTimeMs(made.index + 1, options.fps)),
                       [&] { return stopping; });
      // Changes made up to here are in the next frame: it is made as soon
      // as this handler returns.
      settingsInFrame = settingsCount;
      return !stopping;
    });
  } catch (const veltrane::Error& error) {
    std::lock_guard<std::mutex> hold(status);
    grabFailure = error;
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> hold(status);
    grabFailure = veltrane::Error(error.what(), "", "", 0);
  }
  grabEnded = true;
}
