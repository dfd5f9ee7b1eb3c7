// The embedding library's own state, behind its public headers: the one lock
// that serialises the framework, the modules loaded in this process, and what
// an installation and an open camera hold.
#pragma once
#ifndef VELTRANE_HOST_LIBRARY
#error "HostState.h is private to the VeltraneHost library"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/WinTypes.h"
#include "Qor/Acquisition.h"
#include "Qor/Buffer.h"
#include "Qor/Camera.h"
#include "Qor/Exception.h"
#include "Qor/ModuleLoader.h"
#include "Qor/SmartPointer.h"
#include "Veltrane/Host.h"

namespace veltrane::detail {

// The process-wide lock around every framework call. A thread that holds it
// may take it again (a frame handler calling back into the library runs with
// it released, but the library's own nesting must not deadlock).
class FrameworkLock {
public:
  FrameworkLock();
  ~FrameworkLock();
  FrameworkLock(const FrameworkLock&) = delete;
  FrameworkLock& operator=(const FrameworkLock&) = delete;
  // Whether this thread holds the lock now.
  static bool heldHere();

  // Gives the lock up entirely for the scope's lifetime, then takes it back
  // at the depth it had.
  class Released {
  public:
    Released();
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

  private:
    int depth;
  };
};

// The framework's wait hook (QorFrameGrabberEnv::setWaitHook): while a
// driver waits for an outside event (a software trigger), its thread gives
// the framework lock up, so that other threads may write the trigger or end
// the wait with freeze(). Installed once per process.
void installWaitHook();
// Whether a driver called on `thread` is in such a wait now.
bool driverWaits(std::thread::id thread);

// The framework exception `e` as an Error; frees it.
Error takeError(QorException* e);
// To the diagnostics sink.
void report(const Error& error);
// Makes the library's error handler the framework's; once per process.
void installErrorHandler();

// While one lives, what the framework's error handler receives is kept in
// `reports` instead of going to the diagnostics sink.
class ReportCollector {
public:
  ReportCollector();
  ~ReportCollector();
  ReportCollector(const ReportCollector&) = delete;
  ReportCollector& operator=(const ReportCollector&) = delete;

  std::vector<Error> reports;

private:
  std::vector<Error>* outer;
};

// Runs `body` and turns what the framework throws into Error: a framework
// exception (freed here), a cancellation, and std::bad_alloc.
template <class Body>
decltype(auto) translated(Body&& body) {
  try {
    return body();
  } catch (QorException* e) {
    throw takeError(e);
  } catch (QorCancelEx*) {
    // The framework's one cancellation object: not ours to free.
    throw hostError("cancelledE", "the driver let the framework's cancellation out", __FILE__,
                    __LINE__);
  }
}

using veltrane::selectionTick;

// Frame k of a grab at F frames a second, in milliseconds after its start,
// wrapped as the tick count wraps.
DWORD frameTime(long k, double fps);

// "channelCountE" unless `values` has none, one, or one a channel.
void checkChannelCount(QorCamera& camera, const char* what, const std::vector<float>& values);
// Through the driver: one value for all channels, or one a channel.
void setChannels(QorAcquisition& driver, const std::vector<float>& gain,
                 const std::vector<float>& offset);
struct DriverSlot;
CameraInfo describe(const DriverSlot& driver, QorCamera& camera);
// The layouts the image writers know, and the bytes of their picture (0 for
// any other layout).
std::optional<PixelFormat> pixelFormat(int colorType, int storage, long depth);
long pictureBytes(int colorType, int storage, long width, long height, long depth);

// One driver a module registered, and the camera it serves now.
struct DriverSlot {
  QorAcquisition* acquisition = nullptr;
  std::string module;
  std::string root;  // the root its module reads (see moduleRoot)
  CameraState* openCamera = nullptr;
  // Each camera's settings as the definition file gave them, kept when the
  // camera is first opened (nothing changes a camera before that).
  std::map<std::string, CameraInfo> definitions;
};

// A module loaded in this process. Installations that name the same file
// share one; the last one gone unloads it.
struct LoadedModule {
  std::string file;  // as the first installation named it
  std::string key;   // the canonical path
  std::string root;  // the root it read its configuration from (see moduleRoot)
  std::unique_ptr<QorModule> module;
  std::vector<std::unique_ptr<DriverSlot>> drivers;
  ~LoadedModule();
};

struct InstallationState {
  std::string root;
  std::vector<std::shared_ptr<LoadedModule>> modules;
  std::vector<std::pair<std::string, Error>> refused;
  ~InstallationState();

  // Makes this installation's root the framework's, for the module loads
  // and selections that read it.
  void useRoot() const;
  std::vector<DriverSlot*> drivers() const;
};

// The root a module reads: the folder "veltrane-root" beside its file where
// there is one (a driver's own data, beside it in its build folder), else the
// installation's.
std::string moduleRoot(const std::string& file, const std::string& installationRoot);
// Makes the root of the driver's module the framework's, for the calls into
// the driver that read it (selection).
void useRootOf(const DriverSlot& slot);

struct CameraState {
  std::shared_ptr<InstallationState> installation;
  DriverSlot* slot = nullptr;
  QorCamera* camera = nullptr;
  std::string name;
  bool open = true;
  // Whether the driver's clock started on the system clock (snapNow,
  // realtime grabs) rather than the virtual one.
  bool selectedOnSystemClock = false;
  std::chrono::steady_clock::time_point systemSelection;
  // The driver's note on its last selection.
  std::string selectionNote;
  // The frame buffer the driver binds: it adopts the caller's memory for each
  // frame and is left empty between frames.
  QorTSmartP<QorBuffer<unsigned char>> target;

  // Grab state, shared with a sequence's thread.
  std::mutex grabMutex;
  std::condition_variable grabChanged;
  std::atomic<bool> grabbing{false};
  std::atomic<bool> stopRequested{false};
  std::thread::id grabThread;
  // A snap in progress: the framework lock alone no longer guards it, since
  // a driver waiting for a trigger lets other threads in.
  std::atomic<bool> snapping{false};

  // The snapshot frames carry, made again at the first frame after a change.
  // Guarded by the framework lock.
  std::shared_ptr<const FrameSettings> settings;
  std::uint64_t settingsGeneration = 1;

  ~CameraState();
  QorAcquisition& driver() const { return *slot->acquisition; }
  // Raises "cameraClosedE" once closed.
  void checkOpen() const;
  void checkIdle() const;
  // Selects the camera again with the driver's clock started on `system`
  // (true) or the virtual clock (false) when it was started on the other.
  void selectOn(bool system);
  // Adopts `frame` as the target, with the bytes beyond the picture zeroed.
  void bindTarget(std::span<unsigned char> frame);
  void releaseTarget();
  // One frame with the driver's snapFrame into `frame`: `elapsedMs` after
  // selection on the virtual clock, or now on the system clock.
  void snapInto(std::span<unsigned char> frame, bool system, std::uint32_t elapsedMs);
  // Milliseconds since the camera was selected on the system clock.
  std::uint32_t systemElapsedMs() const;
  // The settings in force now (the framework lock held).
  std::shared_ptr<const FrameSettings> currentSettings();
  // After gain, offset or a parameter changed.
  void settingsChanged();
  void closeLocked();
};

}  // namespace veltrane::detail
