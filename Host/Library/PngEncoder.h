// PNG straight from a frame's bytes: each row filtered as the level asks, the
// whole picture compressed in one call. No state outlives a call, so any
// number of threads encode at once.
//
//   const PngPicture picture{1920, 1080, 1, 16, frame};
//   std::vector<unsigned char> png = encodePngPicture(picture, 2, pngFilterOf(2));
#pragma once
#ifndef VELTRANE_HOST_LIBRARY
#error "PngEncoder.h is private to the VeltraneHost library"
#endif

#include <span>
#include <vector>

namespace veltrane::detail {

// How a row is predicted from its neighbours before compression: one of
// PNG's filters for every row, or adaptive, each row the one of none, sub, up
// and Paeth whose bytes sum smallest as signed numbers (PNG's own advice).
enum class PngFilter { none, sub, up, paeth, adaptive };

// The filter `level` uses (0 … 9).
PngFilter pngFilterOf(int level);

// Rows of `width` pixels, `channels` (1: grey, 3: red, green, blue) samples
// of `bits` (8 or 16) each, packed; 16-bit samples in this machine's order.
struct PngPicture {
  long width = 0;
  long height = 0;
  int channels = 1;
  int bits = 8;
  std::span<const unsigned char> bytes;  // at least width x height x pixel bytes
};

// The PNG file's bytes. The caller has checked the picture and the level
// (0 … 9); throws std::bad_alloc when memory runs out, as every allocation.
std::vector<unsigned char> encodePngPicture(const PngPicture& picture, int level, PngFilter filter);

}  // namespace veltrane::detail
