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
#include <string>

namespace veltrane {
void writeWholeFile(const std::string& file, const void* data, std::size_t size);
}  // namespace veltrane
