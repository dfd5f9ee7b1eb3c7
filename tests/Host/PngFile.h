// A PNG file read back with libpng, for the tests that compare pictures.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>

#include "HostTestSupport.h"

// The PNG's pixels, rows of big-endian samples as PNG stores them.
struct Png {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = -1;
  Bytes pixels;
};

inline Png readPng(const std::string& file) {
  Png result;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return result;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, in);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.bitDepth = png_get_bit_depth(png, info);
    result.colourType = png_get_color_type(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 row = 0; row < result.height; ++row)
      result.pixels.insert(result.pixels.end(), rows[row], rows[row] + rowBytes);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(in);
  return result;
}
