#include "Sample1Acq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Qor/BaseEnv.h"
#include "Qor/Param.h"
#include "Qor/Raise.h"
#include "ScrollShift.h"

// Built for tests, the driver probes its file access as the framework probes
// its calls (Qor/Testing.h); built as a module, it has no probe.
#ifdef QOR_TESTING_HOOKS
#include "Qor/Testing.h"
#define SAMPLE1_PROBE(call, detail) QorProbe::enter(call, detail)
#else
#define SAMPLE1_PROBE(call, detail) static_cast<void>(sizeof(detail))
#endif

namespace {
// The tick of the last camera selection, for the whole module. Frame synthesis
// measures the scroll distance from it.
DWORD startTick = 0;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TestImageFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading when it leads to a regular file; anything else (no
// entry, a directory, a device, a FIFO) is no test image, and the caller looks
// on. O_NONBLOCK keeps the open of a FIFO without a writer from blocking.
TestImageFile openRegularFile(const char* path) {
  SAMPLE1_PROBE("openTestImage", path);
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return TestImageFile(file);
}

QorString quoted(const QorString& text) { return QorString("\"" + text.string() + "\""); }

// Where a camera's "File" is looked for: under the installation's Images
// directory first, so that it wins over the current directory, then by the
// name itself.
struct TestImagePlaces {
  explicit TestImagePlaces(const QorString& fileName)
      : paths{QorString(QorBaseEnv::veltranePath().string() + "/Images/" + fileName.string()),
              fileName} {}
  // A relative name found by itself: in the current directory.
  bool inCurrentDirectory(const QorString& path) const {
    const std::string name = paths[1].string().str();
    return &path == &paths[1] && !name.empty() && name.front() != '/';
  }
  QorString paths[2];
};

// The camera's parameter `name` as the kind the driver declared. A missing one
// is refused by getParam ("noSuchParamE"), another kind here.
template <class Param>
Param& declaredParam(QorCamera& camera, const char* name, const char* kind) {
  Param* param = dynamic_cast<Param*>(&camera.getParam(name));
  if (param == nullptr)
    QOR_RAISE_ARG(QorMessageId("badParamKindE", 0),
                  QorString(CString(name) + " (camera " + quoted(camera.name()).string() +
                            ") must be " + kind + " parameter"));
  return *param;
}

bool isPackedColour(const QorCamera& camera) {
  return camera.colorType() == QorCamera::colour && camera.storage() == QorCamera::packed;
}

// Pixel indices are formed in 64 bits, so that no product of width and row
// overflows. One beyond the framework's 32-bit range lies outside every buffer:
// operator[] is given -1 for it and raises as for any index outside.
template <class T>
T& at(const QorBuffer<T>& buffer, long long i) {
  return buffer[i >= 0 && i <= INT32_MAX ? static_cast<QorLong>(i) : -1];
}

// Samples first, first + step, … of `samples` through the gain stage, each
// through the buffer's checked element access.
template <class Sample>
void applyOffsetGain(QorBuffer<Sample>& samples, QorLong first, QorLong step, float offset,
                     float gain, QorLong maximum) {
  assert(step > 0);
  for (long long i = first; i < samples.size(); i += step) {
    Sample& sample = at(samples, i);
    sample = static_cast<Sample>(veltrane::pixelValue(sample, offset, gain, maximum));
  }
}

// The camera's "Header": the number of file bytes before its frame. Refused
// when negative, naming the camera.
QorLong headerOf(QorCamera& camera) {
  const QorLong headerBytes = declaredParam<QorIntParam>(camera, "Header", "an integer").value();
  if (headerBytes < 0)
    QOR_RAISE_ARG(QorMessageId("badHeaderE", 0),
                  QorString("Header = " + CString(std::to_string(headerBytes)) + " (camera " +
                            quoted(camera.name()).string() + ")"));
  return headerBytes;
}

// Reads one frame after `headerBytes` bytes of `file` into `image`; the bytes
// a short file lacks are zero, never bytes of an earlier image. The header is
// passed over whatever its size and never enters the image. False when the
// file cannot be read after all (a seek or read fails): then it is no test
// image. Probed like the framework's calls: the header skip, then the read.
bool readTestImage(std::FILE* file, const char* path, QorLong headerBytes,
                   QorBuffer<unsigned char>& image) {
  SAMPLE1_PROBE("readTestImage", path);
  if (std::fseek(file, headerBytes, SEEK_SET) != 0) return false;
  const QorLong frameBytes = image.size();
  if (frameBytes == 0) return true;
  SAMPLE1_PROBE("readTestImage", path);
  const size_t read = std::fread(image.data(), 1, static_cast<size_t>(frameBytes), file);
  if (std::ferror(file)) return false;
  std::fill(image.data() + read, image.data() + frameBytes, static_cast<unsigned char>(0));
  return true;
}

// The camera's frame as the fast path describes it: the values the checked
// form reads.
QorFrameLayout frameLayout(QorCamera& cam, QorLong width, QorLong height, long long shift) {
  QorFrameLayout layout;
  layout.packedColour = isPackedColour(cam);
  layout.width = width;
  layout.height = height;
  layout.depth = cam.depth(0);
  layout.shift = shift;
  for (QorLong k = 0; k < (layout.packedColour ? 3 : 1); ++k) {
    layout.offset[k] = cam.offset(k);
    layout.gain[k] = cam.gain(k);
  }
  return layout;
}

// A byte buffer's memory as 16-bit samples in the buffer's own byte order, for
// a view that adopts it (and so never frees it) with size() / 2 elements.
unsigned short* sampleMemory(const QorBuffer<unsigned char>& bytes) {
  return reinterpret_cast<unsigned short*>(bytes.data());
}
}  // namespace

QorSample1Acq::QorSample1Acq(const QorString& cameraFile) {
  initAcquisition();
  QorAcquisition::make(cameraFile);
}

QorSample1Acq::QorSample1Acq() { initAcquisition(); }

// The members go in reverse order: `target` gives its count back (or reports a
// changed stamp), then the image store frees its storage; the base then
// disposes of the parameters it took over.
QorSample1Acq::~QorSample1Acq() = default;

// Each parameter is handed over before the next one is made, so the framework
// receives them in this order, all after the capability word. The name
// strings die before the hand-over; the framework keeps its own copy.
void QorSample1Acq::initAcquisition() {
  setAcqCap(3);
  QorIntParam* speed = new QorIntParam(QorString("Speed"), 0);
  addCamParameter(*speed);
  QorStringParam* file = new QorStringParam(QorString("File"), QorString(""));
  addCamParameter(*file);
  QorIntParam* header = new QorIntParam(QorString("Header"), 0);
  addCamParameter(*header);
}

DWORD QorSample1Acq::elapsed(int restart) {
  if (restart != 0) startTick = GetTickCount();
  // Unsigned 32-bit difference: a wrap of the tick count in between does no harm.
  return GetTickCount() - startTick;
}

// The new image is read into storage of its own and copied into the store only
// once a file was read, so every refusal leaves the store, the current camera
// and the clock as they were. Each file is closed on every path.
void QorSample1Acq::setCamera(QorCamera& camera) {
  const QorLong frameBytes = camera.bufferSize();
  if (camera.colorType() != QorCamera::grey && !isPackedColour(camera))
    QOR_RAISE_ARG(QorMessageId("notADefinedCamE", 0), camera.name());

  QorBuffer<unsigned char> image;
  image.setSize(frameBytes);

  // The images directory first, so that it wins over the current directory.
  // A place whose file cannot be read counts as holding none.
  const QorString fileName = declaredParam<QorStringParam>(camera, "File", "a text").value();
  const TestImagePlaces places(fileName);
  const QorString* loaded = nullptr;
  for (const QorString& path : places.paths) {
    TestImageFile file = openRegularFile(path);
    if (!file) continue;
    if (readTestImage(file.get(), path, headerOf(camera), image)) {
      loaded = &path;
      break;
    }
  }
  if (loaded == nullptr) QOR_RAISE_ARG(QorMessageId("fileNotFoundE", 0), fileName);

  imageStore = image;
  QorAcquisition::setCamera(camera);
  imagePath = *loaded;
  imageInCurrentDirectory = places.inCurrentDirectory(*loaded);
  elapsed(1);
}

QorString QorSample1Acq::selectionNote() {
  if (!hasCamera()) return QorString("");
  return QorString("test image " + imagePath.string() +
                   (imageInCurrentDirectory ? " from the current directory" : ""));
}

void QorSample1Acq::checkCamera(QorCamera& camera, std::vector<QorCameraFinding>& findings) {
  auto wrong = [&](const std::string& text) {
    findings.push_back({QorCameraFinding::wrong, QorString(text.c_str())});
  };
  const QorLong depth = camera.depth(0);
  const bool grey = camera.colorType() == QorCamera::grey;
  if (grey && depth != 8 && depth != 16)
    return wrong("depth " + std::to_string(depth) +
                 ": the driver serves 8- and 16-bit grey only; its frames are left as the buffer was");
  if (!grey && !isPackedColour(camera)) return;  // setCamera refuses it
  const long long width = camera.size(0), height = camera.size(1);
  const long long needed = width * height * (grey ? depth / 8 : 3);
  const long long frame = camera.bufferSize();
  if (frame < needed)
    return wrong("buffer-size " + std::to_string(frame) + " is below the " + std::to_string(needed) +
                 " bytes of a " + std::to_string(width) + " x " + std::to_string(height) + " " +
                 (grey ? std::to_string(depth) + "-bit" : std::string("packed colour")) +
                 " frame: every frame fails");

  const QorString fileName = declaredParam<QorStringParam>(camera, "File", "a text").value();
  const QorLong header = declaredParam<QorIntParam>(camera, "Header", "an integer").value();
  const TestImagePlaces places(fileName);
  const std::string name = fileName.string().str();
  const std::string underRoot = places.paths[0].string().str();
  for (const QorString& path : places.paths) {
    TestImageFile file = openRegularFile(path);
    if (!file) continue;
    struct stat status {};
    ::fstat(::fileno(file.get()), &status);
    const long long bytes = status.st_size;
    std::string found = path.string().str();
    if (places.inCurrentDirectory(path))
      found += " from the current directory (" + underRoot + " is no readable file)";
    if (header < 0)
      return wrong(found + ": \"Header\" is negative (" + std::to_string(header) + ")");
    const std::string sizes = std::to_string(bytes) + " bytes";
    const std::string layout = "Header " + std::to_string(header) + " + frame " +
                               std::to_string(frame) + " = " + std::to_string(header + frame);
    if (bytes < header + frame)
      return wrong(found + ": " + sizes + ", short of " + layout + " by " +
                   std::to_string(header + frame - bytes) + " (the rest of the frame reads as 0)");
    const std::string fit = bytes == header + frame
                                ? " = " + layout
                                : ", " + layout + " used, " + std::to_string(bytes - header - frame) +
                                      " bytes after the frame ignored";
    findings.push_back({QorCameraFinding::ok, QorString(("test image " + found + ": " + sizes + fit).c_str())});
    return;
  }
  wrong("test image \"" + name + "\" not found: neither " + underRoot + " nor " + name +
        " is a readable file");
}

void QorSample1Acq::acquireFrame() { synthesizeFrame(true); }

void QorSample1Acq::synthesizeFrame(bool fastPathAllowed) {
  QorCamera& cam = camera();
  const QorLong speed = declaredParam<QorIntParam>(cam, "Speed", "an integer").value();
  const QorLong width = cam.size(0);
  const QorLong height = cam.size(1);
  const DWORD ms = elapsed(0);
  // Whole pixels scrolled so far, truncated toward zero. Formed in 64 bits: the
  // product of any tick count and any speed fits.
  const long long shift = static_cast<long long>(ms) * speed / 1000;

  if (fastPathAllowed) {
    // Raises, if at all, as the checked form's first use of the target would.
    QorBuffer<unsigned char>& frame = *target.get();
    if (synthesis.makeFrame(frameLayout(cam, width, height, shift), imageStore.data(),
                            static_cast<size_t>(imageStore.size()), frame.data(),
                            static_cast<size_t>(frame.size())))
      return;
  }
  if (isPackedColour(cam)) {
    scrollColor(*target.get(), width, height, shift);
    for (QorLong k = 0; k < 3; ++k) gainOffset(*target.get(), k, cam.offset(k), cam.gain(k), 3);
  } else {
    scrollGrey(*target.get(), width, height, shift);
    gainOffset(*target.get(), 0, cam.offset(0), cam.gain(0), 1);
  }
}

// Target pixel (row, col) = image pixel (row, (col + shift) mod width): rows
// move left, and what leaves at the left edge comes back at the right.
void QorSample1Acq::scrollGrey(QorBuffer<unsigned char>& frame, QorLong width, QorLong height,
                               long long shift) {
  const QorLong depth = camera().depth(0);
  if (width <= 0 || (depth != 8 && depth != 16)) return;  // other depths are not copied
  const long long s = QorScroll::leftShift(shift, width);

  if (depth == 8) {
    for (long long row = 0; row < height; ++row)
      for (long long col = 0; col < width; ++col)
        at(frame, row * width + col) = at(imageStore, row * width + (col + s) % width);
    return;
  }
  // Whole 16-bit samples, copied as they are: never reordered.
  const QorBuffer<unsigned short> from(sampleMemory(imageStore), imageStore.size() / 2);
  QorBuffer<unsigned short> to(sampleMemory(frame), frame.size() / 2);
  for (long long row = 0; row < height; ++row)
    for (long long col = 0; col < width; ++col)
      at(to, row * width + col) = at(from, row * width + (col + s) % width);
}

// Whole pixels of three bytes move, whatever the depth.
void QorSample1Acq::scrollColor(QorBuffer<unsigned char>& frame, QorLong width, QorLong height,
                                long long shift) {
  if (width <= 0) return;
  const long long rowBytes = 3LL * width;
  const long long shiftBytes = 3 * QorScroll::leftShift(shift, width);
  for (long long row = 0; row < height; ++row)
    for (long long j = 0; j < rowBytes; ++j)
      at(frame, rowBytes * row + j) = at(imageStore, rowBytes * row + (j + shiftBytes) % rowBytes);
}

// Over the whole target, so bytes beyond the frame's pixels pass through the
// stage on every frame. A 16-bit grey frame is worked on per sample (its whole
// samples; an odd last byte is no sample), any other byte by byte with channel
// 0's depth.
void QorSample1Acq::gainOffset(QorBuffer<unsigned char>& frame, QorLong channel, float offset,
                               float gain, QorLong step) {
  QorCamera& cam = camera();
  const QorLong depth = cam.depth(0);
  if (depth == 16 && !isPackedColour(cam)) {
    QorBuffer<unsigned short> samples(sampleMemory(frame), frame.size() / 2);
    applyOffsetGain(samples, channel, step, offset, gain, 65535);
    return;
  }
  applyOffsetGain(frame, channel, step, offset, gain, veltrane::pixelMaximum(byteDepthOf(depth)));
}

void QorSample1Acq::setTarget(QorBuffer<unsigned char>& buffer) { target = &buffer; }

void QorSample1Acq::startGrab(QorBuffer<unsigned char>& buffer) {
  if (grabbing()) return;
  setTarget(buffer);
  setGrabbing(1);
  buffer.setSize(imageStore.size());
}

// Whatever leaves here leaves acquisition frozen, so that the next snapFrame
// binds its own buffer again.
void QorSample1Acq::snapFrame(QorBuffer<unsigned char>& buffer) {
  try {
    startGrab(buffer);
    acquireFrame();
  } catch (...) {
    freeze();
    throw;
  }
  freeze();
}

// Refused without a callback: nothing else could end the loop. The callback
// is fetched for every frame, so one installed meanwhile is called from the
// next frame on. A cancellation ends the loop normally; any other exception
// leaves it frozen.
void QorSample1Acq::grabFrames(QorBuffer<unsigned char>& buffer, QorObject* userData) {
  if (grabbing()) return;
  if (grabCallBack() == nullptr)
    QOR_RAISE_ARG(QorMessageId("noCallbackE", 0), QorString("driver " + quoted(name()).string()));
  try {
    startGrab(buffer);
    try {
      while (grabbing()) {
        acquireFrame();
        QorGrabCallBack callBack = grabCallBack();
        if (callBack == nullptr)
          QOR_RAISE_ARG(QorMessageId("noCallbackE", 0),
                        QorString("driver " + quoted(name()).string() +
                                  " (the callback was removed while grabbing)"));
        callBack(*this, buffer, userData);
      }
    } catch (QorCancelEx*) {
      freeze();  // the framework owns the cancellation object
    }
  } catch (...) {
    freeze();
    throw;
  }
}

void QorSample1Acq::freeze() { QorAcquisition::freeze(); }

QorTSmartP<QorBuffer<unsigned char>> QorSample1Acq::grabTarget() { return target; }
