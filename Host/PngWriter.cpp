/*
 * Packs a frame's samples into one byte buffer in PNG order, then has libpng encode it to a newly
 * opened file. Both vectors belong to the outer function, so the encoder, which libpng may leave
 * by a jump, handles only raw pointers. Encoding and closing must both succeed, otherwise the file
 * is removed and the error raised.
 */
#include "PngWriter.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Qor/Raise.h"

namespace {
struct PngFailure {
  char text[256] = "";
};

void onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  // Copied before the jump, cut to 255 characters; the handler must not return to libpng.
  std::snprintf(failure->text, sizeof failure->text, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Only plain data lives in this frame, so that the longjmp of libpng's error
// path skips no destructor.
bool encode(std::FILE* out, const FrameImage& image, png_bytep* rows, PngFailure& failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
  if (png == nullptr) {
    std::snprintf(failure.text, sizeof failure.text, "cannot set up the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 at first; an error in any libpng call below resumes here with 1 and takes the
  // cleanup branch.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // Still empty when no handler ran, as when the info struct could not be allocated.
    if (failure.text[0] == '\0')
      std::snprintf(failure.text, sizeof failure.text, "cannot set up the PNG encoder");
    return false;
  }
  png_init_io(png, out);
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
}  // namespace

void writePng(const std::string& file, const FrameImage& image) {
  // PNG holds 16-bit samples most significant byte first.
  const size_t bytesPerSample = image.bits / 8;
  // For example, 640 RGB pixels at 8 bits take 640 * 3 * 1 = 1920 bytes.
  const size_t rowBytes = static_cast<size_t>(image.width) * image.channels * bytesPerSample;
  std::vector<png_byte> pixels(rowBytes * static_cast<size_t>(image.height));
  for (size_t i = 0; i < image.samples.size(); ++i) {
    if (bytesPerSample == 1) {
      pixels[i] = static_cast<png_byte>(image.samples[i]);
    } else {
      // Sample 0x1234 becomes 0x12, then 0x34, whatever the machine's byte order.
      pixels[2 * i] = static_cast<png_byte>(image.samples[i] >> 8);
      pixels[2 * i + 1] = static_cast<png_byte>(image.samples[i] & 0xff);
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  // These pointers go into pixels, which must not be resized from here on.
  for (size_t row = 0; row < rows.size(); ++row) rows[row] = pixels.data() + row * rowBytes;

  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr)
    QOR_RAISE_ARG(QorMessageId("writeFileE", 0),
                  QorString((file + ": " + std::strerror(errno)).c_str()));
  PngFailure failure;
  const bool encoded = encode(out, image, rows.data(), failure);
  // Closing flushes buffered bytes, so a full disk may show up only here.
  const bool closed = std::fclose(out) == 0;
  if (!encoded || !closed) {
    std::remove(file.c_str());
    QOR_RAISE_ARG(
        QorMessageId("writeFileE", 0),
        QorString((file + ": " + (encoded ? std::strerror(errno) : failure.text)).c_str()));
  }
}
