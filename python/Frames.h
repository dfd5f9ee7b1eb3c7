// Frames as NumPy arrays. Each frame is made by the driver straight into a
// new array's memory; a frame buffer larger than the picture is allocated
// whole and the picture is a view of its first bytes, so nothing is copied.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <string>

#include "Veltrane/Host.h"
#include "Veltrane/Images.h"

namespace veltrane::python {

namespace py = pybind11;

// What an open camera's frames look like; fixed while it is open.
struct FrameLayout {
  std::string camera;
  std::string driver;
  long frameBytes = 0;
  long pictureBytes = 0;
  std::optional<PixelFormat> format;
  long width = 0;
  long height = 0;

  static FrameLayout of(const CameraInfo& camera);
  // (H, W) or (H, W, 3), and uint8 or uint16; None where there is no picture.
  py::object shape() const;
  py::object dtype() const;
};

// Frames that are no picture (another layout, or a frame buffer smaller than
// the picture the camera describes) are refused with "frameFormatE".
void checkPicture(const FrameLayout& layout);

// Imports NumPy and sets up pybind11's use of it, once, while the module
// loads: done later, by the first of several threads to make a frame, it
// would hold the GIL while another thread's import of NumPy waits for it.
void setUpNumpy();

// The text a repr gives of the layout: "320x240 RGB", "320x240 16-bit grey".
std::string layoutText(const FrameLayout& layout);

// `out` as memory for a picture: exactly the array snap() gives (dtype,
// shape), C-contiguous and writable; TypeError or ValueError naming what
// differs otherwise.
void checkOut(const FrameLayout& layout, py::handle out);

// A new one-dimensional uint8 array of the whole frame buffer.
py::array newFrameArray(const FrameLayout& layout);
// Memory for one picture: the picture's own array when the frame buffer is
// exactly the picture, else the whole buffer's array. checkPicture first.
py::array newPictureMemory(const FrameLayout& layout);
// The frame buffer's bytes in memory made by either of the two above.
std::span<unsigned char> frameBytesOf(py::array& memory);
// The picture in memory from newPictureMemory: the memory itself, or a
// writable view of its first pictureBytes bytes that keeps it alive.
py::array pictureIn(const FrameLayout& layout, py::array memory);

// A NumPy picture as the image writers take it: (H, W) uint8 or uint16, or
// (H, W, 3) uint8.
FrameImage imageOf(py::handle picture);

}  // namespace veltrane::python
