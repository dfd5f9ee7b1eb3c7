#include "OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Qor/Raise.h"

namespace veltrane {

void writeWholeFile(const std::string& file, const void* data, std::size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr)
    QOR_RAISE_ARG(QorMessageId("writeFileE", 0),
                  QorString((file + ": " + std::strerror(errno)).c_str()));
  const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
  const int writeError = errno;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    const int error = written ? errno : writeError;
    std::remove(file.c_str());
    QOR_RAISE_ARG(QorMessageId("writeFileE", 0),
                  QorString((file + ": " + std::strerror(error)).c_str()));
  }
}
}  // namespace veltrane
