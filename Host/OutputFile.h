// Writing one whole output file (a raw frame, a PNM image). A file that cannot
// be written is refused with "writeFileE", argument "FILE: reason"; a file
// left half written is removed.
//
//   writeWholeFile("out/grey8.raw", frame.data(), frame.size());
#pragma once

#include <cstddef>
#include <string>

void writeWholeFile(const std::string& file, const void* data, std::size_t size);
