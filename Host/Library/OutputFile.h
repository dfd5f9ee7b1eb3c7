// Writing one whole output file (a raw frame, an image). A file that cannot
// be written is refused with "writeFileE", argument "FILE: reason"; a file
// left half written is removed. Raises the framework's way; the public
// functions turn that into veltrane::Error.
//
//   writeWholeFile("out/grey8.raw", frame.data(), frame.size());
#pragma once

#include <cstddef>
#include <string>

namespace veltrane {
void writeWholeFile(const std::string& file, const void* data, std::size_t size);
}  // namespace veltrane
