// A driver base with the sample driver's three declared parameters, and a
// temporary directory for the camera definition files a test writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Qor/Acquisition.h"
#include "Qor/Param.h"
#include "Qor/Testing.h"
#include "Qor/SmartPointer.h"
#include "QorTestSupport.h"

class FrameGrabberTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-fg-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    directory = pattern;
    acquisition = new QorAcquisition;
    acquisition->addCamParameter(*new QorIntParam(QorString("Speed"), 0));
    acquisition->addCamParameter(*new QorStringParam(QorString("File"), QorString("")));
    acquisition->addCamParameter(*new QorIntParam(QorString("Header"), 0));
  }
  void TearDown() override {
    QorProbe::reset();
    std::filesystem::remove_all(directory);
  }

  // Writes `text` to a file in the temporary directory and returns its path.
  std::string write(const std::string& text, const std::string& name = "Sample.cam") {
    std::string path = (directory / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void make(const std::string& text) { acquisition->make(QorString(write(text).c_str())); }

  static QorLong intValue(QorCamera& camera, const char* name) {
    return dynamic_cast<QorIntParam&>(camera.getParam(QorString(name))).value();
  }
  static std::string textValue(QorCamera& camera, const char* name) {
    return dynamic_cast<QorStringParam&>(camera.getParam(QorString(name))).value().string().str();
  }

  std::filesystem::path directory;
  QorTSmartP<QorAcquisition> acquisition;
};
