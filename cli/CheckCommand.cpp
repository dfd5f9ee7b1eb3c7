// check: whether the installation lets every camera make frames. Each finding
// is one line starting with "ok", "WRONG" or (for what only a module can judge)
// "found", so that `grep ^WRONG` lists the problems; the exit status is 1 when
// there is any.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // In name order, not the file system's, so that the report is the same
  // everywhere.
  std::vector<std::string> definitionFiles;
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error))
    if (walk->path().extension() == ".cam") definitionFiles.push_back(walk->path().string());
  std::sort(definitionFiles.begin(), definitionFiles.end());
  for (const std::string& file : definitionFiles) findings.found("camera definition file " + file);
  if (definitionFiles.empty())
    findings.wrong("no camera definition file (*.cam) under " + root + "/Drivers");
}

// What the driver finds about the camera, then whether it selects it: the
// driver alone knows its layouts and the files it reads.
void checkCamera(Findings& findings, veltrane::Installation& inst, size_t driver,
                 const veltrane::CameraInfo& camera) {
  const std::string name = "camera \"" + camera.name + "\": ";
  std::vector<veltrane::CameraFinding> found;
  try {
    found = inst.checkCamera(driver, camera.name);
  } catch (const veltrane::Error& error) {
    findings.wrong(name + "the driver's check fails: " + error.text() + " [" + error.key() + "]");
    return;
  }
  std::string fit;
  bool wrong = false;
  for (const veltrane::CameraFinding& finding : found) {
    switch (finding.kind) {
      case veltrane::CameraFinding::Kind::wrong:
        findings.wrong(name + finding.text);
        wrong = true;
        break;
      case veltrane::CameraFinding::Kind::found:
        findings.found(name + finding.text);
        break;
      case veltrane::CameraFinding::Kind::ok:
        fit += (fit.empty() ? "" : "; ") + finding.text;
        break;
    }
  }
  if (wrong) return;
  // No frame can come of it; `veltrane conform` skips the camera with the
  // same words, since the driver is right to refuse what it does not serve.
  if (std::optional<veltrane::Error> refusal = inst.trySelect(driver, camera.name)) {
    findings.wrong(name + "the driver refuses this camera at selection: " + refusal->text() +
                   " [" + refusal->key() + "]");
    return;
  }
  findings.ok(name + (fit.empty() ? "selected" : fit));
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
