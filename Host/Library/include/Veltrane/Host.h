// VeltraneHost: what every host of acquisition modules does, in-process and
// with no framework type in sight. The veltrane program, the GStreamer
// element, the Python module and the live view are all built on it.
//
//   veltrane::Installation inst;                        // root and modules by default
//   veltrane::Camera cam = inst.open({.camera = "Grey 8-bit", .gain = {2.0f}});
//   std::vector<unsigned char> frame(cam.frameBytes());
//   cam.snap(frame, 2000);                               // 2000 ms after selection
//   cam.grab({.frames = 9, .fps = 5}, {}, [](const veltrane::FrameInfo& f) { ...; return true; });
//
// Rules a host can rely on:
// - Every call into the framework is serialised by the library: the
//   framework, its containers and its tick source are single-threaded and
//   process-wide. Every object here may be used from any thread. The lock is
//   not held while a frame handler of `grab` runs, nor while a grab waits for
//   the time of its next frame.
// - A driver serves one camera at a time: opening a camera of a driver that
//   already has one open is refused ("driverBusyE", naming both cameras)
//   until that one is closed.
// - Time: frames are made at a chosen moment after selection on the virtual
//   clock (repeatable to the byte), or at the moment they are made on the
//   system clock. The virtual clock is moved only by the library, right
//   before each frame, so cameras of different drivers each keep their own
//   timeline.
// - Modules stay loaded while anything made from their installation is
//   alive: an Installation's copies, every Camera opened from it and every
//   Sequence of such a camera share it. The last one gone unloads them, the
//   last loaded first.
// - Frames go into memory the caller gives (exactly frameBytes() bytes) or
//   into a buffer the library makes. The driver never rewrites bytes beyond
//   the picture (a frame size larger than the picture) but passes them through
//   its gain stage on every frame. The library zeroes them whenever it binds
//   memory (each snap, each frame into the caller's memory), so such a frame
//   never depends on what the memory held before; a grab into the library's
//   own buffer binds it once, so there they pass the stage again frame after
//   frame, as in any buffer the driver keeps.
// - Every failure is a veltrane::Error. Framework exceptions never leave the
//   library; it frees each one it catches. A frame the driver fails to make
//   carries " while making frame K of camera "NAME"" after its line.
// - Module files are paths, as every file argument: "QorSample1.so" is the
//   file in the current directory, never one the dynamic loader searches for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane {

// A failure, with the framework's message text, its key and the source file
// and line that raised it. what() is the form the veltrane program prints:
// "TEXT [KEY] (SOURCE:LINE)", or TEXT alone when there is no key.
class Error : public std::runtime_error {
public:
  // `key` may be empty (a failure with no message of the table's); `line` 0
  // when no source line is known.
  Error(std::string text, std::string key, std::string source, long line);

  // The message text, its key ("noSuchCameraE"), and the source file and
  // line that raised it, each as given.
  const std::string& text() const { return messageText; }
  const std::string& key() const { return messageKey; }
  const std::string& source() const { return sourceFile; }
  long line() const { return sourceLine; }

  // The same failure with `context` after its line, e.g. "while making frame 3".
  Error withContext(const std::string& context) const;

private:
  std::string messageText;
  std::string messageKey;
  std::string sourceFile;
  long sourceLine;
};

// An error raised by a host itself, with the text of `key` from the message
// table and `argument` filled in, stamped with the host's own source line:
//   throw veltrane::hostError("grabEndedE", "3 of 9 frames", __FILE__, __LINE__);
Error hostError(const char* key, const std::string& argument, const char* source, long line);

// Reports that reach no caller (a module that fails while it unloads, a
// warning from the loader) go here. The default writes what() to stderr,
// prefixed "veltrane: ". Process-wide.
void setDiagnostics(std::function<void(const Error&)> sink);

// The root and the modules an installation takes when given none, found
// relative to this library's own file, so that every host built on it finds
// the same ones wherever the prefix (or the build tree) is:
// - defaultRoot(): share/veltrane/root beside lib/, as an absolute path;
// - defaultModules(): the modules of this library's own configuration (a
//   debug module's name ends in "D": QorSample1D.so; a release one's does
//   not) in lib/veltrane/modules, then in each folder of
//   $VELTRANE_MODULE_PATH (colon-separated), each folder's in name order.
//   Folders that do not exist are passed over; none found is an empty list.
std::string defaultRoot();
std::vector<std::string> defaultModules();

// The project's version, "MAJOR.MINOR.PATCH", as the installed libraries and
// packages carry it.
std::string version();

// Settings as hosts take them in text, refused with "badParamValueE" naming
// `what` and the text:
// - parseChannelValues: "2" or "1,2,1" (also GStreamer's "<1, 2, 1>"), one
//   value for every channel or one a channel; finite numbers only; "" none.
// - parseAssignments: "Speed=200,File=other.raw", in order; "" none.
// - parseAssignment: one "NAME=VALUE", the value as it stands (commas too).
std::vector<float> parseChannelValues(const std::string& text, const std::string& what);
std::pair<std::string, std::string> parseAssignment(const std::string& text,
                                                    const std::string& what);
std::vector<std::pair<std::string, std::string>> parseAssignments(const std::string& text,
                                                                  const std::string& what);

// The pixel formats the image writers take: 8- and 16-bit grey, 8-bit RGB.
enum class PixelFormat { grey8, grey16, rgb8 };

// A driver that a loaded module registered (Installation::drivers()).
struct DriverInfo {
  std::string name;    // the display name
  std::string module;  // the file of the module that registered it
  // The root its module reads: the folder "veltrane-root" beside the module's
  // file where there is one (a driver's own data in its build folder), else
  // the installation's. Not part of the JSON form.
  std::string root;
};

// A camera parameter and its value, as the camera definition file gives it
// or setParameter set it.
struct Parameter {
  std::string name;  // as the driver spells it: "Speed", "File"
  std::variant<long, std::string> value;  // integer or text parameter
};

// A camera a driver offers (Installation::cameras()): its layout and the
// settings it opens with.
struct CameraInfo {
  std::string driver;  // the display name of the driver that offers it
  std::string module;  // of the driver; not part of the JSON form
  std::string name;    // the camera's name in its driver, what open() takes
  std::string kind;  // "grey", "packed colour", or the colour type and storage
  // The framework's colour type (2: colour, else grey) and sample storage
  // codes, as the driver reports them.
  int colorType = 0;
  int storage = 0;
  // The picture's size in pixels.
  long width = 0;
  long height = 0;
  long depth = 0;       // bits a sample
  long frameBytes = 0;  // the frame buffer's size
  // What a grey frame's samples are beyond their depth, as the driver says:
  // the colour filter array named by its top-left 2 x 2 pixels ("RGGB",
  // "GRBG", "GBRG", "BGGR"; empty: none), and how many low bits of each
  // sample carry the value (12 for a 12-bit sensor in 16-bit samples; 0: all
  // of depth).
  std::string colorFilter;
  long significantBits = 0;
  std::vector<float> gain;    // one a channel
  std::vector<float> offset;  // likewise
  std::vector<Parameter> parameters;  // in the driver's order

  // 3 for a colour camera, else 1: the number of gain and offset values.
  int channels() const { return colorType == 2 ? 3 : 1; }
  // The picture's pixel format where it has one the image writers know.
  std::optional<PixelFormat> format() const;
  // Bytes of the picture itself: width x height x bytes a pixel (when
  // format() has a value; else 0).
  long pictureBytes() const;
  // The parameter called `name` (exactly), or null.
  const Parameter* parameter(const std::string& name) const;
};

// One thing a driver found about a camera of its own (Installation::checkCamera):
// `wrong` makes every frame fail or leaves frames unwritten, `found` only the
// driver's use can judge, `ok` is what it reads and found fit.
struct CameraFinding {
  // How the finding weighs, as above.
  enum class Kind { ok, found, wrong };
  Kind kind = Kind::ok;  // how it weighs
  std::string text;  // one line, without the camera's name
};

// What an Installation takes instead of its defaults.
struct InstallationOptions {
  std::optional<std::string> root{};   // else $VELTRANE_PATH, else defaultRoot()
  std::vector<std::string> modules{};  // else defaultModules()
  // Load every module even when one refuses; refused() then tells which.
  bool keepGoing = false;
};

// Which camera Installation::open() opens, and the settings it opens with.
struct OpenOptions {
  std::string camera{};  // its name, as CameraInfo::name
  std::string driver{};  // empty: whichever driver offers the camera
  // The module file of the driver, where several loaded drivers share a name
  // (two copies of one module); empty: any.
  std::string module{};
  // Set with the parameter's setValue before selection, in this order.
  std::vector<std::pair<std::string, std::string>> parameters{};
  std::vector<float> gain{};    // after selection: none, one for all, or one a channel
  std::vector<float> offset{};  // likewise
};

// How a grab or a sequence runs: how many frames, at what rate, on which clock.
struct GrabOptions {
  long frames = 0;     // 0: until the handler says stop or stop() is called
  double fps = 30.0;   // frame k is made floor(k * 1000 / fps) ms after the start
  bool realtime = false;  // the system clock instead of the virtual one
  // With realtime: make each frame at its time, and skip the frames whose
  // time has passed before they could be made (a consumer or a driver slower
  // than fps), counting them in FrameInfo::skipped. Without pacing frames come
  // as fast as they are asked for, each made at the moment it is made.
  bool paced = true;
};

// The tick of the framework's virtual clock at which every host selects a
// camera. Far from 0, so that a driver that measures from system start
// instead of from the selection makes visibly wrong frames.
constexpr std::uint32_t selectionTick = 1000000;

// Milliseconds after its start at which frame k of a grab at `fps` frames a
// second is made: floor(k * 1000 / fps), wrapped as the 32-bit tick count wraps.
std::uint32_t frameTimeMs(long k, double fps);

// The settings a frame was made with. A camera hands the same snapshot to
// every frame until one of its settings changes, so carrying it costs one
// counted reference a frame; snapshots are never changed once made.
struct FrameSettings {
  // 1 for the settings a camera was opened with, one more after each change
  // (setGain, setOffset, setParameter, reset): equal generations of one
  // camera are equal settings.
  std::uint64_t generation = 0;
  std::vector<float> gain;    // one a channel
  std::vector<float> offset;  // likewise
  std::vector<Parameter> parameters;
};

// What is known of one frame, as every front end reports it (the Python
// frames, the recordings' metadata, a network bridge's frame headers).
// Drivers or front ends that know more carry it beside this record.
struct FrameInfo {
  // The frame's number in its grab, from 0. Skipped frames keep their
  // numbers: after a skip the index jumps by skipped + 1.
  long index = 0;
  // On the camera's clock, since selection: frame k's moment on the virtual
  // clock, the moment it was made on the system clock.
  std::uint32_t elapsedMs = 0;
  std::span<unsigned char> bytes;  // the whole frame buffer
  // The system clock (nanoseconds since the Unix epoch) right before the
  // driver made the frame, whichever clock the camera runs on.
  std::int64_t timestampNs = 0;
  // Frames not made since the previous one of this grab because their time
  // had passed (paced realtime grabs only; always 0 otherwise).
  long skipped = 0;
  // Gain, offset and parameters in force for this frame; never null in a
  // frame of the library's.
  std::shared_ptr<const FrameSettings> settings;
  // The camera's own frame counter and timestamp (microseconds since
  // selection, on the camera's clock), where its driver gives them with each
  // frame; empty otherwise. A counter that jumps by more than one says the
  // camera dropped frames (its host fell behind, or it simulates that).
  std::optional<long long> cameraCounter;
  std::optional<long long> cameraTimestampUs;
};

// The memory of the next frame, frameBytes() long. Called before each frame,
// with the index it has unless frames are skipped after the call.
using FrameTarget = std::function<std::span<unsigned char>(long index)>;
// Called after each frame; false ends the grab.
using FrameHandler = std::function<bool(const FrameInfo&)>;

class Camera;
class Sequence;
namespace detail {
struct InstallationState;
struct CameraState;
}  // namespace detail

class Installation {
public:
  // Sets the root and loads the modules in order. A module that refuses is
  // an Error with its own reason (a bad camera definition file names file,
  // line and column), unless keepGoing. Installations naming one module file
  // share its load, its drivers and their cameras' settings; a module loaded
  // for another root by a live installation is refused ("moduleRootE"). A module of the other configuration
  // is refused before it is loaded, with the host to load it with where one
  // is found: "debugModuleE" in a release host (its sanitizer runtime would
  // end the process), "releaseModuleE" in a debug one (the framework would be
  // loaded twice). So is a file the system loader must not be given: no
  // regular file (a FIFO would block), an ELF file for another machine or a
  // truncated one ("moduleLoadE", saying which).
  explicit Installation(const InstallationOptions& options = {});

  // The installation root in use, as an absolute path.
  const std::string& root() const;
  // The modules that loaded, in order.
  std::vector<std::string> modules() const;
  // With keepGoing: each module that did not load, and why.
  std::vector<std::pair<std::string, Error>> refused() const;

  // The drivers the modules registered, in load order, and the cameras of
  // them all, each driver's in its own order. A driver's number in other
  // calls is its index in drivers().
  std::vector<DriverInfo> drivers() const;
  std::vector<CameraInfo> cameras() const;

  // What driver number `driver` (of drivers()) finds about its camera
  // `camera` without selecting it: its layout, the files it would read. The
  // driver's refusals pass as Errors.
  std::vector<CameraFinding> checkCamera(size_t driver, const std::string& camera);

  // Selects the camera with driver number `driver` (of drivers()), as open()
  // would with no settings, and returns the driver's refusal, if any. Raises
  // "driverBusyE" when the driver has a camera open.
  std::optional<Error> trySelect(size_t driver, const std::string& camera);

  // Finds the camera, sets its parameters, selects it on the virtual clock and
  // sets gain and offset. "noSuchDriverE" and "noSuchCameraE" (naming what
  // there is, with a "did you mean" for a near miss in case or spelling),
  // "ambiguousCameraE" (several drivers offer it and none is named),
  // "ambiguousDriverE" (two loaded drivers have the name given, or the name of
  // the two that offer the camera: it names both modules), "channelCountE",
  // "driverBusyE", and the driver's own refusals.
  Camera open(const OpenOptions& options);

private:
  std::shared_ptr<detail::InstallationState> state;
};

// An open camera: its driver serves it until close() or the handle's end.
class Camera {
public:
  // Movable, not copyable: one handle a camera. A moved-from handle is
  // closed.
  Camera(Camera&&) noexcept;
  Camera& operator=(Camera&&) noexcept;
  ~Camera();

  // The camera as it is now (gain, offset and parameters included).
  CameraInfo info() const;
  // What the driver read when it last selected the camera, in its own few
  // words ("test image /root/Images/grey8.raw"); empty when it says nothing.
  std::string selectionNote() const;
  long frameBytes() const;

  // From the next frame on. One value for every channel or one a channel.
  void setGain(const std::vector<float>& gain);
  void setOffset(const std::vector<float>& offset);
  // A camera parameter, with its setValue. The sample driver reads "Speed"
  // at every frame, so it applies from the next one; "File" and "Header" are
  // read when the camera is selected, so they apply from the next open().
  void setParameter(const std::string& name, const std::string& value);
  // Gain, offset and parameters back to the values the camera definition file
  // gave them (a camera keeps its settings while its module stays loaded);
  // the parameters apply as setParameter's do.
  void reset();
  // The settings in force now, as the next frame will carry them.
  std::shared_ptr<const FrameSettings> settings() const;

  // One frame with the driver's snapFrame, `elapsedMs` after selection on the
  // virtual clock, into `frame` (exactly frameBytes() long, else
  // "frameSizeE").
  void snap(std::span<unsigned char> frame, std::uint32_t elapsedMs = 0);
  std::vector<unsigned char> snap(std::uint32_t elapsedMs = 0);
  // One frame at the moment it is made on the system clock; the camera is
  // selected again on the system clock the first time.
  void snapNow(std::span<unsigned char> frame);
  // Milliseconds since the camera was selected on the system clock.
  std::uint32_t systemElapsedMs() const;

  // Continuous acquisition with the driver's grabFrames. Frame k goes into
  // target(k) (empty target: one buffer of the library's, reused). Ends
  // after frame `frames` - 1 (or once its time has passed, when frames at the
  // end are skipped), when the handler returns false or when stop() is
  // called, always through freeze(). An exception from the handler ends it
  // frozen and passes on; the camera works for the next call. Returns the
  // number of frames made. "cameraBusyE" while another grab or a sequence of
  // this camera runs.
  long grab(const GrabOptions& options, const FrameTarget& target, const FrameHandler& handler);
  // Ends a running grab after the frame in hand, also while a realtime grab
  // waits for the time of its next frame; from any thread (not from a signal
  // handler: let one set a flag that a thread or the frame handler acts on).
  void stop();
  bool grabbing() const;

  // Frames one by one, as the caller asks for them (see Sequence).
  Sequence sequence(const GrabOptions& options);

  // Lets the driver go. A grab running on another thread is stopped first.
  // Anything but close() and the destructor raises "cameraClosedE" afterwards.
  void close();
  bool isOpen() const;

private:
  friend class Installation;
  friend class Sequence;
  explicit Camera(std::shared_ptr<detail::CameraState> state);
  // The camera's state; "cameraClosedE" for a handle that was moved from.
  detail::CameraState& live() const;
  std::shared_ptr<detail::CameraState> state;
};

// A grab whose frames the caller pulls, each into memory it gives: the
// driver's grabFrames runs on a thread of its own and waits between frames
// for the next call of next(). Ending the sequence (its end, or the object's)
// ends acquisition through freeze().
//
//   veltrane::Sequence frames = cam.sequence({.frames = 9, .fps = 5});
//   while (std::optional<veltrane::FrameInfo> f = frames.next(memory)) ...
class Sequence {
public:
  // Movable, not copyable: one handle a sequence.
  Sequence(Sequence&&) noexcept;
  Sequence& operator=(Sequence&&) noexcept;
  ~Sequence();

  // Makes the next frame into `frame` (exactly frameBytes() long) and returns
  // its description, or nothing once the sequence has ended. A failure of the
  // driver is an Error here, after which the sequence has ended.
  std::optional<FrameInfo> next(std::span<unsigned char> frame);
  // next() that waits until `deadline` at most, so that a caller can look at
  // its own clock and interruptions meanwhile. `pending`: the frame is not
  // made yet and the request stands; call again with the same memory (valid
  // until a frame comes or the sequence ends) to go on waiting, or end() to
  // give it up.
  enum class Status { frame, ended, pending };
  // The frame's description goes into `made` when the result is `frame`.
  Status next(std::span<unsigned char> frame, std::chrono::steady_clock::time_point deadline,
              FrameInfo& made);
  // Ends the sequence; next() returns nothing afterwards.
  void end();

private:
  friend class Camera;
  struct Shared;
  Sequence(std::shared_ptr<detail::CameraState> camera, const GrabOptions& options);
  std::shared_ptr<Shared> shared;
};

}  // namespace veltrane
