// veltrane, the framework's host program for this port: it loads acquisition
// modules, lists their drivers and cameras, checks an installation and takes
// frames. See usageText() for the command line.
#include <cstdio>
#include <exception>

#include "CommandLine.h"
#include "Commands.h"
#include "HostErrorHandler.h"
#include "HostModules.h"
#include "Qor/BaseEnv.h"

namespace {
// Loads every module. A module that refuses to start reports why through the
// error handler itself (a bad camera definition file, say); the loader's own
// "module not loaded" after it would only repeat that, so it is dropped and
// the user sees the one line that names the cause.
std::vector<std::string> loadModules(HostModules& modules, const std::vector<std::string>& files,
                                     HostErrorHandler& handler, bool keepGoing) {
  std::vector<std::string> refused;
  for (const std::string& file : files) {
    const long reportsBefore = handler.reports();
    try {
      modules.load(file);
    } catch (QorException* e) {
      if (handler.reports() > reportsBefore)
        delete e;
      else
        handler.handleException(e, 0);
      refused.push_back(file);
      if (!keepGoing) break;
    }
  }
  return refused;
}

int run(const HostCommandLine& line, HostErrorHandler& handler) {
  if (line.root)
    QorBaseEnv::setVeltranePath(QorString(line.root->c_str()));
  else if (QorBaseEnv::veltranePath().isEmpty())
    QorBaseEnv::setVeltranePath(QorString(VELTRANE_DEFAULT_ROOT));

  HostModules modules;
  const std::vector<std::string> files =
      line.modules.empty() ? std::vector<std::string>{VELTRANE_DEFAULT_MODULE} : line.modules;
  const bool check = line.command == HostCommand::check;
  const long reportsBefore = handler.reports();
  const std::vector<std::string> refused = loadModules(modules, files, handler, check);
  if (!check && !refused.empty()) return 1;

  int status = 0;
  switch (line.command) {
    case HostCommand::drivers:
      status = runDrivers(modules, line.json);
      break;
    case HostCommand::cameras:
      status = runCameras(modules, line.json);
      break;
    case HostCommand::check:
      status = runCheck(modules, refused);
      break;
    case HostCommand::snap:
      status = runSnap(modules, line);
      break;
    case HostCommand::grab:
      status = runGrab(modules, line);
      break;
    case HostCommand::help:
      break;
  }
  std::fflush(stdout);
  modules.unload();
  return handler.reports() > reportsBefore ? 1 : status;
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

  HostErrorHandler& handler = HostErrorHandler::install();
  try {
    return run(line, handler);
  } catch (QorException* e) {
    handler.handleException(e, 0);
  } catch (QorCancelEx*) {
    // The framework's one cancellation object: not ours to free.
    std::fprintf(stderr, "veltrane: cancelled\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrane: %s\n", e.what());
  }
  return 1;
}
