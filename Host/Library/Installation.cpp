// Installations: the root, the modules loaded for it and the drivers they
// registered; descriptions of drivers and cameras; opening a camera.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "HostState.h"
#include "ModuleFile.h"
#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Qor/EditDistance.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Param.h"

namespace veltrane {
namespace detail {
namespace {
// A snapshot of the framework's driver list, as pointers in list order. loadModule() takes one
// before and one after a load; the difference is what the module registered.
std::vector<QorAcquisition*> listedAcquisitions() {
  std::vector<QorAcquisition*> found;
  const QorTList<QorAcquisition>& list = QorFrameGrabberEnv::acquisitionList();
  for (QorLong slot = list.firstSlot(); slot != QorAbstractList::nil(); slot = list.nextSlot(slot))
    found.push_back(&list.item(slot));
  return found;
}

// Every module loaded in this process, by canonical path, while an
// installation uses it. Guarded by the framework lock.
std::vector<std::weak_ptr<LoadedModule>>& loadedModules() {
  // Weak pointers, so that this list does not keep a module loaded: only the installations' shared
  // pointers do.
  static std::vector<std::weak_ptr<LoadedModule>> modules;
  return modules;
}

// Gives different spellings of one path, such as through a symbolic link or "..", the same key.
// When the path cannot be resolved its text is the key, so equal spellings still match.
std::string canonicalKey(const std::string& file) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
  return error ? file : canonical.string();
}

// Loads `file`, or shares the module another installation loaded. A module
// that fails reports why through the error handler itself (a bad camera
// definition file, say); the loader's own "module not loaded" after it would
// only repeat that, so the module's first report is the error.
//
// A module reads its configuration from the root when it loads, so one
// loaded for another root would serve that root's cameras: refused.
std::shared_ptr<LoadedModule> loadModule(const std::string& file,
                                         const std::string& installationRoot) {
  const std::string root = moduleRoot(file, installationRoot);
  const std::string key = canonicalKey(file);
  auto& modules = loadedModules();
  // Expired entries go first because the loop below uses the result of lock() without a null test.
  // The caller holds the framework lock, and installations drop their modules under it too, so
  // nothing expires in between.
  std::erase_if(modules, [](const std::weak_ptr<LoadedModule>& m) { return m.expired(); });
  for (const std::weak_ptr<LoadedModule>& weak : modules) {
    std::shared_ptr<LoadedModule> shared = weak.lock();
    if (shared->key != key) continue;
    if (shared->root != root)
      throw hostError("moduleRootE",
                      file + " is loaded for root " + shared->root +
                          " by another installation of this process; root " + root +
                          " must wait until that one is gone",
                      __FILE__, __LINE__);
    return shared;
  }

  // Until `module` is set, a throw destroys an object with no module and no drivers, and its
  // destructor then has nothing to unload.
  auto loaded = std::make_shared<LoadedModule>();
  loaded->file = file;
  loaded->key = key;
  loaded->root = root;
  checkModuleFile(file);
  // Must be taken before the load: whatever is listed afterwards and not in here belongs to this
  // module.
  const std::vector<QorAcquisition*> before = listedAcquisitions();
  ReportCollector collector;
  // The root is one setting for the whole process. The module's own root is in force only during
  // the load; the installation's is put back after success and after a framework exception alike.
  QorBaseEnv::setVeltranePath(QorString(root.c_str()));
  try {
    loaded->module = std::make_unique<QorModule>(QorString(modulePath(file).c_str()));
    QorBaseEnv::setVeltranePath(QorString(installationRoot.c_str()));
  } catch (QorException* e) {
    QorBaseEnv::setVeltranePath(QorString(installationRoot.c_str()));
    Error loaderError = takeError(e);
    // The loader's error counts only when the module reported nothing. With three reports, the
    // first is thrown and the second and third go to the sink. report() writes to the sink
    // directly, so the collector does not catch them again.
    if (collector.reports.empty()) throw loaderError;
    for (size_t i = 1; i < collector.reports.size(); ++i) report(collector.reports[i]);
    throw collector.reports.front();
  }
  // A load that succeeded may still have reported something; the collector held it back, so it is
  // passed on here.
  for (const Error& error : collector.reports) report(error);
  // Compared by address, not by name, so a driver named like one already listed is still
  // recognised as new.
  for (QorAcquisition* acquisition : listedAcquisitions())
    if (std::find(before.begin(), before.end(), acquisition) == before.end())
      loaded->drivers.push_back(std::make_unique<DriverSlot>(DriverSlot{acquisition, file, root, nullptr, {}}));
  // Entered only after everything succeeded, so a failed load is tried afresh the next time the
  // file is named.
  modules.push_back(loaded);
  return loaded;
}

// Wording for people to read; pixelFormat() makes the decisions. Packed colour is tested before
// the general colour case, which would otherwise swallow it.
std::string kindOf(QorCamera& camera) {
  if (camera.colorType() == QorCamera::grey) return "grey";
  if (camera.colorType() == QorCamera::colour && camera.storage() == QorCamera::packed)
    return "packed colour";
  if (camera.colorType() == QorCamera::colour)
    return "colour, storage " + std::to_string(camera.storage());
  return "colour type " + std::to_string(camera.colorType());
}

// Any colour type other than `colour` counts as one channel. The checks on gain and offset and the
// loop in describe() rely on this count.
long channelsOf(QorCamera& camera) { return camera.colorType() == QorCamera::colour ? 3 : 1; }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// What follows a name that is not there: the closest one when it differs only
// in case or by a small typo or is the start of it, then the names there are.
// `what` is plural.
std::string choices(const std::string& wanted, const std::vector<std::string>& names,
                    const char* what) {
  if (names.empty()) return std::string("; there are no ") + what;
  const std::string key = lowered(wanted);
  const std::string* closest = nullptr;
  size_t best = 3;  // two edits at most, ignoring case
  for (const std::string& name : names) {
    const std::string candidate = lowered(name);
    // A name that begins with at least three typed letters counts as two edits away at most. "tes"
    // is five insertions from "testcard", yet it is offered, while a name only one edit away still
    // wins.
    const bool start = key.size() >= 3 && candidate.rfind(key, 0) == 0;
    const size_t distance = start ? std::min<size_t>(2, qorEditDistance(key, candidate))
                                  : qorEditDistance(key, candidate);
    // Strictly less, so the first of equally close names is kept. The limit from the name's length
    // stops two edits from suggesting a two-letter name, which would be replaced entirely.
    if (distance < best && distance < std::max<size_t>(name.size(), 2)) {
      best = distance;
      closest = &name;
    }
  }
  std::string text = closest != nullptr ? "; did you mean \"" + *closest + "\"?" : "";
  text += std::string(" (") + what + ": ";
  // With 15 names, the first 12 are listed, followed by "and 3 more".
  constexpr size_t shown = 12;
  for (size_t i = 0; i < names.size() && i < shown; ++i)
    text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text + ")";
}

// Names in driver order, then in each driver's camera order. A camera that two drivers offer
// appears twice.
std::vector<std::string> cameraNames(const std::vector<DriverSlot*>& slots) {
  std::vector<std::string> names;
  for (DriverSlot* slot : slots)
    for (QorLong i = 0; i < slot->acquisition->cameraCount(); ++i)
      names.emplace_back(slot->acquisition->cameraAt(i).name().c_str());
  return names;
}

// Takes the source position from its caller, so that the error points at the search that found the
// clash.
[[noreturn]] void raiseAmbiguousDriver(const std::string& name, const DriverSlot& first,
                                       const DriverSlot& second, const char* source, QorLong line) {
  throw hostError("ambiguousDriverE",
                  "\"" + name + "\" (modules " + first.module + " and " + second.module + ")",
                  source, line);
}

// Finds the one driver called `name`. An empty `module` matches any module; otherwise it is
// compared as plain text with the file name under which the module was first loaded, so another
// spelling of the same path does not match.
DriverSlot& driverNamed(const InstallationState& state, const std::string& name,
                        const std::string& module) {
  DriverSlot* found = nullptr;
  for (DriverSlot* slot : state.drivers()) {
    if (std::string(slot->acquisition->name().c_str()) != name) continue;
    if (!module.empty() && slot->module != module) continue;
    // The search goes on after a match for this test: a second match is an error, not a matter of
    // load order.
    if (found != nullptr) raiseAmbiguousDriver(name, *found, *slot, __FILE__, __LINE__);
    found = slot;
  }
  if (found == nullptr) {
    std::vector<std::string> names;
    for (DriverSlot* slot : state.drivers()) names.emplace_back(slot->acquisition->name().c_str());
    throw hostError(
        "noSuchDriverE",
        name + (module.empty() ? "" : " (module " + module + ")") + choices(name, names, "drivers"),
        __FILE__, __LINE__);
  }
  return *found;
}

// Finds the one driver that has the camera. Two drivers with different names raise
// "ambiguousCameraE", which the caller can settle by naming a driver; two with the same name raise
// "ambiguousDriverE", which only a module settles.
DriverSlot& driverOffering(const InstallationState& state, const std::string& camera,
                           const std::string& module) {
  DriverSlot* found = nullptr;
  for (DriverSlot* slot : state.drivers()) {
    if (!module.empty() && slot->module != module) continue;
    if (slot->acquisition->findCamera(QorString(camera.c_str())) == nullptr) continue;
    // A driver's name could not choose between two of one name: they are told
    // apart by their modules only.
    if (found != nullptr && std::string(found->acquisition->name().c_str()) ==
                                slot->acquisition->name().c_str())
      raiseAmbiguousDriver(found->acquisition->name().c_str(), *found, *slot, __FILE__, __LINE__);
    if (found != nullptr)
      throw hostError("ambiguousCameraE",
                      "\"" + camera + "\" (drivers \"" + found->acquisition->name().c_str() +
                          "\" and \"" + slot->acquisition->name().c_str() + "\")",
                      __FILE__, __LINE__);
    found = slot;
  }
  // The suggestions cover the cameras of all the installation's drivers, even when `module`
  // narrowed the search.
  if (found == nullptr)
    throw hostError("noSuchCameraE",
                    camera + choices(camera, cameraNames(state.drivers()), "cameras"), __FILE__,
                    __LINE__);
  return *found;
}

// A driver serves one camera at a time. The test does not compare names, so opening the same
// camera a second time is refused as well.
void refuseIfServing(const DriverSlot& slot, const std::string& camera) {
  if (slot.openCamera == nullptr) return;
  throw hostError("driverBusyE",
                  "driver \"" + std::string(slot.acquisition->name().c_str()) +
                      "\" serves camera \"" + slot.openCamera->name + "\"; camera \"" + camera +
                      "\" must wait until it is closed",
                  __FILE__, __LINE__);
}
}  // namespace

// Empty means leave as it is, and one value stands for all channels. A colour camera thus accepts
// 0, 1 or 3 values and refuses 2; a grey one accepts 0 or 1.
void checkChannelCount(QorCamera& camera, const char* what, const std::vector<float>& values) {
  if (values.size() <= 1 || static_cast<long>(values.size()) == channelsOf(camera)) return;
  throw hostError("channelCountE",
                  std::string(what) + " has " + std::to_string(values.size()) +
                      " values; camera \"" + camera.name().c_str() + "\" has " +
                      std::to_string(channelsOf(camera)) +
                      (channelsOf(camera) == 1 ? " channel" : " channels"),
                  __FILE__, __LINE__);
}

// Does not check the counts itself: checkChannelCount() must have passed both lists before. An
// empty list makes no call, so the driver keeps its setting.
void setChannels(QorAcquisition& driver, const std::vector<float>& gain,
                 const std::vector<float>& offset) {
  if (gain.size() == 1) driver.setCameraGain(gain[0]);
  // The size test in the condition skips the loop for a single value, which the call above has
  // already set for all channels.
  for (size_t k = 0; k < gain.size() && gain.size() > 1; ++k)
    driver.setCameraGain(static_cast<QorLong>(k), gain[k]);
  if (offset.size() == 1) driver.setCameraOffset(offset[0]);
  for (size_t k = 0; k < offset.size() && offset.size() > 1; ++k)
    driver.setCameraOffset(static_cast<QorLong>(k), offset[k]);
}

// Reads the camera's values at the moment of the call. That is why open() calls it before applying
// the caller's parameters.
CameraInfo describe(const DriverSlot& slot, QorCamera& camera) {
  CameraInfo info;
  info.driver = slot.acquisition->name().c_str();
  info.module = slot.module;
  info.name = camera.name().c_str();
  info.kind = kindOf(camera);
  info.colorType = static_cast<int>(camera.colorType());
  info.storage = static_cast<int>(camera.storage());
  info.width = camera.size(0);
  info.height = camera.size(1);
  info.depth = camera.depth(0);
  info.frameBytes = camera.bufferSize();
  info.colorFilter = camera.colorFilter().c_str();
  info.significantBits = camera.significantBits();
  for (QorLong k = 0; k < channelsOf(camera); ++k) {
    info.gain.push_back(camera.gain(k));
    info.offset.push_back(camera.offset(k));
  }
  for (QorLong p = 0; p < camera.paramCount(); ++p) {
    QorParam& param = camera.param(p);
    Parameter described{param.name().c_str(), 0L};
    // Integer parameters keep their number; every other type is stored as the text the framework
    // gives for it.
    if (auto* integer = dynamic_cast<QorIntParam*>(&param)) {
      described.value = static_cast<long>(integer->value());
    } else {
      QorString value;
      param.getValue(value);
      described.value = std::string(value.c_str());
    }
    info.parameters.push_back(std::move(described));
  }
  return info;
}

// Storage matters for colour only; grey is accepted whatever its storage. Colour that is not
// packed, or not 8 bits deep, has no format here, and the image writers refuse it.
std::optional<PixelFormat> pixelFormat(int colorType, int storage, long depth) {
  if (colorType == QorCamera::grey && depth == 8) return PixelFormat::grey8;
  if (colorType == QorCamera::grey && depth == 16) return PixelFormat::grey16;
  if (colorType == QorCamera::colour && storage == QorCamera::packed && depth == 8)
    return PixelFormat::rgb8;
  return std::nullopt;
}

long pictureBytes(int colorType, int storage, long width, long height, long depth) {
  const std::optional<PixelFormat> layout = pixelFormat(colorType, storage, depth);
  if (!layout) return 0;
  // After the two grey formats only rgb8 is left, with 3 bytes a pixel: 640 x 480 gives 921600
  // bytes.
  const long perPixel = *layout == PixelFormat::grey8 ? 1 : *layout == PixelFormat::grey16 ? 2 : 3;
  return width * height * perPixel;
}

// The slots go before the unload because they point at drivers the module registered. A framework
// exception from the unload is reported rather than passed on, since one leaving a destructor
// would end the process.
LoadedModule::~LoadedModule() {
  FrameworkLock lock;
  drivers.clear();
  if (!module) return;
  try {
    module->unload();
  } catch (QorException* e) {
    report(takeError(e));
  }
}

InstallationState::~InstallationState() {
  // Each ~LoadedModule() takes the lock again, which only raises its depth on this thread. A
  // module that another installation shares loses one reference here and stays loaded.
  FrameworkLock lock;
  // The last loaded first, so that each one's drivers are gone before the
  // modules they may use.
  while (!modules.empty()) modules.pop_back();
}

void InstallationState::useRoot() const { QorBaseEnv::setVeltranePath(QorString(root.c_str())); }

// Looks at the disk on each call. A folder that is missing or cannot be examined gives the
// installation's root, since the error code is deliberately left unread.
std::string moduleRoot(const std::string& file, const std::string& installationRoot) {
  std::error_code error;
  const std::filesystem::path own =
      std::filesystem::path(modulePath(file)).parent_path() / "veltrane-root";
  return std::filesystem::is_directory(own, error) ? own.lexically_normal().string()
                                                   : installationRoot;
}

void useRootOf(const DriverSlot& slot) { QorBaseEnv::setVeltranePath(QorString(slot.root.c_str())); }

// In the order the modules were loaded, then the order their drivers were listed. checkCamera()
// and trySelect() take their `driverIndex` in this order, so it has to match what
// Installation::drivers() returns. The pointers stay good while the modules are held.
std::vector<DriverSlot*> InstallationState::drivers() const {
  std::vector<DriverSlot*> slots;
  for (const auto& module : modules)
    for (const auto& slot : module->drivers) slots.push_back(slot.get());
  return slots;
}
}  // namespace detail

using detail::FrameworkLock;
using detail::translated;

std::optional<PixelFormat> CameraInfo::format() const {
  return detail::pixelFormat(colorType, storage, depth);
}

long CameraInfo::pictureBytes() const {
  return detail::pictureBytes(colorType, storage, width, height, depth);
}

// Returns a pointer into this object's own list, or null when no parameter has that name; the
// comparison heeds case. It is good only while the CameraInfo lives and its list is unchanged.
const Parameter* CameraInfo::parameter(const std::string& wanted) const {
  for (const Parameter& p : parameters)
    if (p.name == wanted) return &p;
  return nullptr;
}

Installation::Installation(const InstallationOptions& options)
    : state(std::make_shared<detail::InstallationState>()) {
  FrameworkLock lock;
  detail::installErrorHandler();
  const char* environment = std::getenv("VELTRANE_PATH");
  // An explicit root comes first, then VELTRANE_PATH, then the default. A variable that is set but
  // empty counts as not set.
  state->root = options.root                                     ? *options.root
                : environment != nullptr && *environment != '\0' ? std::string(environment)
                                                                 : defaultRoot();
  // Modules named in the options replace the default ones; they are not added to them.
  const std::vector<std::string> files =
      options.modules.empty() ? defaultModules() : options.modules;
  // Set before the loop; loadModule() puts this same root back after each load it carries out.
  state->useRoot();
  // Files load in the given order, which fixes the driver order and, reversed, the order of
  // unloading. translated() turns framework exceptions into Error, so the one handler below
  // catches both kinds.
  for (const std::string& file : files) {
    try {
      std::shared_ptr<detail::LoadedModule> loaded =
          translated([&] { return detail::loadModule(file, state->root); });
      // A module named twice is loaded once, as the platform loads a file once.
      if (std::find(state->modules.begin(), state->modules.end(), loaded) == state->modules.end())
        state->modules.push_back(std::move(loaded));
    } catch (const Error& error) {
      // Without keepGoing the first failure ends the construction, and destroying `state` lets go
      // of the modules loaded so far. With it, the file and its error are kept for refused() and
      // the next file is tried.
      if (!options.keepGoing) throw;
      state->refused.emplace_back(file, error);
    }
  }
}

const std::string& Installation::root() const { return state->root; }

// Gives each file as the first installation to load it spelled it, which may differ from the
// spelling this installation was given.
std::vector<std::string> Installation::modules() const {
  FrameworkLock lock;
  std::vector<std::string> files;
  for (const auto& module : state->modules) files.push_back(module->file);
  return files;
}

std::vector<std::pair<std::string, Error>> Installation::refused() const {
  FrameworkLock lock;
  return state->refused;
}

// A driver's position in this list is the `driverIndex` that checkCamera() and trySelect() expect.
std::vector<DriverInfo> Installation::drivers() const {
  FrameworkLock lock;
  std::vector<DriverInfo> found;
  for (detail::DriverSlot* slot : state->drivers())
    found.push_back(DriverInfo{slot->acquisition->name().c_str(), slot->module, slot->root});
  return found;
}

// Has the driver check one of its cameras and copies the findings into the library's own type.
// Unlike trySelect() it does not select the camera, and it does not ask whether the driver is
// serving one.
std::vector<CameraFinding> Installation::checkCamera(size_t driverIndex, const std::string& camera) {
  FrameworkLock lock;
  return translated([&] {
    const std::vector<detail::DriverSlot*> slots = state->drivers();
    if (driverIndex >= slots.size())
      throw hostError("noSuchDriverE", "number " + std::to_string(driverIndex), __FILE__, __LINE__);
    detail::DriverSlot& slot = *slots[driverIndex];
    QorCamera* found = slot.acquisition->findCamera(QorString(camera.c_str()));
    if (found == nullptr) throw hostError("noSuchCameraE", camera, __FILE__, __LINE__);
    // Set right before the driver is called, because an earlier call may have left another
    // module's root in force.
    detail::useRootOf(slot);
    std::vector<QorCameraFinding> driverFindings;
    slot.acquisition->checkCamera(*found, driverFindings);
    std::vector<CameraFinding> findings;
    for (const QorCameraFinding& f : driverFindings)
      findings.push_back({f.kind == QorCameraFinding::wrong ? CameraFinding::Kind::wrong
                          : f.kind == QorCameraFinding::found ? CameraFinding::Kind::found
                                                              : CameraFinding::Kind::ok,
                          f.text.c_str()});
    return findings;
  });
}

// Lists every camera of every driver with its present settings, so an opened camera shows what was
// changed on it. Names are not unique: two drivers may offer the same one.
std::vector<CameraInfo> Installation::cameras() const {
  FrameworkLock lock;
  return translated([&] {
    std::vector<CameraInfo> found;
    for (detail::DriverSlot* slot : state->drivers())
      for (QorLong i = 0; i < slot->acquisition->cameraCount(); ++i)
        found.push_back(detail::describe(*slot, slot->acquisition->cameraAt(i)));
    return found;
  });
}

// Tries a selection without opening the camera. A bad index, an unknown camera or a busy driver is
// thrown; only the driver's own failure to select is returned, and an empty result means success.
// The slot's openCamera stays unset, so the driver can still be opened afterwards.
std::optional<Error> Installation::trySelect(size_t driverIndex, const std::string& camera) {
  FrameworkLock lock;
  return translated([&]() -> std::optional<Error> {
    const std::vector<detail::DriverSlot*> slots = state->drivers();
    if (driverIndex >= slots.size())
      throw hostError("noSuchDriverE", "number " + std::to_string(driverIndex), __FILE__, __LINE__);
    detail::DriverSlot& slot = *slots[driverIndex];
    // Has to come before the selection, which would switch the driver away from the camera it is
    // serving.
    detail::refuseIfServing(slot, camera);
    QorCamera* found = slot.acquisition->findCamera(QorString(camera.c_str()));
    if (found == nullptr) throw hostError("noSuchCameraE", camera, __FILE__, __LINE__);
    detail::useRootOf(slot);
    try {
      // The virtual clock is set before setCamera(), so that the selection already runs on it,
      // starting at selectionTick. open() keeps the same order.
      QorTickSource::setVirtual(detail::selectionTick);
      slot.acquisition->setCamera(*found);
    } catch (QorException* e) {
      // Caught here so that translated() does not throw it; takeError() frees the exception and
      // keeps its content.
      return detail::takeError(e);
    }
    return std::nullopt;
  });
}

// Resolves the driver, checks the whole request, applies the parameters, selects the camera and
// only then marks the driver as taken. The framework lock is held throughout, so no other thread
// gets between the busy test and the marking unless a driver wait gives the lock up.
Camera Installation::open(const OpenOptions& options) {
  FrameworkLock lock;
  return translated([&] {
    detail::DriverSlot& slot = options.driver.empty()
                                   ? detail::driverOffering(*state, options.camera, options.module)
                                   : detail::driverNamed(*state, options.driver, options.module);
    QorAcquisition& driver = *slot.acquisition;
    const QorString name(options.camera.c_str());
    QorCamera* camera = driver.findCamera(name);
    // Reached only with a driver named in the options, since driverOffering() returns none that
    // lacks the camera. The suggestions are therefore limited to that driver's cameras.
    if (camera == nullptr)
      throw hostError(
          "noSuchCameraE",
          options.camera + " (driver \"" + options.driver + "\")" +
              detail::choices(options.camera, detail::cameraNames({&slot}), "its cameras"),
          __FILE__, __LINE__);

    // Checked before anything changes, so that a refusal leaves the camera as
    // the definition file made it.
    detail::refuseIfServing(slot, options.camera);
    detail::checkChannelCount(*camera, "gain", options.gain);
    detail::checkChannelCount(*camera, "offset", options.offset);
    // Nothing changes a camera before it is first opened: these are the
    // definition file's settings, which Camera::reset() restores.
    slot.definitions.try_emplace(camera->name().c_str(), detail::describe(slot, *camera));
    // The entry above is made only once per camera, so opening it again after its parameters were
    // changed does not overwrite the original settings. Parameters are set before the selection,
    // so setCamera() finds the new values.
    for (const auto& [param, value] : options.parameters)
      camera->getParam(QorString(param.c_str())).setValue(QorString(value.c_str()));

    detail::useRootOf(slot);
    QorTickSource::setVirtual(detail::selectionTick);
    driver.setCamera(name);
    // Gain and offset go through the driver and apply to the camera it has selected, so they must
    // follow setCamera().
    detail::setChannels(driver, options.gain, options.offset);

    auto opened = std::make_shared<detail::CameraState>();
    // Shares ownership of the installation: its modules, and with them `slot` and the driver, stay
    // loaded while the camera exists, even if the Installation object goes first.
    opened->installation = state;
    opened->slot = &slot;
    opened->camera = &driver.camera();
    opened->name = options.camera;
    opened->target = new QorBuffer<unsigned char>;
    opened->selectionNote = driver.selectionNote().c_str();
    // A bare pointer that does not keep the camera alive; from here on refuseIfServing() turns
    // away further requests for this driver. It is set last, so that a failure above leaves the
    // driver free.
    slot.openCamera = opened.get();
    return Camera(std::move(opened));
  });
}

}  // namespace veltrane
