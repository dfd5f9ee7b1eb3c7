/*
 * Writes frames of a Python grab as the pages of one TIFF through the library's TiffStack. write()
 * prepares a frame's metadata and samples with the GIL held, then gives it up for the file work.
 * The turn is taken after the GIL is released and let go before it is taken back, so a thread
 * waiting for its turn never stalls Python. close() and exit() empty the stack pointer under that
 * turn, while the counts stay readable in atomics.
 */
#include "Recording.h"

#include <limits>

#include "Conversions.h"
#include "Veltrane/Json.h"

namespace veltrane::python {
namespace {
std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

TiffCompression compressionOf(py::handle value, const std::string& file) {
  const std::string name = text(value, "compression");
  const std::optional<TiffCompression> compression = tiffCompressionNamed(name);
  if (!compression)
    throw py::value_error("compression of " + inQuotes(file) +
                          " is \"none\", \"deflate\", \"lzw\" or \"zstd\", not " + inQuotes(name));
  return *compression;
}

long pageCount(py::handle value, const std::string& file) {
  // A bool is refused first because it is a subclass of int: True would pass the index check and
  // count as 1 page. NumPy integers pass; 2.0 does not.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::type_error("expected_pages takes an int, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  const long long count = value.cast<long long>();
  // long may have 32 bits: 3000000000 is then refused here instead of being cut by the cast below.
  if (count < 0 || count > std::numeric_limits<long>::max())
    throw py::value_error("expected_pages of " + inQuotes(file) +
                          " is 0 (not known) or more, not " + std::to_string(count));
  return static_cast<long>(count);
}

PythonCamera& cameraOf(py::handle camera) {
  if (!py::isinstance<PythonCamera>(camera))
    throw py::type_error("camera takes a veltrane.Camera, not " +
                         std::string(py::str(py::type::handle_of(camera).attr("__name__"))));
  return camera.cast<PythonCamera&>();
}

// Neither the camera's name nor its frameBytes is compared, so another camera's frames fit if the
// pictures match.
bool sameLayout(const FrameLayout& one, const FrameLayout& other) {
  return one.format == other.format && one.width == other.width && one.height == other.height;
}
}  // namespace

// The mutex and the atomics sit behind unique_ptr because they cannot be moved, and the object
// must be.
PythonTiffStack::PythonTiffStack(py::handle file, py::handle camera, py::handle compression,
                                 py::handle expectedPages)
    : path(pathText(file, "file")),
      layout(cameraOf(camera).frameLayout()),
      turn(std::make_unique<std::mutex>()),
      pagesWritten(std::make_unique<std::atomic<long>>(0)),
      bytes(std::make_unique<std::atomic<std::uint64_t>>(0)),
      isClosed(std::make_unique<std::atomic<bool>>(false)) {
  TiffStackOptions options;
  options.compression = compressionOf(compression, path);
  options.expectedPages = pageCount(expectedPages, path);
  checkPicture(layout);
  // Called before the GIL is given up, since described() releases it itself.
  const CameraInfo described = cameraOf(camera).described();
  py::gil_scoped_release unlocked;  // creates the file
  stack = std::make_unique<TiffStack>(path, described, options);
  isBig = stack->big();
}

PythonTiffStack::~PythonTiffStack() = default;

void PythonTiffStack::write(py::handle frame) {
  if (!py::isinstance<PythonFrame>(frame))
    throw py::type_error("write takes a veltrane.Frame (from Camera.frames()), not " +
                         std::string(py::str(py::type::handle_of(frame).attr("__name__"))));
  if (closed()) throw py::value_error("TiffStack " + inQuotes(path) + " is closed");
  const PythonFrame& made = frame.cast<const PythonFrame&>();
  const FrameLayout frameLayout = FrameLayout::of(*made.camera);
  if (!sameLayout(frameLayout, layout))
    throw py::value_error("a frame of camera " + inQuotes(frameLayout.camera) + " (" +
                          layoutText(frameLayout) + ") is no page of " + inQuotes(path) + " (" +
                          layoutText(layout) + ")");
  const std::string description = jsonLine(frameMetadata(made.info, *made.camera));
  // Holds the array while the GIL is released.
  const py::array picture = made.array;
  // The length is the picture's, not the frame buffer's: (480, 640, 3) uint8 gives 921600 bytes.
  const std::span<const unsigned char> samples(static_cast<const unsigned char*>(picture.data()),
                                               static_cast<size_t>(picture.nbytes()));
  py::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> hold(*turn);
  // Asked again under the turn: another thread may have closed the stack since the check above.
  if (!stack) throw py::value_error("TiffStack " + inQuotes(path) + " is closed");
  // If this throws, the counts below still tell of the last whole page.
  stack->add(samples, description);
  *pagesWritten = stack->pages();
  *bytes = stack->bytesWritten();
}

void PythonTiffStack::close() {
  py::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> hold(*turn);
  if (!stack) return;
  // Closed whether or not the file is finished: a failed finish has
  // removed it, and a second close reports nothing more.
  const std::unique_ptr<TiffStack> finishing = std::move(stack);
  *isClosed = true;
  finishing->finish();
  *pagesWritten = finishing->pages();
  *bytes = finishing->bytesWritten();
}

void PythonTiffStack::exit(py::handle raised) {
  // With pages written, an exception still goes on to close(), which keeps them.
  if (!raised.is_none() && pages() == 0) {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> hold(*turn);
    stack.reset();
    *isClosed = true;
    return;
  }
  close();
}

std::string PythonTiffStack::repr() const {
  // Read once, so that number and plural agree while another thread writes.
  const long written = pages();
  return "<veltrane.TiffStack " + inQuotes(path) + ", " + layoutText(layout) + ", " +
         std::to_string(written) + (written == 1 ? " page" : " pages") +
         (closed() ? ", closed>" : ">");
}

}  // namespace veltrane::python
