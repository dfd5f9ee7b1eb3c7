// The HTTP side of the live view: the page, the streams, the frame in three
// forms, the pictures the page draws of it and its samples on demand, a
// recorded burst, and JSON requests that drive the LiveCamera.
//
//   ViewServer server(live);
//   int port = server.bind("127.0.0.1", 0);   // a veltrane::Error if it cannot
//   std::thread serving([&] { server.serve(); });
//   ...; server.stop(); serving.join();
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "HttpServer.h"
#include "LiveCamera.h"

struct ViewLimits {
  size_t bodyBytes = 4096;  // a request body, chunked or not; larger ones get 413
  int viewers = 32;         // streams at once; more are refused with 503
  int burstFrames = 100;    // frames of one recorded burst
  size_t burstBytes = size_t(512) << 20;  // and their bytes
};

// What a request may set, as the page's controls and the server's checks
// both take it.
struct ControlRange {
  double low, high;
};
ControlRange gainRange();
ControlRange offsetRange(long depth);  // ± the camera's top sample value
ControlRange speedRange();             // pixels a second

class ViewServer {
public:
  explicit ViewServer(LiveCamera& live, const ViewLimits& limits = {});
  ~ViewServer();

  // Listens on `host` at `port` (0: a free one) and returns the port.
  int bind(const std::string& host, int port);
  // Serves until stop().
  void serve();
  // Closes every connection, streams included, and ends serve().
  void stop();

  // Whether the listening address `host` is this machine's loopback only.
  static bool loopback(const std::string& host);
  // Whether a Host header's value names this machine's loopback: a literal
  // address of 127.0.0.0/8, [::1] or localhost, with an optional port.
  static bool loopbackHost(const std::string& header);

private:
  HttpResponse route(const HttpRequest& req);
  // What route() answers once the request's method is checked.
  HttpResponse page();
  HttpResponse frameAfter(const std::string& after);
  HttpResponse frameNow(const std::string& path);
  HttpResponse frameKept(const HttpRequest& req);
  HttpResponse frameView(const HttpRequest& req);
  HttpResponse stream(bool raw);
  HttpResponse control(const HttpRequest& req);
  HttpResponse burst(const HttpRequest& req);

  LiveCamera& live;
  const ViewLimits limits;
  std::unique_ptr<HttpServer> http;
  std::atomic<int> viewers{0};
  std::atomic<bool> recording{false};
  bool loopbackOnly = true;
};
