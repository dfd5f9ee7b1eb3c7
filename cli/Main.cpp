// veltrane, the framework's host program for this port: it loads acquisition
// modules, lists their drivers and cameras, checks an installation and takes
// frames. See usageText() for the command line.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "Interrupts.h"
#include "NewDriver.h"
#include "RunReported.h"
#include "Veltrane/Host.h"
#include "ServeCommand.h"
#include "ViewCommand.h"

namespace {
// `conform` is the conformance kit's own program, beside the modules
// (VELTRANE_CONFORM_PROGRAM, relative to this program's folder): the whole
// command line goes over to it, so that only the processes that check drivers
// count their allocations. Returns only when it cannot be started.
int runConformProgram(char** argv) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string program = VELTRANE_CONFORM_PROGRAM;
  if (length > 0) {
    const std::string exe(self, static_cast<size_t>(length));
    program = exe.substr(0, exe.rfind('/') + 1) + program;
  }
  std::fflush(nullptr);
  argv[0] = program.data();
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "veltrane: cannot start the conformance kit %s: %s\n", program.c_str(),
               std::strerror(errno));
  return 1;
}

// An error line for each module that did not load; the status that makes.
int reportRefused(const veltrane::Installation& inst) {
  for (const auto& [module, why] : inst.refused()) std::fprintf(stderr, "veltrane: %s\n", why.what());
  return 1;
}

int run(const HostCommandLine& line) {
  if (line.command == HostCommand::newDriver) return runNewDriver(line.driverName, line.driverFolder);
  // What lists or checks the installation shows every module that loaded,
  // whatever another one did; the rest need all of them.
  const bool listing = line.command == HostCommand::drivers || line.command == HostCommand::cameras;
  const bool check = line.command == HostCommand::check;
  veltrane::Installation inst(veltrane::InstallationOptions{
      .root = line.root, .modules = line.modules, .keepGoing = listing || check});
  // Where nothing loaded there is nothing to list: only the errors.
  if (listing && inst.modules().empty() && !inst.refused().empty()) return reportRefused(inst);
  int status = 0;
  switch (line.command) {
    case HostCommand::drivers:
      status = runDrivers(inst, line.json);
      break;
    case HostCommand::cameras:
      status = runCameras(inst, line.json);
      break;
    case HostCommand::check:
      status = runCheck(inst);
      break;
    case HostCommand::snap:
      status = runSnap(inst, line);
      break;
    case HostCommand::grab:
      status = runGrab(inst, line);
      break;
    case HostCommand::view:
      status = runView(inst, {.selection = line.selection, .host = line.listenHost,
                              .port = line.listenPort, .fps = line.fps,
                              .virtualClock = line.virtualClock});
      break;
    case HostCommand::serve:
      status = runServe(inst, {.cameras = line.serveCameras, .listen = line.serveListen,
                               .fps = line.fps, .virtualClock = line.virtualClock});
      break;
    case HostCommand::help:
    case HostCommand::version:
    case HostCommand::conform:  // see runConformProgram
    case HostCommand::newDriver:
      break;
  }
  std::fflush(stdout);
  // The listing is complete for the modules that loaded; each one that did not
  // is its own error line, after it.
  if (listing && !inst.refused().empty()) status = reportRefused(inst);
  return status;
}
}  // namespace

int main(int argc, char** argv) {
  installInterruptHandlers();
  HostCommandLine line;
  if (!parseCommandLineOrTell(argc, argv, line)) return 2;
  if (line.command == HostCommand::help) {
    std::fputs(usageText(), stdout);
    return 0;
  }
  if (line.command == HostCommand::version) {
    std::printf("veltrane %s\n", veltrane::version().c_str());
    return 0;
  }
  // Only a grab acts on an interruption; the live view takes its signals itself.
  if (line.command != HostCommand::grab) endInterruptsAtOnce();

  if (line.command == HostCommand::conform) return runConformProgram(argv);
  return runReported([&line] { return run(line); });
}
