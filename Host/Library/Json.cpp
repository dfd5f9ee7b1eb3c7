#include <charconv>
#include <cmath>

#include "Veltrane/Json.h"

namespace veltrane {

nlohmann::ordered_json toJson(const DriverInfo& driver) {
  return {{"name", driver.name}, {"module", driver.module}};
}

nlohmann::ordered_json toJson(const CameraInfo& camera) {
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  for (const Parameter& p : camera.parameters)
    std::visit([&](const auto& value) { parameters[p.name] = value; }, p.value);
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
  json["parameters"] = parameters;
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
  if (!std::isfinite(value)) return "null";
  char text[32];
  const float single = static_cast<float>(value);
  const auto written = static_cast<double>(single) == value
                           ? std::to_chars(text, text + sizeof text, single)
                           : std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}
}  // namespace

std::string jsonLine(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      std::string text = "{";
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) text += ", ";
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
    default:
      return value.dump();
  }
}

}  // namespace veltrane
