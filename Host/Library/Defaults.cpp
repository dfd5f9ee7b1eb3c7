// The defaults of an installation, relative to this library's own file: the
// same rules find the build tree's root and modules and an installed
// prefix's, however the prefix was moved after it was installed.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ModuleFile.h"
#include "Veltrane/Host.h"

namespace veltrane {
namespace {
namespace fs = std::filesystem;

// Where the dynamic loader found this library (lib/ of a prefix or of the
// build tree). Taken at load, before a host may change its current folder.
fs::path findLibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&findLibraryFolder), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::error_code error;
  const fs::path folder = fs::absolute(info.dli_fname, error).parent_path();
  const fs::path physical = fs::weakly_canonical(folder, error);
  return error ? folder : physical;
}

}  // namespace

namespace detail {
const fs::path& libraryFolder() {
  static const fs::path folder = findLibraryFolder();
  return folder;
}
}  // namespace detail

namespace {
using detail::libraryFolder;
[[maybe_unused]] const fs::path& folderAtLoad = libraryFolder();

// Whether `file` is a module of this library's configuration: NAME.so in
// release, NAMED.so in debug, as the build names them.
bool ownConfiguration(const fs::path& file) {
  if (file.extension() != ".so") return false;
  const std::string stem = file.stem().string();
  const std::string suffix = VELTRANE_VARIANT_SUFFIX;
  if (suffix.empty()) return !stem.empty() && stem.back() != 'D';
  return stem.size() > suffix.size() && stem.ends_with(suffix);
}

void addModulesOf(const fs::path& folder, std::vector<std::string>& modules) {
  std::error_code error;
  std::vector<std::string> found;
  for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
    std::error_code kindError;
    if (ownConfiguration(at->path()) && at->is_regular_file(kindError))
      found.push_back((folder / at->path().filename()).string());
  }
  std::sort(found.begin(), found.end());
  modules.insert(modules.end(), found.begin(), found.end());
}
}  // namespace

std::string defaultRoot() {
  return (libraryFolder() / VELTRANE_ROOT_FROM_LIBRARY).lexically_normal().string();
}

std::vector<std::string> defaultModules() {
  std::vector<std::string> modules;
  addModulesOf(libraryFolder() / VELTRANE_MODULES_FROM_LIBRARY, modules);
  const char* path = std::getenv("VELTRANE_MODULE_PATH");
  for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string folder = rest.substr(0, colon);
    if (!folder.empty()) addModulesOf(folder, modules);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return modules;
}

std::string version() { return VELTRANE_VERSION; }

}  // namespace veltrane
