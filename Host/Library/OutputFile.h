// Writing one whole output file (a raw frame, an image). The bytes go to a
// temporary file in the same folder, which is renamed into place once it is
// complete: a failure or an interruption leaves an existing file at that path
// as it was and never a part of the new one. A symbolic link is followed, so
// the file it leads to is replaced and the link stays; a path that leads to
// no regular file (a device, a FIFO) is written directly. Refused with
// "writeFileE", argument "FILE: the system's reason" (a file-size limit too:
// see ignoreFileSizeSignal()). Raises the framework's way; the public
// functions turn that into veltrane::Error.
//
//   writeWholeFile("out/grey8.raw", frame.data(), frame.size());
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace veltrane {
void writeWholeFile(const std::string& file, const void* data, std::size_t size);

// An output file written in parts: a new temporary file beside the end of
// `file`'s chain of links (O_EXCL; the mode of the file it replaces, else
// 0666 under the umask), listed for removeFilesInProgress() until commit()
// renames it into place or the destructor removes it. Refusals as above; a
// path that leads to no regular file is refused too.
class TemporaryOutput {
public:
  explicit TemporaryOutput(const std::string& file);
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  int fd() const { return descriptor; }
  // Closes the file and renames it to `file`'s place.
  void commit();

private:
  std::string file;
  std::string target;
  std::string temporary;
  int descriptor = -1;
  class Listing;
  std::unique_ptr<Listing> listed;
};

// SIGXFSZ would end the process at a file-size limit: where nobody handles
// it, it is ignored, so that the write fails with EFBIG and is reported.
void ignoreFileSizeSignal() noexcept;
}  // namespace veltrane
