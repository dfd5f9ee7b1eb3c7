// The camera definition file reader: the input is the file. make() either
// builds cameras that keep the format's ranges, or refuses the file with
// "badCameraFileE" and "FILE:LINE:COLUMN: what", leaving the cameras it had.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "Qor/Acquisition.h"
#include "Qor/Param.h"
#include "Sample1Acq.h"

namespace {
// Each run writes the input to a file, loads a known one-camera file into a new driver, then loads
// the input over it. The first load makes a refusal checkable: afterwards the Baseline camera must
// be the only one there. After an accepted load, checkCamera goes over each camera the driver
// holds. The baseline file is written once per process, while the input's file is overwritten by
// every run.
const char kBaseline[] =
    "[[camera]]\n"
    "name = \"Baseline\"\n"
    "color-type = 1\n"
    "width = 2\n"
    "height = 2\n"
    "depth = 8\n";

const std::string& baselineFile() {
  static const std::string path = [] {
    const std::filesystem::path file = fuzzDirectory() / "baseline.cam";
    // sizeof counts the literal's closing zero byte; the 1 taken off keeps it out of the file.
    writeFuzzFile(file, kBaseline, sizeof kBaseline - 1);
    return file.string();
  }();
  return path;
}

// "FILE:LINE:COLUMN: " with both numbers from 1 on, then some text.
bool pointsIntoFile(const std::string& argument, const std::string& file) {
  if (argument.compare(0, file.size() + 1, file + ":") != 0) return false;
  std::size_t at = file.size() + 1;
  for (int field = 0; field < 2; ++field) {
    const std::size_t start = at;
    while (at < argument.size() && std::isdigit(static_cast<unsigned char>(argument[at]))) ++at;
    // Rejects an empty number, a leading 0 and a missing colon. After the file name, "3:12: text"
    // passes, while "0:1: text" and "3: text" fail.
    if (at == start || argument[start] == '0' || at >= argument.size() || argument[at] != ':')
      return false;
    ++at;
  }
  // Here at is at most argument.size(), where compare still works on an empty rest, so text ending
  // at the second colon gives false instead of throwing.
  return argument.compare(at, 1, " ") == 0 && argument.size() > at + 1;
}

void checkCamera(QorCamera& camera, std::set<std::string>& names) {
  const std::string name = camera.name().c_str();
  fuzzRequire(!name.empty() && names.insert(name).second,
              "a camera without a name, or named twice");
  fuzzRequire(camera.colorType() == QorCamera::grey || camera.colorType() == QorCamera::colour,
              "a camera of a colour type the format does not have");
  fuzzRequire(camera.storage() >= 1 && camera.storage() <= QorCamera::packed,
              "a storage out of range");
  fuzzRequire(camera.size(0) > 0 && camera.size(1) > 0, "a camera without pixels");
  fuzzRequire(camera.depth(0) >= 1 && camera.depth(0) <= 16, "a depth out of range");
  // A frame size below the layout's bytes is allowed: the driver refuses
  // such frames when it makes them.
  fuzzRequire(camera.bufferSize() >= 0, "a negative frame size");
  for (QorLong k = 0; k < QorCamera::channels; ++k)
    fuzzRequire(std::isfinite(camera.gain(k)) && std::isfinite(camera.offset(k)),
                "a gain or offset that is not a finite number");
  // A pointer dynamic_cast gives null for a parameter of another kind, which fails the check.
  fuzzRequire(camera.paramCount() == 3 && dynamic_cast<QorIntParam*>(&camera.getParam("Speed")) &&
                  dynamic_cast<QorStringParam*>(&camera.getParam("File")) &&
                  dynamic_cast<QorIntParam*>(&camera.getParam("Header")),
              "a camera without the driver's three parameters of their kinds");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = (fuzzDirectory() / "Sample.cam").string();
  writeFuzzFile(file, data, size);

  QorTSmartP<QorSample1Acq> driver(new QorSample1Acq);
  // Outside the try, so a refused baseline ends the run as a crash instead of passing for a
  // refused input.
  driver->make(QorString(baselineFile().c_str()));
  try {
    driver->make(QorString(file.c_str()));
  } catch (QorException* e) {
    // Copied first, because takeRefusal deletes the exception.
    const std::string argument = e->argument().c_str();
    takeRefusal(e, {"badCameraFileE"});
    fuzzRequire(pointsIntoFile(argument, file), "a refusal that does not say where in the file");
    // The count is tested first, so cameraAt(0) is reached only when a camera exists.
    fuzzRequire(
        driver->cameraCount() == 1 && std::string(driver->cameraAt(0).name().c_str()) == "Baseline",
        "a refused file changed the cameras");
    return 0;
  }
  fuzzRequire(driver->cameraCount() > 0, "a file accepted without a camera");
  fuzzRequire(!driver->hasCamera(), "a camera stayed selected across make");
  // One set for all cameras of the file, so that a repeated name is found.
  std::set<std::string> names;
  for (QorLong i = 0; i < driver->cameraCount(); ++i) checkCamera(driver->cameraAt(i), names);
  return 0;
}
