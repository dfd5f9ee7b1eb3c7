// veltrane view: the live view of one camera at a time, served on this
// machine until SIGINT or SIGTERM.
//
//   return runView(inst, {.selection = line.selection, .port = 0});
#pragma once

#include <string>

#include "Veltrane/Host.h"

struct ViewOptions {
  veltrane::OpenOptions selection;  // no camera: the first camera of the first driver
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: a free port
  double fps = 30.0;
  bool virtualClock = false;  // a repeatable view: frame k as snap --elapsed-ms makes it
};

// Prints the page's URL on stdout once it serves; returns 0 after SIGINT or
// SIGTERM ended it (a second one during the shutdown ends the program at
// once with 128 + the signal's number). Failures to start are veltrane::Error.
int runView(veltrane::Installation& inst, const ViewOptions& options);
