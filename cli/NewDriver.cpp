#include "NewDriver.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Veltrane/Host.h"

namespace {
bool isIdentifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_') || c >= 0x80) return false;
  return true;
}

std::string filled(std::string text, const std::string& name, const std::string& prefix) {
  std::string key = name;
  key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  const std::pair<std::string, std::string> fields[] = {
      {"@NAME@", name}, {"@KEY@", key}, {"@PREFIX@", prefix}};
  for (const auto& [field, value] : fields)
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
      text.replace(at, field.size(), value);
  return text;
}

// The file a template becomes in the project.
std::string projectFile(const std::string& templateFile, const std::string& name) {
  if (templateFile == "Driver.cpp.in") return name + ".cpp";
  if (templateFile == "Camera.cam.in") return name + ".cam";
  return templateFile.substr(0, templateFile.size() - 3);  // CMakeLists.txt, README.md
}

// The prefix this veltrane runs from: the folder above its bin/.
std::string programPrefix() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("/usr/local") : program.parent_path().parent_path().string();
}
}  // namespace

int runNewDriver(const std::string& name, const std::string& folder) {
  if (!isIdentifier(name))
    throw veltrane::hostError("badDriverNameE",
                              "\"" + name + "\": a driver's name is a C++ identifier "
                              "(letters, digits and _, not starting with a digit)",
                              __FILE__, __LINE__);
  const std::filesystem::path directory = std::filesystem::path(folder.empty() ? name : folder);
  std::error_code error;
  if (std::filesystem::symlink_status(directory, error).type() != std::filesystem::file_type::not_found)
    throw veltrane::hostError("folderExistsE",
                              directory.string() + "; new-driver writes a folder of its own",
                              __FILE__, __LINE__);
  if (!std::filesystem::create_directories(directory, error) || error)
    throw veltrane::hostError("writeFileE", directory.string() + ": " + error.message(), __FILE__,
                              __LINE__);
  const std::string prefix = programPrefix();
  for (const NewDriverTemplate& entry : newDriverTemplates()) {
    const std::filesystem::path file = directory / projectFile(entry.file, name);
    std::ofstream out(file, std::ios::binary);
    out << filled(entry.text, name, prefix);
    out.close();
    if (!out) throw veltrane::hostError("writeFileE", file.string(), __FILE__, __LINE__);
    std::printf("wrote %s\n", file.c_str());
  }
  return 0;
}
