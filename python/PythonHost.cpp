/*
 * Carries out the calls behind the Python classes: arguments are turned into library options while
 * the GIL is held, long work (loading, opening, making frames, writing, closing) runs with it
 * released, and results become Python objects once it is back. A frame's memory comes from
 * newPictureMemory or newFrameArray, is filled by the camera or a sequence, and for pictures
 * leaves through pictureIn. The layout is taken once when the camera is opened and sizes each
 * array made later. A grab moves its sequence into a FrameIterator, whose mutex guards the
 * sequence and its count and is only waited for with the GIL released.
 */
#include "PythonHost.h"

#include "Conversions.h"
#include "Veltrane/Json.h"

namespace veltrane::python {
namespace {
py::tuple tupleOf(const nlohmann::ordered_json& values) { return py::tuple(fromJson(values)); }
}  // namespace

Installation makeInstallation(py::handle root, py::handle modules) {
  InstallationOptions options;
  // With None the root stays as InstallationOptions sets it.
  if (!root.is_none()) options.root = pathText(root, "root");
  options.modules = pathList(modules, "modules");
  py::gil_scoped_release unlocked;  // modules load and read their files
  return Installation(options);
}

py::list driverList(const Installation& installation) {
  return fromJson(toJson(installation.drivers()));
}

py::list cameraList(const Installation& installation) {
  return fromJson(toJson(installation.cameras()));
}

PythonCamera openCamera(Installation& installation, const std::string& camera,
                        const std::optional<std::string>& driver, py::handle parameters,
                        py::handle gain, py::handle offset) {
  OpenOptions options;
  options.camera = camera;
  options.driver = driver.value_or("");
  options.parameters = parameterTexts(parameters);
  options.gain = channelValues(gain, "gain");
  options.offset = channelValues(offset, "offset");
  // Optional, so that the camera can be made inside the unlocked block and still outlive it. The
  // arguments are converted before the block because that reads Python objects and may raise
  // Python errors.
  std::optional<Camera> opened;
  {
    py::gil_scoped_release unlocked;  // selection reads the test image
    opened.emplace(installation.open(options));
  }
  return PythonCamera(std::move(*opened));
}

PythonCamera::PythonCamera(Camera camera)
    : camera(std::move(camera)), layout(FrameLayout::of(this->camera.info())) {}

void PythonCamera::snapInto(py::array& memory, std::uint32_t elapsedMs) {
  // The span points into the array; the caller's reference keeps that memory alive while other
  // Python threads run.
  const std::span<unsigned char> frame = frameBytesOf(memory);
  py::gil_scoped_release unlocked;
  camera.snap(frame, elapsedMs);
}

py::array PythonCamera::snap(py::handle elapsedMs) {
  const std::uint32_t ms = milliseconds(elapsedMs, "elapsed_ms");
  py::array memory = newPictureMemory(layout);
  snapInto(memory, ms);
  return pictureIn(layout, std::move(memory));
}

// Needs no picture: the array covers the whole frame buffer, so this also serves a camera whose
// layout checkPicture refuses.
py::array PythonCamera::snapBytes(py::handle elapsedMs) {
  const std::uint32_t ms = milliseconds(elapsedMs, "elapsed_ms");
  py::array memory = newFrameArray(layout);
  snapInto(memory, ms);
  return memory;
}

FrameIterator PythonCamera::grab(py::handle frames, py::handle fps, bool realtime) {
  const GrabOptions options = grabOptions(frames, fps, realtime);
  // Frames of a camera with no picture are refused now, not at the first one.
  checkPicture(layout);
  return FrameIterator(camera.sequence(options), layout, options.frames);
}

py::object PythonCamera::info() const { return fromJson(toJson(camera.info())); }

py::tuple PythonCamera::gain() const { return tupleOf(camera.info().gain); }

void PythonCamera::setGain(py::handle gain) {
  // None is accepted by open(), where it means that no gain was given, so the setter has to refuse
  // it before channelValues sees it.
  if (gain.is_none())
    throw py::type_error("gain takes a number or a sequence of one a channel, not None");
  camera.setGain(channelValues(gain, "gain"));
}

py::tuple PythonCamera::offset() const { return tupleOf(camera.info().offset); }

void PythonCamera::setOffset(py::handle offset) {
  if (offset.is_none())
    throw py::type_error("offset takes a number or a sequence of one a channel, not None");
  camera.setOffset(channelValues(offset, "offset"));
}

py::dict PythonCamera::parameters() const { return fromJson(toJson(camera.info())["parameters"]); }

void PythonCamera::setParameter(const std::string& name, py::handle value) {
  camera.setParameter(name, parameterText(name, value));
}

void PythonCamera::close() {
  py::gil_scoped_release unlocked;  // waits for a grab of another thread to end
  camera.close();
}

FrameIterator::FrameIterator(Sequence sequence, FrameLayout layout, long frames)
    : sequence(std::move(sequence)), layout(std::move(layout)), frames(frames) {}

// Only ever moved from while it is made, before any thread can see it.
FrameIterator::FrameIterator(FrameIterator&& other) noexcept
    : sequence(std::exchange(other.sequence, std::nullopt)),
      made(other.made),
      layout(std::move(other.layout)),
      frames(other.frames) {}

FrameIterator::~FrameIterator() { close(); }

void FrameIterator::close() {
  // Waits for a frame in hand, then for the grab's thread to freeze the
  // driver and end.
  py::gil_scoped_release unlocked;
  // Declared after `unlocked`, so it is destroyed first: the mutex is given up before the GIL is
  // taken back, and no thread waits for the GIL while holding the mutex.
  std::lock_guard<std::mutex> hold(turn);
  // Does nothing on an empty optional, so close() may be repeated and the destructor may follow
  // it.
  sequence.reset();
}

// With frames = 9 and a sequence that stops after 4, this call gives endedEarly and resets the
// sequence, so the next call gives end. After close() the sequence is gone already and the result
// is end at once. With frames = 0 there is no count to fall short of.
FrameIterator::Outcome FrameIterator::makeNext(std::span<unsigned char> frame, long& madeSoFar) {
  std::lock_guard<std::mutex> hold(turn);
  madeSoFar = made;
  if (!sequence) return Outcome::end;
  std::optional<FrameInfo> info;
  try {
    info = sequence->next(frame);
  } catch (...) {
    sequence.reset();  // a failure ends the sequence
    throw;
  }
  if (info) {
    madeSoFar = ++made;
    return Outcome::frame;
  }
  sequence.reset();
  // Stopped or closed from elsewhere before all frames were made.
  return frames != 0 && made < frames ? Outcome::endedEarly : Outcome::end;
}

py::array FrameIterator::next() {
  py::array memory = newPictureMemory(layout);
  Outcome outcome = Outcome::end;
  long madeSoFar = 0;
  {
    py::gil_scoped_release unlocked;
    outcome = makeNext(frameBytesOf(memory), madeSoFar);
  }
  // From here the GIL is held again, which pictureIn needs to make a view.
  if (outcome == Outcome::frame) return pictureIn(layout, std::move(memory));
  if (outcome == Outcome::endedEarly)
    throw hostError("grabEndedE",
                    std::to_string(madeSoFar) + " of " + std::to_string(frames) +
                        " frames from camera \"" + layout.camera + "\"",
                    __FILE__, __LINE__);
  throw py::stop_iteration();
}

void writePicture(py::handle file, py::handle picture) {
  const std::string path = pathText(file, "file");
  const FrameImage image = imageOf(picture);
  py::gil_scoped_release unlocked;
  writePng(path, image);
}

}  // namespace veltrane::python
