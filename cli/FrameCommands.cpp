// snap and grab: frames from the selected camera, made at chosen moments on
// the virtual clock (or, with --realtime, as they come on the system clock).
// What can be known before the first frame (output folders, the sheet's size)
// is checked before it, so that no work is lost to a mistake found at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "Commands.h"
#include "FramePattern.h"
#include "Interrupts.h"
#include "Veltrane/Images.h"

namespace {
// While it lives, a noted SIGINT or SIGTERM ends the camera's grab after the
// frame in hand: the handler only notes the signal and wakes a thread, which
// calls stop() (that also ends the wait for a realtime frame). Its end is the
// interruption acted on: a later signal ends veltrane at once.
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
    interruptActedOn();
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
  const std::vector<unsigned char> frame = camera.snap(line.elapsedMs);
  const veltrane::CameraInfo info = camera.info();
  veltrane::writeFrameFile(line.out, info, frame);
  std::printf("%s: camera \"%s\", %zu bytes at %lu ms%s\n", line.out.c_str(), info.name.c_str(),
              frame.size(), static_cast<unsigned long>(line.elapsedMs),
              selectionNote(camera).c_str());
  return 0;
}

int runGrab(veltrane::Installation& inst, const HostCommandLine& line) {
  veltrane::Camera camera = inst.open(line.selection);
  const veltrane::CameraInfo info = camera.info();
  checkFolder(framePatternFile(line.out, 0));
  checkFolder(framePatternFile(line.out, line.frames - 1));
  std::optional<veltrane::ContactSheet> sheet;
  if (!line.sheet.empty()) {
    checkFolder(line.sheet);
    sheet.emplace(line.sheet, line.frames, info);
  }
  const bool progress = isatty(STDERR_FILENO) != 0;
  std::string first;
  std::string last;

  const veltrane::GrabOptions options{.frames = line.frames, .fps = line.fps,
                                      .realtime = line.realtime};
  long made = 0;
  // A realtime grab skips the frames whose time passed while the one before
  // was written: files keep their frame's number, the sheet tiles those made.
  long skipped = 0;
  long lastIndex = 0;
  try {
    const InterruptWatch watch(camera);
    made = camera.grab(options, {}, [&](const veltrane::FrameInfo& frame) {
      const std::string file = framePatternFile(line.out, static_cast<int>(frame.index));
      veltrane::writeFrameFile(file, info, frame.bytes);
      if (sheet)
        sheet->place(frame.index - skipped - frame.skipped,
                     veltrane::frameImage(info, frame.bytes, line.sheet));
      skipped += frame.skipped;
      lastIndex = frame.index;
      if (frame.index == 0) first = file;
      last = file;
      if (progress) std::fprintf(stderr, "\rgrab: frame %ld of %d", frame.index + 1, line.frames);
      return !watch.interrupted();
    });
  } catch (...) {
    if (progress) std::fputc('\n', stderr);
    throw;
  }
  if (progress) std::fputc('\n', stderr);
  const bool interrupted = interruptSignal() != 0;
  // The last frames' time may pass too: a realtime grab that was not
  // interrupted skipped what it did not make.
  if (line.realtime && !interrupted) skipped = line.frames - made;
  if (made + skipped < line.frames && !interrupted)
    throw veltrane::hostError("grabEndedE",
                              std::to_string(made) + " of " + std::to_string(line.frames) +
                                  " frames from camera \"" + info.name + "\"",
                              __FILE__, __LINE__);

  if (made > 0) {
    if (sheet) veltrane::writePng(line.sheet, sheet->imageOf(made));
    interruptActedOn();  // one that came while the sheet was written
    const std::string files = made == 1 ? first : first + " ... " + last;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", line.fps);
    std::printf("%s: %ld frame%s of camera \"%s\", %s0 to %lu ms after selection%s%s\n",
                files.c_str(), made, made == 1 ? "" : "s", info.name.c_str(),
                line.realtime ? "paced on the system clock, " : "",
                static_cast<unsigned long>(veltrane::frameTimeMs(lastIndex, line.fps)),
                selectionNote(camera).c_str(),
                skipped > 0 ? (", " + std::to_string(skipped) + " skipped: written too slowly for " +
                               rate + " a second")
                                  .c_str()
                            : "");
    if (sheet)
      std::printf("%s: sheet of %ld frame%s\n", line.sheet.c_str(), made, made == 1 ? "" : "s");
  }
  // A signal that came after the last frame ends the run as one too.
  if (interruptSignal() == 0) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "veltrane: interrupted after %ld frame%s\n", made, made == 1 ? "" : "s");
  return 128 + interruptSignal();  // the shell's status for the signal: 130, 143
}
