// A QorSerialVector<int> loaded from archive bytes in either layout: the
// input's first four bytes are the archive's version, the rest its bytes.
#include "ArchiveFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  archivefuzz::loadVector<int>(data, size);
  return 0;
}
