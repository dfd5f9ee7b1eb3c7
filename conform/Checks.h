// The checks of the conformance kit, each a plain function over the embedding
// library (loading and unloading) and the framework (everything a driver
// does). A check runs in a process of its own, loads the module itself and
// says how it went:
//
//   Verdict snapSizes(const Subject& subject) {
//     Loaded loaded(subject);
//     selectOrSkip(loaded.driver(), loaded.camera(), kSelectionTick);
//     ...
//     if (frame.size() != expected) return fail("a buffer of 640 bytes", "0 bytes");
//     return pass();
//   }
//
// A check may also end early by throwing a Verdict. Whatever else leaves it
// (a framework exception, any other exception) fails it with a description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/WinTypes.h"
#include "Qor/Acquisition.h"
#include "Qor/Buffer.h"
#include "Qor/Camera.h"
#include "Qor/Exception.h"
#include "Qor/SmartPointer.h"
#include "Veltrane/Host.h"

struct Verdict {
  enum Kind { passed, failed, skipped };
  Kind kind = passed;
  std::string text;  // what was expected and what happened, or why skipped
  // Skipped because the driver refused the camera at selection: the camera's
  // results are then reported as one line.
  bool cameraRefused = false;
  // A failure that says itself what to do (not the check's remedy).
  bool remedied = false;
};

inline Verdict pass() { return {Verdict::passed, ""}; }
// "expected EXPECTED, got GOT".
inline Verdict fail(const std::string& expected, const std::string& got) {
  return {Verdict::failed, "expected " + expected + ", got " + got};
}
inline Verdict skip(std::string text) { return {Verdict::skipped, std::move(text)}; }

// What one check runs on: a module, one of its drivers (by its place among
// the drivers the module registers) and one of that driver's cameras (by its
// place in the driver's list), -1 where the check does not need one.
struct Subject {
  veltrane::InstallationOptions installation;  // the root and the one module
  std::string module;
  long driver = -1;
  long camera = -1;
  std::string driverName;  // as found when the module was first loaded
};

enum class CheckScope { module, driver, camera };

struct Check {
  const char* name;
  CheckScope scope;
  const char* meaning;
  Verdict (*run)(const Subject& subject);
  // What a driver that fails the check does about it, added to each of the
  // check's own failures.
  const char* remedy;
};

// Every check, in the order they run.
const std::vector<Check>& allChecks();

// The module loaded through the library, and the driver and camera of the
// subject as the framework's acquisition list holds them. Fails the check
// when the module registers other drivers than it did the first time.
class Loaded {
 public:
  explicit Loaded(const Subject& subject);
  QorAcquisition& driver() const { return *acquisition; }
  QorCamera& camera() const;
  // The driver, with the camera selected at kSelectionTick (see selectOrSkip).
  QorAcquisition& selected() const;

 private:
  veltrane::Installation installation;
  QorAcquisition* acquisition = nullptr;
  long cameraIndex = -1;
};

// The acquisitions listed with the framework, in list order.
std::vector<QorAcquisition*> listedDrivers();

using Bytes = std::vector<unsigned char>;

// Ticks of the virtual clock. Selections happen at the hosts' selection tick,
// far from 0, each later than the one before, so a driver that measures from
// system start shows.
constexpr DWORD kSelectionTick = veltrane::selectionTick;
constexpr DWORD kTickStep = 100000;

// Selects `camera` at `tick` of the virtual clock. A keyed refusal skips the
// check, marked cameraRefused (the driver does not serve such cameras); one
// without a key fails it.
void selectOrSkip(QorAcquisition& driver, QorCamera& camera, DWORD tick);
// One frame with snapFrame at `tick`, into a fresh counted buffer of
// `initialBytes` bytes; the bytes it holds afterwards.
Bytes snapAt(QorAcquisition& driver, DWORD tick, long initialBytes = 0);
// A new counted frame buffer, held by the returned reference.
QorTSmartP<QorBuffer<unsigned char>> newFrameBuffer(long bytes = 0);

// The bytes of the picture itself (width x height x bytes a pixel), which
// every frame of the camera must cover.
long layoutBytes(QorCamera& camera);
// "" when equal, else where and how `made` differs from `expected`.
std::string difference(const Bytes& expected, const Bytes& made);

// The camera's "Speed" parameter made non-zero (100 when it was 0); false when
// the driver declares none.
bool ensureMotion(QorCamera& camera);

// A framework exception in words: "TEXT [KEY] (SOURCE:LINE)". Frees it: the
// kit owns every exception it catches.
std::string described(QorException* e);
std::string quoted(const std::string& text);
std::string nameOf(QorCamera& camera);

// The frame callback the grab checks install. It counts its calls, freezes
// the driver on call `freezeOn`, throws on call `cancelOn` (a QorCancelEx)
// or `throwOn` (a framework exception), and runs `during` on its first call.
// Called again after it froze the driver, it notes the overrun and cancels,
// so a driver that ignores freeze() fails instead of grabbing for ever.
struct GrabScript {
  long freezeOn = 0;
  long cancelOn = 0;
  long throwOn = 0;
  void (*during)(QorAcquisition& driver, QorBuffer<unsigned char>& frame) = nullptr;

  long calls = 0;
  long frozeOnCall = 0;
  bool overran = false;
  int depth = 0;
  int deepest = 0;
  QorException* thrown = nullptr;  // the exception of call throwOn
};

// Installs the kit's callback on `driver`, running `script` (which must
// outlive the grab).
void installScript(QorAcquisition& driver, GrabScript& script);
// grabFrames into `frame` with `script`; the check fails when the callback
// overran or was entered again while it ran.
void grabWith(QorAcquisition& driver, QorBuffer<unsigned char>& frame, GrabScript& script);

// A grab into a fresh buffer whose callback freezes on call `frames`; fails
// the check unless it was called exactly that often. `which` names the grab
// in the message ("the grab after the cancellation").
void grabCounted(QorAcquisition& driver, long frames, const std::string& which);

// Allocations so far: the framework's allocator and the global operator new
// (the kit replaces it in its own program to count).
long frameworkAllocations();
long heapAllocations();

// "expected EXPECTED, got GOT; REMEDY", for a failure that is not the
// check's own (the module loading otherwise than the first time, say).
inline Verdict fail(const std::string& expected, const std::string& got,
                    const std::string& remedy) {
  Verdict verdict{Verdict::failed, "expected " + expected + ", got " + got + "; " + remedy};
  verdict.remedied = true;
  return verdict;
}

// Fails the check with "expected EXPECTED, got GOT" unless `condition`.
inline void require(bool condition, const std::string& expected, const std::string& got) {
  if (!condition) throw fail(expected, got);
}
