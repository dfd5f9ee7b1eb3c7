/*
 * Answers the live view's HTTP requests: one handler checks the Host header, path, method and
 * media type, then passes the request to a function that reads frames from the camera's board or
 * changes the camera. Request values are checked in full before the camera is touched, and the
 * ranges used for that are the ones the page is told. Streams and answers that wait are returned
 * as functions, which run after the handler has ended. Requests share the count of viewers and the
 * flag of a running burst, and both are given back by destructors.
 */
#include "ViewServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
  int status;
  veltrane::Error error;
  std::string allow = {};  // for 405
};

// The caller passes its own __LINE__, so that the error names the place that refused and not this
// helper.
Refusal refusal(int status, const char* key, const std::string& text, long line) {
  return {status, veltrane::Error(text, key, __FILE__, line)};
}

// The status a refusal of the library answers with: what the request named
// does not exist, is busy, or was otherwise wrong.
int statusOf(const veltrane::Error& error) {
  const std::string& key = error.key();
  if (key == "noSuchCameraE" || key == "noSuchDriverE") return 404;
  if (key == "driverBusyE" || key == "cameraBusyE") return 409;
  return 400;
}

// Every answer: no other site may frame the page and work it through the
// frame, nor read an answer as another type.
void common(HttpResponse& res) {
  res.set("Cache-Control", "no-store");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
}

HttpResponse json(const ordered_json& body, int status = 200) {
  HttpResponse res = HttpResponse::text(status, body.dump() + "\n", "application/json");
  common(res);
  return res;
}

// The JSON form of an error, with the line the program would print.
HttpResponse errorAnswer(int status, const veltrane::Error& error) {
  ordered_json body = veltrane::toJson(error);
  body["message"] = std::string("veltrane: ") + error.what();
  return json({{"error", body}}, status);
}

// What the HTTP layer refuses itself, in the same form.
HttpResponse transportRefusal(int status, const std::string& why) {
  const char* key = "badRequestE";
  if (status == 413) key = "bodyTooLargeE";
  if (status == 431) key = "headersTooLargeE";
  if (status == 408) key = "requestTimeoutE";
  if (status == 501) key = "notImplementedE";
  if (status == 503) key = "tooManyViewersE";
  if (status == 500) key = "internalE";
  return errorAnswer(status, veltrane::Error(why, key, __FILE__, __LINE__));
}

ordered_json parseBody(const HttpRequest& req, bool bodyOptional) {
  if (req.body.empty() && bodyOptional) return ordered_json::object();
  // Parsed with exceptions off: broken JSON comes back as a discarded value and is refused with
  // 400, where a parse exception would reach route() and become a 500.
  ordered_json body = ordered_json::parse(req.body, nullptr, false);
  if (body.is_discarded())
    throw refusal(400, "badRequestE", "the request body is not JSON", __LINE__);
  if (!body.is_object())
    throw refusal(400, "badRequestE", "the request body is not a JSON object", __LINE__);
  return body;
}

std::string compact(double value) {
  // Six significant digits without trailing zeros, so that limits read as people write them: 64
  // gives "64", not "64.000000".
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// One value for every channel or one a channel, each within `range`.
std::vector<float> channelValues(const std::string& name, const ordered_json& value,
                                 size_t channels, ControlRange range) {
  std::vector<float> values;
  auto take = [&](const ordered_json& item) {
    if (!item.is_number() || !std::isfinite(item.get<double>()))
      throw refusal(400, "badRequestE", "\"" + name + "\" takes numbers, not " + item.dump(),
                    __LINE__);
    // Compared as a double, before it is narrowed to float, so that rounding cannot bring a value
    // just outside the range into it.
    const double number = item.get<double>();
    if (number < range.low || number > range.high)
      throw refusal(400, "outOfRangeE",
                    "\"" + name + "\" takes " + compact(range.low) + " … " + compact(range.high) +
                        ", not " + compact(number),
                    __LINE__);
    values.push_back(static_cast<float>(number));
  };
  if (value.is_array()) {
    if (value.empty() || value.size() > 3)
      throw refusal(400, "badRequestE",
                    "\"" + name + "\" takes one value for every channel or one a channel",
                    __LINE__);
    for (const ordered_json& item : value) take(item);
  } else {
    take(value);
  }
  // A single value is passed on as one, whatever the camera has. For a camera of three channels, 1
  // or 3 values pass and 2 are refused with the library's own error type, which statusOf() turns
  // into a 400.
  if (values.size() != 1 && values.size() != channels)
    throw veltrane::hostError("channelCountE",
                              name + ": " + std::to_string(values.size()) + " values for " +
                                  std::to_string(channels) + " channels",
                              __FILE__, __LINE__);
  return values;
}

// A whole number as the camera's 32-bit integer parameter takes it.
std::string wholeNumber(const std::string& name, const ordered_json& value, ControlRange range) {
  long long number = 0;
  std::string text;
  // A JSON float is neither of the two cases, so 2.0 is refused just as 2.5 is.
  if (value.is_number_integer()) {
    number = value.get<long long>();
    text = value.dump();
  } else if (value.is_string()) {
    text = value.get<std::string>();
    char* end = nullptr;
    errno = 0;
    number = std::strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so anything but the terminator there
    // means the text is more than a number: "12x" stops at the x.
    if (text.empty() || *end != '\0' || errno == ERANGE)
      // As the camera itself refuses it, so that the message is the same.
      return text;
  } else {
    throw refusal(400, "badRequestE", "\"" + name + "\" takes a whole number, not " + value.dump(),
                  __LINE__);
  }
  if (number < range.low || number > range.high)
    throw refusal(400, "outOfRangeE",
                  "\"" + name + "\" takes " + compact(range.low) + " … " + compact(range.high) +
                      ", not " + text,
                  __LINE__);
  // Written out again from the number, so that "+5" sent as text reaches the camera as "5".
  return std::to_string(number);
}

// Checks the whole request before any of it reaches the camera: the first wrong key or value
// throws, and the caller gets no partial settings. A key left out stays empty, and
// LiveCamera::change() leaves that setting alone.
LiveSettings settingsOf(const ordered_json& body, const veltrane::CameraInfo& camera) {
  LiveSettings settings;
  const size_t channels = static_cast<size_t>(camera.channels());
  for (const auto& [name, value] : body.items()) {
    if (name == "gain") {
      settings.gain = channelValues(name, value, channels, gainRange());
    } else if (name == "offset") {
      settings.offset = channelValues(name, value, channels, offsetRange(camera.depth));
    } else if (name == "Speed") {
      settings.speed = wholeNumber(name, value, speedRange());
    } else if (name == "File" || name == "Header") {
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

// A missing key and a null count as the same. When `required` is false an empty string passes too,
// so an empty "driver" gives the same result as none at all.
std::string text(const ordered_json& body, const char* name, bool required) {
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

// One text serves two uses: stream() puts it in the head of each part, and frameHeaders() takes it
// apart for a whole answer. Each field must therefore end in CRLF and have exactly one space after
// its colon.
std::string frameFields(const LiveFrame& frame) {
  return "X-Frame-Index: " + std::to_string(frame.index) +
         "\r\nX-Elapsed-Ms: " + std::to_string(frame.elapsedMs) +
         "\r\nX-Sequence: " + std::to_string(frame.sequence) +
         "\r\nX-Settings: " + std::to_string(frame.settings) +
         "\r\nX-Width: " + std::to_string(frame.camera.width) +
         "\r\nX-Height: " + std::to_string(frame.camera.height) +
         "\r\nX-Depth: " + std::to_string(frame.camera.depth) +
         "\r\nX-Channels: " + std::to_string(frame.camera.channels()) + "\r\n" +
         // With each frame, so that a page never shows one camera's samples
         // under another's filter.
         (frame.camera.colorFilter.empty() ? ""
                                           : "X-Color-Filter: " + frame.camera.colorFilter + "\r\n") +
         (frame.camera.significantBits == 0
              ? ""
              : "X-Significant-Bits: " + std::to_string(frame.camera.significantBits) + "\r\n");
}

void frameHeaders(HttpResponse& res, const LiveFrame& frame) {
  const std::string fields = frameFields(frame);
  for (size_t at = 0; at < fields.size();) {
    const size_t end = fields.find("\r\n", at);
    const std::string line = fields.substr(at, end - at);
    // For "X-Width: 640" the colon is at 7 and the value starts at 9, past the colon and the
    // space.
    const size_t colon = line.find(':');
    res.set(line.substr(0, colon), line.substr(colon + 2));
    at = end + 2;
  }
}

// The controls the page makes for the camera, with the limits this server
// takes: one source for both.
ordered_json controlsOf(const veltrane::CameraInfo& camera) {
  ordered_json controls = ordered_json::array();
  const ControlRange gain = gainRange(), offset = offsetRange(camera.depth),
                     speed = speedRange();
  controls.push_back({{"name", "gain"}, {"kind", "real"}, {"channels", camera.channels()},
                      {"min", gain.low}, {"max", gain.high}, {"step", 0.01},
                      {"value", camera.gain}, {"settable", true}});
  controls.push_back({{"name", "offset"}, {"kind", "real"}, {"channels", camera.channels()},
                      {"min", offset.low}, {"max", offset.high}, {"step", 1},
                      {"value", camera.offset}, {"settable", true}});
  for (const veltrane::Parameter& parameter : camera.parameters) {
    ordered_json control = {{"name", parameter.name}};
    if (const long* number = std::get_if<long>(&parameter.value)) {
      control["kind"] = "integer";
      control["value"] = *number;
    } else {
      control["kind"] = "text";
      control["value"] = std::get<std::string>(parameter.value);
    }
    // Must agree with settingsOf(), which takes no other parameter of the camera: one made
    // settable here has to be accepted there too.
    const bool settable = parameter.name == "Speed";
    if (settable) {
      control["min"] = static_cast<long>(speed.low);
      control["max"] = static_cast<long>(speed.high);
      control["step"] = 1;
    }
    control["settable"] = settable;
    controls.push_back(control);
  }
  return controls;
}

ordered_json stateOf(const LiveCamera& live) {
  ordered_json state = ordered_json::object();
  const std::optional<veltrane::CameraInfo> camera = live.current();
  state["camera"] = camera ? veltrane::toJson(*camera) : ordered_json(nullptr);
  state["controls"] = camera ? controlsOf(*camera) : ordered_json::array();
  state["running"] = live.running();
  state["fps"] = live.fps();
  state["clock"] = live.virtualClock() ? "virtual" : "system";
  // The board keeps the previous camera's last frame until the new one publishes, and each part of
  // the state is read under its own lock. The frame therefore names its camera, so that a page can
  // tell whose it is.
  const std::shared_ptr<const LiveFrame> frame = live.frames().latest();
  if (frame)
    state["frame"] = {{"index", frame->index},
                      {"elapsedMs", frame->elapsedMs},
                      {"sequence", frame->sequence},
                      {"settings", frame->settings},
                      {"camera", frame->camera.name}};
  else
    state["frame"] = nullptr;
  if (const std::optional<veltrane::Error> failure = live.failure()) {
    ordered_json error = veltrane::toJson(*failure);
    error["message"] = std::string("veltrane: ") + failure->what();
    state["error"] = error;
  } else {
    state["error"] = nullptr;
  }
  return state;
}

// Whether `type` is the media type application/json, parameters allowed.
bool jsonMediaType(const std::string& type) {
  // "Application/JSON; charset=utf-8" is cut at the semicolon, trimmed and lowered to
  // "application/json"; a missing header gives an empty string, which does not match.
  std::string essence = type.substr(0, type.find(';'));
  const size_t first = essence.find_first_not_of(" \t");
  const size_t last = essence.find_last_not_of(" \t");
  essence = first == std::string::npos ? "" : essence.substr(first, last - first + 1);
  for (char& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return essence == "application/json";
}

// A viewer's place, given back when its stream ends or never starts.
struct Slot {
  // The count must have been raised before a Slot is made. The stream's function shares ownership
  // of it, so the place is given back when the last copy of that function goes, whether it ran or
  // not.
  std::atomic<int>& count;
  ~Slot() { --count; }
};

std::string fileName(const std::string& camera) {
  // A run of other characters becomes one hyphen, and none is left at either end: " Colour (16
  // bit)" gives "colour-16-bit". With only letters, digits and hyphens left, the name can stand
  // inside the quotes of Content-Disposition.
  std::string name;
  for (char c : camera) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!name.empty() && name.back() != '-')
      name += '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name.empty() ? "frame" : name;
}
}  // namespace

ControlRange gainRange() { return {0, 64}; }
ControlRange offsetRange(long depth) {
  // The largest sample of that depth, in both directions: 8 bits give -255 to 255, 16 bits -65535
  // to 65535. Depths outside 1 to 16 are clamped first, so a depth of 0 still gives -1 to 1.
  const double top = std::ldexp(1.0, static_cast<int>(std::clamp(depth, 1L, 16L))) - 1;
  return {-top, top};
}
ControlRange speedRange() { return {-10000, 10000}; }

ViewServer::ViewServer(LiveCamera& live, const ViewLimits& limits)
    : live(live), limits(limits) {
  HttpLimits httpLimits;
  httpLimits.bodyBytes = limits.bodyBytes;
  // Answers that wait in frameAfter() count against this limit as streams do, so some places must
  // be left when every viewer's place is taken.
  httpLimits.streams = limits.viewers + 4;  // and a burst or two
  http = std::make_unique<HttpServer>(
      httpLimits, [this](const HttpRequest& req) { return route(req); }, transportRefusal);
}

ViewServer::~ViewServer() = default;

bool ViewServer::loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1";
}

bool ViewServer::loopbackHost(const std::string& header) {
  // An IPv6 address has colons of its own and stands in brackets, so it is split apart from the
  // rest: "[::1]:8080" gives "::1" and ":8080". An empty header fails, being neither an address
  // nor localhost.
  std::string host = header;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host != "::1") return false;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    std::string lowered;
    for (char c : host) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    in_addr v4{};
    // inet_pton takes only the four dotted decimal parts: no names that
    // merely begin like an address.
    const bool address = inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
                         (ntohl(v4.s_addr) >> 24) == 127;
    if (!address && lowered != "localhost") return false;
  }
  if (port.empty()) return true;
  // `port` still has its colon, so 2 to 6 characters are one to five digits; that bound also keeps
  // stol within its range.
  if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
  for (size_t i = 1; i < port.size(); ++i)
    if (port[i] < '0' || port[i] > '9') return false;
  return std::stol(port.substr(1)) <= 65535;
}

int ViewServer::bind(const std::string& host, int port) {
  loopbackOnly = loopback(host);
  const int bound = http->bind(host, port);
  if (bound <= 0)
    throw veltrane::Error("cannot listen on " + host + ":" + std::to_string(port) +
                              ": the address is in use or not one of this machine's",
                          "listenE", __FILE__, __LINE__);
  return bound;
}

void ViewServer::serve() { http->serve(); }

void ViewServer::stop() { http->stop(); }

HttpResponse ViewServer::route(const HttpRequest& req) {
  // The functions called from here report trouble by throwing. A Refusal brings its own status, a
  // library error gets one from statusOf(), and other exceptions become a 500, all in the same
  // JSON form.
  try {
    // On the loopback address only pages of this machine may call (a page
    // elsewhere could otherwise reach it through a name that resolves to
    // 127.0.0.1).
    if (loopbackOnly && !loopbackHost(req.header("Host")))
      throw refusal(403, "forbiddenHostE",
                    "the live view answers only to this machine's loopback address, not to \"" +
                        req.header("Host") + "\"",
                    __LINE__);

    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    // Called once the path is known, so that a wrong method on a page that exists gives a 405 with
    // Allow, and an unknown path a 404.
    auto only = [&](bool allowed, const char* allow) {
      if (!allowed) {
        Refusal refused = refusal(405, "methodNotAllowedE",
                                  req.method + " " + path + ": this page takes " + allow,
                                  __LINE__);
        refused.allow = allow;
        throw refused;
      }
    };

    if (path == "/" || path == "/index.html") {
      only(get, "GET, HEAD");
      return page();
    }
    // Must come before the next test, which takes /frame.raw too: with a value in after= the
    // answer waits for a newer frame, without one the latest is sent at once.
    if (path == "/frame.raw" && !req.queryValue("after").empty()) {
      only(get, "GET, HEAD");
      return frameAfter(req.queryValue("after"));
    }
    if (path == "/frame.png" || path == "/frame.jpg" || path == "/frame.raw") {
      only(get, "GET, HEAD");
      return frameNow(path);
    }
    if (path == "/stream.mjpg" || path == "/stream.raw") {
      only(get, "GET");
      return stream(path == "/stream.raw");
    }
    if (path == "/burst.tiff") {
      only(get, "GET");
      return burst(req);
    }
    if (path == "/api/cameras") {
      only(get, "GET, HEAD");
      return json(veltrane::toJson(live.cameras()));
    }
    if (path == "/api/state") {
      only(get, "GET, HEAD");
      return json(stateOf(live));
    }
    const bool changes = path == "/api/select" || path == "/api/settings" ||
                         path == "/api/freeze" || path == "/api/resume";
    if (!changes) throw refusal(404, "notFoundE", "no such page: " + path, __LINE__);
    only(post, "POST");
    // Changes come as JSON, which another site's page cannot send without
    // the browser asking first.
    if (!jsonMediaType(req.header("Content-Type")))
      throw refusal(415, "mediaTypeE",
                    "requests that change the camera are JSON, with Content-Type: "
                    "application/json",
                    __LINE__);
    return control(req);
  } catch (const Refusal& refused) {
    HttpResponse res = errorAnswer(refused.status, refused.error);
    if (!refused.allow.empty()) res.set("Allow", refused.allow);
    return res;
  } catch (const veltrane::Error& error) {
    return errorAnswer(statusOf(error), error);
  } catch (const std::exception& error) {
    return errorAnswer(500, veltrane::Error(error.what(), "internalE", __FILE__, __LINE__));
  }
}

HttpResponse ViewServer::page() {
  HttpResponse res = HttpResponse::text(200, viewPage(), "text/html; charset=utf-8");
  common(res);
  // set() appends, so this policy is added to the one from common() and does not replace it; both
  // forbid framing.
  res.set("Content-Security-Policy",
          "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "img-src 'self' blob: data:; frame-ancestors 'none'");
  return res;
}

// The first frame after the one a viewer has: a viewer that asks for each
// frame when it is done with the last never has a backlog.
HttpResponse ViewServer::frameAfter(const std::string& after) {
  char* end = nullptr;
  const unsigned long long seen = std::strtoull(after.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the number round, so the sign is refused separately.
  // front() needs a character to look at: route() calls this only when after= has a value.
  if (*end != '\0' || after.front() == '-')
    throw refusal(400, "badRequestE", "after= takes a frame's X-Sequence, not \"" + after + "\"",
                  __LINE__);
  HttpResponse res;
  // Runs on another thread once route() has returned, beyond its catch clauses, so errors are
  // returned here and not thrown. `seen` is captured by value because this call's locals are gone
  // by then.
  res.later = [this, seen] {
    std::shared_ptr<const LiveFrame> frame = live.frames().waitNewer(seen, 2s);
    if (live.frames().closed())
      return errorAnswer(503, veltrane::Error("the view is ending", "endingE", __FILE__, __LINE__));
    if (!frame) frame = live.frames().latest();  // frozen: the frame there is
    if (!frame)
      return errorAnswer(
          503, veltrane::Error("no frame has been made yet", "noFrameE", __FILE__, __LINE__));
    HttpResponse res = HttpResponse::text(
        200, std::string(frame->bytes.begin(), frame->bytes.end()), "application/octet-stream");
    common(res);
    frameHeaders(res, *frame);
    return res;
  };
  return res;
}

HttpResponse ViewServer::frameNow(const std::string& path) {
  // The pointer keeps this frame alive while the board moves on, so the samples and the headers
  // sent with them are of the same frame.
  const std::shared_ptr<const LiveFrame> frame = live.frames().latest();
  if (!frame) throw refusal(503, "noFrameE", "no frame has been made yet", __LINE__);
  HttpResponse res;
  if (path == "/frame.png") {
    const std::vector<unsigned char> png =
        veltrane::encodePng(veltrane::frameImage(frame->camera, frame->bytes, "frame.png"));
    res = HttpResponse::text(200, std::string(png.begin(), png.end()), "image/png");
  } else if (path == "/frame.jpg") {
    res = HttpResponse::text(200, std::string(frame->jpeg().begin(), frame->jpeg().end()),
                             "image/jpeg");
  } else {
    res = HttpResponse::text(200, std::string(frame->bytes.begin(), frame->bytes.end()),
                             "application/octet-stream");
  }
  common(res);
  frameHeaders(res, *frame);
  return res;
}

HttpResponse ViewServer::stream(bool raw) {
  // Raised first and compared after, so that two requests at once cannot both take the last place:
  // with a limit of 8 and 7 taken, one gets 8 and the other 9, which is refused.
  if (++viewers > limits.viewers) {
    --viewers;
    throw refusal(503, "tooManyViewersE",
                  "already " + std::to_string(limits.viewers) + " viewers; close one and try again",
                  __LINE__);
  }
  auto slot = std::make_shared<Slot>(viewers);
  HttpResponse res;
  res.set("Content-Type", "multipart/x-mixed-replace; boundary=veltraneframe");
  common(res);
  const auto period = std::chrono::duration<double>(1.0 / live.fps());
  res.stream = [this, slot, raw, period](HttpStream& out) {
    // Sequences start at 1, so 0 lets the frame already on the board go out at once, even from a
    // frozen camera.
    std::uint64_t seen = 0;
    auto allowed = std::chrono::steady_clock::now();
    // Ends when the viewer goes, whatever the camera does: a frozen
    // camera sends nothing, and the connection is looked at all the same.
    while (out.open()) {
      std::shared_ptr<const LiveFrame> frame = live.frames().waitNewer(seen, 250ms);
      if (live.frames().closed()) return;
      if (!frame) continue;
      // Never faster than the camera's rate, however often frames come
      // (a new selection publishes one at once).
      const auto now = std::chrono::steady_clock::now();
      if (now < allowed) {
        std::this_thread::sleep_for(allowed - now);
        frame = live.frames().latest();
        if (!frame) continue;
      }
      // Three quarters of a period, counted from now: at 30 fps a period is 33.3 ms and the next
      // frame may go after 25 ms, so one that comes a little early is not held back.
      allowed = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * 0.75);
      seen = frame->sequence;
      const std::vector<unsigned char>& data = raw ? frame->bytes : frame->jpeg();
      // frameFields() ends its own last line, so the one CRLF after it makes the blank line that
      // closes the part's head.
      const std::string head = std::string("--veltraneframe\r\nContent-Type: ") +
                               (raw ? "application/octet-stream" : "image/jpeg") +
                               "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n" +
                               frameFields(*frame) + "\r\n";
      if (!out.write(head) || !out.write(data.data(), data.size()) || !out.write("\r\n", 2)) return;
    }
  };
  return res;
}

// The requests that change the camera, their method and media type checked.
HttpResponse ViewServer::control(const HttpRequest& req) {
  const std::string& path = req.path;
  if (path == "/api/select") {
    const ordered_json body = parseBody(req, false);
    for (const auto& [name, value] : body.items())
      if (name != "camera" && name != "driver")
        throw refusal(400, "badRequestE",
                      "unknown key \"" + name + "\"; a selection takes camera and driver",
                      __LINE__);
    veltrane::OpenOptions selection;
    selection.camera = text(body, "camera", true);
    selection.driver = text(body, "driver", false);
    live.select(selection);
    return json(stateOf(live));
  }
  if (path == "/api/settings") {
    const ordered_json body = parseBody(req, false);
    // Needed before the change, because the channel count and the offset range are those of the
    // current camera.
    const std::optional<veltrane::CameraInfo> camera = live.current();
    if (!camera) throw veltrane::hostError("noCameraE", "", __FILE__, __LINE__);
    const std::uint64_t number = live.change(settingsOf(body, *camera));
    ordered_json state = stateOf(live);
    // Lets a page find the frame that shows its change: if this is 5, frames with X-Settings of 5
    // or more have it, while one with 4 does not promise it.
    state["settings"] = number;
    return json(state);
  }
  // Nothing is read from the body, which may be empty, but one that is sent must still be a JSON
  // object.
  parseBody(req, true);
  if (path == "/api/freeze")
    live.freeze();
  else
    live.resume();
  return json(stateOf(live));
}

HttpResponse ViewServer::burst(const HttpRequest& req) {
  const std::string asked = req.queryValue("frames");
  char* end = nullptr;
  const long frames = std::strtol(asked.c_str(), &end, 10);
  if (asked.empty() || *end != '\0' || frames < 1 || frames > limits.burstFrames)
    throw refusal(400, "badRequestE",
                  "a burst takes frames=N, N from 1 to " + std::to_string(limits.burstFrames) +
                      ", not \"" + asked + "\"",
                  __LINE__);
  const std::shared_ptr<const LiveFrame> first = live.frames().latest();
  if (!first || !live.running())
    throw refusal(409, "frozenE", "the camera is frozen: resume it to record a burst", __LINE__);
  // Worked out before any frame is collected, because all pages stay in memory until the file is
  // encoded: 100 frames of 1000000 bytes count as 100000000.
  if (static_cast<size_t>(frames) * static_cast<size_t>(first->camera.frameBytes) >
      limits.burstBytes)
    throw refusal(413, "burstTooLargeE",
                  std::to_string(frames) + " frames of " + first->camera.name + " are more than " +
                      std::to_string(limits.burstBytes >> 20) + " MiB",
                  __LINE__);
  // exchange() tests and sets in one step, so of two requests at once only one goes on.
  if (recording.exchange(true))
    throw refusal(409, "recordingE", "a burst is being recorded already", __LINE__);
  // Made only after the flag was won: a request refused just above must not clear the flag of the
  // burst that is running. From here on the flag is cleared on return and on a thrown refusal
  // alike.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{recording};

  // The next N frames the camera makes, one after another.
  std::vector<veltrane::FrameImage> pages;
  std::vector<std::string> descriptions;  // each page's frame metadata
  // Starts from the frame already there, so that the first page is one published after it.
  std::uint64_t seen = first->sequence;
  // Three frame periods and two seconds more: 2100 ms at 30 fps, 8000 ms at 0.5 fps. A slow camera
  // is thus not taken for a frozen one.
  const auto wait = std::chrono::milliseconds(static_cast<long>(3000.0 / live.fps()) + 2000);
  // Both lists are in page order, so the third number of each belongs to the third page.
  std::string indices, elapsed;
  while (static_cast<long>(pages.size()) < frames) {
    const std::shared_ptr<const LiveFrame> frame = live.frames().waitNewer(seen, wait);
    // Null stands for a timeout, as after a freeze, and for a closed board; the pages collected so
    // far are dropped.
    if (!frame)
      throw refusal(409, "frozenE",
                    "the camera stopped after " + std::to_string(pages.size()) + " of " +
                        std::to_string(frames) + " frames of the burst",
                    __LINE__);
    // Sequences run on over a selection, so waitNewer() would simply go on with the new camera's
    // frames; the name is what shows the change.
    if (frame->camera.name != first->camera.name)
      throw refusal(409, "cameraChangedE", "the camera changed during the burst", __LINE__);
    if (!pages.empty()) {
      indices += ',';
      elapsed += ',';
    }
    indices += std::to_string(frame->index);
    elapsed += std::to_string(frame->elapsedMs);
    seen = frame->sequence;
    pages.push_back(veltrane::frameImage(frame->camera, frame->bytes, "burst.tiff"));
    descriptions.push_back(veltrane::jsonLine(veltrane::frameMetadata(frame->info, frame->camera)));
  }
  const std::vector<unsigned char> tiff = veltrane::encodeTiff(pages, descriptions);
  HttpResponse res = HttpResponse::text(200, std::string(tiff.begin(), tiff.end()), "image/tiff");
  common(res);
  res.set("Content-Disposition",
          "attachment; filename=\"" + fileName(first->camera.name) + "-burst-" +
              std::to_string(frames) + ".tif\"");
  res.set("X-Frames", std::to_string(frames));
  // Each page's frame index and time, so that a page can be made again.
  res.set("X-Frame-Indices", indices);
  res.set("X-Elapsed-Ms", elapsed);
  return res;
}
