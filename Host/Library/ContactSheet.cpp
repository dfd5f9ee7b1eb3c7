/*
 * Lays equally sized frames out as tiles of one larger image, filled row by row from the top left.
 * The number of frames promised at construction fixes the number of columns; the first frame
 * placed fixes tile size, channels and depth and allocates the sheet, and later frames must match
 * it. A sheet that ended early can be laid out again for the frames it got, by copying its tiles
 * into a smaller sheet. Bad input is refused with an exception before any sample is written.
 */
#include <algorithm>
#include <cmath>

#include "HostState.h"
#include "Veltrane/Images.h"

namespace veltrane {

namespace {
// 256 Mi samples: half a gigabyte of 16-bit pixels, PNG rows far below 2^31.
constexpr long long maxSheetSamples = 1LL << 28;

// The sheet's preconditions, checked in every build: a caller's mistake is
// refused with "frameFormatE" naming the file, never a write past the sheet.
[[noreturn]] void refuseSheet(const std::string& file, const std::string& why, long line) {
  throw hostError("frameFormatE", file + ": " + why, __FILE__, line);
}

std::string tileSize(long width, long height, int channels, int bits) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
         std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " +
         std::to_string(bits) + " bits";
}

// The smallest square grid that holds all frames: 5 frames give ceil(2.24) = 3 columns, 9 give 3,
// 10 give 4. Needs at least 1 frame, since callers divide by the result.
long columnsFor(long frames) {
  return static_cast<long>(std::ceil(std::sqrt(static_cast<double>(frames))));
}

// Width and height of a sheet of `frames` tiles; refused when too large.
std::pair<long long, long long> sheetSize(const std::string& file, long frames, long width,
                                          long height, int channels, const char* source,
                                          QorLong line) {
  const long columns = columnsFor(frames);
  // Division rounded up, so a partly filled last row counts: 5 frames in 3 columns give (5 + 2) /
  // 3 = 2 rows.
  const long rows = (frames + columns - 1) / columns;
  // Gaps lie only between tiles, not along the outer edge, hence one gap less than there are
  // columns.
  const long long sheetWidth = static_cast<long long>(columns) * (width + ContactSheet::gap) -
                               ContactSheet::gap;
  const long long sheetHeight =
      static_cast<long long>(rows) * (height + ContactSheet::gap) - ContactSheet::gap;
  // Each factor is far below 2^31, the product of three below 2^63 / 4.
  if (static_cast<double>(sheetWidth) * static_cast<double>(sheetHeight) * channels >
      static_cast<double>(maxSheetSamples))
    throw hostError("frameFormatE",
                    file + ": a sheet of " + std::to_string(frames) + " frames of " +
                        std::to_string(width) + " x " + std::to_string(height) + " pixels is " +
                        std::to_string(sheetWidth) + " x " + std::to_string(sheetHeight) +
                        ", more than the " + std::to_string(maxSheetSamples) +
                        " samples a sheet may hold; take fewer frames",
                    source, line);
  return {sheetWidth, sheetHeight};
}
}  // namespace

// The initializer runs before the check in the body, so a count below 1 gets a harmless 1 column
// instead of the root of a negative number.
ContactSheet::ContactSheet(const std::string& file, long frames)
    : file(file), frames(frames), columns(frames > 0 ? columnsFor(frames) : 1) {
  if (frames < 1)
    refuseSheet(file, "a sheet of " + std::to_string(frames) + " frames; it needs 1 or more",
                __LINE__);
}

ContactSheet::ContactSheet(const std::string& file, long frames, const CameraInfo& camera)
    : ContactSheet(file, frames) {
  // Called only for its refusal: a sheet too large for this camera fails here, before a frame is
  // placed.
  sheetSize(file, frames, camera.width, camera.height, camera.channels(), __FILE__, __LINE__);
}

void ContactSheet::place(long index, const FrameImage& frame) {
  if (index < 0 || index >= frames)
    refuseSheet(file, "no tile " + std::to_string(index) + " in a sheet of " +
                          std::to_string(frames) + " frames",
                __LINE__);
  if (frame.width <= 0 || frame.height <= 0 || (frame.channels != 1 && frame.channels != 3) ||
      (frame.bits != 8 && frame.bits != 16) ||
      frame.samples.size() != static_cast<size_t>(frame.width) *
                                  static_cast<size_t>(frame.height) *
                                  static_cast<size_t>(frame.channels))
    refuseSheet(file, "frame " + std::to_string(index) + " of " +
                          tileSize(frame.width, frame.height, frame.channels, frame.bits) +
                          " holds " + std::to_string(frame.samples.size()) +
                          " samples; a tile is 1 or 3 channels of 8 or 16 bits, every sample given",
                __LINE__);
  // Samples being present marks the layout as fixed; from then on a differing frame would break
  // the tile offsets.
  if (!sheet.samples.empty() &&
      (frame.width != tileWidth || frame.height != tileHeight ||
       frame.channels != sheet.channels || frame.bits != sheet.bits))
    refuseSheet(file, "frame " + std::to_string(index) + " is " +
                          tileSize(frame.width, frame.height, frame.channels, frame.bits) +
                          "; the sheet's tiles are " +
                          tileSize(tileWidth, tileHeight, sheet.channels, sheet.bits),
                __LINE__);
  if (sheet.samples.empty()) {
    // Sized before any member changes, so a refusal leaves the sheet empty.
    const auto [width, height] = sheetSize(file, frames, frame.width, frame.height,
                                           frame.channels, __FILE__, __LINE__);
    sheet.width = static_cast<long>(width);
    sheet.height = static_cast<long>(height);
    sheet.channels = frame.channels;
    sheet.bits = frame.bits;
    // The background is a fifth of full scale, 51 at 8 bits or 13107 at 16, and stays visible in
    // gaps and in tiles not placed.
    sheet.samples.assign(static_cast<size_t>(width * height * frame.channels),
                         static_cast<std::uint16_t>(sheet.maxValue() / 5));
    tileWidth = frame.width;
    tileHeight = frame.height;
  }

  // With 4 columns, index 5 lands in column 1 of row 1. These are pixel positions; the copy below
  // multiplies by the channels to get sample offsets.
  const long left = (index % columns) * (frame.width + gap);
  const long top = (index / columns) * (frame.height + gap);
  const long rowSamples = frame.width * frame.channels;
  for (long row = 0; row < frame.height; ++row)
    std::copy_n(frame.samples.begin() + row * rowSamples, rowSamples,
                sheet.samples.begin() + ((top + row) * sheet.width + left) * sheet.channels);
}

FrameImage ContactSheet::imageOf(long placed) const {
  if (placed < 0 || placed > frames)
    refuseSheet(file, "the sheet of " + std::to_string(placed) + " frames of a sheet of " +
                          std::to_string(frames),
                __LINE__);
  // Nothing to lay out again: the sheet is returned as it stands, which is an empty image if no
  // frame was placed.
  if (placed == frames || placed == 0 || sheet.samples.empty()) return sheet;
  // Fewer frames may need fewer columns, so tiles can move: cutting 10 frames to 5 goes from 4
  // columns to 3, and tile 3 moves from the end of row 0 to the start of row 1.
  ContactSheet fewer(file, placed);
  FrameImage tile;
  tile.width = tileWidth;
  tile.height = tileHeight;
  tile.channels = sheet.channels;
  tile.bits = sheet.bits;
  tile.samples.resize(static_cast<size_t>(tileWidth * tileHeight * sheet.channels));
  const long rowSamples = tileWidth * sheet.channels;
  // Takes tiles 0 to placed - 1, so frames must have been placed in order without holes; a missing
  // one is copied as background.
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
