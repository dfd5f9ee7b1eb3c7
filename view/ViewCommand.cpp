#include "ViewCommand.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "LiveCamera.h"
#include "ViewServer.h"

namespace {
// SIGINT and SIGTERM are taken by sigwait in the main thread: blocked here
// before any thread starts, so that every thread inherits the mask.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string urlOf(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}
}  // namespace

int runView(veltrane::Installation& inst, const ViewOptions& options) {
  const sigset_t ending = endingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a viewer gone is a failed write, not the program's end

  LiveCamera live(inst, {.fps = options.fps, .virtualClock = options.virtualClock});
  veltrane::OpenOptions selection = options.selection;
  if (selection.camera.empty()) {
    if (live.cameras().empty())
      throw veltrane::hostError("noSuchCameraE", "the installation has no camera", __FILE__,
                                __LINE__);
    selection.camera = live.cameras().front().name;
    selection.driver = live.cameras().front().driver;
  }

  ViewServer server(live);
  const int port = server.bind(options.host, options.port);
  live.select(selection);
  if (!ViewServer::loopback(options.host))
    std::fprintf(stderr,
                 "veltrane: warning: serving on %s: anyone who can reach this address can see "
                 "and change the camera\n",
                 options.host.c_str());
  std::thread serving([&server] { server.serve(); });
  std::printf("%s\n", urlOf(options.host, port).c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  // A second signal while the shutdown lasts ends the program at once, with
  // the shell's status for that signal.
  // The same signal sent twice at once (GNU timeout signals the process,
  // then its group) counts as one.
  const auto first = std::chrono::steady_clock::now();
  std::thread impatient([ending, signal, first] {
    for (;;) {
      int again = 0;
      sigwait(&ending, &again);
      if (again != signal || std::chrono::steady_clock::now() - first > std::chrono::milliseconds(100))
        std::_Exit(128 + again);
    }
  });
  impatient.detach();
  live.shutDown();  // acquisition ends first; streams see the board closed
  server.stop();    // every connection closed at once, slow ones included
  serving.join();
  return 0;
}
