/*
 * Turns a camera's raw frame into plain 16-bit samples for the image writers. frameImage first
 * settles channels and bits from the camera's layout, then checks the geometry against the frame's
 * size, and only then copies. Both checks leave through refuse, which raises and does not return.
 */
#include "FrameImage.h"

#include <cstring>

#include "Qor/Raise.h"

namespace {
[[noreturn]] void refuse(const std::string& file, QorCamera& camera, const std::string& why,
                         const char* source, QorLong line) {
  qorRaise(QorMessageId("frameFormatE", 0),
           QorString((file + ": camera \"" + camera.name().c_str() + "\" " + why).c_str()), source,
           line);
}
}  // namespace

// A macro, so that __FILE__ and __LINE__ name the check that failed; it needs file and camera in
// the caller's scope.
#define QOR_REFUSE_FRAME(why) refuse(file, camera, (why), __FILE__, __LINE__)

FrameImage frameImage(QorCamera& camera, const QorBuffer<unsigned char>& frame,
                      const std::string& file) {
  FrameImage image;
  image.width = camera.size(0);
  image.height = camera.size(1);
  const long depth = camera.depth(0);
  if (camera.colorType() == QorCamera::grey && (depth == 8 || depth == 16)) {
    image.channels = 1;
    image.bits = static_cast<int>(depth);
  } else if (camera.colorType() == QorCamera::colour && camera.storage() == QorCamera::packed &&
             depth == 8) {
    image.channels = 3;
    image.bits = 8;
  } else {
    QOR_REFUSE_FRAME("has a layout (colour type " + std::to_string(camera.colorType()) +
                     ", storage " + std::to_string(camera.storage()) + ", depth " +
                     std::to_string(depth) +
                     ") that only .raw holds; images are 8- or 16-bit grey or 8-bit packed colour");
  }
  // Widened before multiplying, so that the product does not overflow where long has 32 bits. 640
  // x 480 in 16-bit grey is 307200 samples and 614400 bytes.
  const long long count = static_cast<long long>(image.width) * image.height * image.channels;
  const long long bytes = count * (image.bits / 8);
  // Tested before resize, where a negative count would become a huge size. A frame with spare
  // bytes at its end passes; they are not read.
  if (image.width <= 0 || image.height <= 0 || bytes > frame.size())
    QOR_REFUSE_FRAME("describes " + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + " pixels (" + std::to_string(bytes) +
                     " bytes), more than the frame's " + std::to_string(frame.size()) + " bytes");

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
