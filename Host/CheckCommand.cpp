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
#include "Qor/BaseEnv.h"
#include "Qor/Param.h"

namespace {
// Prints each finding at once and counts only the WRONG ones, which alone decide the exit status.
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

// Returns null both when no parameter has the name and when the one that has it is of another
// kind. Unlike getParam it raises nothing, so a camera without the parameter can still be checked.
template <class Kind>
Kind* paramOf(QorCamera& camera, const char* name) {
  for (QorLong i = 0; i < camera.paramCount(); ++i)
    if (camera.param(i).name() == QorString(name)) return dynamic_cast<Kind*>(&camera.param(i));
  return nullptr;
}

// The size of `path` when the driver could read it as a test image: a regular
// file it may open.
std::optional<long long> testImageSize(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  struct stat status {};
  // Opening a directory for reading can succeed on POSIX systems, so the file type is tested as
  // well. The open handle is queried rather than the path, so type and size belong to the file
  // that was opened.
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
  // With an error code given, a missing Drivers directory yields the end iterator instead of an
  // exception; the loop is then skipped and the count of 0 is reported below.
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

// Gives one finding per camera: each problem returns at once, and the ok line is reached only
// after the driver has accepted the camera.
void checkCamera(Findings& findings, const std::string& root, QorAcquisition& driver,
                 QorCamera& camera) {
  const std::string name = std::string("camera \"") + camera.name().c_str() + "\": ";
  const QorStringParam* file = paramOf<QorStringParam>(camera, "File");
  const QorIntParam* header = paramOf<QorIntParam>(camera, "Header");
  std::string found;
  if (file != nullptr) {
    const std::string image = file->value().c_str();
    // The file under the root's Images directory wins; the name as written, absolute or relative
    // to the working directory, is tried only when that one cannot be used.
    const std::string underRoot = root + "/Images/" + image;
    std::optional<long long> size = testImageSize(underRoot);
    found = underRoot;
    if (!size) {
      size = testImageSize(image);
      found = image;
    }
    // Tests for an absent size, not a zero one: an empty file counts as found and is reported as
    // too short further down.
    if (!size) {
      findings.wrong(name + "test image \"" + image + "\" not found: neither " + underRoot +
                     " nor " + image + " is a readable file");
      return;
    }
    // Widened to 64 bits so that header plus frame cannot overflow QorLong. With a header of 16
    // and a frame of 307200 bytes the file needs 307216; one of 307000 bytes is short by 216.
    const long long skip = header != nullptr ? header->value() : 0;
    const long long frame = camera.bufferSize();
    const std::string sizes = std::to_string(*size) + " bytes";
    const std::string layout = "Header " + std::to_string(skip) + " + frame " +
                               std::to_string(frame) + " = " + std::to_string(skip + frame);
    // Comes before the size test, since a negative header would lower the sum and let a short file
    // pass.
    if (skip < 0) {
      findings.wrong(name + found + ": \"Header\" is negative (" + std::to_string(skip) + ")");
      return;
    }
    if (*size < skip + frame) {
      findings.wrong(name + found + ": " + sizes + ", short of " + layout + " by " +
                     std::to_string(skip + frame - *size) + " (the rest of the frame reads as 0)");
      return;
    }
    // Surplus bytes are mentioned but are no problem, so the camera can still end as ok.
    found +=
        ": " + sizes +
        (*size == skip + frame ? " = " + layout
                               : ", " + layout + " used, " + std::to_string(*size - skip - frame) +
                                     " bytes after the frame ignored");
  }
  // The driver's own word on the camera: its kind and, for the sample, the
  // image it reads.
  try {
    // This really selects the camera, so after the check each driver is left on the last one it
    // accepted.
    driver.setCamera(camera);
  } catch (QorException* e) {
    // The text is copied into the finding before the exception is freed; it ends here, so this
    // handler owns it. The check then goes on with the next camera.
    findings.wrong(name + "the driver refuses it: " + static_cast<const char*>(e->message()) +
                   " [" + e->key() + "]");
    delete e;
    return;
  }
  findings.ok(name +
              (file != nullptr ? "test image " + found : "selected (no \"File\" parameter)"));
}
}  // namespace

int runCheck(const HostModules& modules, const std::vector<std::string>& unloaded) {
  Findings findings;
  const std::string root = QorBaseEnv::veltranePath().c_str();
  checkRoot(findings, root);
  // The caller passes in the modules that failed to load, so that they count towards the exit
  // status too.
  for (const std::string& module : unloaded)
    findings.wrong("module " + module + " is not loaded (see the error above)");

  long cameras = 0;
  for (const HostDriver& driver : modules.drivers()) {
    QorAcquisition& acquisition = *driver.acquisition;
    const QorLong count = acquisition.cameraCount();
    const std::string line = "driver \"" + std::string(acquisition.name().c_str()) + "\" from " +
                             driver.module + ": " + std::to_string(count) +
                             (count == 1 ? " camera" : " cameras");
    // A driver without cameras is a problem in itself, because the loop below would otherwise pass
    // over it silently.
    if (count == 0)
      findings.wrong(line);
    else
      findings.ok(line);
    for (QorLong i = 0; i < count; ++i)
      checkCamera(findings, root, acquisition, acquisition.cameraAt(i));
    cameras += count;
  }
  if (modules.drivers().empty()) findings.wrong("no driver is registered");

  // The summary starts with neither "ok" nor "WRONG", so a grep for problems lists only the
  // findings themselves.
  if (findings.count() == 0)
    std::printf("no problems: %ld camera%s checked\n", cameras, cameras == 1 ? "" : "s");
  else
    std::printf("%ld problem%s\n", findings.count(), findings.count() == 1 ? "" : "s");
  return findings.status();
}
