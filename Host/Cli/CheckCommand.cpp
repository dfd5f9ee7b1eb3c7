// check: whether the installation lets every camera make frames. Each finding
// is one line starting with "ok", "WRONG" or (for what only a module can judge)
// "found", so that `grep ^WRONG` lists the problems; the exit status is 1 when
// there is any.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Commands.h"

namespace {
class Findings {
public:
  void ok(const std::string& text) { std::printf("ok     %s\n", text.c_str()); }
  // Seen, but only the module that reads it can tell whether it is right.
  void found(const std::string& text) { std::printf("found  %s\n", text.c_str()); }
  void wrong(const std::string& text) {
    ++problems;
    std::printf("WRONG  %s\n", text.c_str());
  }
  int status() const { return problems > 0 ? 1 : 0; }
  long count() const { return problems; }

private:
  long problems = 0;
};

// The size of `path` when the driver could read it as a test image: a regular
// file it may open.
std::optional<long long> testImageSize(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  struct stat status {};
  const bool regular = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
  std::fclose(file);
  if (!regular) return std::nullopt;
  return static_cast<long long>(status.st_size);
}

void checkRoot(Findings& findings, const std::string& root) {
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) {
    findings.wrong("installation root " + root + " is not a directory");
    return;
  }
  findings.ok("installation root " + root);
  std::filesystem::recursive_directory_iterator walk(root + "/Drivers", error);
  long definitionFiles = 0;
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    if (walk->path().extension() != ".cam") continue;
    ++definitionFiles;
    findings.found("camera definition file " + walk->path().string());
  }
  if (definitionFiles == 0)
    findings.wrong("no camera definition file (*.cam) under " + root + "/Drivers");
}

const std::string* textParameter(const veltrane::CameraInfo& camera, const char* name) {
  const veltrane::Parameter* p = camera.parameter(name);
  return p != nullptr ? std::get_if<std::string>(&p->value) : nullptr;
}

const long* integerParameter(const veltrane::CameraInfo& camera, const char* name) {
  const veltrane::Parameter* p = camera.parameter(name);
  return p != nullptr ? std::get_if<long>(&p->value) : nullptr;
}

void checkCamera(Findings& findings, veltrane::Installation& inst, size_t driver,
                 const veltrane::CameraInfo& camera) {
  const std::string name = "camera \"" + camera.name + "\": ";
  const std::string* file = textParameter(camera, "File");
  const long* header = integerParameter(camera, "Header");
  std::string found;
  if (file != nullptr) {
    const std::string& image = *file;
    const std::string underRoot = inst.root() + "/Images/" + image;
    std::optional<long long> size = testImageSize(underRoot);
    found = underRoot;
    if (!size) {
      size = testImageSize(image);
      found = image;
    }
    if (!size) {
      findings.wrong(name + "test image \"" + image + "\" not found: neither " + underRoot +
                     " nor " + image + " is a readable file");
      return;
    }
    const long long skip = header != nullptr ? *header : 0;
    const long long frame = camera.frameBytes;
    const std::string sizes = std::to_string(*size) + " bytes";
    const std::string layout = "Header " + std::to_string(skip) + " + frame " +
                               std::to_string(frame) + " = " + std::to_string(skip + frame);
    if (skip < 0) {
      findings.wrong(name + found + ": \"Header\" is negative (" + std::to_string(skip) + ")");
      return;
    }
    if (*size < skip + frame) {
      findings.wrong(name + found + ": " + sizes + ", short of " + layout + " by " +
                     std::to_string(skip + frame - *size) + " (the rest of the frame reads as 0)");
      return;
    }
    found +=
        ": " + sizes +
        (*size == skip + frame ? " = " + layout
                               : ", " + layout + " used, " + std::to_string(*size - skip - frame) +
                                     " bytes after the frame ignored");
  }
  // The driver's own word on the camera: its kind and, for the sample, the
  // image it reads.
  if (std::optional<veltrane::Error> refusal = inst.trySelect(driver, camera.name)) {
    findings.wrong(name + "the driver refuses it: " + refusal->text() + " [" + refusal->key() +
                   "]");
    return;
  }
  findings.ok(name +
              (file != nullptr ? "test image " + found : "selected (no \"File\" parameter)"));
}
}  // namespace

int runCheck(veltrane::Installation& inst) {
  Findings findings;
  checkRoot(findings, inst.root());
  for (const auto& [module, why] : inst.refused()) {
    std::fprintf(stderr, "veltrane: %s\n", why.what());
    findings.wrong("module " + module + " is not loaded (see the error above)");
  }

  const std::vector<veltrane::DriverInfo> drivers = inst.drivers();
  const std::vector<veltrane::CameraInfo> cameras = inst.cameras();
  long checked = 0;
  for (size_t d = 0; d < drivers.size(); ++d) {
    const veltrane::DriverInfo& driver = drivers[d];
    long count = 0;
    for (const veltrane::CameraInfo& camera : cameras)
      count += camera.driver == driver.name && camera.module == driver.module;
    const std::string line = "driver \"" + driver.name + "\" from " + driver.module + ": " +
                             std::to_string(count) + (count == 1 ? " camera" : " cameras");
    if (count == 0)
      findings.wrong(line);
    else
      findings.ok(line);
    for (const veltrane::CameraInfo& camera : cameras)
      if (camera.driver == driver.name && camera.module == driver.module)
        checkCamera(findings, inst, d, camera);
    checked += count;
  }
  if (drivers.empty()) findings.wrong("no driver is registered");

  if (findings.count() == 0)
    std::printf("no problems: %ld camera%s checked\n", checked, checked == 1 ? "" : "s");
  else
    std::printf("%ld problem%s\n", findings.count(), findings.count() == 1 ? "" : "s");
  return findings.status();
}
