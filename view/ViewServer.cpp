/*
 * Turns HTTP requests into calls on one shared LiveCamera and sends back its frames and state. A
 * request passes the pre-routing checks, then its route; guarded turns exceptions into JSON
 * errors, and the error handler fills in refusals that have no body yet. Frames are held by
 * shared_ptr, so a reply keeps its frame while the camera moves on. Streams occupy a pool thread
 * for as long as they last, which is why viewers are counted apart from workers. The constructor
 * registers the routes, bind must come before serve, and stop is called from another thread while
 * serve blocks.
 */
#include "ViewServer.h"

#include <httplib.h>

#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Veltrane/Images.h"
#include "Veltrane/Json.h"
#include "ViewPage.h"

namespace {
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// A refusal of the view itself, with the status it answers with.
struct Refusal {
  // The HTTP status travels with the error because statusOf knows just a few keys: a 403 or 503
  // raised here would otherwise become 400.
  int status;
  veltrane::Error error;
};

// The caller passes its own __LINE__, so the error points at the throw; __LINE__ taken in here
// would name this function for every refusal.
Refusal refusal(int status, const char* key, const std::string& text, long line) {
  return {status, veltrane::Error(text, key, __FILE__, line)};
}

// The status a refusal of the library answers with: what the request named
// does not exist, is busy, or was otherwise wrong.
int statusOf(const veltrane::Error& error) {
  // A key not listed falls through to 400, so a new library error that means "missing" or "busy"
  // needs its own entry here.
  const std::string& key = error.key();
  if (key == "noSuchCameraE" || key == "noSuchDriverE") return 404;
  if (key == "driverBusyE" || key == "cameraBusyE") return 409;
  return 400;
}

// no-store keeps the browser from answering a later poll of the same URL with an old state.
void sendJson(httplib::Response& res, const ordered_json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump() + "\n", "application/json");
}

// The JSON form of an error, with the line the program would print.
void sendError(httplib::Response& res, int status, const veltrane::Error& error) {
  // The message is added to the fields toJson gives, and the whole is nested under "error".
  // stateOf builds the same form for a failed camera, so a client can read both alike; change them
  // together.
  ordered_json body = veltrane::toJson(error);
  body["message"] = std::string("veltrane: ") + error.what();
  sendJson(res, {{"error", body}}, status);
}

// Connections served by a fixed number of threads; when all are busy and
// a few more wait, the accepting thread waits too, so that further
// connections stay in the system's listen queue instead of in memory.
class BoundedPool : public httplib::TaskQueue {
public:
  // The limit on waiting jobs equals the number of workers: with 48, 48 jobs run, 48 wait, and the
  // next enqueue blocks. The threads start in the constructor's body, when the members they use
  // are already initialised.
  explicit BoundedPool(int workers) : waitingLimit(static_cast<size_t>(workers)) {
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> hold(mutex);
    // The ending flag is part of the condition so that an accepting thread blocked on a full queue
    // wakes at shutdown; otherwise it would wait for room that may never come.
    roomLeft.wait(hold, [&] { return jobs.size() < waitingLimit || ending; });
    jobs.push_back(std::move(job));
    jobReady.notify_one();
  }

  void shutdown() override {
    {
      // The flag is set under the mutex: set outside it, a worker could test the condition, miss
      // the change and the notification, and sleep on while join waits for it.
      std::lock_guard<std::mutex> hold(mutex);
      ending = true;
    }
    jobReady.notify_all();
    roomLeft.notify_all();
    // Returns once the workers have run the jobs still queued and left work(), so a long job
    // delays shutdown by as long as it runs.
    for (std::thread& thread : threads) thread.join();
  }

private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(mutex);
        // A worker wakes for a job or for the end. Jobs are looked at first, so those already
        // accepted are still run after ending is set.
        jobReady.wait(hold, [&] { return !jobs.empty() || ending; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        roomLeft.notify_one();
      }
      // Runs outside the lock; held here, it would let one stream stop the other workers and
      // enqueue for its whole length.
      job();
    }
  }

  const size_t waitingLimit;
  // Guards jobs and ending. The threads vector needs no lock, as the workers never touch it.
  std::mutex mutex;
  std::condition_variable jobReady;
  std::condition_variable roomLeft;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  bool ending = false;
};

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "::1".
std::string hostPart(const std::string& header) {
  // An IPv6 address has colons of its own, so the brackets mark its end: in "[::1]:8080" the
  // bracket closes at index 4, and 3 characters from index 1 give "::1". With no closing bracket
  // the rest of the header is taken.
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    return header.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // Without a port, find gives npos and the whole header is returned; an empty header gives an
  // empty name.
  return header.substr(0, header.find(':'));
}

// Answers every failure of a request with its JSON error; nothing a request
// does ends the program.
template <class Handler>
httplib::Server::Handler guarded(Handler handler) {
  // The handler is copied into the lambda because it is called long after routes() has returned.
  // Refusal is a plain struct, not a std::exception, so it needs its own catch to keep its status.
  return [handler](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const Refusal& refused) {
      sendError(res, refused.status, refused.error);
    } catch (const veltrane::Error& error) {
      sendError(res, statusOf(error), error);
    } catch (const std::exception& error) {
      sendError(res, 500, veltrane::Error(error.what(), "", __FILE__, __LINE__));
    }
  };
}

// The last argument of parse turns exceptions off, so bad JSON comes back as a discarded value and
// is answered with 400, not 500. An empty body counts as {} only where the route allows it.
ordered_json parseBody(const httplib::Request& req, bool bodyOptional) {
  if (req.body.empty() && bodyOptional) return ordered_json::object();
  ordered_json body = ordered_json::parse(req.body, nullptr, false);
  if (body.is_discarded())
    throw refusal(400, "badRequestE", "the request body is not JSON", __LINE__);
  if (!body.is_object())
    throw refusal(400, "badRequestE", "the request body is not a JSON object", __LINE__);
  return body;
}

// One value for every channel or one a channel, as numbers a float holds.
std::vector<float> channelValues(const std::string& name, const ordered_json& value) {
  std::vector<float> values;
  auto take = [&](const ordered_json& item) {
    // Written as a negated <= so that NaN is refused too. 1e39 fits a double but exceeds FLT_MAX,
    // about 3.4e38, and converting it to float would be undefined.
    if (!item.is_number() || !(std::fabs(item.get<double>()) <= FLT_MAX))
      throw refusal(400, "badRequestE", "\"" + name + "\" takes numbers, not " + item.dump(),
                    __LINE__);
    values.push_back(static_cast<float>(item.get<double>()));
  };
  if (value.is_array()) {
    // One to three items pass: 2 and [2] both give one value, [1, 1.5, 2] gives three. The count
    // is not compared with the camera's channels here.
    if (value.empty() || value.size() > 3)
      throw refusal(400, "badRequestE",
                    "\"" + name + "\" takes one value for every channel or one a channel",
                    __LINE__);
    for (const ordered_json& item : value) take(item);
  } else {
    take(value);
  }
  return values;
}

// Settings the body doesn't name keep the defaults of LiveSettings. One bad entry throws, so a
// body is taken whole or not at all.
LiveSettings settingsOf(const ordered_json& body) {
  LiveSettings settings;
  for (const auto& [name, value] : body.items()) {
    if (name == "gain") {
      settings.gain = channelValues(name, value);
    } else if (name == "offset") {
      settings.offset = channelValues(name, value);
    } else if (name == "Speed") {
      // As text, so that the camera's own check of the value answers.
      if (value.is_string())
        settings.speed = value.get<std::string>();
      else if (value.is_number())
        settings.speed = value.dump();
      else
        throw refusal(400, "badRequestE", "\"Speed\" takes a whole number, not " + value.dump(),
                      __LINE__);
    } else if (name == "File" || name == "Header") {
      // Names that exist but may not be set get 403 and a reason, apart from the 400 for unknown
      // names.
      throw refusal(403, "notSettableE",
                    "the camera's \"" + name +
                        "\" is not settable from the live view: no request names a file",
                    __LINE__);
    } else {
      throw refusal(400, "badRequestE",
                    "unknown setting \"" + name + "\"; the settings are gain, offset and Speed",
                    __LINE__);
    }
  }
  return settings;
}

std::string text(const ordered_json& body, const char* name, bool required) {
  // null counts as absent. For a required name, null is therefore answered as missing and "" as
  // not a name; for an optional one, absent, null and "" all give an empty string.
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) {
    if (required)
      throw refusal(400, "badRequestE", std::string("the request needs \"") + name + "\"",
                    __LINE__);
    return {};
  }
  if (!found->is_string() || (required && found->get<std::string>().empty()))
    throw refusal(400, "badRequestE",
                  std::string("\"") + name + "\" takes a name, not " + found->dump(), __LINE__);
  return found->get<std::string>();
}

void frameHeaders(httplib::Response& res, const LiveFrame& frame) {
  // The frame URLs stay the same while the picture changes, so a cached reply would show an old
  // frame under old numbers.
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Index", std::to_string(frame.index));
  res.set_header("X-Elapsed-Ms", std::to_string(frame.elapsedMs));
  res.set_header("X-Sequence", std::to_string(frame.sequence));
  res.set_header("X-Settings", std::to_string(frame.settings));
}

ordered_json stateOf(const LiveCamera& live) {
  ordered_json state = ordered_json::object();
  // The values come from separate calls with no lock held across them, so they may belong to
  // different moments. That is why the frame entry names its own camera, which can differ from the
  // selected one just after a change.
  const std::optional<veltrane::CameraInfo> camera = live.current();
  state["camera"] = camera ? veltrane::toJson(*camera) : ordered_json(nullptr);
  state["running"] = live.running();
  state["fps"] = live.fps();
  state["clock"] = live.virtualClock() ? "virtual" : "system";
  const std::shared_ptr<const LiveFrame> frame = live.frames().latest();
  if (frame)
    state["frame"] = {{"index", frame->index},
                      {"elapsedMs", frame->elapsedMs},
                      {"sequence", frame->sequence},
                      {"settings", frame->settings},
                      {"camera", frame->camera.name}};
  else
    state["frame"] = nullptr;
  // "error" is null when there is no failure, as "camera" and "frame" are when empty: the keys are
  // present in every reply, and a client tests the value.
  if (const std::optional<veltrane::Error> failure = live.failure()) {
    ordered_json error = veltrane::toJson(*failure);
    error["message"] = std::string("veltrane: ") + failure->what();
    state["error"] = error;
  } else {
    state["error"] = nullptr;
  }
  return state;
}
}  // namespace

ViewServer::ViewServer(LiveCamera& live, const ViewLimits& limits)
    : live(live), limits(limits), server(std::make_unique<httplib::Server>()) {
  // The library calls this when it starts to listen and then owns the pool, so the worker threads
  // start in serve(), not here. workers is captured by value since the constructor's parameter may
  // be gone by then.
  server->new_task_queue = [workers = limits.workers] { return new BoundedPool(workers); };
  server->set_payload_max_length(limits.bodyBytes);
  routes();
}

// Defined here, where httplib::Server is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
ViewServer::~ViewServer() = default;

bool ViewServer::loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int ViewServer::bind(const std::string& host, int port) {
  loopbackOnly = loopback(host);
  // The two library calls report differently, a port number or a bool; both are brought to one
  // form, the bound port or -1. Port 0 returns the port the system chose.
  const int bound = port == 0 ? server->bind_to_any_port(host)
                              : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0)
    throw veltrane::Error("cannot listen on " + host + ":" + std::to_string(port) +
                              ": the address is in use or not one of this machine's",
                          "listenE", __FILE__, __LINE__);
  return bound;
}

// Blocks the calling thread until stop(), and needs a successful bind first.
void ViewServer::serve() { server->listen_after_bind(); }

void ViewServer::stop() { server->stop(); }

void ViewServer::routes() {
  httplib::Server& http = *server;

  // Every request: on the loopback address only pages of this machine may
  // call (a page elsewhere could otherwise reach it through a name that
  // resolves to 127.0.0.1), and changes come as JSON, which another site's
  // page cannot send without the browser asking first.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The port is dropped before the comparison: "localhost:8080" passes as "localhost", while
    // "example.org:8080" gets 403. A request without a Host header gives an empty name and is
    // refused as well.
    if (loopbackOnly && !loopback(hostPart(req.get_header_value("Host")))) {
      sendError(res, 403, veltrane::Error("the live view answers only to this machine's "
                                          "loopback address, not to \"" +
                                              req.get_header_value("Host") + "\"",
                                          "forbiddenHostE", __FILE__, __LINE__));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the start of the type is compared, so "application/json; charset=utf-8" passes. The
    // rule covers freeze and resume too, even when they are sent with no body.
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      sendError(res, 415, veltrane::Error("requests that change the camera are JSON, with "
                                          "Content-Type: application/json",
                                          "mediaTypeE", __FILE__, __LINE__));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Statuses the library sets itself (no such page, body too large) get a
  // JSON error too.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
    // A body already there is the JSON written by guarded or by the pre-routing checks; replacing
    // it would lose the specific key and message.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string text = "request refused with status " + std::to_string(res.status);
    std::string key = "badRequestE";
    if (res.status == 404) {
      text = "no such page: " + req.path;
      key = "notFoundE";
    } else if (res.status == 413) {
      text = "the request body is too large";
      key = "bodyTooLargeE";
    }
    const int status = res.status;
    sendError(res, status, veltrane::Error(text, key, __FILE__, __LINE__));
    return httplib::Server::HandlerResponse::Handled;
  }));

  auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(viewPage(), "text/html; charset=utf-8");
  };
  http.Get("/", page);
  http.Get("/index.html", page);

  // Throws when there is no frame yet, so it may be called only inside guarded. The handlers
  // capture it by value, as this local ends with routes().
  auto latest = [this] {
    std::shared_ptr<const LiveFrame> frame = live.frames().latest();
    if (!frame)
      throw refusal(503, "noFrameE", "no frame has been made yet", __LINE__);
    return frame;
  };

  http.Get("/frame.png", guarded([latest](const httplib::Request&, httplib::Response& res) {
    const std::shared_ptr<const LiveFrame> frame = latest();
    // The PNG is encoded anew for each request, on the request's own thread, whereas the JPEG is
    // stored ready in the frame. Encoding comes before the headers, so a failure leaves no frame
    // headers on the error reply.
    const std::vector<unsigned char> png =
        veltrane::encodePng(veltrane::frameImage(frame->camera, frame->bytes, "frame.png"));
    frameHeaders(res, *frame);
    res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
  }));
  http.Get("/frame.jpg", guarded([latest](const httplib::Request&, httplib::Response& res) {
    const std::shared_ptr<const LiveFrame> frame = latest();
    frameHeaders(res, *frame);
    res.set_content(reinterpret_cast<const char*>(frame->jpeg.data()), frame->jpeg.size(),
                    "image/jpeg");
  }));
  http.Get("/frame.raw", guarded([latest](const httplib::Request&, httplib::Response& res) {
    const std::shared_ptr<const LiveFrame> frame = latest();
    frameHeaders(res, *frame);
    // The body is bare sample bytes with no header of its own, so a client needs these four values
    // to lay out the picture.
    res.set_header("X-Width", std::to_string(frame->camera.width));
    res.set_header("X-Height", std::to_string(frame->camera.height));
    res.set_header("X-Depth", std::to_string(frame->camera.depth));
    res.set_header("X-Channels", std::to_string(frame->camera.channels()));
    res.set_content(reinterpret_cast<const char*>(frame->bytes.data()), frame->bytes.size(),
                    "application/octet-stream");
  }));

  http.Get("/stream.mjpg", guarded([this](const httplib::Request&, httplib::Response& res) {
    // Counting first and testing after makes the check one atomic step, so two requests cannot
    // both take the last place. With a limit of 32, the 33rd sees 33, gives its place back and is
    // refused. An accepted stream gives its place back in the release callback at the end, whether
    // it ended well or not.
    if (++viewers > limits.viewers) {
      --viewers;
      throw refusal(503, "tooManyViewersE",
                    "already " + std::to_string(limits.viewers) +
                        " viewers; close one and try again",
                    __LINE__);
    }
    // Holds the sequence of the last frame sent. It is shared because the provider runs again and
    // again after this handler has returned, and it must keep its value between those calls.
    auto seen = std::make_shared<std::uint64_t>(0);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "multipart/x-mixed-replace; boundary=veltraneframe",
        [this, seen](size_t, httplib::DataSink& sink) {
          // Always the newest frame: a viewer slower than the camera skips
          // frames, and one that stops reading times out alone.
          const std::shared_ptr<const LiveFrame> frame =
              live.frames().waitNewer(*seen, 250ms);
          // Tested before the frame, so a closed board ends the stream even if the wait returned a
          // frame.
          if (live.frames().closed()) {
            sink.done();
            return true;
          }
          // Returning true with nothing written makes the library call the provider again, so the
          // wait starts over; false would drop the viewer.
          if (!frame) return true;  // frozen: keep the connection
          *seen = frame->sequence;
          // Content-Length lets the browser find the end of the JPEG without searching its bytes
          // for the boundary.
          const std::string head =
              "--veltraneframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
              std::to_string(frame->jpeg.size()) +
              "\r\nX-Frame-Index: " + std::to_string(frame->index) +
              "\r\nX-Elapsed-Ms: " + std::to_string(frame->elapsedMs) +
              "\r\nX-Sequence: " + std::to_string(frame->sequence) + "\r\n\r\n";
          // The writes stop at the first that fails, and the false result ends this stream. The
          // last "\r\n" must follow the image so that the next boundary starts on a line of its
          // own.
          return sink.write(head.data(), head.size()) &&
                 sink.write(reinterpret_cast<const char*>(frame->jpeg.data()),
                            frame->jpeg.size()) &&
                 sink.write("\r\n", 2);
        },
        [this](bool) { --viewers; });
  }));

  http.Get("/api/cameras", guarded([this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, veltrane::toJson(live.cameras()));
  }));
  http.Get("/api/state", guarded([this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, stateOf(live));
  }));
  http.Post("/api/select", guarded([this](const httplib::Request& req, httplib::Response& res) {
    const ordered_json body = parseBody(req, false);
    // Unknown keys are refused so that a misspelt "driver" is reported instead of being taken as
    // no driver given.
    for (const auto& [name, value] : body.items())
      if (name != "camera" && name != "driver")
        throw refusal(400, "badRequestE",
                      "unknown key \"" + name + "\"; a selection takes camera and driver",
                      __LINE__);
    veltrane::OpenOptions selection;
    selection.camera = text(body, "camera", true);
    selection.driver = text(body, "driver", false);
    live.select(selection);
    sendJson(res, stateOf(live));
  }));
  http.Post("/api/settings", guarded([this](const httplib::Request& req, httplib::Response& res) {
    // Parsing and checking finish before change is called, so a refused body leaves the camera as
    // it was.
    const std::uint64_t number = live.change(settingsOf(parseBody(req, false)));
    ordered_json state = stateOf(live);
    // The number change returned stands at the top level, beside the one inside "frame": the
    // latest frame may still be one made before this change.
    state["settings"] = number;
    sendJson(res, state);
  }));
  http.Post("/api/freeze", guarded([this](const httplib::Request& req, httplib::Response& res) {
    // Called for its check alone: the result is dropped and keys are ignored, but a body that
    // isn't a JSON object is refused before the camera is touched.
    parseBody(req, true);
    live.freeze();
    sendJson(res, stateOf(live));
  }));
  http.Post("/api/resume", guarded([this](const httplib::Request& req, httplib::Response& res) {
    parseBody(req, true);
    live.resume();
    sendJson(res, stateOf(live));
  }));
}
