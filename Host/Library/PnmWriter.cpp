/*
 * Builds a binary PNM in memory, a text header (P6 for three channels, else P5) followed by the
 * packed samples, and hands it to writeWholeFile() in one piece.
 */
#include <vector>

#include "HostState.h"
#include "OutputFile.h"
#include "Veltrane/Images.h"

namespace veltrane {

void writePnm(const std::string& file, const FrameImage& image) {
  const std::string header = std::string(image.channels == 3 ? "P6" : "P5") + "\n" +
                             std::to_string(image.width) + " " + std::to_string(image.height) +
                             "\n" + std::to_string(image.maxValue()) + "\n";
  std::vector<unsigned char> data(header.begin(), header.end());
  data.reserve(header.size() + image.samples.size() * (image.bits / 8));
  for (std::uint16_t sample : image.samples) {
    // Most significant byte first: 0x1234 becomes 0x12, 0x34.
    if (image.bits == 16) data.push_back(static_cast<unsigned char>(sample >> 8));
    data.push_back(static_cast<unsigned char>(sample & 0xff));
  }
  writeWholeFile(file, data.data(), data.size());
}
}  // namespace veltrane
