/*
 * Moves values to or from a memory block or a C stdio file, in one direction fixed at
 * construction. The typed operators pass through writeUnsigned and readUnsigned to writeBytes and
 * readBytes, which check the direction and use memory when file is null. While loading, the bytes
 * left are tracked where they can be known, so that checkAvailable can refuse an oversized count
 * before its elements are read.
 */
#include "Qor/Archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "Qor/Raise.h"

CArchive::CArchive() : storing(true) {}

CArchive::CArchive(const void* bytes, std::size_t count)
    : storing(false),
      memory(static_cast<const unsigned char*>(bytes),
             static_cast<const unsigned char*>(bytes) + count) {}

CArchive::CArchive(const char* path, Mode mode) : storing(mode == store), path(path ? path : "") {
  file = std::fopen(this->path.c_str(), storing ? "wb" : "rb");
  if (file == nullptr) QOR_RAISE_ARG(QorMessageId("archiveOpenE", 0), this->path.c_str());
  struct stat status;
  // Only a regular file's size tells how much will arrive; for a pipe fileRemaining stays empty
  // and GetRemaining answers "unknown".
  if (!storing && fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode))
    fileRemaining = static_cast<std::uint64_t>(status.st_size);
}

CArchive::~CArchive() {
  if (file != nullptr) std::fclose(file);
}

std::optional<std::uint64_t> CArchive::GetRemaining() const {
  if (storing) return std::nullopt;
  if (file == nullptr) return memory.size() - readAt;
  return fileRemaining;
}

void CArchive::Close() {
  if (file == nullptr) return;
  std::FILE* closing = file;
  // Cleared before fclose, so that the destructor does not close the stream a second time when the
  // raise below leaves this method.
  file = nullptr;
  // fclose reports a failed write-out of buffered bytes, too.
  if (std::fclose(closing) != 0 && storing)
    QOR_RAISE_ARG(QorMessageId("archiveWriteE", 0), path.c_str());
}

void CArchive::writeBytes(const unsigned char* bytes, std::size_t count) {
  if (!storing) QOR_RAISE(QorMessageId("archiveLoadingE", 0));
  if (file == nullptr) {
    memory.insert(memory.end(), bytes, bytes + count);
    return;
  }
  if (std::fwrite(bytes, 1, count, file) != count)
    QOR_RAISE_ARG(QorMessageId("archiveWriteE", 0), path.c_str());
}

void CArchive::readBytes(unsigned char* bytes, std::size_t count) {
  if (storing) QOR_RAISE(QorMessageId("archiveStoringE", 0));
  if (file == nullptr) {
    // readAt never passes the size, so this difference cannot wrap as readAt + count could. With
    // 10 bytes, readAt 8 and count 4, 2 < 4 raises and readAt stays 8.
    if (memory.size() - readAt < count) QOR_RAISE(QorMessageId("endOfArchiveE", 0));
    std::memcpy(bytes, memory.data() + readAt, count);
    readAt += count;
    return;
  }
  std::size_t got = 0;
  for (;;) {
    errno = 0;
    got += std::fread(bytes + got, 1, count - got, file);
    // A signal that arrives while a pipe or device waits for data interrupts
    // the read without losing any of it: read on.
    if (got == count || !std::ferror(file) || errno != EINTR) break;
    // The stream's error flag is sticky: left set, it would make a later plain end of data look
    // like a read error.
    std::clearerr(file);
  }
  // Bytes of a short read count too. The minimum keeps the remainder at 0, instead of wrapping,
  // when the file has grown since it was opened.
  if (fileRemaining) *fileRemaining -= std::min<std::uint64_t>(*fileRemaining, got);
  if (got == count) return;
  if (std::ferror(file)) QOR_RAISE_ARG(QorMessageId("archiveReadE", 0), path.c_str());
  QOR_RAISE(QorMessageId("endOfArchiveE", 0));
}

// Least significant byte first, whatever the machine's own byte order.
void CArchive::writeUnsigned(std::uint64_t value, std::size_t count) {
  unsigned char bytes[8];
  // The value 258 with count 4 becomes 02 01 00 00. A count above 8 would overrun the array.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  writeBytes(bytes, count);
}

std::uint64_t CArchive::readUnsigned(std::size_t count) {
  unsigned char bytes[8];
  readBytes(bytes, count);
  std::uint64_t value = 0;
  // Widened before the shift, because a byte promoted to int cannot be shifted by up to 56 bits.
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
  return value;
}

CArchive& CArchive::operator<<(std::int32_t value) {
  writeUnsigned(static_cast<std::uint32_t>(value), 4);
  return *this;
}

CArchive& CArchive::operator<<(float value) {
  writeUnsigned(std::bit_cast<std::uint32_t>(value), 4);
  return *this;
}

CArchive& CArchive::operator<<(double value) {
  writeUnsigned(std::bit_cast<std::uint64_t>(value), 8);
  return *this;
}

CArchive& CArchive::operator>>(std::int32_t& value) {
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(readUnsigned(4)));
  return *this;
}

CArchive& CArchive::operator>>(float& value) {
  value = std::bit_cast<float>(static_cast<std::uint32_t>(readUnsigned(4)));
  return *this;
}

CArchive& CArchive::operator>>(double& value) {
  value = std::bit_cast<double>(readUnsigned(8));
  return *this;
}

void QorArchive::checkAvailable(std::uint64_t bytes) const {
  if (!carried.IsLoading()) return;
  std::optional<std::uint64_t> remaining = carried.GetRemaining();
  if (remaining && *remaining < bytes) QOR_RAISE(QorMessageId("endOfArchiveE", 0));
}
