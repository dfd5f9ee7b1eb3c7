/*
 * Examines a module file by reading its bytes, without loading it, and throws a host error that
 * says why it cannot be used. The checks run from the general to the particular: kind of file, ELF
 * identity, extent of the segments, then the libraries it links. Each step relies on the one
 * before, since the 64-bit structures are read straight from the file only once its class and byte
 * order are known to match the host's. One open descriptor serves them all and is closed when the
 * check returns or throws.
 */
#include "ModuleFile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "Veltrane/Host.h"

namespace veltrane::detail {
namespace {
namespace fs = std::filesystem;

// Raised from the line of the check.
#define REFUSE(key, text) throw hostError((key), (text), __FILE__, __LINE__)

// A module file opened without blocking (a FIFO opened for reading would wait
// for a writer), closed at the end of the check.
class OpenFile {
public:
  explicit OpenFile(const std::string& file)
      : descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  // Also runs when a refusal unwinds the stack, so no check needs to close the file itself.
  ~OpenFile() {
    if (descriptor >= 0) ::close(descriptor);
  }
  // A copy would close the same descriptor a second time.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool opened() const { return descriptor >= 0; }
  int fd() const { return descriptor; }

  // Exactly sizeof value bytes at `offset`, or false.
  template <class T>
  bool readAt(std::uint64_t offset, T& value) const {
    // The bytes are copied as they lie in the file, so T must be a plain structure, and its fields
    // keep the file's byte order.
    return read(offset, &value, sizeof value);
  }
  // pread may deliver less than was asked for, so the loop goes on until the count is met. End of
  // file or an error gives false, and the target may then be partly filled. The file position is
  // not used, so reads can come in any order.
  bool read(std::uint64_t offset, void* into, size_t bytes) const {
    auto* at = static_cast<char*>(into);
    while (bytes > 0) {
      const ssize_t got = ::pread(descriptor, at, bytes, static_cast<off_t>(offset));
      if (got <= 0) return false;
      at += got;
      offset += static_cast<std::uint64_t>(got);
      bytes -= static_cast<size_t>(got);
    }
    return true;
  }

private:
  int descriptor;
};

// Meant for modes that are not regular files; the last answer covers whatever the tests above it
// do not name.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

#if defined(__x86_64__)
constexpr std::uint16_t hostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t hostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t hostMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t hostMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t hostMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::uint16_t hostMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr std::uint16_t hostMachine = EM_S390;
#else
#error "the ELF machine of this processor is not known here"
#endif

// Word size and byte order of this build, in the values the ELF identification bytes use, so that
// they compare directly.
constexpr unsigned char hostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char hostByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

std::string machineName(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "aarch64";
    case EM_386: return "i386 (32-bit x86)";
    case EM_ARM: return "32-bit ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "64-bit PowerPC";
    case EM_PPC: return "32-bit PowerPC";
    case EM_S390: return "s390x";
    case EM_MIPS: return "MIPS";
    case EM_SPARCV9: return "64-bit SPARC";
    default: return "ELF machine " + std::to_string(machine);
  }
}

std::string hostDescription() {
  return machineName(hostMachine) + (hostClass == ELFCLASS64 ? ", 64-bit" : ", 32-bit") +
         (hostByteOrder == ELFDATA2LSB ? " little-endian" : " big-endian");
}

std::string typeName(std::uint16_t type) {
  switch (type) {
    case ET_EXEC: return "an executable program";
    case ET_REL: return "an object file (not linked)";
    case ET_CORE: return "a core dump";
    default: return "an ELF file of type " + std::to_string(type);
  }
}

// The fields every ELF header has at the same place, whatever its class.
struct ElfIdentity {
  // These 20 bytes come before the first field whose width depends on the class, so one structure
  // reads 32-bit and 64-bit files alike.
  unsigned char ident[EI_NIDENT];
  std::uint16_t type;
  std::uint16_t machine;
};

// Swaps the two bytes when the file's order differs from the host's. On a little-endian host the
// big-endian machine number 0x0016 is read as 0x1600 and comes back as 0x0016; the cast drops the
// bits shifted above 16.
std::uint16_t inHostOrder(std::uint16_t value, unsigned char byteOrder) {
  return byteOrder == hostByteOrder ? value : static_cast<std::uint16_t>(value << 8 | value >> 8);
}

// Refuses an ELF file that is not a shared library for this machine; false
// when the file is no ELF file at all.
bool checkIdentity(const OpenFile& in, const std::string& file) {
  ElfIdentity identity{};
  // A file shorter than these fields fails the read and counts as no ELF file too.
  if (!in.readAt(0, identity) || std::memcmp(identity.ident, ELFMAG, SELFMAG) != 0) return false;
  const unsigned char byteOrder = identity.ident[EI_DATA];
  const unsigned char wordSize = identity.ident[EI_CLASS];
  const std::uint16_t machine = inHostOrder(identity.machine, byteOrder);
  // The machine number alone is not enough: RISC-V, for one, exists with 32-bit and 64-bit words
  // under the same number.
  if (machine != hostMachine || wordSize != hostClass || byteOrder != hostByteOrder) {
    const std::string size = wordSize == ELFCLASS64   ? "64-bit"
                             : wordSize == ELFCLASS32 ? "32-bit"
                                                      : "unknown word size";
    const std::string order = byteOrder == ELFDATA2LSB   ? "little-endian"
                              : byteOrder == ELFDATA2MSB ? "big-endian"
                                                         : "unknown byte order";
    REFUSE("moduleLoadE", file + ": a module for another machine: " + machineName(machine) +
                              ", " + size + " " + order + "; this host runs " +
                              hostDescription());
  }
  const std::uint16_t type = inHostOrder(identity.type, byteOrder);
  if (type != ET_DYN)
    REFUSE("moduleLoadE", file + ": " + typeName(type) + ", not a shared library");
  return true;
}

struct ElfFile {
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> segments;
};

// The second number is the first byte after the range: offset 64 and size 56 give "bytes 64 to
// 120".
std::string byteRange(std::uint64_t offset, std::uint64_t size) {
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + size);
}

// The program headers of a 64-bit shared library for this machine, each
// checked to lie within the file: the loader maps the segments and would
// fault on pages past its end.
ElfFile readSegments(const OpenFile& in, const std::string& file, std::uint64_t fileSize) {
  static_assert(sizeof(void*) == 8, "modules are read as 64-bit ELF files");
  ElfFile elf;
  // The opening shared by the messages below; each adds its own ending and the closing bracket.
  const std::string truncated = file + ": truncated or damaged (the file has " +
                                std::to_string(fileSize) + " bytes, ";
  if (!in.readAt(0, elf.header))
    REFUSE("moduleLoadE", truncated + "too few for its ELF header)");
  const Elf64_Ehdr& header = elf.header;
  // The table is read in steps of this structure's size, so entries of another size would be
  // misread from the second one on.
  if (header.e_phentsize != sizeof(Elf64_Phdr))
    REFUSE("moduleLoadE", file + ": damaged (program headers of " +
                              std::to_string(header.e_phentsize) + " bytes, not " +
                              std::to_string(sizeof(Elf64_Phdr)) + ")");
  // Widened before multiplying; with a 16-bit count the product cannot overflow.
  const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  // Comparing with the space left avoids a sum that could wrap. In a file of 1000 bytes, a table
  // of 112 bytes at offset 900 is refused, as only 100 remain.
  if (header.e_phoff > fileSize || tableSize > fileSize - header.e_phoff)
    REFUSE("moduleLoadE", truncated + "its program headers take " +
                              byteRange(header.e_phoff, tableSize) + ")");
  elf.segments.resize(header.e_phnum);
  for (size_t i = 0; i < elf.segments.size(); ++i) {
    // Can still fail after the size check, for instance when the file shrinks meanwhile or the
    // disk reports an error.
    if (!in.readAt(header.e_phoff + i * sizeof(Elf64_Phdr), elf.segments[i]))
      REFUSE("moduleLoadE", truncated + "and cannot be read)");
    const Elf64_Phdr& segment = elf.segments[i];
    // Counts the bytes held in the file, not the size in memory: zero-filled data takes memory but
    // no file space.
    if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset)
      REFUSE("moduleLoadE", truncated + "its segment " + std::to_string(i) + " takes " +
                                byteRange(segment.p_offset, segment.p_filesz) + ")");
  }
  return elf;
}

// The file offset of virtual address `address`, through the loadable segments.
std::optional<std::uint64_t> fileOffset(const std::vector<Elf64_Phdr>& segments,
                                        std::uint64_t address) {
  // With a segment at address 0x2000 and file offset 0x1000, address 0x2310 gives 0x1310.
  // Addresses past the segment's file bytes, such as zero-filled data, have no offset and give
  // nullopt.
  for (const Elf64_Phdr& segment : segments)
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address - segment.p_vaddr < segment.p_filesz)
      return address - segment.p_vaddr + segment.p_offset;
  return std::nullopt;
}

// The shared libraries the file asks for (its DT_NEEDED entries).
std::vector<std::string> neededLibraries(const OpenFile& in, const ElfFile& elf,
                                         std::uint64_t fileSize) {
  // Offsets into the string table, not yet names: the entry that locates the table may come after
  // them, so the names are read in a second pass.
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> strings;
  for (const Elf64_Phdr& segment : elf.segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    // Takes whole entries only: a segment of 40 bytes holds two of 16, and the remainder is
    // ignored.
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!in.readAt(segment.p_offset + at, entry) || entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
      // The entry holds a virtual address, which must be mapped back to a place in the file.
      if (entry.d_tag == DT_STRTAB) strings = fileOffset(elf.segments, entry.d_un.d_ptr);
    }
  }
  std::vector<std::string> names;
  // Without a string table no name can be read, and the empty list makes the configuration check
  // pass.
  if (!strings) return names;
  for (std::uint64_t name : needed) {
    std::string text;
    char c = 0;
    // Names are short; a string that runs on is no name.
    for (std::uint64_t at = *strings + name; at < fileSize && text.size() < 4096; ++at) {
      if (!in.readAt(at, c) || c == '\0') break;
      text += c;
    }
    // Keeps only names that ended in a zero byte. One cut off by the length limit, the end of the
    // file or a failed read leaves its last character in c and is dropped.
    if (c == '\0' && !text.empty()) names.push_back(text);
  }
  return names;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool hostHasAddressSanitizer = true;
#else
constexpr bool hostHasAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool hostHasThreadSanitizer = true;
#else
constexpr bool hostHasThreadSanitizer = false;
#endif

// Sanitizer runtimes that must come first in the process: loaded later, they
// end it.
struct FirstRuntime {
  // Compared as the start of a needed name, so libasan.so.8 matches as well.
  const char* library;
  // Whether this library was itself built with that sanitizer; if so, a module that needs the
  // runtime is let through.
  bool inHost;
};
constexpr FirstRuntime firstRuntimes[] = {
    {"libasan.so", hostHasAddressSanitizer},
    {"libtsan.so", hostHasThreadSanitizer},
    {"libhwasan.so", false},
};

// The configuration suffix of a framework library the module links ("" for
// libQorBase.so.0, "D" for libQorBaseD.so.0), if it is one.
std::optional<std::string> frameworkVariant(const std::string& library) {
  // For libQorBaseD.so.0 the base has 10 characters and ".so" starts at 11, which leaves "D". Any
  // suffix other than "" or "D" marks a different library that merely shares the beginning of the
  // name.
  for (const char* base : {"libQorBase", "libQorFrameGrabber"}) {
    const std::string start = base;
    const size_t so = library.find(".so");
    if (library.rfind(start, 0) != 0 || so == std::string::npos) continue;
    const std::string suffix = library.substr(start.size(), so - start.size());
    if (suffix.empty() || suffix == "D") return suffix;
  }
  return std::nullopt;
}

// A folder can carry the execute permission too, hence both tests. The error code keeps a missing
// path from throwing.
bool isProgram(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

// "load it with PATH" for the host of configuration `suffix`: beside the
// module's own prefix or build tree (PREFIX/lib/veltrane/modules/M.so and
// PREFIX/bin/), beside this library's (both configurations installed into
// one prefix), or in the build tree beside this one (build/release and
// build/debug).
std::string hostHint(const std::string& file, const std::string& suffix) {
  const std::string name = "veltrane" + suffix;
  std::error_code error;
  std::vector<fs::path> candidates;
  fs::path folder = fs::absolute(file, error).parent_path();
  // Four levels are what the installed layout needs: from PREFIX/lib/veltrane/modules the fourth
  // folder tried is PREFIX itself.
  for (int up = 0; up < 4 && !folder.empty(); ++up, folder = folder.parent_path()) {
    candidates.push_back(folder / "bin" / name);
    // The parent of the root is the root again, so going on would only repeat it.
    if (folder == folder.root_path()) break;
  }
  const fs::path prefix = libraryFolder().parent_path();
  candidates.push_back(prefix / "bin" / name);
  for (const char* tree : {"release", "debug"})
    candidates.push_back(prefix.parent_path() / tree / "bin" / name);
  // The first candidate that exists wins, so a host near the module is preferred to one near this
  // library.
  for (const fs::path& host : candidates)
    if (isProgram(host)) return "load it with " + host.lexically_normal().string();
  return "load it with " + name + ", the host of the " +
         (suffix.empty() ? "release" : "debug") + " configuration";
}

// Throws at the first library that does not fit. Runtimes are looked at before framework variants,
// so a module needing both libasan and libQorBaseD gets the message about the sanitizer in a host
// without it.
void checkConfiguration(const std::string& file, const std::vector<std::string>& needed) {
  for (const std::string& library : needed)
    for (const FirstRuntime& runtime : firstRuntimes)
      if (!runtime.inHost && library.rfind(runtime.library, 0) == 0)
        // The debug configuration is the one built with AddressSanitizer.
        REFUSE("debugModuleE", file + " needs the sanitizer runtime " + library +
                                   ", which this host lacks; " +
                                   (library.starts_with("libasan")
                                        ? hostHint(file, "D")
                                        : "load it with a host built with the same sanitizer"));
  const std::string own = VELTRANE_VARIANT_SUFFIX;
  for (const std::string& library : needed) {
    const std::optional<std::string> variant = frameworkVariant(library);
    // Passes over libraries outside the framework and those of the host's own configuration.
    if (!variant || *variant == own) continue;
    const bool debug = *variant == "D";
    REFUSE(debug ? "debugModuleE" : "releaseModuleE",
           file + " is a module of the " + (debug ? "debug" : "release") +
               " configuration (it needs " + library + "), and this host is of the " +
               (own.empty() ? "release" : "debug") +
               " one: the framework would be loaded twice; " + hostHint(file, *variant));
  }
}
}  // namespace

void checkModuleFile(const std::string& file) {
  // Opens the path as modulePath gives it, while the messages name the file as the caller wrote
  // it.
  const OpenFile in(modulePath(file));
  if (!in.opened()) return;
  struct stat status {};
  // Asks about the open descriptor, not the path, so the status belongs to the very file that is
  // read below.
  if (::fstat(in.fd(), &status) != 0) return;
  // Must come before any read: pread fails on a FIFO, which would then pass for a file that is no
  // ELF and go on to the loader.
  if (!S_ISREG(status.st_mode))
    REFUSE("moduleLoadE", file + ": " + kindOf(status.st_mode) + ", not a module file");
  if (!checkIdentity(in, file)) return;
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  const ElfFile elf = readSegments(in, file, fileSize);
  checkConfiguration(file, neededLibraries(in, elf, fileSize));
}

// "cam.so" becomes "./cam.so", while "mods/cam.so" already has a slash and stays as it is.
std::string modulePath(const std::string& file) {
  return file.find('/') == std::string::npos ? "./" + file : file;
}
}  // namespace veltrane::detail
