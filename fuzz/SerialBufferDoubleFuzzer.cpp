// A QorSerialBuffer<double> loaded from archive bytes that come from the input.
#include "ArchiveFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  archivefuzz::loadBuffer<double>(data, size);
  return 0;
}
