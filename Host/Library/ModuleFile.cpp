/*
 * Inspects a module's ELF file without loading it, to find out whether it needs a sanitizer
 * runtime that the host lacks. neededLibraries walks from the file header to the program headers,
 * the dynamic section and the string table. refuseSanitizedModule compares the names it returns
 * with the known runtimes and raises at the first match, so it has to run before the module is
 * loaded.
 */
#include "ModuleFile.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "Qor/Raise.h"

namespace veltrane::detail {
namespace {
// Returns false on a short read. The stream then stays failed, so later reads fail too until
// clear() is called.
template <class T>
bool readAt(std::ifstream& in, std::uint64_t offset, T& value) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&value), sizeof value);
  return static_cast<bool>(in);
}

// The file offset of virtual address `address`, through the loadable segments.
bool fileOffset(const std::vector<Elf64_Phdr>& segments, std::uint64_t address,
                std::uint64_t& offset) {
  for (const Elf64_Phdr& segment : segments)
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address < segment.p_vaddr + segment.p_filesz) {
      // With p_vaddr 0x3000 and p_offset 0x2000, address 0x3010 lies at file offset 0x2010.
      offset = address - segment.p_vaddr + segment.p_offset;
      return true;
    }
  return false;
}

// These are prefixes, so a versioned name such as libasan.so.8 matches as well.
constexpr const char* firstRuntimes[] = {"libasan.so", "libtsan.so", "libhwasan.so"};

bool hostHasSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}
}  // namespace

std::vector<std::string> neededLibraries(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr header{};
  // The entry size must equal Elf64_Phdr because the loop below steps through the table by that
  // size.
  if (!readAt(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
    return {};
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (size_t i = 0; i < segments.size(); ++i)
    if (!readAt(in, header.e_phoff + i * sizeof(Elf64_Phdr), segments[i])) return {};

  // The entries hold offsets into the string table, whose own entry may come later, so names are
  // resolved only after the walk.
  std::vector<std::uint64_t> needed;
  std::uint64_t strings = 0;
  bool haveStrings = false;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!readAt(in, segment.p_offset + at, entry) || entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
      // DT_STRTAB holds a virtual address, which has to be mapped to a place in the file.
      if (entry.d_tag == DT_STRTAB) haveStrings = fileOffset(segments, entry.d_un.d_ptr, strings);
    }
  }
  std::vector<std::string> names;
  if (!haveStrings) return names;
  for (std::uint64_t name : needed) {
    // An earlier name that ran into the end of the file would otherwise block this seek.
    in.clear();
    in.seekg(static_cast<std::streamoff>(strings + name));
    std::string text;
    std::getline(in, text, '\0');
    if (in) names.push_back(text);
  }
  return names;
}

void refuseSanitizedModule(const std::string& file) {
  if (hostHasSanitizer()) return;
  for (const std::string& library : neededLibraries(file))
    for (const char* runtime : firstRuntimes) {
      if (library.rfind(runtime, 0) != 0) continue;
      // A build tree keeps the debug veltrane beside its modules: bin/ next to lib/.
      std::error_code ignored;
      // For /build/lib/cam.so this gives /build/bin/veltrane. The path is made absolute first so
      // that a bare file name also has parent folders to climb.
      const std::filesystem::path host =
          std::filesystem::absolute(file, ignored).parent_path().parent_path() / "bin/veltrane";
      const std::string use = std::filesystem::exists(host, ignored)
                                  ? "load it with " + host.lexically_normal().string()
                                  : "load it with a veltrane of the debug configuration";
      QOR_RAISE_ARG(QorMessageId("debugModuleE", 0),
                    QorString((file + " needs the sanitizer runtime " + library +
                               ", which this host lacks; " + use)
                                  .c_str()));
    }
}

std::string modulePath(const std::string& file) {
  return file.find('/') == std::string::npos ? "./" + file : file;
}
}  // namespace veltrane::detail
