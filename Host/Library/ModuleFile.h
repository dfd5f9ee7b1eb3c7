// What the library learns from a module's file before it loads it.
#pragma once
#ifndef VELTRANE_HOST_LIBRARY
#error "ModuleFile.h is private to the VeltraneHost library"
#endif

#include <string>
#include <vector>

namespace veltrane::detail {
// The shared libraries a 64-bit ELF file asks for (its DT_NEEDED entries),
// read without loading it; empty when it is no such file or cannot be read.
std::vector<std::string> neededLibraries(const std::string& file);

// Raises "debugModuleE" when `file` needs a sanitizer runtime that must come
// first in the process (AddressSanitizer's, ThreadSanitizer's) and this
// library was built without it: the runtime would end the process as the
// module loads.
void refuseSanitizedModule(const std::string& file);

// `file` as a path: a bare name is the file in the current directory, never
// one the dynamic loader searches for.
std::string modulePath(const std::string& file);
}  // namespace veltrane::detail
