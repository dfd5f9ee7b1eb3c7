// snap and grab: frames from the selected camera, made at chosen moments on
// the virtual clock (or, with --realtime, as they come on the system clock).
// What can be known before the first frame (output folders, the sheet's size)
// is checked before it, so that no work is lost to a mistake found at the end.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "Commands.h"
#include "FramePattern.h"
#include "Interrupts.h"
#include "Veltrane/Images.h"
#include "Veltrane/Json.h"
#include "Veltrane/Recording.h"

namespace {
// While it lives, a noted SIGINT or SIGTERM ends the camera's grab after the
// frame in hand: the handler only notes the signal and wakes a thread, which
// calls stop() (that also ends the wait for a realtime frame).
class InterruptWatch {
public:
  explicit InterruptWatch(veltrane::Camera& camera) {
    if (interruptWakeFd() >= 0)
      watcher = std::thread([this, &camera] {
        char byte = 0;
        while (!leaving) {
          const ssize_t got = read(interruptWakeFd(), &byte, 1);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0 || leaving) return;
          if (interruptSignal() != 0) {
            camera.stop();
            return;
          }
        }
      });
  }
  ~InterruptWatch() {
    if (!watcher.joinable()) return;
    leaving = true;
    wakeInterruptReader();  // if it still waits; a byte left over is harmless
    watcher.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const { return interruptSignal() != 0; }

private:
  std::atomic<bool> leaving{false};
  std::thread watcher;
};

// The folder `file` goes into must exist and take new files; refused as the
// write itself would be.
void checkFolder(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0                 ? "/"
                                                          : file.substr(0, slash);
  struct stat status {};
  int error = 0;
  if (stat(folder.c_str(), &status) != 0)
    error = errno;
  else if (!S_ISDIR(status.st_mode))
    error = ENOTDIR;
  else if (access(folder.c_str(), W_OK | X_OK) != 0)
    error = errno;
  if (error != 0)
    throw veltrane::hostError("writeFileE", file + ": " + std::strerror(error), __FILE__,
                              __LINE__);
}

// Encoders by default: one a core this process may run on.
int defaultJobs() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int count = sched_getaffinity(0, sizeof cores, &cores) == 0
                        ? CPU_COUNT(&cores)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, 64);
}

// "12.3 MB": decimal units, as disks are sold.
std::string byteCount(std::uint64_t bytes) {
  const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// The grab's progress on one line of a terminal: frames, the rate achieved,
// the frames waiting for an encoder and the bytes written, a few times a
// second at most.
class GrabProgress {
public:
  explicit GrabProgress(int frames) : frames(frames) {}

  void show(long frame, const veltrane::Recording::Progress& recording, bool last) {
    const auto now = std::chrono::steady_clock::now();
    const bool first = !started;
    if (first) {
      started = true;
      start = now;
    }
    if (!last && !first && frame != frames && now - shown < std::chrono::milliseconds(100))
      return;
    shown = now;
    // Frames made since the first, skipped ones not counted.
    const double seconds = std::chrono::duration<double>(now - start).count();
    const long since = recording.added - 1;
    std::string text = "grab: frame " + std::to_string(frame);
    if (frames > 0) text += " of " + std::to_string(frames);
    char rate[48] = "";
    if (since > 0 && seconds > 0)
      std::snprintf(rate, sizeof rate, ", %.1f a second", static_cast<double>(since) / seconds);
    text += rate;
    text += ", queue " + std::to_string(recording.queued) + " of " +
            std::to_string(recording.buffers) + ", " + byteCount(recording.bytes) + " written";
    // Spaces over what a longer line before left.
    const size_t width = text.size();
    text.append(widest > width ? widest - width : 0, ' ');
    widest = std::max(widest, width);
    std::fprintf(stderr, "\r%s%s", text.c_str(), last ? "\n" : "");
  }

private:
  int frames;
  bool started = false;
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point shown{};
  size_t widest = 0;
};

// ", test image PATH" for the success line; says so when the current
// directory's file was taken because the root's Images/ has none.
// The driver's own note on what it read at selection, after a comma.
std::string selectionNote(const veltrane::Camera& camera) {
  const std::string note = camera.selectionNote();
  return note.empty() ? "" : ", " + note;
}
}  // namespace

int runSnap(veltrane::Installation& inst, const HostCommandLine& line) {
  veltrane::Camera camera = inst.open(line.selection);
  checkFolder(line.out);
  // A TIFF carries the frame's record as a grab's frames do.
  veltrane::FrameInfo record{.index = 0, .elapsedMs = line.elapsedMs,
                             .timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count(),
                             .settings = camera.settings()};
  const std::vector<unsigned char> frame = camera.snap(line.elapsedMs);
  const veltrane::CameraInfo info = camera.info();
  veltrane::FrameFileOptions fileOptions;
  if (veltrane::frameFileKind(line.out) == veltrane::FrameFileKind::tiff)
    fileOptions.description = veltrane::jsonLine(veltrane::frameMetadata(record, info, line.out));
  veltrane::writeFrameFile(line.out, info, frame, fileOptions);
  std::printf("%s: camera \"%s\", %zu bytes at %lu ms%s\n", line.out.c_str(), info.name.c_str(),
              frame.size(), static_cast<unsigned long>(line.elapsedMs),
              selectionNote(camera).c_str());
  return 0;
}

int runGrab(veltrane::Installation& inst, const HostCommandLine& line) {
  veltrane::Camera camera = inst.open(line.selection);
  const veltrane::CameraInfo info = camera.info();
  if (!line.out.empty()) {
    checkFolder(framePatternFile(line.out, 0));
    if (line.frames > 1) checkFolder(framePatternFile(line.out, line.frames - 1));
  }
  std::optional<veltrane::ContactSheet> sheet;
  if (!line.sheet.empty()) {
    checkFolder(line.sheet);
    sheet.emplace(line.sheet, line.frames, info);
  }
  if (!line.metadata.empty()) checkFolder(line.metadata);
  std::optional<GrabProgress> progress;
  if (isatty(STDERR_FILENO) != 0) progress.emplace(line.frames);

  veltrane::RecordingOptions recordingOptions;
  recordingOptions.jobs = line.jobs > 0 ? line.jobs : defaultJobs();
  if (!line.out.empty())
    recordingOptions.frameFile = [&line](long index) {
      return framePatternFile(line.out, static_cast<int>(index));
    };
  const veltrane::TiffCompression compression =
      line.tiffCompression.value_or(veltrane::TiffCompression::none);
  recordingOptions.fileOptions.pngLevel = line.pngLevel.value_or(veltrane::defaultPngLevel);
  recordingOptions.fileOptions.tiffCompression = compression;
  recordingOptions.stack = line.stack;
  recordingOptions.stackOptions = {.compression = compression, .expectedPages = line.frames};
  recordingOptions.metadata = line.metadata;
  veltrane::Recording recording(info, recordingOptions);
  const veltrane::GrabOptions options{.frames = line.frames, .fps = line.fps,
                                      .realtime = line.realtime};
  long made = 0;
  // A realtime grab skips the frames whose time passed while the one before
  // was written: files keep their frame's number, the sheet tiles those made.
  long skipped = 0;
  long firstIndex = -1;
  long lastIndex = 0;
  std::exception_ptr failure;
  bool cutShort = true;
  {
    // Until the queued frames are written the grab has not ended: a signal
    // meanwhile is the same interruption.
    const InterruptWatch watch(camera);
    try {
      made = camera.grab(options, {}, [&](const veltrane::FrameInfo& frame) {
        recording.add(frame);
        if (sheet)
          sheet->place(frame.index - skipped - frame.skipped,
                       veltrane::frameImage(info, frame.bytes, line.sheet));
        skipped += frame.skipped;
        if (firstIndex < 0) firstIndex = frame.index;
        lastIndex = frame.index;
        if (progress) progress->show(frame.index + 1, recording.progress(), false);
        return !watch.interrupted();
      });
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      recording.finish();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    cutShort = failure || line.frames == 0 || lastIndex + 1 < line.frames;
  }
  // A grab that ended before its last frame ended for the signal: a later one
  // ends veltrane at once. One after the last frame is acted on once the
  // sheet is written.
  if (cutShort) interruptActedOn();
  const veltrane::Recording::Progress done = recording.progress();
  if (progress) progress->show(lastIndex + 1, done, true);
  if (failure) std::rethrow_exception(failure);
  const long written = done.written;
  const bool interrupted = interruptSignal() != 0;
  // The last frames' time may pass too: a realtime grab that was not
  // interrupted skipped what it did not make.
  if (line.realtime && !interrupted && line.frames > 0) skipped = line.frames - made;
  if (made + skipped < line.frames && !interrupted)
    throw veltrane::hostError("grabEndedE",
                              std::to_string(made) + " of " + std::to_string(line.frames) +
                                  " frames from camera \"" + info.name + "\"",
                              __FILE__, __LINE__);

  if (written > 0) {
    if (sheet) veltrane::writePng(line.sheet, sheet->imageOf(written));
    interruptActedOn();  // one that came while the sheet was written
    std::string files = line.stack;
    if (!line.out.empty()) {
      files = framePatternFile(line.out, static_cast<int>(firstIndex));
      if (written > 1) files += " ... " + framePatternFile(line.out, static_cast<int>(lastIndex));
    }
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", line.fps);
    std::printf("%s: %ld frame%s of camera \"%s\", %s0 to %lu ms after selection%s%s\n",
                files.c_str(), written, written == 1 ? "" : "s", info.name.c_str(),
                line.realtime ? "paced on the system clock, " : "",
                static_cast<unsigned long>(veltrane::frameTimeMs(lastIndex, line.fps)),
                selectionNote(camera).c_str(),
                skipped > 0 ? (", " + std::to_string(skipped) + " skipped: written too slowly for " +
                               rate + " a second")
                                  .c_str()
                            : "");
    if (!line.out.empty() && !line.stack.empty())
      std::printf("%s: stack of %ld frame%s\n", line.stack.c_str(), written, written == 1 ? "" : "s");
    if (sheet)
      std::printf("%s: sheet of %ld frame%s\n", line.sheet.c_str(), written, written == 1 ? "" : "s");
  }
  if (!line.metadata.empty())
    std::printf("%s: metadata of %ld frame%s\n", line.metadata.c_str(), written,
                written == 1 ? "" : "s");
  // A signal that came after the last frame ends the run as one too.
  if (interruptSignal() == 0) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "veltrane: interrupted after %ld frame%s\n", written, written == 1 ? "" : "s");
  return 128 + interruptSignal();  // the shell's status for the signal: 130, 143
}
