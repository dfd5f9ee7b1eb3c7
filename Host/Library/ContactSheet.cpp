/*
 * Tiles frames of one size into a near-square sheet, row by row from the top left. The grid
 * follows from the planned number of frames; the pixels are allocated when the first frame is
 * placed, in that frame's layout. When fewer frames came than planned, imageOf lays the placed
 * ones out again on a smaller grid.
 */
#include <algorithm>
#include <cassert>
#include <cmath>

#include "HostState.h"
#include "Qor/Raise.h"
#include "Veltrane/Images.h"

namespace veltrane {

namespace {
// 256 Mi samples: half a gigabyte of 16-bit pixels, PNG rows far below 2^31.
constexpr long long maxSheetSamples = 1LL << 28;

// Rounds the root up, so there are never more rows than columns: 10 frames give 4 columns, and
// sheetSize then gets (10 + 3) / 4 = 3 rows.
long columnsFor(long frames) {
  return static_cast<long>(std::ceil(std::sqrt(static_cast<double>(frames))));
}

// Width and height of a sheet of `frames` tiles; refused when too large.
std::pair<long long, long long> sheetSize(const std::string& file, long frames, long width,
                                          long height, int channels, const char* source,
                                          QorLong line) {
  const long columns = columnsFor(frames);
  const long rows = (frames + columns - 1) / columns;
  // Gaps lie only between tiles, so the one counted after the last column is taken off again; the
  // height does the same.
  const long long sheetWidth = static_cast<long long>(columns) * (width + ContactSheet::gap) -
                               ContactSheet::gap;
  const long long sheetHeight =
      static_cast<long long>(rows) * (height + ContactSheet::gap) - ContactSheet::gap;
  // Each factor is far below 2^31, the product of three below 2^63 / 4.
  if (static_cast<double>(sheetWidth) * static_cast<double>(sheetHeight) * channels >
      static_cast<double>(maxSheetSamples))
    detail::translated([&] {
      qorRaise(QorMessageId("frameFormatE", 0),
               QorString((file + ": a sheet of " + std::to_string(frames) + " frames of " +
                          std::to_string(width) + " x " + std::to_string(height) + " pixels is " +
                          std::to_string(sheetWidth) + " x " + std::to_string(sheetHeight) +
                          ", more than the " + std::to_string(maxSheetSamples) +
                          " samples a sheet may hold; take fewer frames")
                             .c_str()),
               source, line);
    });
  return {sheetWidth, sheetHeight};
}
}  // namespace

ContactSheet::ContactSheet(const std::string& file, long frames)
    : file(file), frames(frames), columns(columnsFor(frames)) {}

ContactSheet::ContactSheet(const std::string& file, long frames, const CameraInfo& camera)
    : ContactSheet(file, frames) {
  // Called only for its refusal: a sheet too large fails here rather than at the first place().
  sheetSize(file, frames, camera.width, camera.height, camera.channels(), __FILE__, __LINE__);
}

void ContactSheet::place(long index, const FrameImage& frame) {
  assert(index >= 0 && index < frames);
  // The first frame sets the tile size, channels and depth. Later ones must match; the asserts
  // below compare width, channels and depth.
  if (sheet.samples.empty()) {
    const auto [width, height] = sheetSize(file, frames, frame.width, frame.height,
                                           frame.channels, __FILE__, __LINE__);
    sheet.width = static_cast<long>(width);
    sheet.height = static_cast<long>(height);
    sheet.channels = frame.channels;
    sheet.bits = frame.bits;
    // Gaps and tiles not yet placed keep this grey, a fifth of the largest value.
    sheet.samples.assign(static_cast<size_t>(width * height * frame.channels),
                         static_cast<std::uint16_t>(sheet.maxValue() / 5));
    tileWidth = frame.width;
    tileHeight = frame.height;
  }
  assert(columns * (frame.width + gap) - gap == sheet.width);
  assert(frame.channels == sheet.channels && frame.bits == sheet.bits);

  // With 4 columns, index 5 lands in column 1 of row 1: one tile and one gap from the left and
  // from the top.
  const long left = (index % columns) * (frame.width + gap);
  const long top = (index / columns) * (frame.height + gap);
  const long rowSamples = frame.width * frame.channels;
  for (long row = 0; row < frame.height; ++row)
    std::copy_n(frame.samples.begin() + row * rowSamples, rowSamples,
                sheet.samples.begin() + ((top + row) * sheet.width + left) * sheet.channels);
}

FrameImage ContactSheet::imageOf(long placed) const {
  assert(placed >= 0 && placed <= frames);
  // Zero placed must stop here, as a grid for zero frames has zero columns to divide by.
  if (placed == frames || placed == 0 || sheet.samples.empty()) return sheet;
  // The frames themselves are not kept, so each tile is cut back out of the large sheet. If 4 of
  // 10 came, they move from one row of 4 to a 2 x 2 grid.
  ContactSheet fewer(file, placed);
  FrameImage tile;
  tile.width = tileWidth;
  tile.height = tileHeight;
  tile.channels = sheet.channels;
  tile.bits = sheet.bits;
  tile.samples.resize(static_cast<size_t>(tileWidth * tileHeight * sheet.channels));
  const long rowSamples = tileWidth * sheet.channels;
  for (long index = 0; index < placed; ++index) {
    const long left = (index % columns) * (tileWidth + gap);
    const long top = (index / columns) * (tileHeight + gap);
    for (long row = 0; row < tileHeight; ++row)
      std::copy_n(sheet.samples.begin() + ((top + row) * sheet.width + left) * sheet.channels,
                  rowSamples, tile.samples.begin() + row * rowSamples);
    fewer.place(index, tile);
  }
  return fewer.sheet;
}
}  // namespace veltrane
