// The fixture of the driver tests: a temporary installation root with an
// Images directory, a working directory of its own, the virtual clock, a
// driver, and cameras and frame buffers built directly, all gone afterwards.
//
//   QorCamera& cam = makeCamera({.width = 4, .height = 1, .file = "row.raw"});
//   writeImage("row.raw", {10, 20, 30, 40});
//   driver->setCamera(cam);
//   EXPECT_EQ(bytes({20, 30, 40, 10}), snapAfter(1000));   // at its Speed
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Qor/Camera.h"
#include "Qor/Param.h"
#include "Qor/Testing.h"
#include "QorTestSupport.h"
#include "Sample1Acq.h"

using Bytes = std::vector<unsigned char>;
using Frame = QorBuffer<unsigned char>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

// 16-bit samples as a frame holds them: in this machine's byte order.
inline Bytes sampleBytes(std::initializer_list<unsigned short> samples) {
  Bytes out(samples.size() * 2);
  std::memcpy(out.data(), std::data(samples), out.size());
  return out;
}

inline std::vector<unsigned short> samplesOf(const Bytes& frame) {
  std::vector<unsigned short> out(frame.size() / 2);
  std::memcpy(out.data(), frame.data(), out.size() * 2);
  return out;
}

inline Bytes contentOf(const Frame& buffer) {
  Bytes out;
  for (QorLong i = 0; i < buffer.size(); ++i) out.push_back(buffer[i]);
  return out;
}

struct CameraSetup {
  const char* name = "Test camera";
  QorLong colorType = QorCamera::grey;
  QorLong storage = 1;
  QorLong width = 4;
  QorLong height = 1;
  QorLong depth = 8;
  std::optional<QorLong> bufferSize = std::nullopt;  // default: width × height × bytes per pixel
  const char* file = "image.raw";
  QorLong header = 0;
  QorLong speed = 0;
};

class DriverFixture : public ::testing::Test {
protected:
  static constexpr DWORD kStart = 1000;  // the virtual clock at the start of each test

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-sample1-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    root = pattern;
    std::filesystem::create_directories(root / "Images");
    std::filesystem::create_directories(root / "work");
    previousRoot = QorBaseEnv::veltranePath();
    QorBaseEnv::setVeltranePath(QorString(root.c_str()));
    previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(root / "work");
    QorTickSource::setVirtual(kStart);
    driver = new QorSample1Acq;
  }

  void TearDown() override {
    driver = static_cast<QorSample1Acq*>(nullptr);  // lets go of its target and camera first
    frames.clear();
    cameras.clear();
    QorProbe::reset();
    QorAllocatorFault::failAt(0);
    QorTickSource::useSystemClock();
    std::filesystem::current_path(previousDirectory);
    QorBaseEnv::setVeltranePath(previousRoot);
    std::filesystem::remove_all(root);
  }

  // A camera of that geometry, without parameters.
  QorCamera& bareCamera(const CameraSetup& setup) {
    QorCamera& cam = *new QorCamera;
    cameras.emplace_back(&cam);
    cam.setName(QorString(setup.name));
    cam.setKind(setup.colorType, setup.storage);
    cam.setGeometry(setup.width, setup.height, setup.depth);
    const QorLong bytesPerSample = (setup.depth + 7) / 8;
    const QorLong bytesPerPixel =
        setup.colorType == QorCamera::colour ? 3 * bytesPerSample : bytesPerSample;
    cam.setBufferSize(setup.bufferSize.value_or(setup.width * setup.height * bytesPerPixel));
    return cam;
  }

  // A camera carrying the driver's three parameters with the setup's values.
  QorCamera& makeCamera(const CameraSetup& setup) {
    QorCamera& cam = bareCamera(setup);
    cam.addParam(*new QorIntParam(QorString("Speed"), setup.speed));
    cam.addParam(*new QorStringParam(QorString("File"), QorString(setup.file)));
    cam.addParam(*new QorIntParam(QorString("Header"), setup.header));
    return cam;
  }

  static void setSpeed(QorCamera& cam, QorLong speed) {
    dynamic_cast<QorIntParam&>(cam.getParam("Speed")).setValue(std::to_string(speed).c_str());
  }

  // Writes `content` to `path`, relative to the installation root.
  void writeFile(const std::filesystem::path& path, const Bytes& content) {
    const std::filesystem::path full = root / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  void writeImage(const std::string& name, const Bytes& content) {
    writeFile("Images/" + name, content);
  }

  // A counted frame buffer, as the framework hands them to a driver.
  Frame& newFrame() {
    Frame& frame = *new Frame;
    frames.emplace_back(&frame);
    return frame;
  }

  static int openFileCount() {
    int count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  // Whether the driver's target is `frame` (null: nothing bound).
  bool targetIs(const Frame* frame) { return driver->grabTarget() == frame; }

  // One frame taken `ms` from now, into a new buffer.
  Bytes snapAfter(DWORD ms) {
    QorTickSource::advance(ms);
    Frame& frame = newFrame();
    driver->snapFrame(frame);
    return contentOf(frame);
  }

  // A camera selected with a known image and clock, for checking that a
  // refusal leaves the store, the current camera and the clock as they were.
  void selectPrevious() {
    previous = &makeCamera({.name = "Previous", .file = "previous.raw", .speed = 1000});
    writeImage("previous.raw", bytes({1, 2, 3, 4}));
    driver->setCamera(*previous);
    QorTickSource::advance(1);
  }

  void expectPreviousSelection() {
    EXPECT_EQ(previous, &driver->camera());
    EXPECT_EQ(bytes({1, 2, 3, 4}), contentOf(driver->image()));
    EXPECT_EQ(bytes({2, 3, 4, 1}), snapAfter(0)) << "the clock was restarted";
  }

  std::filesystem::path root;
  QorTSmartP<QorSample1Acq> driver;
  QorCamera* previous = nullptr;

private:
  QorString previousRoot;
  std::filesystem::path previousDirectory;
  std::vector<QorTSmartP<QorCamera>> cameras;
  std::vector<QorTSmartP<Frame>> frames;
};
