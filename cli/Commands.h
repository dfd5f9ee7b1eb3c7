// veltrane's commands. Each writes its results to stdout and returns the exit
// status; failures are thrown as veltrane::Error.
//
//   veltrane::Installation inst({.root = line.root, .modules = line.modules});
//   return runCameras(inst, line.json);
#pragma once

#include "CommandLine.h"
#include "Veltrane/Host.h"

int runDrivers(const veltrane::Installation& inst, bool json);
int runCameras(const veltrane::Installation& inst, bool json);
// Modules that refused to load (inst.refused()) are problems too.
int runCheck(veltrane::Installation& inst);
int runSnap(veltrane::Installation& inst, const HostCommandLine& line);
int runGrab(veltrane::Installation& inst, const HostCommandLine& line);
