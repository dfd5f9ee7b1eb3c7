/*
 * Turns a camera frame into a JPEG in memory with TurboJPEG. Samples are first narrowed to 8 bits
 * in a buffer reused between calls, then compressed through one handle kept for the encoder's
 * life, so an encoder serves one thread at a time.
 */
#include "JpegEncoder.h"

#include <turbojpeg.h>

#include <stdexcept>
#include <string>

namespace {
[[noreturn]] void refused(void* handle, const char* what) {
  throw std::runtime_error(std::string("JPEG ") + what + ": " +
                           (handle ? tjGetErrorStr2(handle) : tjGetErrorStr2(nullptr)));
}
}  // namespace

JpegEncoder::JpegEncoder(int quality) : handle(tjInitCompress()), quality(quality) {
  if (handle == nullptr) refused(nullptr, "encoder");
}

JpegEncoder::~JpegEncoder() { tjDestroy(handle); }

std::vector<unsigned char> JpegEncoder::encode(const veltrane::FrameImage& image) {
  // A 12-bit sample shifts by 4, so 4095 becomes 255; at 8 bits or fewer the values pass
  // unchanged.
  const int shift = image.bits > 8 ? image.bits - 8 : 0;
  display.resize(image.samples.size());
  for (size_t i = 0; i < image.samples.size(); ++i)
    display[i] = static_cast<unsigned char>(image.samples[i] >> shift);

  const bool grey = image.channels == 1;
  // Null makes TurboJPEG allocate the output, which is released with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle, display.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), grey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size,
                  grey ? TJSAMP_GRAY : TJSAMP_444, quality, 0) != 0) {
    tjFree(jpeg);
    refused(handle, "frame");
  }
  std::vector<unsigned char> out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}
