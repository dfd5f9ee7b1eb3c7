/*
 * Serves HTTP/1.0 and 1.1 with one thread that polls and parses, workers that call the handler,
 * and a further thread for each streamed or deferred answer. A connection has one owner at a time:
 * readLoop() hands it through `jobs` to a worker, and it comes back through `returned` or is
 * closed by forget(). The mutex guards those two queues, the set `answering` and the list of
 * stream threads. bind() opens the listener that serve() polls, so it comes first; serve() runs on
 * its caller's thread until stop() sets `ending`, which loops and writes test.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string lower(std::string text) {
  // The cast matters: tolower() is undefined for negative values, which a plain char above 0x7f
  // can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Text of nothing but spaces and tabs gives an empty string; without this test substr() would
  // throw on npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// RFC 9110's token characters: header names and methods.
bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(const std::string& text) {
  // Empty text is no token, which is how a header line without a colon comes to be refused in
  // parse.
  return !text.empty() && std::all_of(text.begin(), text.end(), tokenChar);
}

// Whether the comma-separated list `value` holds `word` (any case).
bool listHolds(const std::string& value, const std::string& word) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    // Only the list's side is lowered, so `word` must be given in lower case. "Keep-Alive,
    // Upgrade" holds "keep-alive". At the last item `comma` is npos, and the huge count makes
    // substr() take the rest.
    if (lower(trimmed(value.substr(start, comma - start))) == word) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// The phrase for the status lines of refuse() and respond(); a status not listed still goes out,
// with "Unknown".
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// Writes all of `data` on the non-blocking `fd`; false when the peer is
// gone, the server stops, or no byte moves for `writeTime`.
bool writeAll(int fd, const char* data, size_t size, std::chrono::milliseconds writeTime,
              const std::atomic<bool>& ending) {
  // A limit on standing still, not on the whole write: each send that moves bytes sets it anew, so
  // a slow but steady reader can take far longer than `writeTime`.
  Clock::time_point stuck = Clock::now() + writeTime;
  while (size > 0) {
    if (ending) return false;
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      stuck = Clock::now() + writeTime;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A full socket buffer (EAGAIN) is no failure: it falls through to the poll below, while other
    // errors end the write.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stuck - Clock::now());
    if (left <= 0ms) return false;
    pollfd wait{fd, POLLOUT, 0};
    // In slices, so that a stop is seen soon even where no shutdown reaches.
    ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Parses `in` as a chunked body of at most `limit` bytes: 1 complete (the
// body in `body`, `used` bytes of `in`), 0 more needed, -1 too large, -2
// malformed.
int chunkedBody(const std::string& in, size_t limit, size_t trailerLimit, std::string& body,
                size_t& used) {
  // Each call parses from the start of `in`, since nothing is kept between calls; a body left half
  // built by an earlier call must go first.
  body.clear();
  size_t at = 0;
  for (;;) {
    const size_t end = in.find("\r\n", at);
    // A size line, extensions included, is at most 1 KiB.
    if (end == std::string::npos) return in.size() - at > 1024 ? -2 : 0;
    if (end - at > 1024) return -2;
    std::string line = in.substr(at, end - at);
    line = line.substr(0, line.find(';'));  // extensions say nothing we use
    line = trimmed(line);
    // Checked before stoul(), which would throw on text without digits and would accept a sign or
    // a 0x prefix.
    const bool hex = !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c));
    });
    if (!hex) return -2;
    // Eight hex digits reach at most 0xFFFFFFFF, so the conversion cannot overflow and the sums
    // below stay small in a 64-bit size_t. Leading zeros count as digits here.
    if (line.size() > 8) return -1;  // 4 GiB or more
    const size_t size = std::stoul(line, nullptr, 16);
    at = end + 2;
    if (size == 0) {
      // Trailers up to a blank line; none is used.
      const size_t trailerStart = at;
      for (;;) {
        const size_t lineEnd = in.find("\r\n", at);
        // The bound covers all trailer lines together, counted from the first, and holds for an
        // unfinished line too.
        if (lineEnd == std::string::npos) return in.size() - trailerStart > trailerLimit ? -2 : 0;
        if (lineEnd - trailerStart > trailerLimit) return -2;
        const bool blank = lineEnd == at;
        at = lineEnd + 2;
        if (blank) {
          // For "5\r\nhello\r\n0\r\n\r\n" the data starts at 3, the last size line at 10 and the
          // blank line at 13, so `used` is 15 and whatever follows belongs to the next request.
          used = at;
          return 1;
        }
      }
    }
    // Tested on the announced size, before the data is there, so a chunk that would pass the limit
    // is refused at its size line rather than buffered.
    if (body.size() + size > limit) return -1;
    // The chunk is taken only once its data and the line end after it have both come.
    if (in.size() < at + size + 2) return 0;
    if (in.compare(at + size, 2, "\r\n") != 0) return -2;
    body.append(in, at, size);
    at += size + 2;
  }
}
}  // namespace

// Gives the first header of that name in any case. An absent header and an empty one both give an
// empty string; headerCount() tells them apart.
std::string HttpRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return {};
}

size_t HttpRequest::headerCount(const std::string& name) const {
  const std::string wanted = lower(name);
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return lower(h.first) == wanted; }));
}

// Finds the first pair of that name and decodes its value, "a%20b+c" to "a b c". Absent names and
// names without a value both give an empty string.
std::string HttpRequest::queryValue(const std::string& name) const {
  size_t start = 0;
  while (start <= query.size()) {
    // The last pair has no '&' after it, so npos is brought down to the query's length; `start`
    // then becomes length + 1 and ends the loop.
    const size_t amp = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, amp - start);
    const size_t equals = pair.find('=');
    // The name is compared as it stands in the query, not decoded; a pair without '=' is all name.
    if (pair.substr(0, equals) == name) {
      std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
      std::string decoded;
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
          decoded += ' ';
        } else if (value[i] == '%' && i + 2 < value.size() &&
                   std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
          decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          decoded += value[i];
        }
      }
      return decoded;
    }
    start = amp + 1;
  }
  return {};
}

// Blocks the stream's thread until all bytes are handed to the socket. After false, part of `data`
// may have been sent, so the stream cannot be taken up again.
bool HttpStream::write(const void* data, size_t size) {
  return writeAll(fd, static_cast<const char*>(data), size, writeTime, ending);
}

// Asks without waiting whether the peer is still there, so a stream with nothing to write can
// notice that its reader has left.
bool HttpStream::open() const {
  if (ending) return false;
  pollfd probe{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) < 0) return false;
  if (probe.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
  if (probe.revents & POLLIN) {
    char byte;
    // Readable may mean data or the end of the peer's sending; only the end gives 0. Peeking
    // leaves the byte in the socket.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }
  return true;
}

// Content-Length and Connection are not set here: respond() and refuse() add them when they write
// the head.
HttpResponse HttpResponse::text(int status, std::string body, const std::string& type) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.set("Content-Type", type);
  return response;
}

// A connection and where its request has got to.
struct HttpServer::Connection {
  // A plain number that the struct does not close: whoever drops a Connection must close it and
  // count `open` down, or pass the number on as respond() does for a stream.
  int fd = -1;
  std::string in;  // what has come and is not yet a request
  // When the whole request must have come or, once draining, when the connection is closed.
  // Arriving bytes do not move it.
  Clock::time_point deadline;
  bool draining = false;  // refused: read and dropped until the peer closes
  size_t drained = 0;
  // Set once the head is parsed and cut from `in`, so that later calls of parse go straight to the
  // body.
  bool headersDone = false;
  bool chunked = false;
  size_t contentLength = 0;
  // Set by parse from the request's version and Connection header, read by respond().
  bool keepAlive = true;
  HttpRequest request;
};

HttpServer::HttpServer(const HttpLimits& limits, Handler handler, Refusal refusal)
    : limits(limits), handler(std::move(handler)), refusal(std::move(refusal)) {
  // Non-blocking at both ends: wake() must not stall on a full pipe, and readLoop() empties it by
  // reading until nothing is left. Without the pipe, bind() gives -1.
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
  }
}

HttpServer::~HttpServer() {
  // readLoop() closes the listener itself and sets it to -1, so after serve() this does not close
  // the number twice.
  if (listener >= 0) ::close(listener);
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
}

// Listens on the first address of `host` that can be bound and returns the port in use, or -1 on
// failure. With port 0 the system picks the port, which is why it is read back from the socket.
int HttpServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (wakeRead < 0 ||
      ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return -1;
  int bound = -1;
  for (addrinfo* address = found; address && bound < 0; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Lets a restarted server bind its port while connections of the earlier run still linger in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      continue;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound = local.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    // readLoop() accepts until accept4() fails; on a blocking listener it would hang once the
    // queue is empty.
    nonBlocking(fd);
    listener = fd;
  }
  ::freeaddrinfo(found);
  return bound;
}

void HttpServer::wake() {
  const char byte = 1;
  // The result may be dropped: if the pipe is full, bytes are already waiting in it and the poll
  // wakes anyway.
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
}

// Sets `ending` first, so that whatever is woken below finds it set. The sockets are only shut
// down, not closed: their numbers still belong to the threads answering on them, which close them
// in forget().
void HttpServer::stop() {
  ending = true;
  wake();
  // With the lock taken after `ending` is set, a worker has either seen it or is already waiting
  // when notified; none can fall asleep in between.
  std::lock_guard<std::mutex> hold(mutex);
  // Wakes every write and wait on a connection being answered at once.
  for (int fd : answering) ::shutdown(fd, SHUT_RDWR);
  jobReady.notify_all();
}

void HttpServer::serve() {
  for (int i = 0; i < limits.workers; ++i) workers.emplace_back([this] { work(); });
  readLoop();
  {
    std::lock_guard<std::mutex> hold(mutex);
    jobReady.notify_all();
  }
  // Workers are joined before the streams are collected, because they are the ones that start
  // stream threads. A deferred answer starts none, so the list taken below is complete.
  for (std::thread& worker : workers) worker.join();
  workers.clear();
  std::vector<StreamThread> left;
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Taken out under the lock but joined without it, since those threads need the mutex to finish
    // or forget their connections.
    left.swap(streams);
  }
  for (StreamThread& s : left) s.thread.join();
  std::lock_guard<std::mutex> hold(mutex);
  // Deferred answers may have handed connections back after readLoop() ended, with nobody left to
  // read them.
  for (auto& connection : returned) {
    ::close(connection->fd);
    --open;
  }
  returned.clear();
}

// Closes a connection that was being answered. It must still be in `answering`, and its number
// must not be used afterwards.
void HttpServer::forget(int fd) {
  std::lock_guard<std::mutex> hold(mutex);
  answering.erase(fd);
  ::close(fd);  // under the lock: stop() never shuts a number reused since
  --open;
}

// Answers on the reading thread, without a worker, so it must not block. The connection stays in
// readLoop() until the peer closes, a second passes or 1 MiB has been dropped.
void HttpServer::refuse(Connection& connection, int status, const std::string& why) {
  HttpResponse response = refusal(status, why);
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : response.headers) bytes += name + ": " + value + "\r\n";
  bytes += "Content-Length: " + std::to_string(response.body.size()) +
           "\r\nConnection: close\r\n\r\n" + response.body;
  // One try: a client that does not read its refusal does not get it.
  [[maybe_unused]] const ssize_t sent = ::send(connection.fd, bytes.data(), bytes.size(),
                                               MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(connection.fd, SHUT_WR);
  // What the client still sends is read and dropped for a while, so that
  // closing does not reset the connection before the refusal is read.
  connection.draining = true;
  // The rest of a refused request must not be parsed as a new one.
  connection.in.clear();
  connection.deadline = Clock::now() + 1s;
}

void HttpServer::readLoop() {
  std::vector<std::unique_ptr<Connection>> reading;
  std::vector<pollfd> polled;
  char chunk[16384];

  // 1: a complete request, 0: more needed, -1: refused (and draining).
  auto parse = [&](Connection& c) -> int {
    // Runs again whenever bytes come. The head is parsed once, when its blank line is there; until
    // then only its bounds are checked.
    if (!c.headersDone) {
      size_t start = 0;
      while (c.in.compare(start, 2, "\r\n") == 0) start += 2;  // blank lines before a request
      const size_t end = c.in.find("\r\n\r\n", start);
      if (end == std::string::npos) {
        const size_t lines = static_cast<size_t>(std::count(c.in.begin(), c.in.end(), '\n'));
        // Checked while the head is incomplete, so one that never ends is refused too. The one
        // extra line is the request line.
        if (c.in.size() - start > limits.headerBytes || lines > size_t(limits.headerLines) + 1) {
          refuse(c, 431, "the request's headers are too many or too long");
          return -1;
        }
        return 0;
      }
      if (end - start > limits.headerBytes) {
        refuse(c, 431, "the request's headers are too long");
        return -1;
      }
      HttpRequest request;
      std::vector<std::string> lines;
      // `end` is where the last header line's own line end begins, so going on to end + 2 takes in
      // that line and leaves out the blank one.
      for (size_t at = start; at < end + 2;) {
        const size_t next = c.in.find("\r\n", at);
        lines.push_back(c.in.substr(at, next - at));
        at = next + 2;
      }
      // Drops the head with its blank line and any blank lines before it, so `in` now begins with
      // the body.
      c.in.erase(0, end + 4);
      if (lines.size() - 1 > size_t(limits.headerLines)) {
        refuse(c, 431, "the request has more than " + std::to_string(limits.headerLines) +
                           " header lines");
        return -1;
      }
      const std::string& first = lines.front();
      const size_t space1 = first.find(' ');
      // A missing first space carries npos over, so one test below catches none and one; a third
      // space is refused as well.
      const size_t space2 = space1 == std::string::npos ? space1 : first.find(' ', space1 + 1);
      if (space2 == std::string::npos || first.find(' ', space2 + 1) != std::string::npos) {
        refuse(c, 400, "the request line is not METHOD TARGET HTTP/1.1");
        return -1;
      }
      request.method = first.substr(0, space1);
      request.target = first.substr(space1 + 1, space2 - space1 - 1);
      const std::string version = first.substr(space2 + 1);
      // The target must begin with '/', so a full URL or "*" is refused. Bytes above 0x7f pass.
      if (!token(request.method) || request.target.empty() || request.target.front() != '/' ||
          std::any_of(request.target.begin(), request.target.end(),
                      [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; })) {
        refuse(c, 400, "the request line is not METHOD TARGET HTTP/1.1");
        return -1;
      }
      if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        refuse(c, version.rfind("HTTP/", 0) == 0 ? 505 : 400,
               "the view speaks HTTP/1.1 and 1.0, not \"" + version + "\"");
        return -1;
      }
      const size_t question = request.target.find('?');
      // Path and query are kept as sent, still percent-encoded; queryValue() decodes the values it
      // returns.
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        const std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : trimmed(line.substr(colon + 1));
        // No folded lines, no spaces before the colon, no control bytes.
        if (!token(name) || std::any_of(value.begin(), value.end(), [](char ch) {
              return (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f;
            })) {
          refuse(c, 400, "header line " + std::to_string(i) + " is not NAME: VALUE");
          return -1;
        }
        request.headers.emplace_back(name, value);
      }
      const bool v11 = version == "HTTP/1.1";
      // HTTP/1.0 requests may come without a Host header.
      if (v11 && request.headerCount("Host") != 1) {
        refuse(c, 400, request.headerCount("Host") == 0 ? "the request has no Host header"
                                                        : "the request has more than one Host header");
        return -1;
      }
      const std::string connectionHeader = request.header("Connection");
      // HTTP/1.1 keeps the connection unless told to close it; 1.0 closes it unless told to keep
      // it.
      c.keepAlive = v11 ? !listHolds(connectionHeader, "close")
                        : listHolds(connectionHeader, "keep-alive");
      const size_t lengths = request.headerCount("Content-Length");
      if (request.headerCount("Transfer-Encoding") > 0) {
        // Two statements of the body's length would leave open where the next request in the
        // buffer begins.
        if (lengths > 0 || !v11) {
          refuse(c, 400, "a request with Transfer-Encoding takes no Content-Length, and needs HTTP/1.1");
          return -1;
        }
        if (request.headerCount("Transfer-Encoding") != 1 ||
            lower(request.header("Transfer-Encoding")) != "chunked") {
          refuse(c, 501, "the only transfer encoding taken is chunked");
          return -1;
        }
        c.chunked = true;
      } else if (lengths > 0) {
        std::string length;
        for (const auto& [name, value] : request.headers) {
          if (lower(name) != "content-length") continue;
          // Eighteen digits always fit in 64 bits, so stoull() cannot throw. Repeated headers pass
          // if their text is the same: "5" twice is taken, "5" and "05" are not.
          if (value.empty() || value.size() > 18 ||
              !std::all_of(value.begin(), value.end(),
                           [](char ch) { return ch >= '0' && ch <= '9'; }) ||
              (!length.empty() && value != length)) {
            refuse(c, 400, "Content-Length must be one whole number of bytes, not \"" + value +
                               "\"");
            return -1;
          }
          length = value;
        }
        c.contentLength = std::stoull(length);
        if (c.contentLength > limits.bodyBytes) {
          refuse(c, 413, "the request body is too large: " + length + " bytes, " +
                             std::to_string(limits.bodyBytes) + " at most");
          return -1;
        }
      }
      // The client may be holding its body back until it is told to go on. This comes after the
      // checks on the head, so a body declared too large is refused before it is sent.
      if ((c.chunked || c.contentLength > 0) && listHolds(request.header("Expect"), "100-continue")) {
        const char* go = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] const ssize_t sent =
            ::send(c.fd, go, std::strlen(go), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      c.request = std::move(request);
      c.headersDone = true;
    }
    if (c.chunked) {
      size_t used = 0;
      const int got = chunkedBody(c.in, limits.bodyBytes, limits.headerBytes, c.request.body, used);
      if (got == -1) {
        refuse(c, 413, "the request body is too large: " + std::to_string(limits.bodyBytes) +
                           " bytes at most");
        return -1;
      }
      if (got == -2) {
        refuse(c, 400, "the chunked request body is malformed");
        return -1;
      }
      // Chunk extensions are not body bytes: the framing has its own bound.
      if (got == 0 && c.in.size() > 2 * limits.bodyBytes + limits.headerBytes) {
        refuse(c, 413, "the chunked request body is too large with its framing");
        return -1;
      }
      if (got == 0) return 0;
      c.in.erase(0, used);
      return 1;
    }
    if (c.in.size() < c.contentLength) return 0;
    c.request.body = c.in.substr(0, c.contentLength);
    // Bytes beyond the body stay in `in`: they are the start of the next request, parsed when the
    // connection comes back.
    c.in.erase(0, c.contentLength);
    return 1;
  };

  auto dispatch = [&](std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> hold(mutex);
    // Entered before a worker can take the job, so stop() finds the socket from then on.
    answering.insert(c->fd);
    jobs.push_back(std::move(c));
    jobReady.notify_one();
  };

  auto close = [&](std::unique_ptr<Connection>& c) {
    ::close(c->fd);
    --open;
    c.reset();
  };

  while (!ending) {
    polled.clear();
    // The order is relied on below: the pipe is entry 0, the listener entry 1, and reading[i] is
    // entry i + 2.
    polled.push_back({wakeRead, POLLIN, 0});
    polled.push_back({listener, POLLIN, 0});
    Clock::time_point next = Clock::now() + 1s;
    for (const auto& c : reading) {
      polled.push_back({c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
    }
    // The cast cuts fractions of a millisecond off; the 1 added below makes up for it, so the poll
    // does not wake just before a deadline and spin.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait.count() + 1, 0)));
    if (ending) break;

    const Clock::time_point now = Clock::now();
    // Connections that leave are only nulled in this loop, and new ones are added after it;
    // erasing or adding here would break the match with `polled`.
    for (size_t i = 0; i < reading.size(); ++i) {
      std::unique_ptr<Connection>& c = reading[i];
      const short events = polled[i + 2].revents;
      if (events & (POLLIN | POLLHUP | POLLERR)) {
        bool gone = false;
        // A bounded read a round, so that one fast sender starves nobody.
        for (int round = 0; round < 4; ++round) {
          const ssize_t got = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got > 0) {
            if (c->draining) {
              c->drained += static_cast<size_t>(got);
              // A refused client may send 1 MiB more before it is cut off.
              if (c->drained > (1u << 20)) gone = true;
            } else {
              c->in.append(chunk, static_cast<size_t>(got));
            }
            // A short read means the socket is probably empty. If not, the next poll reports it
            // again, as it does after four full reads (64 KiB).
            if (static_cast<size_t>(got) < sizeof chunk) break;
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
          break;
        }
        if (gone) {
          close(c);
          continue;
        }
        if (!c->draining) {
          const int parsed = parse(*c);
          if (parsed == 1) {
            dispatch(std::move(c));
            continue;
          }
        }
      }
      if (now >= c->deadline) {
        // A client that began a request is told why it ends; an idle connection, or one done
        // draining, is just closed. refuse() sets a new deadline, so the 408 has its own second of
        // draining.
        if (!c->draining && (!c->in.empty() || c->headersDone))
          refuse(*c, 408, "the request did not arrive in time");
        else
          close(c);
      }
    }
    std::erase_if(reading, [](const auto& c) { return c == nullptr; });

    if (polled[0].revents & POLLIN) {
      char drain[64];
      // The pipe is emptied before `returned` is taken. finish() queues first and wakes after, so
      // a connection that misses the swap leaves its byte for the next poll; in the other order it
      // could wait unnoticed.
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    // Connections answered and kept alive come back with a fresh deadline;
    // a request they already hold is answered at once.
    std::deque<std::unique_ptr<Connection>> back;
    {
      std::lock_guard<std::mutex> hold(mutex);
      back.swap(returned);
    }
    for (auto& c : back) {
      c->deadline = Clock::now() + limits.requestTime;
      c->headersDone = false;
      c->chunked = false;
      c->contentLength = 0;
      c->request = {};
      // The poll reports only what is still in the socket, so a request already in the buffer
      // would otherwise wait for more bytes.
      if (!c->in.empty()) {
        const int parsed = parse(*c);
        if (parsed == 1) {
          dispatch(std::move(c));
          continue;
        }
      }
      reading.push_back(std::move(c));
    }

    if (polled[1].revents & POLLIN) {
      // At most 64 a pass, so a rush of new clients does not hold up those being read; the rest
      // stay queued for the next poll.
      for (int accepted = 0; accepted < 64; ++accepted) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // `open` counts connections being read, answered and streamed alike, since it falls only
        // when a socket is closed.
        if (open >= limits.connections) {
          ::close(fd);  // beyond the limit: refused as it comes, costing nothing
          continue;
        }
        // Head and body go out in separate sends; with Nagle's algorithm a small body could wait
        // for the head's acknowledgement.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ++open;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->deadline = Clock::now() + limits.requestTime;
        reading.push_back(std::move(c));
      }
    }
  }
  for (auto& c : reading) close(c);
  ::close(listener);
  // Keeps the destructor from closing the number again.
  listener = -1;
}

void HttpServer::work() {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock<std::mutex> hold(mutex);
      jobReady.wait(hold, [&] { return !jobs.empty() || ending; });
      // Returns only with the queue empty: after a stop the workers first take out each waiting
      // job and close it below.
      if (jobs.empty()) return;
      connection = std::move(jobs.front());
      jobs.pop_front();
    }
    if (ending) {
      forget(connection->fd);
      continue;
    }
    answer(std::move(connection));
  }
}

bool HttpServer::send(Connection& connection, const std::string& bytes) {
  return writeAll(connection.fd, bytes.data(), bytes.size(), limits.writeTime, ending);
}

// Runs the handler on a worker and turns a std::exception it throws into a 500. Plain answers and
// streams go on to respond() here, deferred ones on a thread of their own.
void HttpServer::answer(std::unique_ptr<Connection> connection) {
  HttpResponse response;
  try {
    response = handler(connection->request);
  } catch (const std::exception& error) {
    response = refusal(500, error.what());
  }
  // `streaming` counts both streams and deferred answers, so they share one limit. The refusal
  // replaces the whole response, and with it the stream or deferred job.
  if ((response.stream || response.later) && streaming >= limits.streams)
    response = refusal(503, "already " + std::to_string(limits.streams) + " streams");
  if (response.later) {
    // Answered on a thread of its own, so that waiting holds no worker.
    auto later = std::move(response.later);
    // spawn() takes a std::function, whose callable must be copyable, which a captured unique_ptr
    // would prevent. The plain pointer gets its owner back as the thread's first act.
    Connection* held = connection.release();
    spawn([this, held, later = std::move(later)] {
      std::unique_ptr<Connection> connection(held);
      HttpResponse answer;
      try {
        answer = later();
      } catch (const std::exception& error) {
        answer = refusal(500, error.what());
      }
      // A deferred answer is sent whole: with these cleared, respond() starts no second thread
      // from this one.
      answer.stream = nullptr;
      answer.later = nullptr;
      respond(std::move(connection), std::move(answer));
    });
    return;
  }
  respond(std::move(connection), std::move(response));
}

void HttpServer::respond(std::unique_ptr<Connection> connection, HttpResponse response) {
  // A refused stream, or a client that asked, ends its connection.
  const bool keep = connection->keepAlive && response.status != 503 && !response.stream;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // A stream's length is not known beforehand, so it has no Content-Length and its end is marked
  // by closing the connection.
  if (!response.stream) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // A HEAD request gets the same head, with the length its body would have, but not the body.
  const bool headOnly = connection->request.method == "HEAD";
  if (!send(*connection, head) || (!headOnly && !send(*connection, response.body))) {
    forget(connection->fd);
    return;
  }
  if (response.stream) {
    // Only the number goes to the stream's thread. Dropping the Connection frees its buffers and
    // leaves the socket open; forget() closes it when the stream ends.
    const int fd = connection->fd;
    connection.reset();
    spawn([this, fd, body = std::move(response.stream)] {
      HttpStream out(fd, limits.writeTime, ending);
      try {
        body(out);
      } catch (...) {
        // a stream that fails ends alone
      }
      ::shutdown(fd, SHUT_WR);
      forget(fd);
    });
    return;
  }
  if (!keep || ending) {
    ::shutdown(connection->fd, SHUT_WR);
    forget(connection->fd);
    return;
  }
  finish(std::move(connection));
}

// Moves the connection from the answered to the returned ones under one lock, so it is in neither
// only while nobody can look. After this call it belongs to readLoop().
void HttpServer::finish(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    answering.erase(connection->fd);
    returned.push_back(std::move(connection));
  }
  wake();
}

void HttpServer::spawn(std::function<void()> job) {
  // Counted before the thread exists, so that answer() counts it from now on, not from when it
  // first runs.
  ++streaming;
  // Shared by the thread and its list entry, because the entry may move within the vector while
  // the thread runs.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> hold(mutex);
  // Threads that have ended are joined as new ones start.
  std::erase_if(streams, [](StreamThread& s) {
    // Joining happens under the mutex, so it must not wait for a running job, which may need that
    // same mutex in forget() or finish(). `done` is the thread's last act, so such a join returns
    // almost at once.
    if (!*s.done) return false;
    s.thread.join();
    return true;
  });
  streams.push_back({std::thread([this, done, job = std::move(job)] {
                       job();
                       --streaming;
                       *done = true;
                     }),
                     done});
}
