// Writing one whole output file (a raw frame, an image). The bytes go to a
// temporary file in the same folder, which is renamed into place once it is
// complete: a failure or an interruption leaves an existing file at that path
// as it was and never a part of the new one. A symbolic link is followed, so
// the file it leads to is replaced and the link stays; a path that leads to
// no regular file (a device, a FIFO) is written directly. Refused with
// "writeFileE", argument "FILE: the system's reason". Raises the framework's
// way; the public functions turn that into veltrane::Error.
//
//   writeWholeFile("out/grey8.raw", frame.data(), frame.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltrane {
void writeWholeFile(const std::string& file, const void* data, std::size_t size);

// An output file written piece by piece (a recording's metadata), by the
// same rules: its temporary file is listed among the files in progress
// until commit() renames it into place; one never committed is removed. A
// path to no regular file is written directly. A failed append() raises
// "writeFileE" and leaves the file as the appends before it made it, so a
// commit() after it keeps every piece whole. One thread at a time.
//
//   GrowingFile lines("out/frames.jsonl");
//   lines.append(line.data(), line.size());
//   lines.commit();
class GrowingFile {
public:
  explicit GrowingFile(const std::string& file);
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  void append(const void* data, std::size_t size);
  void commit();
  std::uint64_t size() const { return written; }

private:
  struct Temporary;
  std::string file;
  std::unique_ptr<Temporary> temporary;  // null when written directly
  int fd = -1;
  std::uint64_t written = 0;
  bool committed = false;
};
}  // namespace veltrane
