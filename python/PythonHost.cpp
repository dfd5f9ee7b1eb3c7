#include "PythonHost.h"

#include "Conversions.h"
#include "Veltrane/Json.h"

namespace veltrane::python {
namespace {
py::tuple tupleOf(const nlohmann::ordered_json& values) {
  return py::tuple(fromJson(values));
}
}  // namespace

Installation makeInstallation(py::handle root, py::handle modules) {
  InstallationOptions options;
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
  std::optional<Camera> opened;
  {
    py::gil_scoped_release unlocked;  // selection reads the test image
    opened.emplace(installation.open(options));
  }
  return PythonCamera(std::move(*opened));
}

PythonCamera::PythonCamera(Camera camera)
    : camera(std::move(camera)), layout(FrameLayout::of(this->camera.info())) {}

py::array PythonCamera::snap(py::handle elapsedMs) {
  const std::uint32_t ms = milliseconds(elapsedMs, "elapsed_ms");
  py::array memory = newPictureMemory(layout);
  const std::span<unsigned char> frame = frameBytesOf(memory);
  {
    py::gil_scoped_release unlocked;
    camera.snap(frame, ms);
  }
  return pictureIn(layout, std::move(memory));
}

py::array PythonCamera::snapBytes(py::handle elapsedMs) {
  const std::uint32_t ms = milliseconds(elapsedMs, "elapsed_ms");
  py::array memory = newFrameArray(layout);
  const std::span<unsigned char> frame = frameBytesOf(memory);
  {
    py::gil_scoped_release unlocked;
    camera.snap(frame, ms);
  }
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
  if (gain.is_none()) throw py::type_error("gain takes a number or a sequence of one a channel, not None");
  camera.setGain(channelValues(gain, "gain"));
}

py::tuple PythonCamera::offset() const { return tupleOf(camera.info().offset); }

void PythonCamera::setOffset(py::handle offset) {
  if (offset.is_none())
    throw py::type_error("offset takes a number or a sequence of one a channel, not None");
  camera.setOffset(channelValues(offset, "offset"));
}

py::dict PythonCamera::parameters() const {
  return fromJson(toJson(camera.info())["parameters"]);
}

void PythonCamera::setParameter(const std::string& name, py::handle value) {
  camera.setParameter(name, parameterText(name, value));
}

void PythonCamera::close() {
  py::gil_scoped_release unlocked;  // waits for a grab of another thread to end
  camera.close();
}

FrameIterator::FrameIterator(Sequence sequence, FrameLayout layout, long frames)
    : sequence(std::move(sequence)), layout(std::move(layout)), frames(frames) {}

FrameIterator::~FrameIterator() { close(); }

void FrameIterator::close() {
  if (!sequence) return;
  // Waits for the grab's thread to freeze the driver and end.
  py::gil_scoped_release unlocked;
  sequence.reset();
}

py::array FrameIterator::next() {
  if (!sequence) throw py::stop_iteration();
  py::array memory = newPictureMemory(layout);
  const std::span<unsigned char> frame = frameBytesOf(memory);
  std::optional<FrameInfo> made;
  try {
    py::gil_scoped_release unlocked;
    made = sequence->next(frame);
  } catch (...) {
    close();
    throw;
  }
  if (!made) {
    close();
    if (frames != 0 && this->made < frames)
      throw hostError("grabEndedE",
                      std::to_string(this->made) + " of " + std::to_string(frames) +
                          " frames from camera \"" + layout.camera + "\"",
                      __FILE__, __LINE__);
    throw py::stop_iteration();
  }
  ++this->made;
  return pictureIn(layout, std::move(memory));
}

void writePicture(py::handle file, py::handle picture) {
  const std::string path = pathText(file, "file");
  const FrameImage image = imageOf(picture);
  py::gil_scoped_release unlocked;
  writePng(path, image);
}

}  // namespace veltrane::python
