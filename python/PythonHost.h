// What the Python classes do, on the embedding library: an installation's
// lists and open(), a camera with its frame layout, the iterator of a grab
// and the frames it gives. Every call that can wait (for the framework, a
// frame, a grab's end) waits with the GIL released, and every wait for a
// frame looks at Ctrl-C and its timeout at least every 20 ms.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frames.h"
#include "Veltrane/Host.h"

namespace veltrane::python {

namespace py = pybind11;

Installation makeInstallation(py::handle root, py::handle modules);
// As `veltrane drivers --json` and `cameras --json` list them.
py::list driverList(const Installation& installation);
py::list cameraList(const Installation& installation);
std::string installationRepr(const Installation& installation);

// veltrane.Settings: gain, offset and parameters a frame was made with.
struct PythonSettings {
  std::uint64_t generation = 0;
  py::tuple gain;
  py::tuple offset;
  py::object parameters;  // a read-only mapping

  explicit PythonSettings(const FrameSettings& settings);
  std::string repr() const;
};

// veltrane.Frame: a picture with what is known of it.
struct PythonFrame {
  py::array array;
  FrameInfo info;  // without its bytes, which are the array's
  py::object settings;
  // The camera as the grab began: what a recording's metadata names.
  std::shared_ptr<const CameraInfo> camera;

  // veltrane::frameMetadata() of the frame, as a dict.
  py::object metadata() const;
  std::string repr() const;
};

// The state of one grab's iteration, shared with its camera: starting
// another use of the camera ends an iteration that no thread is in.
struct Iteration {
  std::mutex turn;  // next() and close() take turns; guards the two below
  std::optional<Sequence> sequence;
  std::atomic<long> made{0};
  std::atomic<bool> closing{false};  // close() asked, seen by a waiting next()
  std::weak_ptr<Camera> camera;      // to tell a camera closed meanwhile
};

// The frames of one grab, each made into a new array as it is asked for:
// arrays, or veltrane.Frame records of them. Its end (all frames made,
// close(), the object's end as when a loop is left by break or an
// exception, Ctrl-C or a timeout while waiting) ends acquisition with
// freeze(). Threads may share one: next() and close() take turns.
class FrameIterator {
public:
  FrameIterator(std::shared_ptr<Iteration> iteration, std::shared_ptr<const CameraInfo> camera,
                GrabOptions options, std::optional<double> timeout, bool records);
  FrameIterator(FrameIterator&& other) noexcept = default;
  ~FrameIterator();

  py::object next();
  void close();
  // Asks a next() waiting on another thread to end the grab, without waiting.
  void cancel() { iteration->closing = true; }
  std::string repr() const;

private:
  py::object settingsOf(const FrameInfo& info);

  std::shared_ptr<Iteration> iteration;
  std::shared_ptr<const CameraInfo> camera;
  FrameLayout layout;
  GrabOptions options;
  std::optional<double> timeout;
  bool records;
  // The Python settings of the last frame, shared while they stay the same.
  std::uint64_t settingsGeneration = 0;
  py::object settings;
};

class PythonCamera {
public:
  explicit PythonCamera(Camera camera);
  PythonCamera(PythonCamera&&) noexcept = default;
  ~PythonCamera();

  py::array snap(py::handle elapsedMs, py::handle out);
  py::array snapNow(py::handle timeout, py::handle out);
  py::array snapBytes(py::handle elapsedMs);
  FrameIterator grab(py::handle frames, py::handle fps, py::handle realtime, py::handle timeout,
                     bool records);

  py::object info() const;
  py::tuple gain() const;
  void setGain(py::handle gain);
  py::tuple offset() const;
  void setOffset(py::handle offset);
  py::object parameters() const;
  void setParameter(py::handle name, py::handle value);
  void reset();

  void close();
  bool closed() const;
  const FrameLayout& frameLayout() const { return layout; }
  // The camera as it is now; waits for the framework with the GIL released.
  CameraInfo described() const;
  std::string repr() const;

private:
  // Ends the iteration of an earlier grab that no thread is in; one that a
  // thread waits in keeps the camera busy.
  void endSuspendedIteration();
  // The frame in `memory`, or in the camera's own buffer and then copied to
  // `memory` where the frame buffer is larger than the picture.
  void snapInto(py::array& memory, std::uint32_t elapsedMs);

  std::shared_ptr<Camera> camera;  // moved along with the Python object
  FrameLayout layout;
  std::weak_ptr<Iteration> iteration;
  std::unique_ptr<std::mutex> scratchTurn;
  std::vector<unsigned char> scratch;
};

PythonCamera openCamera(Installation& installation, py::handle camera, py::handle driver,
                        py::handle parameters, py::handle gain, py::handle offset);

// writePng of a NumPy picture.
void writePicture(py::handle file, py::handle picture);

}  // namespace veltrane::python
