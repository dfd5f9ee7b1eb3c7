// check: whether the installation lets every camera make frames. Each finding
// is one line starting with "ok", "WRONG" or (for what only a module can judge)
// "found", so that `grep ^WRONG` lists the problems; the exit status is 1 when
// there is any.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Commands.h"

namespace {
// Prints each finding as it comes and counts only the wrong ones, so the count alone decides the
// exit status and the closing line of the check.
class Findings {
public:
  void ok(const std::string& text) { std::printf("ok     %s\n", text.c_str()); }
  // Seen, but only the module that reads it can tell whether it is right.
  void found(const std::string& text) { std::printf("found  %s\n", text.c_str()); }
  void wrong(const std::string& text) {
    ++problems;
    std::printf("WRONG  %s\n", text.c_str());
  }
  // Folds the count into 0 or 1. Returning the count itself would be unreliable, since an exit
  // status keeps only eight bits and 256 problems would look like success.
  int status() const { return problems > 0 ? 1 : 0; }
  long count() const { return problems; }

private:
  long problems = 0;
};

// `what` names the root: the installation's, or the one a module carries
// beside it.
void checkRoot(Findings& findings, const std::string& what, const std::string& root) {
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) {
    findings.wrong(what + root + " is not a directory");
    return;
  }
  findings.ok(what + root);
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

// Null when the parameter is absent or holds something other than text. The result points into the
// parameter itself, so it must not outlive it.
const std::string* textParameter(const veltrane::CameraInfo& camera, const char* name) {
  const veltrane::Parameter* p = camera.parameter(name);
  return p != nullptr ? std::get_if<std::string>(&p->value) : nullptr;
}

const long* integerParameter(const veltrane::CameraInfo& camera, const char* name) {
  const veltrane::Parameter* p = camera.parameter(name);
  return p != nullptr ? std::get_if<long>(&p->value) : nullptr;
}

// A layout that makes every frame fail, or frames the driver never writes.
// The sample driver copies 8-bit grey bytes, 16-bit grey samples and packed
// colour pixels of three bytes; `frameBytes` must hold them all.
std::string layoutProblem(const veltrane::CameraInfo& camera) {
  const bool grey = camera.colorType == 1;
  const bool packedColour = camera.colorType == 2 && camera.storage == 3;
  // Refusing other depths here also keeps the division by 8 below exact: only 1 or 2 bytes a pixel
  // can come out of it.
  if (grey && camera.depth != 8 && camera.depth != 16)
    return "depth " + std::to_string(camera.depth) +
           ": the driver serves 8- and 16-bit grey only; its frames are left as the buffer was";
  if (!grey && !packedColour) return "";  // the driver's own refusal follows
  const long long perPixel = packedColour ? 3 : camera.depth / 8;
  // The cast on the first factor makes the whole product `long long`. A 640 x 480 frame needs
  // 307200 bytes at 8 bits, 614400 at 16 bits and 921600 in packed colour.
  const long long needed = static_cast<long long>(camera.width) * camera.height * perPixel;
  if (camera.frameBytes >= needed) return "";
  return "buffer-size " + std::to_string(camera.frameBytes) + " is below the " +
         std::to_string(needed) + " bytes of a " + std::to_string(camera.width) + " x " +
         std::to_string(camera.height) + " " +
         (packedColour ? std::string("packed colour")
                       : std::to_string(camera.depth) + "-bit") +
         " frame: every frame fails";
}

void checkCamera(Findings& findings, veltrane::Installation& inst, size_t driver,
                 const veltrane::CameraInfo& camera) {
  const std::string name = "camera \"" + camera.name + "\": ";
  if (const std::string problem = layoutProblem(camera); !problem.empty()) {
    findings.wrong(name + problem);
    return;
  }
  const std::string* file = textParameter(camera, "File");
  const long* header = integerParameter(camera, "Header");
  // A raw test image is a "File" with its "Header"; an empty "File" of a
  // camera without a "Header" names no image (a scene the driver makes
  // itself), and the driver's own word below decides.
  if (file != nullptr && file->empty() && header == nullptr) file = nullptr;
  std::string found;
  // An empty name names no image: the driver's own selection says what that means.
  if (file != nullptr && !file->empty()) {
    const std::string& image = *file;
    const std::string underRoot = inst.root() + "/Images/" + image;
    const std::optional<veltrane::TestImage> where = inst.findTestImage(camera);
    if (!where) {
      findings.wrong(name + "test image \"" + image + "\" not found: neither " + underRoot +
                     " nor " + image + " is a readable file");
      return;
    }
    found = where->path;
    if (where->inCurrentDirectory)
      found += " from the current directory (" + underRoot + " is no readable file)";
    const long long skip = header != nullptr ? *header : 0;
    const long long frame = camera.frameBytes;
    const std::string sizes = std::to_string(where->bytes) + " bytes";
    const std::string layout = "Header " + std::to_string(skip) + " + frame " +
                               std::to_string(frame) + " = " + std::to_string(skip + frame);
    if (skip < 0) {
      findings.wrong(name + found + ": \"Header\" is negative (" + std::to_string(skip) + ")");
      return;
    }
    if (where->bytes < skip + frame) {
      findings.wrong(name + found + ": " + sizes + ", short of " + layout + " by " +
                     std::to_string(skip + frame - where->bytes) +
                     " (the rest of the frame reads as 0)");
      return;
    }
    found += ": " + sizes +
             (where->bytes == skip + frame
                  ? " = " + layout
                  : ", " + layout + " used, " + std::to_string(where->bytes - skip - frame) +
                        " bytes after the frame ignored");
  }
  // The driver's own word on the camera: its kind and, for the sample, the
  // image it reads.
  if (std::optional<veltrane::Error> refusal = inst.trySelect(driver, camera.name)) {
    findings.wrong(name + "the driver refuses it: " + refusal->text() + " [" + refusal->key() +
                   "]");
    return;
  }
  findings.ok(name + (file != nullptr ? "test image " + found : "selected (no test image)"));
}
}  // namespace

int runCheck(veltrane::Installation& inst) {
  Findings findings;
  checkRoot(findings, "installation root ", inst.root());
  for (const auto& [module, why] : inst.refused()) {
    std::fprintf(stderr, "veltrane: %s\n", why.what());
    findings.wrong("module " + module + " is not loaded (see the error above)");
  }

  const std::vector<veltrane::DriverInfo> drivers = inst.drivers();
  std::vector<std::string> ownRoots;
  for (const veltrane::DriverInfo& driver : drivers)
    if (driver.root != inst.root() &&
        std::find(ownRoots.begin(), ownRoots.end(), driver.root) == ownRoots.end()) {
      ownRoots.push_back(driver.root);
      checkRoot(findings, "root of module " + driver.module + " ", driver.root);
    }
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
