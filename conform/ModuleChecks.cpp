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
  // The map is keyed by descriptor number, so two listings can be compared entry by entry. It
  // comes back empty when /proc/self/fd cannot be opened.
  std::map<int, std::string> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  // Listing the folder takes a descriptor itself, which shows up among the entries. It is left out
  // because it is closed again before the function returns.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    // readlink writes no terminating zero, so the text is built from the returned length. Targets
    // longer than 511 bytes are cut, and a link that cannot be read still counts, as "?".
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    found[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(dir);
  return found;
}

// Loads the module and unloads it at once: `loaded` is destroyed at the end of the try block. An
// empty result therefore means a whole round has run, otherwise it holds the error's text.
// Exceptions of other types pass through to the caller.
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
    // The inner block sets how long the module stays loaded. The drivers' names must be read
    // inside it, and the count after unloading taken outside it.
    veltrane::Installation loaded(subject.installation);
    const std::vector<QorAcquisition*> drivers = listedDrivers();
    require(drivers.size() > before, "loading to register at least one driver", "none listed");
    // Drivers listed before the load are skipped, which relies on new ones being added at the end
    // of the list. With 2 listed before and 5 now, indexes 2 to 4 are examined and reported as
    // drivers 1 to 3.
    for (size_t i = before; i < drivers.size(); ++i) {
      QorAcquisition& driver = *drivers[i];
      const std::string name = driver.name().c_str();
      const std::string key = driver.nameId().key();
      require(!name.empty(), "a display text for every driver",
              "an empty name for driver " + std::to_string(i - before + 1) + " of the module");
      require(name != key, "driver " + quoted(name) + " named by a text of the message table",
              "a bare message key, which the table has no text for");
    }
  }
  const size_t after = listedDrivers().size();
  require(after == before, "unloading to remove every driver of the module",
          std::to_string(after - before) + " still listed");
  return pass();
}

Verdict loadLeaks(const Subject& subject) {
  // The first round may set up what lives for the whole process; the second
  // must leave exactly what the first did.
  std::optional<std::string> refused = loadRefusal(subject);
  require(!refused, "the module to load", refused.value_or(""));
  // The baseline is taken after the first round has unloaded, so one-time setup is already part of
  // it.
  const long objects = QorAllocator::live();
  const std::map<int, std::string> descriptors = openDescriptors();
  refused = loadRefusal(subject);
  require(!refused, "the module to load a second time", refused.value_or(""));
  const long leaked = QorAllocator::live() - objects;
  // Only growth fails. From 40 objects, ending at 43 reports "3 more", while ending at 38 gives -2
  // and passes.
  require(leaked <= 0,
          "a second load and unload to leave as many framework objects alive as the first",
          std::to_string(leaked) + " more");
  std::string extra;
  // Descriptors are matched by number alone. A new one gets the lowest free number, so if 0 to 2
  // were open before, one left behind appears as 3 and is reported with its target.
  for (const auto& [fd, what] : openDescriptors())
    if (descriptors.find(fd) == descriptors.end())
      extra += (extra.empty() ? "" : ", ") + std::to_string(fd) + " " + what;
  require(extra.empty(),
          "a second load and unload to leave as many file descriptors open as the first",
          "these open too: " + extra);
  return pass();
}

Verdict cameraNames(const Subject& subject) {
  Loaded loaded(subject);
  QorAcquisition& driver = loaded.driver();
  if (driver.cameraCount() == 0) return skip("the driver offers no camera");
  std::set<std::string> seen;
  for (QorLong i = 0; i < driver.cameraCount(); ++i) {
    const std::string name = driver.cameraAt(i).name().c_str();
    require(!name.empty(), "a name for every camera", "none for camera " + std::to_string(i + 1));
    // insert gives false in `second` when the name is already in the set. The comparison is exact,
    // so names differing only in case count as different.
    require(seen.insert(name).second, "unique camera names",
            quoted(name) + " listed more than once");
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
  // Lambdas without captures convert to plain function pointers, so calls with different arguments
  // share one signature and one loop. Each uses only the arguments its operation needs.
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
      // The key is copied before `e` is handed to described, so the comparison below needs nothing
      // more from the exception.
      const std::string key = e->key();
      const std::string what = described(e);
      require(key == "notSupportedE", std::string(op.operation) + " to raise \"notSupportedE\"",
              what);
      continue;
    }
    // Reached only when the call returned normally, since the handler ends in continue.
    throw fail(std::string(op.operation) + " to raise \"notSupportedE\"", "a normal return");
  }
  return pass();
}
}  // namespace

// A const object at namespace scope is local to its file by default; extern lets other files refer
// to these checks by name.
extern const Check kLoadRegisters{
    "load.register", CheckScope::module,
    "loading registers at least one driver, each with a display text "
    "(not a bare message key); unloading removes every one of them",
    loadRegisters,
    "register each driver in the module's entry, named by a text of the module's message table, "
    "and unregister it when the module unloads"};
extern const Check kLoadLeaks{"load.leaks", CheckScope::module,
                              "a second load and unload leaves no more framework objects alive and "
                              "no more file descriptors open than the first",
                              loadLeaks,
                              "release at unload whatever the module made or opened at load"};
// Driver-scope checks reach their driver through Loaded, whereas the module-scope ones above load
// the installation themselves to control when it unloads.
extern const Check kCameraNames{"camera.names", CheckScope::driver,
                                "every camera has a name and no name is listed twice", cameraNames,
                                "give each camera of the definition file a name of its own"};
// The operations named in this text are the entries of kOperations, so a change to one list needs
// the same change in the other.
extern const Check kUnsupported{
    "unsupported", CheckScope::driver,
    "snap, sequenceSnap, bgSnap, average, bgGrab (frame-grabber memory) and "
    "setHWND (display windows) raise \"notSupportedE\"",
    unsupportedOperations,
    "leave these operations to the framework's QorAcquisition, which raises \"notSupportedE\""};
