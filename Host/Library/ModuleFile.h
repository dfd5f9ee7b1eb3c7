// What the library learns from a module's file before it loads it.
#pragma once
#ifndef VELTRANE_HOST_LIBRARY
#error "ModuleFile.h is private to the VeltraneHost library"
#endif

#include <filesystem>
#include <string>

namespace veltrane::detail {
// Refuses, before the system loader sees it, a module file that would block,
// crash or mislead it, each with the file's name:
// - not a regular file (a FIFO would block the load for good): "moduleLoadE";
// - an ELF file for another machine, word size or byte order, or no shared
//   library (an executable, an object file): "moduleLoadE" saying what it is;
// - a segment beyond the end of the file (a truncated copy, which the loader
//   maps and then faults on): "moduleLoadE";
// - a module that needs a sanitizer runtime this library was built without
//   (ending the process as it loads): "debugModuleE";
// - a module linked against the framework libraries of the other
//   configuration (two copies of the framework in one process):
//   "debugModuleE" in a release host, "releaseModuleE" in a debug one.
// The last two name the host to load the module with where one is found
// (bin/veltrane or bin/veltraneD of the module's prefix or build tree, or of
// this library's).
// A file that cannot be opened, or is no ELF file at all, is left to the
// loader, whose own words say why.
void checkModuleFile(const std::string& file);

// The folder the dynamic loader found this library in (lib/ of a prefix or
// of a build tree), taken when it loaded.
const std::filesystem::path& libraryFolder();

// `file` as a path: a bare name is the file in the current directory, never
// one the dynamic loader searches for.
std::string modulePath(const std::string& file);
}  // namespace veltrane::detail
