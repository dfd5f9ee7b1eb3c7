// veltrane's commands. Each writes its results to stdout and returns the exit
// status; faults are thrown as QorException* for the error handler.
//
//   HostModules modules;
//   modules.load(file);
//   return runCameras(modules, line.json);
#pragma once

#include <string>
#include <vector>

#include "CommandLine.h"
#include "HostModules.h"

int runDrivers(const HostModules& modules, bool json);
int runCameras(const HostModules& modules, bool json);
// `unloaded` lists the modules that refused to load; each is a problem.
int runCheck(const HostModules& modules, const std::vector<std::string>& unloaded);
int runSnap(const HostModules& modules, const HostCommandLine& line);
int runGrab(const HostModules& modules, const HostCommandLine& line);

// The tick at which snap and grab select their camera on the virtual clock.
// Far from zero, so that a driver that measures from system start instead of
// from the selection makes visibly wrong frames.
constexpr DWORD selectionTick = 1000000;
