// What the plan and its gain kernels share: rows as the scroll's blocks, and
// byte tables. Private to the pixel library.
#pragma once

#include <array>
#include <cstddef>

#include "Veltrane/Pixels.h"

namespace QorPixelBlocks {
using ByteTable = std::array<unsigned char, 256>;

// The stage's value of v as the tables hold it.
inline unsigned gainOffsetValue(unsigned v, float offset, float gain, std::int32_t maximum) {
  return static_cast<unsigned>(veltrane::pixelValue(v, offset, gain, maximum));
}

using Rows = veltrane::PixelRows;

// Calls map(to, from, n) for the two block copies of each row. Every block
// starts at a whole pixel of its row, so packed colour blocks start at
// channel 0.
template <class Map>
void forEachBlock(const Rows& rows, const Map& map) {
  const std::size_t head = rows.rowBytes - rows.shiftBytes;
  for (std::size_t row = 0; row < rows.count; ++row) {
    unsigned char* to = rows.to + row * rows.rowBytes;
    const unsigned char* from = rows.from + row * rows.rowBytes;
    map(to, from + rows.shiftBytes, head);
    if (rows.shiftBytes != 0) map(to + head, from, rows.shiftBytes);
  }
}

// Byte lookups one at a time. `to` may be `from` (in place), not otherwise
// overlap it; so for the vector forms below.
struct GreyLookup {
  const ByteTable& table;
  void operator()(unsigned char* to, const unsigned char* from, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) to[i] = table[from[i]];
  }
};
}  // namespace QorPixelBlocks
