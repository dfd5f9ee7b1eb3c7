/*
 * Implements the Python-facing camera, its frame iterator and the records they hand out on top of
 * the library's Camera and Sequence. Python arguments are converted while the GIL is held, and it
 * is then released around library calls that may wait. snap and snapBytes have the camera fill an
 * array directly, while snapNow and FrameIterator::next run a Sequence and wait for it in
 * awaitFrame. A grab's state is an Iteration, owned by its iterator, known to the camera through a
 * weak pointer and guarded by `turn`; `scratch` is guarded by scratchTurn. Threads wait for either
 * mutex with the GIL released, since its holder may need the GIL to finish.
 */
#include "PythonHost.h"

#include <chrono>
#include <cstring>

#include "Conversions.h"
#include "Veltrane/Json.h"

namespace veltrane::python {
namespace {
using Clock = std::chrono::steady_clock;

// fromJson gives a list; as a tuple it cannot be edited in place, which would look like a change
// of the camera's setting.
py::tuple tupleOf(const nlohmann::ordered_json& values) { return py::tuple(fromJson(values)); }

// Assigning to an item of the proxy raises TypeError. The mappings passed in are fresh copies, so
// the view does not follow later changes of the camera.
py::object readOnly(py::object mapping) {
  return py::module_::import("types").attr("MappingProxyType")(std::move(mapping));
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string reprOf(py::handle value) { return py::repr(value); }

// Ends the sequence, which waits for its thread, with the GIL released.
void endReleased(std::optional<Sequence>& sequence) {
  py::gil_scoped_release unlocked;
  sequence.reset();
}

// The next frame of `sequence` into `memory`, waited for in slices with the
// GIL released: between them Ctrl-C (KeyboardInterrupt and any other
// signal's exception), `closing` and the timeout end the sequence. Also
// ended when the grab ends of itself.
bool awaitFrame(std::optional<Sequence>& sequence, std::span<unsigned char> memory,
                std::optional<double> timeout, const std::atomic<bool>* closing,
                const std::string& camera, FrameInfo& made) {
  // The cap of 1e9 seconds, some 31 years, keeps a huge timeout from overflowing the clock's
  // integer count: it is 1e18 ns, within 64 bits. No timeout becomes the latest time point.
  const Clock::time_point deadline =
      timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::min(*timeout, 1e9)))
              : Clock::time_point::max();
  for (;;) {
    Sequence::Status status = Sequence::Status::ended;
    {
      py::gil_scoped_release unlocked;
      const Clock::time_point slice = Clock::now() + std::chrono::milliseconds(20);
      try {
        // The wait ends at the slice or the deadline, whichever is earlier, so a timeout of 5 ms
        // is not stretched to 20. Even a timeout of 0 gets one call before the deadline is tested.
        status = sequence->next(memory, std::min(deadline, slice), made);
      } catch (...) {
        sequence.reset();  // a failure ends the sequence
        throw;
      }
      // Done inside this block because ending the sequence waits for its thread, which must not
      // happen with the GIL held.
      if (status == Sequence::Status::ended) sequence.reset();
    }
    // Tested before `closing` and the timeout, so a frame that has been made is still delivered.
    if (status == Sequence::Status::frame) return true;
    if (status == Sequence::Status::ended) return false;
    if (closing != nullptr && *closing) {
      endReleased(sequence);
      return false;
    }
    // Python runs its signal handlers in the main thread only; elsewhere this returns 0. Nonzero
    // means that a handler raised, and that exception is passed on once the sequence has ended.
    if (PyErr_CheckSignals() != 0) {
      endReleased(sequence);
      throw py::error_already_set();
    }
    if (Clock::now() >= deadline) {
      endReleased(sequence);
      char waited[32];
      // `timeout` has a value here: without one the deadline is the clock's maximum, which is not
      // reached.
      std::snprintf(waited, sizeof waited, "%g", *timeout);
      PyErr_SetString(PyExc_TimeoutError, ("no frame of camera \"" + camera + "\" within " +
                                           waited + " s (timeout)")
                                              .c_str());
      throw py::error_already_set();
    }
  }
}
}  // namespace

Installation makeInstallation(py::handle root, py::handle modules) {
  // The options are read from Python objects, so they are complete before the GIL is released.
  InstallationOptions options;
  if (!root.is_none()) options.root = pathText(root, "root");
  options.modules = pathList(modules, "modules");
  py::gil_scoped_release unlocked;  // modules load and read their files
  return Installation(options);
}

py::list driverList(const Installation& installation) {
  // Declared outside the block so that the list, filled without the GIL, can be turned into Python
  // objects after it is back.
  std::vector<DriverInfo> drivers;
  {
    py::gil_scoped_release unlocked;  // waits for the framework
    drivers = installation.drivers();
  }
  return fromJson(toJson(drivers));
}

py::list cameraList(const Installation& installation) {
  std::vector<CameraInfo> cameras;
  {
    py::gil_scoped_release unlocked;
    cameras = installation.cameras();
  }
  return fromJson(toJson(cameras));
}

std::string installationRepr(const Installation& installation) {
  const size_t modules = installation.modules().size();
  return "<veltrane.Installation " + quoted(installation.root()) + " with " +
         std::to_string(modules) + (modules == 1 ? " module>" : " modules>");
}

PythonSettings::PythonSettings(const FrameSettings& settings)
    : generation(settings.generation) {
  // A CameraInfo with just these three fields filled goes through the same toJson as the camera's
  // own, so both read alike in Python.
  CameraInfo described;
  described.gain = settings.gain;
  described.offset = settings.offset;
  described.parameters = settings.parameters;
  gain = tupleOf(toJson(described)["gain"]);
  offset = tupleOf(toJson(described)["offset"]);
  parameters = readOnly(fromJson(toJson(described)["parameters"]));
}

std::string PythonSettings::repr() const {
  // The proxy is copied into a plain dict so that the text shows {...} and not
  // mappingproxy({...}).
  return "<veltrane.Settings " + std::to_string(generation) + ": gain " + reprOf(gain) +
         ", offset " + reprOf(offset) + ", parameters " +
         reprOf(py::dict(parameters)) + ">";
}

py::object PythonFrame::metadata() const { return fromJson(frameMetadata(info, *camera)); }

std::string PythonFrame::repr() const {
  std::string text = "<veltrane.Frame " + std::to_string(info.index) + " of camera " +
                     quoted(camera->name) + " at " + std::to_string(info.elapsedMs) + " ms, " +
                     reprOf(array.attr("shape")) + " " + std::string(py::str(array.dtype()));
  if (info.skipped > 0) text += ", " + std::to_string(info.skipped) + " skipped before it";
  return text + ">";
}

// The layout is read from `camera`, which therefore has to be initialised before it. The mutex
// sits behind a pointer because a std::mutex cannot be moved and this object is returned by value.
PythonCamera::PythonCamera(Camera opened)
    : camera(std::make_shared<Camera>(std::move(opened))),
      layout(FrameLayout::of(camera->info())),
      scratchTurn(std::make_unique<std::mutex>()) {}

PythonCamera::~PythonCamera() {
  // `camera` is null in an object that has been moved from. Without the GIL there is nothing to
  // release, and the pointer goes with the other members.
  if (!camera || !PyGILState_Check()) return;
  // The close waits for the framework and for a grab of another thread.
  py::gil_scoped_release unlocked;
  // Let go here, while the GIL is released, and not by the member's own destruction, which would
  // come after it is taken back.
  camera.reset();
}

CameraInfo PythonCamera::described() const {
  py::gil_scoped_release unlocked;
  return camera->info();
}

// A loop left by `break` can leave its iterator alive with the grab still running; this ends that
// grab before the camera is used anew. The iterator's next call then finds no sequence and stops.
void PythonCamera::endSuspendedIteration() {
  const std::shared_ptr<Iteration> earlier = iteration.lock();
  if (!earlier) return;
  py::gil_scoped_release unlocked;
  // A held `turn` means that another thread is inside next(), so the iteration is not suspended
  // and is left alone. Declared after `unlocked`, the lock is let go before the GIL is taken back.
  std::unique_lock<std::mutex> hold(earlier->turn, std::try_to_lock);
  if (hold) earlier->sequence.reset();
}

void PythonCamera::snapInto(py::array& memory, std::uint32_t elapsedMs) {
  const std::span<unsigned char> frame = frameBytesOf(memory);
  py::gil_scoped_release unlocked;
  // Memory allocated here has the full frame size, so the camera writes straight into it. Only a
  // caller's `out` can be smaller.
  if (frame.size() == static_cast<size_t>(layout.frameBytes)) {
    camera->snap(frame, elapsedMs);
    return;
  }
  // A picture given for a frame buffer larger than it.
  std::lock_guard<std::mutex> hold(*scratchTurn);
  scratch.resize(static_cast<size_t>(layout.frameBytes));
  camera->snap(scratch, elapsedMs);
  // The picture is the first part of the frame, and frame.size() is its length, as checkOut made
  // sure; the padding stays behind in `scratch`.
  std::memcpy(frame.data(), scratch.data(), frame.size());
}

py::array PythonCamera::snap(py::handle elapsedMs, py::handle out) {
  // Converted first, so a bad elapsed_ms leaves a suspended iteration running.
  const std::uint32_t ms = milliseconds(elapsedMs, "elapsed_ms");
  endSuspendedIteration();
  if (!out.is_none()) {
    checkOut(layout, out);
    py::array memory = py::reinterpret_borrow<py::array>(out);
    snapInto(memory, ms);
    return memory;
  }
  py::array memory = newPictureMemory(layout);
  snapInto(memory, ms);
  return pictureIn(layout, std::move(memory));
}

py::array PythonCamera::snapNow(py::handle timeout, py::handle out) {
  const std::optional<double> limit = seconds(timeout, "timeout");
  if (!out.is_none()) checkOut(layout, out);
  endSuspendedIteration();
  checkPicture(layout);
  const bool given = !out.is_none();
  const bool padded = layout.frameBytes != layout.pictureBytes;
  py::array memory = given ? py::reinterpret_borrow<py::array>(out) : newPictureMemory(layout);
  // One frame of a realtime grab made at once: its wait can be interrupted.
  std::optional<Sequence> sequence;
  {
    py::gil_scoped_release unlocked;
    sequence.emplace(camera->sequence({.frames = 1, .realtime = true, .paced = false}));
  }
  // Locked only when `scratch` is used, and then held until the picture has been copied out of it,
  // so that another thread cannot overwrite the frame.
  std::unique_lock<std::mutex> hold(*scratchTurn, std::defer_lock);
  std::span<unsigned char> target = frameBytesOf(memory);
  if (given && padded) {
    // Another snapNow may hold the mutex while it waits for a frame and needs the GIL between
    // slices; waiting here with the GIL held would block both.
    py::gil_scoped_release unlocked;
    hold.lock();
    scratch.resize(static_cast<size_t>(layout.frameBytes));
    target = scratch;
  }
  FrameInfo made;
  const bool frame = awaitFrame(sequence, target, limit, nullptr, layout.camera, made);
  // After a frame the sequence is still there, though only one was asked for. awaitFrame resets it
  // itself when it returns false.
  if (sequence) endReleased(sequence);
  if (!frame)
    throw hostError("grabEndedE", "no frame from camera \"" + layout.camera + "\"", __FILE__,
                    __LINE__);
  // Copies the picture without the padding: `memory` has room for pictureBytes only.
  if (given && padded) std::memcpy(frameBytesOf(memory).data(), scratch.data(),
                                   static_cast<size_t>(layout.pictureBytes));
  return given ? memory : pictureIn(layout, std::move(memory));
}

// There is no checkPicture here, so it also serves cameras whose frames have no NumPy form.
py::array PythonCamera::snapBytes(py::handle elapsedMs) {
  const std::uint32_t ms = milliseconds(elapsedMs, "elapsed_ms");
  endSuspendedIteration();
  py::array memory = newFrameArray(layout);
  snapInto(memory, ms);
  return memory;
}

FrameIterator PythonCamera::grab(py::handle frames, py::handle fps, py::handle realtime,
                                 py::handle timeout, bool records) {
  const GrabOptions options = grabOptions(frames, fps, flag(realtime, "realtime"));
  const std::optional<double> limit = seconds(timeout, "timeout");
  // Frames of a camera with no picture are refused now, not at the first one.
  checkPicture(layout);
  endSuspendedIteration();
  // A description taken once, at the start, and shared by the iterator and its records. Settings
  // changed during the grab reach the records through each frame's own settings.
  auto described = std::make_shared<const CameraInfo>(this->described());
  auto started = std::make_shared<Iteration>();
  {
    py::gil_scoped_release unlocked;
    started->sequence.emplace(camera->sequence(options));
  }
  started->camera = camera;
  // The camera keeps a weak reference, so dropping the iterator is enough to end the grab.
  iteration = started;
  return FrameIterator(std::move(started), std::move(described), options, limit, records);
}

py::object PythonCamera::info() const { return fromJson(toJson(described())); }

py::tuple PythonCamera::gain() const { return tupleOf(toJson(described())["gain"]); }

void PythonCamera::setGain(py::handle gain) {
  // channelValues turns None into an empty vector, which openCamera uses for "not given"; as a new
  // value for an open camera it is refused.
  if (gain.is_none())
    throw py::type_error("gain takes a number or a sequence of one a channel, not None");
  const std::vector<float> values = channelValues(gain, "gain");
  py::gil_scoped_release unlocked;
  camera->setGain(values);
}

py::tuple PythonCamera::offset() const { return tupleOf(toJson(described())["offset"]); }

void PythonCamera::setOffset(py::handle offset) {
  // Refused for the same reason as in setGain.
  if (offset.is_none())
    throw py::type_error("offset takes a number or a sequence of one a channel, not None");
  const std::vector<float> values = channelValues(offset, "offset");
  py::gil_scoped_release unlocked;
  camera->setOffset(values);
}

py::object PythonCamera::parameters() const {
  return readOnly(fromJson(toJson(described())["parameters"]));
}

void PythonCamera::setParameter(py::handle name, py::handle value) {
  const std::string parameter = text(name, "name");
  const std::string setting = parameterText(parameter, value);
  py::gil_scoped_release unlocked;
  camera->setParameter(parameter, setting);
}

void PythonCamera::reset() {
  py::gil_scoped_release unlocked;
  camera->reset();
}

void PythonCamera::close() {
  py::gil_scoped_release unlocked;  // waits for a grab of another thread to end
  camera->close();
}

bool PythonCamera::closed() const {
  py::gil_scoped_release unlocked;
  return !camera->isOpen();
}

std::string PythonCamera::repr() const {
  // Name, driver and layout come from the copy made at opening, so a closed camera still describes
  // itself.
  return "<veltrane.Camera " + quoted(layout.camera) + " of " + quoted(layout.driver) + ", " +
         layoutText(layout) + (closed() ? ", closed>" : ", open>");
}

// The layout is taken through this->camera because the parameter of the same name has been moved
// from.
FrameIterator::FrameIterator(std::shared_ptr<Iteration> iteration,
                             std::shared_ptr<const CameraInfo> camera, GrabOptions options,
                             std::optional<double> timeout, bool records)
    : iteration(std::move(iteration)),
      camera(std::move(camera)),
      layout(FrameLayout::of(*this->camera)),
      options(options),
      timeout(timeout),
      records(records) {}

FrameIterator::~FrameIterator() {
  // `iteration` is null in an object that has been moved from, and close() releases the GIL, so it
  // must be held.
  if (iteration && PyGILState_Check()) close();
}

void FrameIterator::close() {
  // Set before waiting for `turn`: a thread in next() holds that mutex and looks at the flag after
  // each slice of at most 20 ms. In the other order, close() would wait for the next frame or the
  // timeout.
  iteration->closing = true;
  // Waits for a frame in hand, then for the grab's thread to freeze the
  // driver and end.
  py::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> hold(iteration->turn);
  iteration->sequence.reset();
}

// Frames with the same settings generation share one Python object; a new one is made when the
// generation changes. next() calls this with `turn` held, which guards the cached pair.
py::object FrameIterator::settingsOf(const FrameInfo& info) {
  if (!settings || info.settings->generation != settingsGeneration) {
    settings = py::cast(PythonSettings(*info.settings));
    settingsGeneration = info.settings->generation;
  }
  return settings;
}

py::object FrameIterator::next() {
  Iteration& it = *iteration;
  // Allocated before the wait for `turn`, while the GIL is held.
  py::array memory = newPictureMemory(layout);
  std::unique_lock<std::mutex> hold(it.turn, std::defer_lock);
  {
    py::gil_scoped_release unlocked;
    hold.lock();
  }
  // No sequence is left after a close, a failure, a timeout or the end of the grab, so an iterator
  // that has stopped stays stopped.
  if (!it.sequence) throw py::stop_iteration();
  FrameInfo made;
  if (!awaitFrame(it.sequence, frameBytesOf(memory), timeout, &it.closing, layout.camera, made)) {
    // Ended before its frames by a close of the camera; a paced realtime
    // grab also ends of itself once the time of its last frames has passed.
    const long soFar = it.made;
    // With 10 frames asked for and 7 made, the end is an error unless this iterator was closed. A
    // count of 0 sets no target and so cannot end early.
    bool early = options.frames != 0 && soFar < options.frames && !it.closing;
    if (early && options.realtime && options.paced) {
      // For a paced realtime grab a short count is an error only if the camera is gone or closed;
      // an empty pointer means that no owner is left.
      const std::shared_ptr<Camera> owner = it.camera.lock();
      py::gil_scoped_release unlocked;
      early = !owner || !owner->isOpen();
    }
    if (early)
      throw hostError("grabEndedE",
                      std::to_string(soFar) + " of " + std::to_string(options.frames) +
                          " frames from camera \"" + layout.camera + "\"",
                      __FILE__, __LINE__);
    throw py::stop_iteration();
  }
  ++it.made;
  py::array picture = pictureIn(layout, std::move(memory));
  if (!records) return picture;
  PythonFrame frame;
  frame.array = std::move(picture);
  frame.info = std::move(made);
  // Emptied because the record reaches its pixels through `array`.
  frame.info.bytes = {};
  frame.settings = settingsOf(frame.info);
  frame.camera = camera;
  return py::cast(std::move(frame));
}

std::string FrameIterator::repr() const {
  const long made = iteration->made;
  return "<veltrane.Frames of camera " + quoted(layout.camera) + ", " + std::to_string(made) +
         (options.frames != 0 ? " of " + std::to_string(options.frames) : std::string()) +
         " frames made>";
}

void writePicture(py::handle file, py::handle picture) {
  const std::string path = pathText(file, "file");
  // imageOf copies the samples, so the file can be written without the GIL and later changes to
  // the array do not show in it.
  const FrameImage image = imageOf(picture);
  py::gil_scoped_release unlocked;
  writeFramePng(path, image);  // as the program writes such a frame
}

PythonCamera openCamera(Installation& installation, py::handle camera, py::handle driver,
                        py::handle parameters, py::handle gain, py::handle offset) {
  OpenOptions options;
  options.camera = text(camera, "camera");
  // None leaves the option at its default, as do None for the parameters, gain and offset below,
  // which become empty lists.
  if (!driver.is_none()) options.driver = text(driver, "driver");
  options.parameters = parameterTexts(parameters);
  options.gain = channelValues(gain, "gain");
  options.offset = channelValues(offset, "offset");
  // An optional lets the Camera be made inside the block without the GIL and be used after it.
  std::optional<Camera> opened;
  {
    py::gil_scoped_release unlocked;  // selection reads the test image
    opened.emplace(installation.open(options));
  }
  return PythonCamera(std::move(*opened));
}

}  // namespace veltrane::python
