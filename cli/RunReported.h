// How a command of veltrane ends, shared by veltrane and the conformance
// kit's own program (which runs `veltrane conform`): every error one line
// "veltrane: ..." on stderr and status 1, and what reaches no caller (a module
// failing as it unloads) one such line too, making the run a failure.
#pragma once

#include <cstdio>
#include <exception>

#include "Veltrane/Host.h"

template <class Command>
int runReported(const Command& command) {
  long reports = 0;
  veltrane::setDiagnostics([&reports](const veltrane::Error& error) {
    ++reports;
    std::fprintf(stderr, "veltrane: %s\n", error.what());
  });
  int status = 1;
  try {
    status = command();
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
