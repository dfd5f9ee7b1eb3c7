// A byte stream that stores values to, or loads them from, memory or a file,
// standing in for the class library's CArchive.
//
//   CArchive out;                                // stores into memory
//   out << std::int32_t(7) << 1.0;               // 07 00 00 00, then 8 bytes
//   CArchive in(out.GetBytes().data(), out.GetBytes().size());
//   std::int32_t n;
//   in >> n;                                     // 7
//
// Encoding: 32-bit integers in two's complement, float and double in IEEE 754,
// each least significant byte first, one after another without gaps, tags or
// alignment. An archive moves in one direction only, fixed when it is made.
//
// Contracts (every refusal is a QorException):
// - Reading a value that the stream no longer holds raises "endOfArchiveE"; a
//   memory archive then consumes nothing of that value.
// - Writing to a loading archive raises "archiveLoadingE", reading from a
//   storing one "archiveStoringE"; the stream is unchanged.
// - A file that cannot be opened raises "archiveOpenE", one that cannot be
//   written "archiveWriteE" and one that cannot be read "archiveReadE", each
//   with the path. A signal that interrupts a pipe's read is no such failure:
//   the read goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Export.h"
#include "Platform/WinTypes.h"

class QOR_API CArchive {
public:
  // Whether a file archive writes or reads its file.
  enum Mode { store = 0, load = 1 };

  // Stores into memory; GetBytes() holds what was written.
  CArchive();
  // Loads from a copy of `count` bytes.
  CArchive(const void* bytes, std::size_t count);
  // Stores to (creating or truncating) or loads from the file at `path`.
  CArchive(const char* path, Mode mode);
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;
  // Closes a file that is still open; a failure to write it out goes
  // unreported here, so call Close() to learn of it.
  ~CArchive();

  // Which way the archive goes: exactly one of the two is TRUE.
  BOOL IsStoring() const { return storing ? TRUE : FALSE; }
  BOOL IsLoading() const { return storing ? FALSE : TRUE; }

  // The bytes a loading archive still holds, when that is known: always for
  // memory, for regular files, never for pipes, devices or storing archives.
  std::optional<std::uint64_t> GetRemaining() const;

  // What a memory archive has stored so far (empty for a file archive).
  const std::vector<unsigned char>& GetBytes() const { return memory; }

  // Writes out a storing file and closes it; nothing for memory archives or a
  // second call.
  void Close();

  // One value written or read, least significant byte first (IEEE 754 bits
  // for floating point), whatever the machine's order. Raises
  // "archiveLoadingE" writing to a loading archive, "archiveStoringE"
  // reading from a storing one, "archiveWriteE" or "archiveReadE" naming a
  // file that fails, and "endOfArchiveE" for data that ends early.
  CArchive& operator<<(std::int32_t value);
  CArchive& operator<<(float value);
  CArchive& operator<<(double value);
  CArchive& operator>>(std::int32_t& value);
  CArchive& operator>>(float& value);
  CArchive& operator>>(double& value);

private:
  void writeBytes(const unsigned char* bytes, std::size_t count);
  void readBytes(unsigned char* bytes, std::size_t count);
  void writeUnsigned(std::uint64_t value, std::size_t count);
  std::uint64_t readUnsigned(std::size_t count);

  bool storing;
  std::FILE* file = nullptr;
  std::string path;
  std::vector<unsigned char> memory;
  std::size_t readAt = 0;
  // Bytes left in a regular file being loaded; empty when not known.
  std::optional<std::uint64_t> fileRemaining;
};
