// What the Python classes do, on the embedding library: an installation's
// lists and open(), a camera with its frame layout, and the iterator of a
// grab. Frames are made with the GIL released.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>

#include "Frames.h"
#include "Veltrane/Host.h"

namespace veltrane::python {

namespace py = pybind11;

Installation makeInstallation(py::handle root, py::handle modules);
// As `veltrane drivers --json` and `cameras --json` list them.
py::list driverList(const Installation& installation);
py::list cameraList(const Installation& installation);

// The frames of one grab, each made into a new array as it is asked for.
// Its end (all frames made, close(), or the object's end, as when a for loop
// is left by break or an exception) ends acquisition with freeze().
// Threads may share one: next() and close() take turns.
class FrameIterator {
public:
  FrameIterator(Sequence sequence, FrameLayout layout, long frames);
  FrameIterator(FrameIterator&& other) noexcept;
  ~FrameIterator();

  py::array next();
  void close();

private:
  enum class Outcome { frame, end, endedEarly };
  // With the GIL released: the next frame into `frame`, or the end, with the
  // number of frames made so far.
  Outcome makeNext(std::span<unsigned char> frame, long& madeSoFar);

  std::mutex turn;  // guards the two below
  std::optional<Sequence> sequence;
  long made = 0;
  FrameLayout layout;
  long frames;
};

class PythonCamera {
public:
  explicit PythonCamera(Camera camera);

  py::array snap(py::handle elapsedMs);
  py::array snapBytes(py::handle elapsedMs);
  FrameIterator grab(py::handle frames, py::handle fps, bool realtime);

  py::object info() const;
  py::tuple gain() const;
  void setGain(py::handle gain);
  py::tuple offset() const;
  void setOffset(py::handle offset);
  py::dict parameters() const;
  void setParameter(const std::string& name, py::handle value);

  void close();
  bool closed() const { return !camera.isOpen(); }
  const FrameLayout& frameLayout() const { return layout; }

private:
  // Makes the frame in `memory` with the GIL released.
  void snapInto(py::array& memory, std::uint32_t elapsedMs);

  Camera camera;
  FrameLayout layout;
};

PythonCamera openCamera(Installation& installation, const std::string& camera,
                        const std::optional<std::string>& driver, py::handle parameters,
                        py::handle gain, py::handle offset);

// writePng of a NumPy picture.
void writePicture(py::handle file, py::handle picture);

}  // namespace veltrane::python
