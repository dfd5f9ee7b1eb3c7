// A small HTTP/1.1 server for the live view, built to hold on a shared
// machine: one thread reads every connection's request without blocking,
// under limits on header lines, header bytes, body bytes (chunked or not)
// and time, so that slow or idle clients cost a few kilobytes each and
// never a thread; a fixed pool of workers answers complete requests; a
// streaming or waiting answer gets a thread of its own until it ends.
//
//   HttpServer http({}, [](const HttpRequest& req) { return HttpResponse::text(200, "hi"); });
//   int port = http.bind("127.0.0.1", 0);
//   std::thread serving([&] { http.serve(); });
//   ...; http.stop(); serving.join();   // every connection closed at once
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct HttpLimits {
  size_t headerBytes = 8192;  // request line and headers; beyond: 431
  int headerLines = 64;       // beyond: 431
  size_t bodyBytes = 4096;    // whatever the transfer encoding; beyond: 413
  // From a connection's opening (or its previous answer) to its whole
  // request; a connection slower than that is closed.
  std::chrono::milliseconds requestTime{4000};
  // A write that makes no progress for this long ends its connection.
  std::chrono::milliseconds writeTime{5000};
  int connections = 512;  // open at once; more are closed as they come
  int workers = 8;
  int streams = 40;       // streaming and waiting answers at once; more get 503
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The value of the first header `name` (any case); empty when none.
  std::string header(const std::string& name) const;
  size_t headerCount(const std::string& name) const;
  // The value of `name` in the query (no decoding beyond '+' and %XX).
  std::string queryValue(const std::string& name) const;
};

// What a stream writes through; every write has the server's write limit.
class HttpStream {
public:
  explicit HttpStream(int fd, std::chrono::milliseconds writeTime, const std::atomic<bool>& ending)
      : fd(fd), writeTime(writeTime), ending(ending) {}
  bool write(const void* data, size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  // False once the client has closed its side or the server is stopping.
  bool open() const;

private:
  int fd;
  std::chrono::milliseconds writeTime;
  const std::atomic<bool>& ending;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streaming answer: sent without a length on a connection that closes
  // when `stream` returns.
  std::function<void(HttpStream&)> stream;
  // An answer that waits for something: made by `later` on a thread of its
  // own (counted with the streams), then sent as any other.
  std::function<HttpResponse()> later;

  void set(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
  }
  static HttpResponse text(int status, std::string body, const std::string& type = "text/plain");
};

class HttpServer {
public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Answers for what the server refuses itself (a status and a reason),
  // so that they take the caller's form.
  using Refusal = std::function<HttpResponse(int status, const std::string& why)>;

  HttpServer(const HttpLimits& limits, Handler handler, Refusal refusal);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the numeric address or name `host` at `port` (0: a free
  // one); returns the port, or -1 when it cannot.
  int bind(const std::string& host, int port);
  // Serves until stop(); the workers and streams end before it returns.
  void serve();
  // From any thread: ends serve() and every connection, streams included.
  void stop();

  // Connections open now (for tests of the limits).
  int openConnections() const { return open.load(); }

private:
  struct Connection;
  void readLoop();
  void work();
  void answer(std::unique_ptr<Connection> connection);
  void respond(std::unique_ptr<Connection> connection, HttpResponse response);
  void spawn(std::function<void()> job);
  void finish(std::unique_ptr<Connection> connection);
  void refuse(Connection& connection, int status, const std::string& why);
  bool send(Connection& connection, const std::string& bytes);
  void forget(int fd);
  void wake();

  const HttpLimits limits;
  Handler handler;
  Refusal refusal;
  int listener = -1;
  int wakeRead = -1, wakeWrite = -1;
  std::atomic<bool> ending{false};
  std::atomic<int> open{0};
  std::atomic<int> streaming{0};

  std::mutex mutex;  // the queues and the set of connections being answered
  std::condition_variable jobReady;
  std::deque<std::unique_ptr<Connection>> jobs;      // complete requests
  std::deque<std::unique_ptr<Connection>> returned;  // answered, kept alive
  std::set<int> answering;  // fds outside the reading thread, shut at stop()
  std::vector<std::thread> workers;
  struct StreamThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<StreamThread> streams;  // under mutex
};
