// drivers and cameras: what the loaded modules offer, as text for people or
// as JSON for scripts (one object a line, so that line tools work too).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Veltrane/Json.h"

namespace {
// "1" or "1,2,1".
std::string perChannel(const std::vector<float>& values) {
  std::string text;
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) text += ',';
    text += veltrane::jsonLine(static_cast<double>(values[k]));
  }
  return text;
}

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A JSON list with one item a line.
void printList(const nlohmann::ordered_json& list) {
  std::puts("[");
  for (size_t i = 0; i < list.size(); ++i)
    std::printf("  %s%s\n", veltrane::jsonLine(list[i]).c_str(), i + 1 < list.size() ? "," : "");
  std::puts("]");
}
}  // namespace

int runDrivers(const veltrane::Installation& inst, bool json) {
  const std::vector<veltrane::DriverInfo> drivers = inst.drivers();
  if (json) {
    printList(veltrane::toJson(drivers));
    return 0;
  }
  size_t width = 6;
  for (const veltrane::DriverInfo& driver : drivers) width = std::max(width, driver.name.size());
  std::printf("%s  MODULE\n", padded("DRIVER", width).c_str());
  for (const veltrane::DriverInfo& driver : drivers)
    std::printf("%s  %s\n", padded(driver.name, width).c_str(), driver.module.c_str());
  return 0;
}

int runCameras(const veltrane::Installation& inst, bool json) {
  const std::vector<veltrane::CameraInfo> cameras = inst.cameras();
  if (json) {
    printList(veltrane::toJson(cameras));
    return 0;
  }
  for (const veltrane::DriverInfo& driver : inst.drivers()) {
    std::vector<std::vector<std::string>> rows;
    for (const veltrane::CameraInfo& camera : cameras) {
      if (camera.driver != driver.name || camera.module != driver.module) continue;
      std::string params;
      for (const veltrane::Parameter& p : camera.parameters) {
        params.append(params.empty() ? "" : " ").append(p.name).append("=");
        if (const long* number = std::get_if<long>(&p.value))
          params.append(std::to_string(*number));
        else
          params.append(std::get<std::string>(p.value));
      }
      // A Bayer camera's grey frames are a mosaic, and a 12-bit sensor's
      // 16-bit samples reach 4095: both change how a frame is read.
      std::string depth = std::to_string(camera.depth) + " bits";
      if (camera.significantBits != 0 && camera.significantBits != camera.depth)
        depth += " (" + std::to_string(camera.significantBits) + " used)";
      rows.push_back({camera.name,
                      camera.colorFilter.empty() ? camera.kind
                                                 : camera.kind + " " + camera.colorFilter,
                      std::to_string(camera.width) + " x " + std::to_string(camera.height), depth,
                      std::to_string(camera.frameBytes) + " bytes",
                      "gain " + perChannel(camera.gain), "offset " + perChannel(camera.offset),
                      params});
    }
    std::printf("%s: %zu camera%s\n", driver.name.c_str(), rows.size(),
                rows.size() == 1 ? "" : "s");
    std::vector<size_t> widths(8, 0);
    for (const auto& row : rows)
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c)
        line += "  " + (c + 1 < row.size() ? padded(row[c], widths[c]) : row[c]);
      std::puts(line.c_str());
    }
  }
  return 0;
}
