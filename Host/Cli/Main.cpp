// veltrane, the framework's host program for this port: it loads acquisition
// modules, lists their drivers and cameras, checks an installation and takes
// frames. See usageText() for the command line.
#include <cstdio>
#include <exception>

#include "CommandLine.h"
#include "Commands.h"
#include "Interrupts.h"
#include "NewDriver.h"
#include "Veltrane/Host.h"
#include "ServeCommand.h"
#include "ViewCommand.h"

namespace {
// An error line for each module that did not load; the status that makes.
int reportRefused(const veltrane::Installation& inst) {
  for (const auto& [module, why] : inst.refused()) std::fprintf(stderr, "veltrane: %s\n", why.what());
  return 1;
}

int run(const HostCommandLine& line) {
  if (line.command == HostCommand::newDriver) return runNewDriver(line.driverName, line.driverFolder);
  // The kit loads the modules in processes of its own, never in this one.
  if (line.command == HostCommand::conform)
    return runConform(veltrane::InstallationOptions{.root = line.root, .modules = line.modules}, line.conform);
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
    case HostCommand::conform:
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
  // Only a grab acts on an interruption; the live view takes its signals itself.
  if (line.command != HostCommand::grab) endInterruptsAtOnce();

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
