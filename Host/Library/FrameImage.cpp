/*
 * Turns the raw bytes of a camera frame into a picture, either as a FrameImage with one element
 * per sample or directly as an encoded PNG. Both ways go through checkedFormat(), which refuses
 * layouts without a pixel format and frames shorter than their picture, so the code after it can
 * read the bytes without further bounds checks. Refusals are thrown under "frameFormatE"; the file
 * name serves only to word them, as nothing is opened here.
 */
#include <cstring>

#include "HostState.h"
#include "PngEncoder.h"
#include "Veltrane/Images.h"

namespace veltrane {
namespace {
[[noreturn]] void refuse(const std::string& file, const CameraInfo& camera, const std::string& why,
                         const char* source, QorLong line) {
  throw hostError("frameFormatE", file + ": camera \"" + camera.name + "\" " + why, source, line);
}

// A macro, so that __FILE__ and __LINE__ are those of the refusal itself; it needs `file` and
// `camera` in scope.
#define QOR_REFUSE_FRAME(why) refuse(file, camera, (why), __FILE__, __LINE__)

// The camera's pixel format, once `frame` is known to hold its picture.
PixelFormat checkedFormat(const CameraInfo& camera, std::span<const unsigned char> frame,
                          const std::string& file) {
  const std::optional<PixelFormat> format = camera.format();
  if (!format)
    QOR_REFUSE_FRAME("has a layout (colour type " + std::to_string(camera.colorType) +
                     ", storage " + std::to_string(camera.storage) + ", depth " +
                     std::to_string(camera.depth) +
                     ") that only .raw holds; images are 8- or 16-bit grey or 8-bit packed "
                     "colour");
  const long long pixelBytes = *format == PixelFormat::grey8    ? 1
                               : *format == PixelFormat::grey16 ? 2
                                                                : 3;
  // Widened before multiplying: 640 x 480 in grey16 gives 614400 bytes. The sizes are tested for
  // sign on their own, since two negative ones would give a positive product. A frame longer than
  // the picture passes.
  const long long bytes = static_cast<long long>(camera.width) * camera.height * pixelBytes;
  if (camera.width <= 0 || camera.height <= 0 || bytes > static_cast<long long>(frame.size()))
    QOR_REFUSE_FRAME("describes " + std::to_string(camera.width) + " x " +
                     std::to_string(camera.height) + " pixels (" + std::to_string(bytes) +
                     " bytes), more than the frame's " + std::to_string(frame.size()) + " bytes");
  return *format;
}
}  // namespace

FrameImage frameImage(const CameraInfo& camera, std::span<const unsigned char> frame,
                      const std::string& file) {
  const PixelFormat format = checkedFormat(camera, frame, file);
  FrameImage image;
  image.width = camera.width;
  image.height = camera.height;
  image.channels = format == PixelFormat::rgb8 ? 3 : 1;
  image.bits = format == PixelFormat::grey16 ? 16 : 8;
  const long long count = static_cast<long long>(image.width) * image.height * image.channels;
  image.samples.resize(static_cast<size_t>(count));
  const unsigned char* data = frame.data();
  if (image.bits == 8) {
    for (size_t i = 0; i < image.samples.size(); ++i) image.samples[i] = data[i];
  } else {
    // The driver copies samples whole, so they are in this machine's order.
    for (size_t i = 0; i < image.samples.size(); ++i)
      std::memcpy(&image.samples[i], data + 2 * i, 2);
  }
  return image;
}

std::vector<unsigned char> encodeFramePng(const CameraInfo& camera,
                                          std::span<const unsigned char> frame,
                                          const std::string& file, int level) {
  // Tested before the frame, so a bad level is the error reported even when the frame is unusable
  // too.
  if (level < 0 || level > 9)
    throw hostError("frameFormatE",
                    file + ": PNG compression level " + std::to_string(level) +
                        " is outside 0 … 9",
                    __FILE__, __LINE__);
  const PixelFormat format = checkedFormat(camera, frame, file);
  detail::PngPicture picture;
  picture.width = camera.width;
  picture.height = camera.height;
  picture.channels = format == PixelFormat::rgb8 ? 3 : 1;
  picture.bits = format == PixelFormat::grey16 ? 16 : 8;
  // The whole frame is handed over; it may be longer than the picture but, after checkedFormat(),
  // not shorter.
  picture.bytes = frame;
  return detail::encodePngPicture(picture, level, detail::pngFilterOf(level));
}
}  // namespace veltrane
