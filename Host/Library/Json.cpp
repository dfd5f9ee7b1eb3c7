/*
 * Turns drivers, cameras, frames and errors into ordered JSON objects, and writes such a value as
 * a single line of text. Keys come out in the order they were inserted, so the order of the
 * statements is the order a reader sees. The parameter conversion serves both cameras and frames.
 * The line writer calls itself for nested values and formats floating-point numbers itself.
 */
#include <charconv>
#include <cmath>

#include "Veltrane/Json.h"

namespace veltrane {

namespace {
// Integers as numbers, text as strings.
nlohmann::ordered_json toJson(const std::vector<Parameter>& list) {
  // Starts as an object so that an empty list gives {} and not null.
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  // Of two parameters with one name the later value wins, in the place of the first.
  for (const Parameter& p : list)
    std::visit([&](const auto& value) { parameters[p.name] = value; }, p.value);
  return parameters;
}
}  // namespace

nlohmann::ordered_json toJson(const DriverInfo& driver) {
  return {{"name", driver.name}, {"module", driver.module}};
}

nlohmann::ordered_json toJson(const CameraInfo& camera) {
  nlohmann::ordered_json json = {{"driver", camera.driver},       {"name", camera.name},
                                 {"kind", camera.kind},           {"colorType", camera.colorType},
                                 {"storage", camera.storage},     {"width", camera.width},
                                 {"height", camera.height},       {"depth", camera.depth},
                                 {"frameBytes", camera.frameBytes}};
  // Only where a driver sets them, so that other cameras read as before.
  if (!camera.colorFilter.empty()) json["colorFilter"] = camera.colorFilter;
  if (camera.significantBits != 0) json["significantBits"] = camera.significantBits;
  json["gain"] = camera.gain;
  json["offset"] = camera.offset;
  json["parameters"] = toJson(camera.parameters);
  return json;
}

nlohmann::ordered_json frameMetadata(const FrameInfo& frame, const CameraInfo& camera,
                                     const std::string& file) {
  nlohmann::ordered_json json = {{"index", frame.index}};
  // An empty name leaves the key out; otherwise it stands right after the index.
  if (!file.empty()) json["file"] = file;
  json["elapsedMs"] = frame.elapsedMs;
  json["timestampNs"] = frame.timestampNs;
  json["skipped"] = frame.skipped;
  json["camera"] = camera.name;
  json["driver"] = camera.driver;
  // A frame made outside the library may carry no settings: the camera's own
  // stand in for them.
  const FrameSettings* settings = frame.settings.get();
  // Gain, offset and parameters are all chosen by the same test, so frame and camera settings
  // never mix in one record.
  json["gain"] = settings ? settings->gain : camera.gain;
  json["offset"] = settings ? settings->offset : camera.offset;
  json["parameters"] = toJson(settings ? settings->parameters : camera.parameters);
  // The test is for presence, so a counter of 0 is still written.
  if (frame.cameraCounter) json["cameraCounter"] = *frame.cameraCounter;
  if (frame.cameraTimestampUs) json["cameraTimestampUs"] = *frame.cameraTimestampUs;
  return json;
}

nlohmann::ordered_json toJson(const Error& error) {
  return {{"text", error.text()},
          {"key", error.key()},
          {"source", error.source()},
          {"line", error.line()}};
}

namespace {
// The shortest text that reads back as the same float where the value is
// one (gains and offsets are), else as the same double.
std::string number(double value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char text[32];
  // A float 0.1 widened to double is 0.10000000149011612; narrowed again it compares equal and is
  // written as 0.1.
  const float single = static_cast<float>(value);
  const auto written = static_cast<double>(single) == value
                           ? std::to_chars(text, text + sizeof text, single)
                           : std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the end comes from its result. A whole value such as
  // 2.0 becomes "2".
  return std::string(text, written.ptr);
}
}  // namespace

// Puts a space after each comma and colon but breaks no line: {"gain":1.5,"size":[1,2]} becomes
// {"gain": 1.5, "size": [1, 2]}.
std::string jsonLine(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      std::string text = "{";
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) text += ", ";
        // Made a JSON string first, so that dump() adds the quotes and escapes.
        text += nlohmann::ordered_json(item.key()).dump();
        text += ": ";
        text += jsonLine(item.value());
      }
      return text + "}";
    }
    case nlohmann::ordered_json::value_t::array: {
      std::string text = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ", ";
        text += jsonLine(value[i]);
      }
      return text + "]";
    }
    case nlohmann::ordered_json::value_t::number_float:
      return number(value.get<double>());
    // Strings, integers, booleans and null; dump() throws on a string that is not valid UTF-8.
    default:
      return value.dump();
  }
}

}  // namespace veltrane
