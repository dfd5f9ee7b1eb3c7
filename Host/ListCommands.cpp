// drivers and cameras: what the loaded modules offer, as text for people or
// as JSON for scripts (one object a line, so that line tools work too).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Qor/Param.h"

namespace {
// Returns the text with its surrounding quotes, so callers insert it as a finished JSON token. The
// loop variable is unsigned so that bytes from 0x80 up fail the control character test and pass
// through unchanged, which keeps UTF-8 text intact.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// %g keeps six significant digits and drops trailing zeros, so 1.0 prints as 1 and 0.25 as 0.25.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The packed test must come before the general colour one, which would otherwise catch packed
// cameras too and print their storage number.
std::string kindOf(QorCamera& camera) {
  if (camera.colorType() == QorCamera::grey) return "grey";
  if (camera.colorType() == QorCamera::colour && camera.storage() == QorCamera::packed)
    return "packed colour";
  if (camera.colorType() == QorCamera::colour)
    return "colour, storage " + std::to_string(camera.storage());
  return "colour type " + std::to_string(camera.colorType());
}

// Bounds the channel index passed to gain() and offset(); every colour type other than colour
// counts as one channel.
QorLong channelsOf(QorCamera& camera) { return camera.colorType() == QorCamera::colour ? 3 : 1; }

// "1" or "1,2,1", or as a JSON array.
std::string perChannel(QorCamera& camera, float (QorCamera::*value)(QorLong), bool json) {
  // The member pointer lets gain and offset share this loop. Values 1, 2, 1 give "1,2,1" as text,
  // without spaces so that they stay one word, and "[1, 2, 1]" as JSON.
  std::string text;
  for (QorLong k = 0; k < channelsOf(camera); ++k)
    text += (k > 0 ? (json ? ", " : ",") : "") + number((camera.*value)(k));
  return json ? "[" + text + "]" : text;
}

std::string paramValue(QorParam& param, bool json) {
  QorString value;
  param.getValue(value);
  // Only integer parameters go into JSON bare; any other kind is quoted and escaped. The text
  // listing shows every value as it is.
  if (json && dynamic_cast<QorIntParam*>(&param) == nullptr) return jsonString(value.c_str());
  return value.c_str();
}

// Text already at or over the width comes back whole; the test also keeps the unsigned subtraction
// from wrapping. Width counts bytes, not characters.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}
}  // namespace

int runDrivers(const HostModules& modules, bool json) {
  if (json) {
    std::puts("[");
    for (size_t i = 0; i < modules.drivers().size(); ++i) {
      const HostDriver& driver = modules.drivers()[i];
      // JSON allows no comma after the last element, so each line checks whether another driver
      // follows.
      std::printf("  {\"name\": %s, \"module\": %s}%s\n",
                  jsonString(driver.acquisition->name().c_str()).c_str(),
                  jsonString(driver.module).c_str(), i + 1 < modules.drivers().size() ? "," : "");
    }
    std::puts("]");
    return 0;
  }
  // 6 is the length of the heading "DRIVER", so the MODULE column lines up even when every name is
  // shorter or there are no drivers.
  size_t width = 6;
  for (const HostDriver& driver : modules.drivers())
    width = std::max(width, std::string(driver.acquisition->name().c_str()).size());
  std::printf("%s  MODULE\n", padded("DRIVER", width).c_str());
  for (const HostDriver& driver : modules.drivers())
    std::printf("%s  %s\n", padded(driver.acquisition->name().c_str(), width).c_str(),
                driver.module.c_str());
  return 0;
}

int runCameras(const HostModules& modules, bool json) {
  if (json) {
    // Objects are collected across all drivers before printing, because whether one needs a comma
    // depends on cameras of later drivers. With no cameras the output is still a valid empty
    // array.
    std::vector<std::string> lines;
    for (const HostDriver& driver : modules.drivers()) {
      QorAcquisition& acquisition = *driver.acquisition;
      for (QorLong i = 0; i < acquisition.cameraCount(); ++i) {
        QorCamera& camera = acquisition.cameraAt(i);
        std::string params;
        for (QorLong p = 0; p < camera.paramCount(); ++p)
          params += (p > 0 ? ", " : "") + jsonString(camera.param(p).name().c_str()) + ": " +
                    paramValue(camera.param(p), true);
        lines.push_back("{\"driver\": " + jsonString(acquisition.name().c_str()) +
                        ", \"name\": " + jsonString(camera.name().c_str()) +
                        ", \"kind\": " + jsonString(kindOf(camera)) +
                        ", \"colorType\": " + std::to_string(camera.colorType()) +
                        ", \"storage\": " + std::to_string(camera.storage()) +
                        ", \"width\": " + std::to_string(camera.size(0)) +
                        ", \"height\": " + std::to_string(camera.size(1)) +
                        ", \"depth\": " + std::to_string(camera.depth(0)) +
                        ", \"frameBytes\": " + std::to_string(camera.bufferSize()) +
                        ", \"gain\": " + perChannel(camera, &QorCamera::gain, true) +
                        ", \"offset\": " + perChannel(camera, &QorCamera::offset, true) +
                        ", \"parameters\": {" + params + "}}");
      }
    }
    std::puts("[");
    for (size_t i = 0; i < lines.size(); ++i)
      std::printf("  %s%s\n", lines[i].c_str(), i + 1 < lines.size() ? "," : "");
    std::puts("]");
    return 0;
  }

  for (const HostDriver& driver : modules.drivers()) {
    QorAcquisition& acquisition = *driver.acquisition;
    const QorLong count = acquisition.cameraCount();
    // A driver without cameras still gets its "0 cameras" line. The cast is there because printf
    // does not convert its arguments to match %ld.
    std::printf("%s: %ld camera%s\n", acquisition.name().c_str(), static_cast<long>(count),
                count == 1 ? "" : "s");
    std::vector<std::vector<std::string>> rows;
    for (QorLong i = 0; i < acquisition.cameraCount(); ++i) {
      QorCamera& camera = acquisition.cameraAt(i);
      std::string params;
      for (QorLong p = 0; p < camera.paramCount(); ++p)
        params.append(p > 0 ? " " : "")
            .append(camera.param(p).name().c_str())
            .append("=")
            .append(paramValue(camera.param(p), false));
      // Eight cells, the same number as the widths below; a column added here needs one there too,
      // or the width loop indexes past the end.
      rows.push_back({camera.name().c_str(), kindOf(camera),
                      std::to_string(camera.size(0)) + " x " + std::to_string(camera.size(1)),
                      std::to_string(camera.depth(0)) + " bits",
                      std::to_string(camera.bufferSize()) + " bytes",
                      "gain " + perChannel(camera, &QorCamera::gain, false),
                      "offset " + perChannel(camera, &QorCamera::offset, false), params});
    }
    // Widths are worked out afresh for each driver, so columns line up within one driver's block
    // but not between blocks.
    std::vector<size_t> widths(8, 0);
    for (const auto& row : rows)
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
      std::string line;
      // The last cell, the parameters, is left unpadded because no column follows it.
      for (size_t c = 0; c < row.size(); ++c)
        line += "  " + (c + 1 < row.size() ? padded(row[c], widths[c]) : row[c]);
      std::puts(line.c_str());
    }
  }
  // Listing itself always reports success; run() in Main.cpp still turns this into exit status 1
  // when the error handler took a report meanwhile.
  return 0;
}
