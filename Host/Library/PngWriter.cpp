/*
 * Turns a FrameImage into PNG bytes by two routes, both starting at checkImage(). encodePng() lays
 * the pixels out in PNG's byte order and has libpng append the result to a vector through
 * callbacks; encodeFramePng() keeps samples in machine order and leaves filtering and compression
 * to encodePngPicture(). Each writer encodes completely in memory before writeWholeFile() runs, so
 * an image that is refused never touches the output path.
 */
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "HostState.h"
#include "OutputFile.h"
#include "PngEncoder.h"
#include "Veltrane/Images.h"

namespace veltrane {
namespace {
// One object serves as both libpng's error pointer and its I/O pointer. An empty `failure` means
// that libpng has reported nothing.
struct PngOutput {
  std::vector<unsigned char>* bytes = nullptr;
  char failure[256] = "";
};

// libpng requires that its error handler not return, so this jumps back to the setjmp in encode().
// The message is copied first, cut to 255 characters if longer.
void onPngError(png_structp png, png_const_charp message) {
  auto* output = static_cast<PngOutput*>(png_get_error_ptr(png));
  std::snprintf(output->failure, sizeof output->failure, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

void onPngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
  output->bytes->insert(output->bytes->end(), data, data + length);
}

void onPngFlush(png_structp) {}

// Only plain data lives in this frame, so that the longjmp of libpng's error
// path skips no destructor. (An allocation failure while appending ends the
// process as any other would; libpng's own are caught.)
bool encode(const FrameImage& image, int level, png_bytep* rows, PngOutput& output) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, onPngError, onPngWarning);
  if (png == nullptr) {
    std::snprintf(output.failure, sizeof output.failure, "cannot set up the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A null `info` short-circuits before setjmp; later libpng errors come back here with a nonzero
  // result. Both cases share one cleanup, and `info` is not changed after setjmp, so its value
  // still holds after the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // Keeps libpng's own message if there is one; a null `info` can arrive without any.
    if (output.failure[0] == '\0')
      std::snprintf(output.failure, sizeof output.failure, "cannot set up the PNG encoder");
    return false;
  }
  png_set_write_fn(png, &output, onPngWrite, onPngFlush);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), image.bits,
               image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Checked before a sample is read: the rows are built from these numbers.
void checkImage(const FrameImage& image, int level) {
  if (level < 0 || level > 9)
    throw hostError("frameFormatE",
                    "PNG: compression level " + std::to_string(level) + " is outside 0 … 9",
                    __FILE__, __LINE__);
  constexpr long maxSide = 0x7fffffff;  // PNG's limit for width and height
  // The sides and channels are tested before the product is formed, so it cannot wrap: (2^31 -
  // 1)^2 x 3 is below 2^64.
  if (image.width <= 0 || image.height <= 0 || image.width > maxSide ||
      image.height > maxSide || (image.channels != 1 && image.channels != 3) ||
      (image.bits != 8 && image.bits != 16) ||
      image.samples.size() != static_cast<unsigned long long>(image.width) *
                                  static_cast<unsigned long long>(image.height) *
                                  static_cast<unsigned long long>(image.channels))
    throw hostError("frameFormatE",
                    "PNG: an image of " + std::to_string(image.width) + " x " +
                        std::to_string(image.height) + " pixels, " +
                        std::to_string(image.channels) + " channels of " +
                        std::to_string(image.bits) + " bits, with " +
                        std::to_string(image.samples.size()) +
                        " samples; PNG takes 1 or 3 channels of 8 or 16 bits, every sample given",
                    __FILE__, __LINE__);
}
}  // namespace

std::vector<unsigned char> encodePng(const FrameImage& image, int level) {
  checkImage(image, level);
  // PNG holds 16-bit samples most significant byte first.
  const size_t bytesPerSample = image.bits / 8;
  // For 5 red, green, blue pixels of 16 bits a row is 5 x 3 x 2 = 30 bytes, and sample 7 lands in
  // bytes 14 and 15.
  const size_t rowBytes = static_cast<size_t>(image.width) * image.channels * bytesPerSample;
  std::vector<png_byte> pixels(rowBytes * static_cast<size_t>(image.height));
  for (size_t i = 0; i < image.samples.size(); ++i) {
    if (bytesPerSample == 1) {
      pixels[i] = static_cast<png_byte>(image.samples[i]);
    } else {
      pixels[2 * i] = static_cast<png_byte>(image.samples[i] >> 8);
      pixels[2 * i + 1] = static_cast<png_byte>(image.samples[i] & 0xff);
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  // These point into `pixels`, which must not be resized until encode() returns.
  for (size_t row = 0; row < rows.size(); ++row) rows[row] = pixels.data() + row * rowBytes;

  std::vector<unsigned char> bytes;
  PngOutput output;
  output.bytes = &bytes;
  if (!encode(image, level, rows.data(), output))
    throw hostError("frameFormatE", std::string("PNG: ") + output.failure, __FILE__, __LINE__);
  return bytes;
}

void writePng(const std::string& file, const FrameImage& image, int level) {
  const std::vector<unsigned char> bytes = encodePng(image, level);
  writeWholeFile(file, bytes.data(), bytes.size());
}

std::vector<unsigned char> encodeFramePng(const FrameImage& image, int level) {
  checkImage(image, level);
  // The samples as a frame of this layout holds them: 16-bit ones in this
  // machine's order.
  std::vector<unsigned char> frame(image.samples.size() * (image.bits / 8));
  // 8-bit samples are narrowed one by one; 16-bit ones are copied unswapped, because
  // encodePngPicture() turns each row round itself.
  if (image.bits == 8)
    for (size_t i = 0; i < image.samples.size(); ++i)
      frame[i] = static_cast<unsigned char>(image.samples[i]);
  else
    std::memcpy(frame.data(), image.samples.data(), frame.size());
  detail::PngPicture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.channels = image.channels;
  picture.bits = image.bits;
  // Only a view: `frame` has to outlive the encoding call.
  picture.bytes = frame;
  // The level picks the filter as well as the compression effort: 0 none, 1 up, 2 and 3 Paeth, 4
  // to 9 adaptive.
  return detail::encodePngPicture(picture, level, detail::pngFilterOf(level));
}

void writeFramePng(const std::string& file, const FrameImage& image, int level) {
  const std::vector<unsigned char> bytes = encodeFramePng(image, level);
  writeWholeFile(file, bytes.data(), bytes.size());
}
}  // namespace veltrane
