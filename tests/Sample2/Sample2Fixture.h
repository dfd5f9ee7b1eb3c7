// The sensor simulator's test fixture: a temporary installation root with a
// camera definition file of small sensors and a flat image, the virtual
// clock, and a driver made from that file, all gone afterwards.
//
//   select("Flat", {{"Illumination", "100000"}, {"Noise", "off"}});
//   std::vector<std::uint16_t> samples = frame16(0);   // frame 0 of the settings
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "QorTestSupport.h"
#include "Sample2Acq.h"

using Settings = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own simulated installation, so tests cannot see each other's files or camera
// settings. SetUp writes the files, then points the Qor environment and the tick source at test
// values before it creates the driver; TearDown undoes this. A test normally calls select() first,
// because frameBytes() and frame16() render with whatever camera the driver currently holds.
class Sample2Fixture : public ::testing::Test {
protected:
  static constexpr int kWidth = 64, kHeight = 48;

  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string whose final
    // text is then kept as root.
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-sample2-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    root = pattern;
    std::filesystem::create_directories(root / "Images");
    std::filesystem::create_directories(root / "Drivers" / "QorSample2");
    // Brightness 1 everywhere: the flat field of the statistics.
    std::ofstream(root / "Images" / "flat.raw", std::ios::binary)
        << std::string(static_cast<size_t>(kWidth) * kHeight * 3, '\xff');
    std::ofstream(root / "Drivers" / "QorSample2" / "Sample2.cam")
        << "[[camera]]\nname = \"Flat\"\ncolor-type = 1\nwidth = " << kWidth << "\nheight = " << kHeight
        << "\ndepth = 16\n[camera.parameters]\nPattern = \"image\"\nFile = \"flat.raw\"\n"
           "Defects = 0\nFullWell = 4095\n"
           "[[camera]]\nname = \"Ramp\"\ncolor-type = 1\nwidth = " << kWidth << "\nheight = " << kHeight
        << "\ndepth = 16\n[camera.parameters]\nPattern = \"ramp\"\n";
    // Path and clock are set through static calls and outlive the fixture object, so the old path
    // is kept for TearDown to put back.
    previousRoot = QorBaseEnv::veltranePath();
    QorBaseEnv::setVeltranePath(QorString(root.string().c_str()));
    QorTickSource::setVirtual(kStart);
    driver = new QorSample2Acq(QorString((root.string() + "/Drivers/QorSample2/Sample2.cam").c_str()));
  }

  void TearDown() override {
    driver = nullptr;
    QorBaseEnv::setVeltranePath(previousRoot);
    QorTickSource::useSystemClock();
    std::filesystem::remove_all(root);
  }

  void select(const char* camera, const Settings& settings) {
    QorCamera* cam = driver->findCamera(camera);
    ASSERT_NE(nullptr, cam);
    // Only the named parameters are written and nothing is reset, so a second select() of the same
    // camera builds on the first.
    for (const auto& [name, value] : settings)
      cam->getParam(QorString(name.c_str())).setValue(QorString(value.c_str()));
    driver->setCamera(*cam);
  }

  void set(const char* name, const char* value) {
    driver->camera().getParam(name).setValue(QorString(value));
  }

  std::vector<unsigned char> frameBytes(std::uint64_t frame) {
    std::vector<unsigned char> out(static_cast<size_t>(driver->camera().bufferSize()));
    driver->renderFrame(frame, out.data());
    return out;
  }

  std::vector<std::uint16_t> frame16(std::uint64_t frame) {
    const std::vector<unsigned char> bytes = frameBytes(frame);
    std::vector<std::uint16_t> out(bytes.size() / 2);
    // Copies pairs of bytes in host order; 64 x 48 pixels at 16 bits are 6144 bytes, hence 3072
    // samples.
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }

  static constexpr DWORD kStart = 1000;
  std::filesystem::path root;
  QorString previousRoot;
  QorTSmartP<QorSample2Acq> driver;
};

struct Moments {
  double mean = 0, variance = 0;
  long long count = 0;
};

template <class Samples>
Moments momentsOf(const Samples& samples) {
  Moments m;
  for (double v : samples) m.mean += v;
  m.count = static_cast<long long>(samples.size());
  m.mean /= m.count;
  for (double v : samples) m.variance += (v - m.mean) * (v - m.mean);
  // Dividing by n - 1 gives the unbiased estimate: 1, 2, 3 has mean 2 and variance 2 / 2 = 1. At
  // least two samples are needed.
  m.variance /= m.count - 1;
  return m;
}
