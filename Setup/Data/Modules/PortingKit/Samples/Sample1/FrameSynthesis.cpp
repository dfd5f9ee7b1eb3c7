#include "FrameSynthesis.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "ScrollShift.h"

bool QorFrameSynthesis::makeFrame(const QorFrameLayout& layout, const unsigned char* image,
                                  std::size_t imageBytes, unsigned char* target,
                                  std::size_t targetBytes) {
  const bool sixteenBit = !layout.packedColour && layout.depth == 16;
  // The bytes of a pixel the scroll moves; grey of other depths is not moved.
  const std::size_t pixelBytes = layout.packedColour ? 3
                                 : sixteenBit        ? 2
                                 : layout.depth == 8 ? 1
                                                     : 0;
  veltrane::PixelRows scroll{target, image, 0, 0, 0};
  if (pixelBytes != 0 && layout.width > 0 && layout.height > 0) {
    scroll.rowBytes = pixelBytes * static_cast<std::size_t>(layout.width);
    scroll.count = static_cast<std::size_t>(layout.height);
    if (scroll.count > std::min(imageBytes, targetBytes) / scroll.rowBytes) return false;
    const long long shift = QorScroll::leftShift(layout.shift, layout.width);
    scroll.shiftBytes = pixelBytes * static_cast<std::size_t>(shift);
  }
  const std::size_t frameBytes = scroll.rowBytes * scroll.count;
  const auto imageAt = reinterpret_cast<std::uintptr_t>(image);
  const auto targetAt = reinterpret_cast<std::uintptr_t>(target);
  if (imageBytes != 0 && targetBytes != 0 && imageAt < targetAt + targetBytes &&
      targetAt < imageAt + imageBytes)
    return false;

  // Unscrolled rows lie end to end: one block.
  if (scroll.shiftBytes == 0 && scroll.count > 1) scroll = {target, image, frameBytes, 1, 0};
  // Bytes beyond the frame's pixels: one row, mapped in place. For 16-bit
  // samples only whole ones; an odd last byte is no sample.
  const std::size_t tailBytes = (sixteenBit ? targetBytes / 2 * 2 : targetBytes) - frameBytes;
  const veltrane::PixelRows tail{target + frameBytes, target + frameBytes, tailBytes,
                                 tailBytes != 0 ? 1u : 0u, 0};

  const int channels = layout.packedColour ? 3 : 1;
  const auto count = static_cast<std::size_t>(channels);
  pixels.set(sixteenBit ? 16 : byteDepthOf(layout.depth), channels,
             std::span<const float>(layout.offset, count), std::span<const float>(layout.gain, count));
  pixels.apply(scroll);
  pixels.apply(tail);
  return true;
}
