// veltrane, the framework's host program for this port: it loads acquisition
// modules, lists their drivers and cameras, checks an installation and takes
// frames. See usageText() for the command line.
#include <cstdio>
#include <exception>

#include "CommandLine.h"
#include "Commands.h"
#include "Veltrane/Host.h"
#include "ServeCommand.h"
#include "ViewCommand.h"

namespace {
int run(const HostCommandLine& line) {
  // The kit loads the modules in processes of its own, never in this one.
  if (line.command == HostCommand::conform)
    return runConform(veltrane::InstallationOptions{.root = line.root, .modules = line.modules}, line.conform);
  const bool check = line.command == HostCommand::check;
  veltrane::Installation inst(
      veltrane::InstallationOptions{.root = line.root, .modules = line.modules, .keepGoing = check});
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
    case HostCommand::conform:
      break;
  }
  std::fflush(stdout);
  return status;
}
}  // namespace

int main(int argc, char** argv) {
  HostCommandLine line;
  try {
    line = parseCommandLine(argc, argv);
  } catch (const HostUsageError& wrong) {
    std::fprintf(stderr, "veltrane: %s\n\n%s", wrong.what(), usageText());
    return 2;
  }
  if (line.command == HostCommand::help) {
    std::fputs(usageText(), stdout);
    return 0;
  }
  if (line.command == HostCommand::version) {
    std::printf("veltrane %s\n", veltrane::version().c_str());
    return 0;
  }

  // What reaches no caller (a module failing as it unloads) is one error line
  // too, and makes the run a failure.
  long reports = 0;
  veltrane::setDiagnostics([&reports](const veltrane::Error& error) {
    ++reports;
    std::fprintf(stderr, "veltrane: %s\n", error.what());
  });
  int status = 1;
  try {
    status = run(line);
  } catch (const veltrane::Error& error) {
    std::fprintf(stderr, "veltrane: %s\n", error.what());
    status = 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veltrane: %s\n", error.what());
    status = 1;
  }
  veltrane::setDiagnostics(nullptr);
  return reports > 0 ? 1 : status;
}
