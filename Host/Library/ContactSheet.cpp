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
}  // namespace

ContactSheet::ContactSheet(const std::string& file, long frames)
    : file(file),
      frames(frames),
      columns(static_cast<long>(std::ceil(std::sqrt(static_cast<double>(frames))))) {}

void ContactSheet::place(long index, const FrameImage& frame) {
  assert(index >= 0 && index < frames);
  if (sheet.samples.empty()) {
    const long rows = (frames + columns - 1) / columns;
    const long long width = static_cast<long long>(columns) * (frame.width + gap) - gap;
    const long long height = static_cast<long long>(rows) * (frame.height + gap) - gap;
    if (width * height * frame.channels > maxSheetSamples)
      detail::translated([&] {
      QOR_RAISE_ARG(QorMessageId("frameFormatE", 0),
                    QorString((file + ": a sheet of " + std::to_string(frames) + " frames of " +
                               std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                               " pixels is too large; take fewer frames")
                                  .c_str()));
      });
    sheet.width = static_cast<long>(width);
    sheet.height = static_cast<long>(height);
    sheet.channels = frame.channels;
    sheet.bits = frame.bits;
    sheet.samples.assign(static_cast<size_t>(width * height * frame.channels),
                         static_cast<std::uint16_t>(sheet.maxValue() / 5));
  }
  assert(columns * (frame.width + gap) - gap == sheet.width);
  assert(frame.channels == sheet.channels && frame.bits == sheet.bits);

  const long left = (index % columns) * (frame.width + gap);
  const long top = (index / columns) * (frame.height + gap);
  const long rowSamples = frame.width * frame.channels;
  for (long row = 0; row < frame.height; ++row)
    std::copy_n(frame.samples.begin() + row * rowSamples, rowSamples,
                sheet.samples.begin() + ((top + row) * sheet.width + left) * sheet.channels);
}
}  // namespace veltrane
