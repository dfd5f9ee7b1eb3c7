// veltrane serve: cameras as GigE Vision devices on this machine, each on
// its own address, until SIGINT or SIGTERM.
//
//   return runServe(inst, {.cameras = {"Grey 8-bit"}, .listen = {"127.3.0.1"}});
#pragma once

#include <string>
#include <vector>

#include "Veltrane/Host.h"

struct ServeOptions {
  // Camera names; each is served for every driver that offers it. Empty:
  // every camera of every driver.
  std::vector<std::string> cameras;
  // The devices' addresses in order; those after the last given count up
  // from it. Empty: from 127.0.0.1.
  std::vector<std::string> listen;
  double fps = 30.0;          // AcquisitionFrameRate's first value
  bool virtualClock = false;  // frame k at floor(k x 1000 / fps) ms after selection
  unsigned pendingAfterMs = 100;
};

// Prints one line a device (address, camera, serial) once all serve; returns
// 0 after a signal ended it. Failures to start are veltrane::Error.
int runServe(veltrane::Installation& inst, const ServeOptions& options);
