// veltrane's command line. Scripts rely on it, so it changes only with care:
//
//   veltrane [--root DIR] [--module FILE]... COMMAND [OPTIONS]
//
//   HostCommandLine line = parseCommandLine(argc, argv);   // HostUsageError if wrong
//   if (line.command == HostCommand::snap) ...
//
// Parsing looks at the words only: it opens no file and loads no module, so
// every refusal here is a wrong command line (usage, exit status 2), while
// what the words name (cameras, parameters, files) is checked when used.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Conform.h"
#include "Veltrane/Host.h"
#include "Veltrane/Images.h"

enum class HostCommand { help, version, drivers, cameras, check, snap, grab, conform, view, newDriver, serve };

struct HostCommandLine {
  std::optional<std::string> root;
  std::vector<std::string> modules;  // empty: the default modules
  HostCommand command = HostCommand::help;
  bool json = false;
  veltrane::OpenOptions selection;  // SELECT
  std::uint32_t elapsedMs = 0;
  int frames = 0;     // grab: 0 until interrupted (with realtime only)
  double fps = 30.0;
  bool realtime = false;
  std::string out;    // snap: the file; grab: the pattern, empty with a stack alone
  std::string sheet;  // empty: no sheet
  int jobs = 0;       // grab's encoders; 0: one a core the process may run on
  std::optional<int> pngLevel;  // none: the library's default
  std::string metadata;         // grab: one JSON line a frame; empty: none
  std::string stack;            // grab: every frame in one TIFF; empty: none
  std::optional<veltrane::TiffCompression> tiffCompression;  // none: uncompressed
  ConformOptions conform;
  std::string listenHost = "127.0.0.1";  // view --listen
  int listenPort = 8080;
  bool virtualClock = false;  // view, serve: frames on the virtual clock
  std::string driverName;      // new-driver NAME
  std::string driverFolder;    // new-driver DIR; empty: ./NAME
  std::vector<std::string> serveCameras;  // serve --camera, in order
  std::vector<std::string> serveListen;   // serve --listen, in order
};

class HostUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

HostCommandLine parseCommandLine(int argc, const char* const* argv);
// The same, but a wrong command line is printed with the usage to stderr and
// gives false: the caller exits with status 2.
bool parseCommandLineOrTell(int argc, const char* const* argv, HostCommandLine& line);

// The usage text, ending in a newline.
const char* usageText();
