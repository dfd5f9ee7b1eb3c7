/*
 * Describes a camera's frames in NumPy terms, allocates the arrays that drivers fill and checks
 * arrays handed in by callers. FrameLayout::of copies the description from the camera;
 * newPictureMemory allocates from it, frameBytesOf exposes the bytes to be filled and pictureIn
 * turns the filled memory into the picture. An empty `format` means that the frames are no
 * picture, so checkPicture has to pass before the functions that read the format's value. imageOf
 * goes the other way, from a NumPy picture to the form the image writers take.
 */
#include "Frames.h"

#include <algorithm>
#include <cstring>

namespace veltrane::python {
namespace {
// Bytes of one sample.
size_t sampleBytes(PixelFormat format) { return format == PixelFormat::grey16 ? 2 : 1; }

// Rows come first, as NumPy has them: 320x240 RGB gives (240, 320, 3). Grey pictures have no third
// dimension.
std::vector<py::ssize_t> pictureShape(const FrameLayout& layout) {
  std::vector<py::ssize_t> shape{layout.height, layout.width};
  if (layout.format == PixelFormat::rgb8) shape.push_back(3);
  return shape;
}

py::tuple tupleOf(const std::vector<py::ssize_t>& values) {
  py::tuple tuple(values.size());
  for (size_t k = 0; k < values.size(); ++k) tuple[k] = py::int_(values[k]);
  return tuple;
}

py::dtype pictureDtype(PixelFormat format) {
  return format == PixelFormat::grey16 ? py::dtype::of<std::uint16_t>()
                                       : py::dtype::of<std::uint8_t>();
}

}  // namespace

void setUpNumpy() {
  py::module_::import("numpy");
  // pybind11 looks NumPy's C API up at its first use, under a static of its own.
  py::detail::npy_api::get();
  // The results are dropped; the calls are made so that the first use of each dtype, and of array
  // creation, happens here.
  py::dtype::of<std::uint8_t>();
  py::dtype::of<std::uint16_t>();
  py::array_t<std::uint8_t>(1);
}

std::string layoutText(const FrameLayout& layout) {
  const std::string size = std::to_string(layout.width) + "x" + std::to_string(layout.height);
  if (!layout.format) return size + ", no picture layout";
  switch (*layout.format) {
    case PixelFormat::grey8:
      return size + " 8-bit grey";
    case PixelFormat::grey16:
      return size + " 16-bit grey";
    case PixelFormat::rgb8:
      return size + " RGB";
  }
  // Reached only by a value that is none of the enumerators above.
  return size;
}

void checkOut(const FrameLayout& layout, py::handle out) {
  // Comes first because the format is dereferenced below.
  checkPicture(layout);
  if (!py::isinstance<py::array>(out))
    throw py::type_error("out takes a numpy.ndarray, not " +
                         std::string(py::str(py::type::handle_of(out).attr("__name__"))));
  py::array array = py::reinterpret_borrow<py::array>(out);
  const py::dtype expected = pictureDtype(*layout.format);
  // Identity is the quick test; equal() accepts another dtype object of the same type. Samples in
  // foreign byte order are not equal and are refused, as this memory is filled without conversion.
  if (!array.dtype().is(expected) && !array.dtype().equal(expected))
    throw py::type_error("out of camera \"" + layout.camera + "\" takes " +
                         std::string(py::str(py::handle(expected))) + " samples, not " +
                         std::string(py::str(array.dtype())));
  const std::vector<py::ssize_t> shape = pictureShape(layout);
  // With both ends given, std::equal is false for different lengths too, so (240, 320, 1) does not
  // match (240, 320).
  if (!std::equal(shape.begin(), shape.end(), array.shape(), array.shape() + array.ndim()) ||
      static_cast<size_t>(array.ndim()) != shape.size())
    throw py::value_error(
        "out of camera \"" + layout.camera + "\" takes the shape " +
        std::string(py::str(tupleOf(shape))) + ", not " +
        std::string(py::str(
            tupleOf(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim())))));
  // The picture is written as one run of bytes. In an array with gaps, such as a slice of columns,
  // that would overwrite elements outside it.
  if (!(array.flags() & py::array::c_style))
    throw py::value_error("out of camera \"" + layout.camera + "\" must be C-contiguous");
  if (!array.writeable())
    throw py::value_error("out of camera \"" + layout.camera + "\" must be writable");
}

void checkPicture(const FrameLayout& layout) {
  if (!layout.format)
    throw hostError("frameFormatE",
                    "camera \"" + layout.camera +
                        "\" has a layout that is no NumPy picture; use snap_bytes() for its "
                        "frame buffer",
                    __FILE__, __LINE__);
  // pictureIn makes a view of pictureBytes bytes, which would reach past the end of a smaller
  // buffer. A larger buffer is fine: its surplus is left out of the view.
  if (layout.pictureBytes > layout.frameBytes)
    throw hostError("frameFormatE",
                    "camera \"" + layout.camera + "\" describes " +
                        std::to_string(layout.pictureBytes) + " bytes of picture in frames of " +
                        std::to_string(layout.frameBytes) + " bytes",
                    __FILE__, __LINE__);
}

// The values are copied, so the layout can still be read after the camera is closed.
FrameLayout FrameLayout::of(const CameraInfo& camera) {
  FrameLayout layout;
  layout.camera = camera.name;
  layout.driver = camera.driver;
  layout.frameBytes = camera.frameBytes;
  layout.pictureBytes = camera.pictureBytes();
  layout.format = camera.format();
  layout.width = camera.width;
  layout.height = camera.height;
  return layout;
}

py::object FrameLayout::shape() const {
  if (!format) return py::none();
  return tupleOf(pictureShape(*this));
}

py::object FrameLayout::dtype() const {
  if (!format) return py::none();
  return pictureDtype(*format);
}

// The memory is not initialised; its content means nothing until a frame has been written.
py::array newFrameArray(const FrameLayout& layout) {
  return py::array_t<std::uint8_t>(static_cast<py::ssize_t>(layout.frameBytes));
}

py::array newPictureMemory(const FrameLayout& layout) {
  checkPicture(layout);
  // With padding, the result is a flat byte array and not yet a picture: an 8-bit grey 320x240
  // picture of 76800 bytes in an 80000-byte buffer gets all 80000. The caller passes it to
  // pictureIn once it is filled.
  if (layout.pictureBytes != layout.frameBytes) return newFrameArray(layout);
  return py::array(pictureDtype(*layout.format), pictureShape(layout));
}

// The span is as long as the array, which for a caller's own picture can be less than frameBytes.
std::span<unsigned char> frameBytesOf(py::array& memory) {
  return {static_cast<unsigned char*>(memory.mutable_data()), static_cast<size_t>(memory.nbytes())};
}

py::array pictureIn(const FrameLayout& layout, py::array memory) {
  // The same test as in newPictureMemory, and the two must agree: equal sizes mean that the memory
  // already has the picture's shape and dtype.
  if (layout.pictureBytes == layout.frameBytes) return memory;
  const std::vector<py::ssize_t> shape = pictureShape(layout);
  const auto sample = static_cast<py::ssize_t>(sampleBytes(*layout.format));
  const py::ssize_t channels = shape.size() == 3 ? 3 : 1;
  // Strides are in bytes and rows follow each other without gaps: 320 wide, RGB gives 960, 3 and
  // 1, and 16-bit grey gives 640 and 2.
  std::vector<py::ssize_t> strides{layout.width * channels * sample, channels * sample};
  if (shape.size() == 3) strides.push_back(sample);
  // Passing `memory` as the base makes the result a view that holds a reference to it; without a
  // base pybind11 would copy the data.
  return py::array(pictureDtype(*layout.format), shape, strides, memory.mutable_data(), memory);
}

FrameImage imageOf(py::handle picture) {
  if (!py::isinstance<py::array>(picture))
    throw py::type_error("a picture is a numpy.ndarray, not " +
                         std::string(py::str(py::type::handle_of(picture).attr("__name__"))));
  py::array array = py::reinterpret_borrow<py::array>(picture);
  // Either byte order; the samples are converted to this machine's.
  const py::dtype type = array.dtype();
  const bool grey16 = type.kind() == 'u' && type.itemsize() == 2;
  if (!grey16 && !(type.kind() == 'u' && type.itemsize() == 1))
    throw py::type_error("a picture's samples are uint8 or uint16, not " +
                         std::string(py::str(array.dtype())));
  const bool colour = array.ndim() == 3 && array.shape(2) == 3;
  // Three channels are taken with 8-bit samples only, so a (H, W, 3) uint16 array is refused here.
  if (array.ndim() != 2 && !(colour && !grey16))
    throw py::value_error(
        "a picture is (height, width) uint8 or uint16, or (height, width, 3) "
        "uint8, not of shape " +
        std::string(py::str(
            tupleOf(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim())))));
  if (array.shape(0) == 0 || array.shape(1) == 0)
    throw py::value_error("a picture has at least one pixel");

  FrameImage image;
  image.height = static_cast<long>(array.shape(0));
  image.width = static_cast<long>(array.shape(1));
  image.channels = colour ? 3 : 1;
  image.bits = grey16 ? 16 : 8;
  // size() counts samples, not pixels: 320x240 RGB needs 230400.
  image.samples.resize(static_cast<size_t>(array.size()));
  if (grey16) {
    // The conversion yields C order and native byte order, so transposed, sliced or byte-swapped
    // pictures come out row by row.
    auto samples =
        py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>::ensure(array);
    std::memcpy(image.samples.data(), samples.data(), image.samples.size() * 2);
  } else {
    auto samples =
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
    // Copied element by element, not as a block: each byte becomes an element of its own in the
    // vector that also takes 16-bit samples.
    std::copy(samples.data(), samples.data() + samples.size(), image.samples.begin());
  }
  return image;
}

}  // namespace veltrane::python
