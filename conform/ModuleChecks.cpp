// Checks of a module as a whole and of a driver without a camera: loading
// and unloading, the camera list, the operations no driver here supports.
#include <dirent.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "Checks.h"
#include "Qor/Message.h"

namespace {
// Open file descriptors by number, with what each one is.
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    found[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(dir);
  return found;
}

std::optional<std::string> loadRefusal(const Subject& subject) {
  try {
    veltrane::Installation loaded(subject.installation);
  } catch (const veltrane::Error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

Verdict loadRegisters(const Subject& subject) {
  const size_t before = listedDrivers().size();
  {
    veltrane::Installation loaded(subject.installation);
    const std::vector<QorAcquisition*> drivers = listedDrivers();
    require(drivers.size() > before,
            "loading registers at least one driver; the module listed none");
    for (size_t i = before; i < drivers.size(); ++i) {
      QorAcquisition& driver = *drivers[i];
      const std::string name = driver.name().c_str();
      const std::string key = driver.nameId().key();
      require(!name.empty(), "every driver has a display text; driver " +
                                 std::to_string(i - before + 1) +
                                 " of the module has an empty name");
      require(name != key,
              "driver " + quoted(name) +
                  " is named by a bare message key: the message table has no text for it");
    }
  }
  const size_t after = listedDrivers().size();
  require(after == before, "unloading removes every driver of the module; " +
                               std::to_string(after - before) + " stayed listed");
  return pass();
}

Verdict loadLeaks(const Subject& subject) {
  // The first round may set up what lives for the whole process; the second
  // must leave exactly what the first did.
  std::optional<std::string> refused = loadRefusal(subject);
  require(!refused, "the module did not load: " + refused.value_or(""));
  const long objects = QorAllocator::live();
  const std::map<int, std::string> descriptors = openDescriptors();
  refused = loadRefusal(subject);
  require(!refused, "the module did not load the second time: " + refused.value_or(""));
  const long leaked = QorAllocator::live() - objects;
  require(leaked <= 0,
          "a second load and unload leaves as many framework objects alive as the first; it left " +
              std::to_string(leaked) + " more");
  std::string extra;
  for (const auto& [fd, what] : openDescriptors())
    if (descriptors.find(fd) == descriptors.end())
      extra += (extra.empty() ? "" : ", ") + std::to_string(fd) + " " + what;
  require(extra.empty(),
          "a second load and unload leaves as many file descriptors open as the first; it left "
          "these open too: " +
              extra);
  return pass();
}

Verdict cameraNames(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  if (driver.cameraCount() == 0) return skip("the driver offers no camera");
  std::set<std::string> seen;
  for (QorLong i = 0; i < driver.cameraCount(); ++i) {
    const std::string name = driver.cameraAt(i).name().c_str();
    require(!name.empty(),
            "every camera has a name; camera " + std::to_string(i + 1) + " has none");
    require(seen.insert(name).second,
            "camera names are unique; " + quoted(name) + " is listed more than once");
  }
  return pass();
}

// Frame-grabber memory and display windows do not exist on this platform:
// every driver refuses them the framework's way. The operations refuse
// before touching their arguments, so a placeholder stands in for them.
Verdict unsupportedOperations(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  alignas(16) static unsigned char placeholder[256] = {};
  QorFGMemId& memory = reinterpret_cast<QorFGMemId&>(placeholder);
  QorVector<QorFGMemId>& memories = reinterpret_cast<QorVector<QorFGMemId>&>(placeholder);
  const struct {
    const char* operation;
    void (*call)(QorAcquisition&, QorFGMemId&, QorVector<QorFGMemId>&);
  } kOperations[] = {
      {"snap(QorFGMemId&)",
       [](QorAcquisition& d, QorFGMemId& m, QorVector<QorFGMemId>&) { d.snap(m); }},
      {"sequenceSnap",
       [](QorAcquisition& d, QorFGMemId&, QorVector<QorFGMemId>& v) { d.sequenceSnap(v, 1.0f); }},
      {"bgSnap", [](QorAcquisition& d, QorFGMemId& m, QorVector<QorFGMemId>&) { d.bgSnap(m, m); }},
      {"average",
       [](QorAcquisition& d, QorFGMemId& m, QorVector<QorFGMemId>&) { d.average(m, 0, 2); }},
      {"bgGrab", [](QorAcquisition& d, QorFGMemId& m, QorVector<QorFGMemId>&) { d.bgGrab(m, m); }},
      {"setHWND",
       [](QorAcquisition& d, QorFGMemId&, QorVector<QorFGMemId>&) { d.setHWND(nullptr); }},
  };
  for (const auto& op : kOperations) {
    try {
      op.call(driver, memory, memories);
    } catch (QorException* e) {
      const std::string key = e->key();
      const std::string what = described(e);
      require(key == "notSupportedE",
              std::string(op.operation) + " raises \"notSupportedE\"; it raised " + what);
      continue;
    }
    throw fail(std::string(op.operation) + " raises \"notSupportedE\"; it returned normally");
  }
  return pass();
}
}  // namespace

extern const Check kLoadRegisters{"load.register", CheckScope::module,
                                  "loading registers at least one driver, each with a display text "
                                  "(not a bare message key); unloading removes every one of them",
                                  loadRegisters};
extern const Check kLoadLeaks{"load.leaks", CheckScope::module,
                              "a second load and unload leaves no more framework objects alive and "
                              "no more file descriptors open than the first",
                              loadLeaks};
extern const Check kCameraNames{"camera.names", CheckScope::driver,
                                "every camera has a name and no name is listed twice", cameraNames};
extern const Check kUnsupported{
    "unsupported", CheckScope::driver,
    "snap, sequenceSnap, bgSnap, average, bgGrab (frame-grabber memory) and "
    "setHWND (display windows) raise \"notSupportedE\"",
    unsupportedOperations};
