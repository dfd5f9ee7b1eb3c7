// The JSON forms of drivers and cameras, as `veltrane drivers --json` and
// `cameras --json` print them and the live view serves them.
//
//   nlohmann::ordered_json list = veltrane::toJson(inst.cameras());
//   std::puts(veltrane::jsonLine(list[0]).c_str());   // {"driver": "...", "name": ...}
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace veltrane {

// Keys: name, module (as `drivers --json` prints them).
nlohmann::ordered_json toJson(const DriverInfo& driver);
// Keys: driver, name, kind, colorType, storage, width, height, depth,
// frameBytes, gain, offset (lists, one a channel), parameters (an object;
// integers as numbers, text as strings).
nlohmann::ordered_json toJson(const CameraInfo& camera);
nlohmann::ordered_json toJson(const Error& error);  // text, key, source, line

// What is known of one frame of `camera`, as every recording keeps it: a line
// of a grab's --metadata file, a TIFF page's description, a Python frame's
// metadata. Keys, in order: index, file (where `file` is not empty),
// elapsedMs (since selection), timestampNs (system clock when it was made),
// skipped, camera, driver, gain, offset (lists, one a channel), parameters
// (an object), and cameraCounter, cameraTimestampUs where the driver gives
// them.
nlohmann::ordered_json frameMetadata(const FrameInfo& frame, const CameraInfo& camera,
                                     const std::string& file = {});

// A list of any of the above, in order.
template <class T>
nlohmann::ordered_json toJson(const std::vector<T>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const T& item : items) list.push_back(toJson(item));
  return list;
}

// `value` on one line with a space after every ':' and ',', and numbers in
// their shortest form (a gain of 1 is 1, not 1.0): easy to read and to grep.
std::string jsonLine(const nlohmann::ordered_json& value);

}  // namespace veltrane
