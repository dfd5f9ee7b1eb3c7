// veltrane conform: the conformance kit. It runs every check on every driver
// of the given modules and every camera of each driver, each check in a
// process of its own, and prints one line per check and camera:
//
//   ConformOptions options{.filter = "grab.*", .timeoutSeconds = 5};
//   int status = runConform({.root = root, .modules = {"MyDriver.so"}}, options);
//   // PASS grab.cancel [My driver / Mono 12-bit]
//   // FAIL grab.freezeCount [My driver / Mono 12-bit]: ...
//   // 17 passed, 1 failed, 2 skipped
//
// The status is 0 when nothing failed, 1 otherwise. Only the embedding
// library's InstallationOptions cross this header; the checks themselves see
// the framework.
#pragma once

#include <string>

#include "Veltrane/Host.h"

struct ConformOptions {
  std::string driver;  // empty: every driver
  std::string camera;  // empty: every camera
  std::string filter;  // check names, '*' any run of characters, ',' between patterns
  std::string junit;   // empty: no JUnit file
  bool list = false;   // print the checks instead of running them
  double timeoutSeconds = 10.0;
};

// Whether `filter` (as in ConformOptions) matches at least one check.
bool conformFilterMatches(const std::string& filter);

// Prints the checks (--list) or runs them. Errors that stop the whole run (a
// driver or camera named that nothing offers, a JUnit file that cannot be
// written) are veltrane::Error.
int runConform(const veltrane::InstallationOptions& installation, const ConformOptions& options);
