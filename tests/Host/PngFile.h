// A PNG read back with libpng, for the tests that compare pictures: from a
// file, or from the bytes an encoder wrote.
#pragma once

#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "HostTestSupport.h"

// The PNG's pixels, rows of big-endian samples as PNG stores them.
struct Png {
  png_uint_32 width = 0, height = 0;
  // Starts at -1 because 0 is a real colour type, greyscale; a failed read leaves it so.
  int bitDepth = 0, colourType = -1;
  Bytes pixels;
  std::string failure;  // why it could not be read, "" when it could
};

namespace png_file_detail {
struct Source {
  const Bytes* png;
  // Starts past the 8 signature bytes, which decodePng checks itself; must agree with its
  // png_set_sig_bytes call.
  size_t at = 8;
};

inline void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // png_error does not return, so a truncated file never reaches the memcpy.
  if (source->at + length > source->png->size()) png_error(png, "read past the end");
  std::memcpy(out, source->png->data() + source->at, length);
  source->at += length;
}

inline void onReadError(png_structp png, png_const_charp message) {
  static_cast<Png*>(png_get_error_ptr(png))->failure = message;
  // libpng forbids an error handler to return; this lands at the setjmp in decodePng, with the
  // message already stored in its result.
  png_longjmp(png, 1);
}
}  // namespace png_file_detail

inline Png decodePng(const Bytes& bytes) {
  Png result;
  // The size test comes first, as png_sig_cmp reads all 8 bytes.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    result.failure = "no PNG signature";
    return result;
  }
  png_file_detail::Source source{&bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &result,
                                           png_file_detail::onReadError, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, png_file_detail::readFromMemory);
    png_set_sig_bytes(png, 8);
    // No transforms, so samples stay as stored: 7 pixels of 16-bit grey make a 14-byte row, high
    // byte first.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.bitDepth = png_get_bit_depth(png, info);
    result.colourType = png_get_color_type(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The rows belong to info, so they are copied out before it is destroyed.
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 row = 0; row < result.height; ++row)
      result.pixels.insert(result.pixels.end(), rows[row], rows[row] + rowBytes);
  }
  // Reached after success and after a jump from onReadError alike.
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

inline Png readPng(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Png result;
    result.failure = "cannot open " + file;
    return result;
  }
  return decodePng(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}
