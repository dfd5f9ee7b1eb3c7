// veltrane-conform (veltrane-conformD in debug): the conformance kit's own
// program. `veltrane conform ...` hands its whole command line over to it, so
// that the kit's processes, and only they, count the allocations a driver
// makes (AllocationCounter.cpp replaces the global operator new here and
// nowhere in veltrane). It reads the command line as veltrane does and runs
// the conform command alone.
#include <cstdio>

#include "CommandLine.h"
#include "Conform.h"
#include "RunReported.h"

int main(int argc, char** argv) {
  HostCommandLine line;
  if (!parseCommandLineOrTell(argc, argv, line)) return 2;
  if (line.command != HostCommand::conform) {
    std::fprintf(stderr, "veltrane-conform runs `veltrane conform` only; see veltrane --help\n");
    return 2;
  }
  return runReported([&line] {
    return runConform(veltrane::InstallationOptions{.root = line.root, .modules = line.modules},
                      line.conform);
  });
}
