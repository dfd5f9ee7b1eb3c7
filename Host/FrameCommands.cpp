// snap and grab: frames from the selected camera, made at chosen moments on
// the virtual clock (or, with --realtime, as they come on the system clock).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "Commands.h"
#include "ContactSheet.h"
#include "FrameFile.h"
#include "FramePattern.h"
#include "Platform/TickCount.h"
#include "PngWriter.h"
#include "Qor/Raise.h"

namespace {
// Milliseconds after selection at which frame k of a grab is made, wrapped
// as the tick count wraps (a very slow grab outlasts its 49 days).
DWORD frameTime(long k, double fps) {
  return static_cast<DWORD>(std::fmod(std::floor(k * 1000.0 / fps), 4294967296.0));
}

// Frames are owned by the host and bound by the driver, which keeps a counted
// reference to the last one; so they are counted objects. The frame comes
// sized and zeroed: the driver does not write bytes beyond the picture (a
// "buffer-size" larger than it), which would otherwise hold whatever the
// allocator left.
QorTSmartP<QorBuffer<unsigned char>> newFrame(QorCamera& camera) {
  QorTSmartP<QorBuffer<unsigned char>> frame(new QorBuffer<unsigned char>);
  frame->setSize(camera.bufferSize());
  std::fill_n(frame->data(), frame->size(), static_cast<unsigned char>(0));
  return frame;
}

// What the grab callback needs; handed through grabFrames as its user data.
class GrabSession : public QorObject {
public:
  explicit GrabSession(const HostCommandLine& line) : line(line), progress(isatty(STDERR_FILENO) != 0) {
    if (!line.sheet.empty()) sheet.emplace(line.sheet, line.frames);
  }

  // Writes frame `made`, then either ends the grab or sets up the moment of
  // the next frame.
  void frameArrived(QorAcquisition& driver, QorBuffer<unsigned char>& frame) {
    const std::string file = framePatternFile(line.out, made);
    writeFrameFile(file, driver.camera(), frame);
    if (sheet) sheet->place(made, frameImage(driver.camera(), frame, line.sheet));
    if (made == 0) first = file;
    last = file;
    ++made;
    if (progress) std::fprintf(stderr, "\rgrab: frame %d of %d", made, line.frames);
    if (made == line.frames) {
      driver.freeze();
      return;
    }
    if (line.realtime)
      std::this_thread::sleep_until(started + std::chrono::milliseconds(frameTime(made, line.fps)));
    else
      QorTickSource::setVirtual(selectionTick + frameTime(made, line.fps));
  }

  const HostCommandLine& line;
  const bool progress;
  std::optional<ContactSheet> sheet;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int made = 0;
  std::string first;
  std::string last;
};

long onFrame(QorAcquisition& driver, QorBuffer<unsigned char>& frame, QorObject* userData) {
  static_cast<GrabSession*>(userData)->frameArrived(driver, frame);
  return 0;
}
}  // namespace

int runSnap(const HostModules& modules, const HostCommandLine& line) {
  QorTickSource::setVirtual(selectionTick);
  SelectedCamera chosen = selectCamera(modules, line.selection);
  QorTickSource::setVirtual(selectionTick + line.elapsedMs);
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrame(chosen.camera);
  chosen.driver.snapFrame(*frame);
  writeFrameFile(line.out, chosen.driver.camera(), *frame);
  std::printf("%s: camera \"%s\", %ld bytes at %lu ms\n", line.out.c_str(),
              chosen.driver.camera().name().c_str(), static_cast<long>(frame->size()),
              static_cast<unsigned long>(line.elapsedMs));
  return 0;
}

int runGrab(const HostModules& modules, const HostCommandLine& line) {
  if (line.realtime)
    QorTickSource::useSystemClock();
  else
    QorTickSource::setVirtual(selectionTick);
  SelectedCamera chosen = selectCamera(modules, line.selection);
  GrabSession session(line);
  QorTSmartP<QorBuffer<unsigned char>> frame = newFrame(chosen.camera);
  chosen.driver.setGrabCallBack(onFrame);
  try {
    chosen.driver.grabFrames(*frame, &session);
  } catch (...) {
    // A fault leaves the driver grabbing; nothing more will come.
    if (session.progress) std::fputc('\n', stderr);
    chosen.driver.freeze();
    chosen.driver.setGrabCallBack(nullptr);
    throw;
  }
  chosen.driver.setGrabCallBack(nullptr);
  if (session.progress) std::fputc('\n', stderr);
  if (session.made < line.frames)
    QOR_RAISE_ARG(QorMessageId("grabEndedE", 0),
                  QorString((std::to_string(session.made) + " of " + std::to_string(line.frames) +
                             " frames from camera \"" + chosen.camera.name().c_str() + "\"")
                                .c_str()));

  const std::string files =
      line.frames == 1 ? session.first : session.first + " ... " + session.last;
  if (session.sheet) writePng(line.sheet, session.sheet->image());
  std::printf("%s: %d frame%s of camera \"%s\", %s0 to %lu ms after selection\n", files.c_str(),
              session.made, session.made == 1 ? "" : "s", chosen.camera.name().c_str(),
              line.realtime ? "paced on the system clock, " : "",
              static_cast<unsigned long>(frameTime(line.frames - 1, line.fps)));
  if (session.sheet) std::printf("%s: sheet of %d frames\n", line.sheet.c_str(), session.made);
  return 0;
}
