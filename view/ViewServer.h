// The HTTP side of the live view: the page, the stream, the frame in three
// forms, and JSON requests that drive the LiveCamera.
//
//   ViewServer server(live);
//   int port = server.bind("127.0.0.1", 0);   // a veltrane::Error if it cannot
//   std::thread serving([&] { server.serve(); });
//   ...; server.stop(); serving.join();
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "LiveCamera.h"

namespace httplib {
class Server;
}

struct ViewLimits {
  size_t bodyBytes = 4096;  // a request body; larger ones are refused with 413
  int viewers = 32;         // streams at once; more are refused with 503
  int workers = 48;         // connections served at once; more wait to be accepted
};

class ViewServer {
public:
  explicit ViewServer(LiveCamera& live, const ViewLimits& limits = {});
  ~ViewServer();

  // Listens on `host` at `port` (0: a free one) and returns the port.
  int bind(const std::string& host, int port);
  // Serves until stop().
  void serve();
  void stop();

  // Whether `host` names this machine's loopback interface only.
  static bool loopback(const std::string& host);

private:
  void routes();

  LiveCamera& live;
  const ViewLimits limits;
  std::unique_ptr<httplib::Server> server;
  std::atomic<int> viewers{0};
  bool loopbackOnly = true;
};
