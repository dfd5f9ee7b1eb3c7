// A host built with pkg-config alone: the drivers of its installation as JSON
// lines, then each camera's name and whether a snap filled its frame.
#include <iostream>

#include "Veltrane/Host.h"
#include "Veltrane/Json.h"

int main() {
  try {
    veltrane::Installation installation;
    for (const veltrane::DriverInfo& driver : installation.drivers())
      std::cout << veltrane::jsonLine(veltrane::toJson(driver)) << "\n";
    for (const veltrane::CameraInfo& info : installation.cameras()) {
      veltrane::Camera camera = installation.open({.camera = info.name, .driver = info.driver});
      const auto frame = camera.snap(1700);
      std::cout << "camera " << info.name << ": "
                << (static_cast<long>(frame.size()) == info.frameBytes ? "frame" : "short frame") << "\n";
    }
  } catch (const veltrane::Error& error) {
    std::cerr << "host: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
