// snap and grab: frames from the selected camera, made at chosen moments on
// the virtual clock (or, with --realtime, as they come on the system clock).
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "Commands.h"
#include "FramePattern.h"
#include "Veltrane/Images.h"

int runSnap(veltrane::Installation& inst, const HostCommandLine& line) {
  veltrane::Camera camera = inst.open(line.selection);
  const std::vector<unsigned char> frame = camera.snap(line.elapsedMs);
  const veltrane::CameraInfo info = camera.info();
  veltrane::writeFrameFile(line.out, info, frame);
  std::printf("%s: camera \"%s\", %zu bytes at %lu ms\n", line.out.c_str(), info.name.c_str(),
              frame.size(), static_cast<unsigned long>(line.elapsedMs));
  return 0;
}

int runGrab(veltrane::Installation& inst, const HostCommandLine& line) {
  veltrane::Camera camera = inst.open(line.selection);
  const veltrane::CameraInfo info = camera.info();
  const bool progress = isatty(STDERR_FILENO) != 0;
  std::optional<veltrane::ContactSheet> sheet;
  if (!line.sheet.empty()) sheet.emplace(line.sheet, line.frames);
  std::string first;
  std::string last;

  const veltrane::GrabOptions options{.frames = line.frames, .fps = line.fps,
                                      .realtime = line.realtime};
  long made = 0;
  try {
    made = camera.grab(options, {}, [&](const veltrane::FrameInfo& frame) {
      const std::string file = framePatternFile(line.out, static_cast<int>(frame.index));
      veltrane::writeFrameFile(file, info, frame.bytes);
      if (sheet) sheet->place(frame.index, veltrane::frameImage(info, frame.bytes, line.sheet));
      if (frame.index == 0) first = file;
      last = file;
      if (progress) std::fprintf(stderr, "\rgrab: frame %ld of %d", frame.index + 1, line.frames);
      return true;
    });
  } catch (...) {
    if (progress) std::fputc('\n', stderr);
    throw;
  }
  if (progress) std::fputc('\n', stderr);
  if (made < line.frames)
    throw veltrane::hostError("grabEndedE",
                              std::to_string(made) + " of " + std::to_string(line.frames) +
                                  " frames from camera \"" + info.name + "\"",
                              __FILE__, __LINE__);

  const std::string files = line.frames == 1 ? first : first + " ... " + last;
  if (sheet) veltrane::writePng(line.sheet, sheet->image());
  std::printf("%s: %ld frame%s of camera \"%s\", %s0 to %lu ms after selection\n", files.c_str(),
              made, made == 1 ? "" : "s", info.name.c_str(),
              line.realtime ? "paced on the system clock, " : "",
              static_cast<unsigned long>(veltrane::frameTimeMs(line.frames - 1, line.fps)));
  if (sheet) std::printf("%s: sheet of %ld frames\n", line.sheet.c_str(), made);
  return 0;
}
