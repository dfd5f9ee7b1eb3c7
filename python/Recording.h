// Recording frames from Python: veltrane.TiffStack, the library's TIFF stack
// with each page described by its frame's metadata.
//
//   with veltrane.TiffStack("out/stack.tif", cam, compression="deflate") as stack:
//       for frame in cam.frames(100, fps=25):
//           stack.write(frame)
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Frames.h"
#include "PythonHost.h"
#include "Veltrane/Images.h"

namespace veltrane::python {

namespace py = pybind11;

// The pages go to a temporary file beside `file`, renamed into place by
// close(); one never closed is removed when the object goes. Threads may
// share one: writes take turns, each with the GIL released.
class PythonTiffStack {
public:
  // `camera` is a veltrane.Camera, open; the stack takes its picture layout.
  // Refuses a compression other than "none", "deflate", "lzw", "zstd"
  // (ValueError) and one this libtiff lacks (veltrane.Error), naming the file.
  PythonTiffStack(py::handle file, py::handle camera, py::handle compression,
                  py::handle expectedPages);
  PythonTiffStack(PythonTiffStack&&) noexcept = default;
  ~PythonTiffStack();

  // A veltrane.Frame of a camera with the stack's picture layout, as the
  // next page; TypeError for anything else, ValueError for another layout or
  // a closed stack.
  void write(py::handle frame);
  // Finishes the pages written whole and renames the file into place; once.
  // A stack of no page is refused ("frameFormatE").
  void close();
  // The end of a with statement: close(), but a stack of no page left by an
  // exception is dropped, so that the exception is the one that shows.
  void exit(py::handle raised);

  long pages() const { return *pagesWritten; }
  std::uint64_t bytesWritten() const { return *bytes; }
  bool closed() const { return *isClosed; }
  bool big() const { return isBig; }
  const std::string& file() const { return path; }
  std::string repr() const;

private:
  std::string path;
  FrameLayout layout;
  bool isBig = false;
  std::unique_ptr<std::mutex> turn;  // guards stack
  std::unique_ptr<TiffStack> stack;  // null once closed
  // Read without the turn, by properties while another thread writes.
  std::unique_ptr<std::atomic<long>> pagesWritten;
  std::unique_ptr<std::atomic<std::uint64_t>> bytes;
  std::unique_ptr<std::atomic<bool>> isClosed;
};

}  // namespace veltrane::python
