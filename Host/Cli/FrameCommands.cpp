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
#include <optional>
#include <thread>
#include <utility>

#include "Commands.h"
#include "FramePattern.h"
#include "Veltrane/Images.h"

namespace {
volatile std::sig_atomic_t interruptSignal = 0;
int wakePipe[2] = {-1, -1};

extern "C" void onInterrupt(int signal) {
  interruptSignal = signal;
  const char byte = 1;
  if (wakePipe[1] >= 0) (void)!write(wakePipe[1], &byte, 1);
}

// While it lives, SIGINT and SIGTERM end the camera's grab after the frame in
// hand: the handler only notes the signal and wakes a thread, which calls
// stop() (that also ends the wait for a realtime frame). A second signal has
// its default effect.
class InterruptWatch {
public:
  explicit InterruptWatch(veltrane::Camera& camera) {
    if (pipe2(wakePipe, O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
    if (wakePipe[0] >= 0)
      watcher = std::thread([&camera] {
        char byte = 0;
        while (read(wakePipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (interruptSignal != 0) camera.stop();
      });
  }
  ~InterruptWatch() {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    if (wakePipe[1] >= 0) close(std::exchange(wakePipe[1], -1));  // the watcher reads its end
    if (watcher.joinable()) watcher.join();
    if (wakePipe[0] >= 0) close(std::exchange(wakePipe[0], -1));
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const { return interruptSignal != 0; }

private:
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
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
std::string testImageNote(const veltrane::Camera& camera) {
  const std::optional<veltrane::TestImage> image = camera.testImage();
  if (!image) return "";
  return ", test image " + image->path +
         (image->inCurrentDirectory ? " from the current directory" : "");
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
              testImageNote(camera).c_str());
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
  InterruptWatch watch(camera);
  try {
    made = camera.grab(options, {}, [&](const veltrane::FrameInfo& frame) {
      const std::string file = framePatternFile(line.out, static_cast<int>(frame.index));
      veltrane::writeFrameFile(file, info, frame.bytes);
      if (sheet) sheet->place(frame.index, veltrane::frameImage(info, frame.bytes, line.sheet));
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
  const bool interrupted = watch.interrupted() && made < line.frames;
  if (made < line.frames && !interrupted)
    throw veltrane::hostError("grabEndedE",
                              std::to_string(made) + " of " + std::to_string(line.frames) +
                                  " frames from camera \"" + info.name + "\"",
                              __FILE__, __LINE__);

  if (made > 0) {
    if (sheet) veltrane::writePng(line.sheet, sheet->imageOf(made));
    const std::string files = made == 1 ? first : first + " ... " + last;
    std::printf("%s: %ld frame%s of camera \"%s\", %s0 to %lu ms after selection%s\n",
                files.c_str(), made, made == 1 ? "" : "s", info.name.c_str(),
                line.realtime ? "paced on the system clock, " : "",
                static_cast<unsigned long>(veltrane::frameTimeMs(made - 1, line.fps)),
                testImageNote(camera).c_str());
    if (sheet)
      std::printf("%s: sheet of %ld frame%s\n", line.sheet.c_str(), made, made == 1 ? "" : "s");
  }
  if (!interrupted) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "veltrane: interrupted after %ld frame%s\n", made, made == 1 ? "" : "s");
  return 130;
}
