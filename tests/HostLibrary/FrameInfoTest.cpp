// What a frame's record says: its index and moment, the system time it was
// made at, the settings in force for it, and the frames a late consumer of
// a realtime grab made the grab skip.
#include <chrono>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "Veltrane/Host.h"
#include "Veltrane/Json.h"

namespace {

const char* const kCameraFile = R"(
[[camera]]
name = "g8"
color-type = 1
width = 7
height = 3
depth = 8
gain = 1.5
[camera.parameters]
Speed = 3
File = "g8.raw"
)";

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FrameInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.made());
    root.writeCameraFile(kCameraFile);
    root.writeImage("g8.raw", noise(21, 1));
  }
  veltrane::Installation installation() const {
    return veltrane::Installation({.root = root.path(), .modules = {SAMPLE_MODULE}});
  }
  HostRoot root;
};

TEST_F(FrameInfoTest, FramesCarryTheirTimeAndTheSettingsInForce) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  std::vector<veltrane::FrameInfo> frames;
  const std::int64_t before = nowNs();
  cam.grab({.frames = 4, .fps = 3}, {}, [&](const veltrane::FrameInfo& f) {
    frames.push_back(f);
    if (f.index == 1) cam.setGain({2});  // from frame 2 on
    return true;
  });
  const std::int64_t after = nowNs();
  ASSERT_EQ(4u, frames.size());
  for (long k = 0; k < 4; ++k) {
    const veltrane::FrameInfo& f = frames[k];
    EXPECT_EQ(k, f.index);
    EXPECT_EQ(static_cast<std::uint32_t>(k * 1000 / 3), f.elapsedMs);
    EXPECT_EQ(0, f.skipped);
    EXPECT_LE(before, f.timestampNs);
    EXPECT_GE(after, f.timestampNs);
    if (k > 0) {
      EXPECT_LE(frames[k - 1].timestampNs, f.timestampNs);
    }
    ASSERT_TRUE(f.settings);
  }
  // One snapshot shared until a change; a change is a new generation.
  EXPECT_EQ(frames[0].settings, frames[1].settings);
  EXPECT_EQ(std::vector<float>{1.5f}, frames[1].settings->gain);
  EXPECT_EQ(frames[2].settings, frames[3].settings);
  EXPECT_EQ(std::vector<float>{2.0f}, frames[2].settings->gain);
  EXPECT_EQ(frames[1].settings->generation + 1, frames[2].settings->generation);
  EXPECT_EQ(frames[2].settings, cam.settings());
  ASSERT_EQ(3u, frames[0].settings->parameters.size());
  EXPECT_EQ("Speed", frames[0].settings->parameters[0].name);
  EXPECT_EQ(3L, std::get<long>(frames[0].settings->parameters[0].value));
}

// The record as recordings keep it: the frame's own settings, not the
// camera's at the time it is written, and the driver's counter only where
// the driver gives one.
TEST_F(FrameInfoTest, MetadataIsTheFramesRecordWithItsSettings) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  const veltrane::CameraInfo info = cam.info();
  std::vector<veltrane::FrameInfo> frames;
  cam.grab({.frames = 2, .fps = 4}, {}, [&](const veltrane::FrameInfo& f) {
    frames.push_back(f);
    cam.setGain({2});
    return true;
  });
  ASSERT_EQ(2u, frames.size());
  const std::string expected =
      R"({"index": 1, "file": "out/f1.tif", "elapsedMs": 250, "timestampNs": )" +
      std::to_string(frames[1].timestampNs) +
      R"(, "skipped": 0, "camera": "g8", "driver": ")" + info.driver +
      R"(", "gain": [2], "offset": [0], "parameters": {"Speed": 3, "File": "g8.raw", )";
  const std::string line =
      veltrane::jsonLine(veltrane::frameMetadata(frames[1], info, "out/f1.tif"));
  EXPECT_EQ(expected, line.substr(0, expected.size()));
  EXPECT_EQ(std::vector<float>{1.5f},
            veltrane::frameMetadata(frames[0], cam.info())["gain"].get<std::vector<float>>());
  EXPECT_FALSE(veltrane::frameMetadata(frames[0], info).contains("file"));
  EXPECT_FALSE(veltrane::frameMetadata(frames[0], info).contains("cameraCounter"));

  veltrane::FrameInfo fromDriver = frames[0];
  fromDriver.cameraCounter = 7;
  fromDriver.cameraTimestampUs = 125000;
  const nlohmann::ordered_json json = veltrane::frameMetadata(fromDriver, info);
  EXPECT_EQ(7, json["cameraCounter"].get<long long>());
  EXPECT_EQ(125000, json["cameraTimestampUs"].get<long long>());
}

TEST_F(FrameInfoTest, ResetRestoresTheDefinitionFilesSettings) {
  veltrane::Installation inst = installation();
  Bytes defined;
  {
    veltrane::Camera cam = inst.open({.camera = "g8"});
    defined = cam.snap(700);
    cam.setGain({3});
    cam.setOffset({-4});
    cam.setParameter("Speed", "40");
  }
  // Settings outlive the camera's handle, as long as the module stays loaded.
  veltrane::Camera cam = inst.open({.camera = "g8"});
  EXPECT_EQ(std::vector<float>{3}, cam.info().gain);
  EXPECT_NE(defined, cam.snap(700));
  const std::uint64_t changed = cam.settings()->generation;
  cam.reset();
  const veltrane::CameraInfo info = cam.info();
  EXPECT_EQ(std::vector<float>{1.5f}, info.gain);
  EXPECT_EQ(std::vector<float>{0}, info.offset);
  EXPECT_EQ(3L, std::get<long>(info.parameter("Speed")->value));
  EXPECT_EQ(defined, cam.snap(700));
  EXPECT_LT(changed, cam.settings()->generation);
}

// A consumer that keeps each frame for three frame times: the frames whose
// time passed meanwhile are skipped and counted, none is made late.
TEST_F(FrameInfoTest, ARealtimeGrabSkipsTheFramesALateConsumerMissed) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  constexpr double kFps = 20;
  constexpr auto kPeriod = std::chrono::milliseconds(50);
  std::vector<veltrane::FrameInfo> frames;
  cam.grab({.frames = 12, .fps = kFps, .realtime = true}, {}, [&](const veltrane::FrameInfo& f) {
    frames.push_back(f);
    std::this_thread::sleep_for(3 * kPeriod);
    return true;
  });
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(0, frames[0].index);
  const std::int64_t periodNs = std::chrono::nanoseconds(kPeriod).count();
  for (size_t k = 1; k < frames.size(); ++k) {
    const veltrane::FrameInfo& f = frames[k];
    EXPECT_GE(f.skipped, 2) << k;  // three periods passed: two frames' times are over
    EXPECT_EQ(frames[k - 1].index + f.skipped + 1, f.index) << k;
    // Never before its time (the first frame is made at the start).
    EXPECT_GE(f.timestampNs - frames[0].timestampNs, f.index * periodNs - periodNs / 10) << k;
  }
  EXPECT_LT(frames.back().index, 12);
  // A realtime grab without pacing skips nothing.
  frames.clear();
  cam.grab({.frames = 3, .fps = kFps, .realtime = true, .paced = false}, {},
           [&](const veltrane::FrameInfo& f) {
             frames.push_back(f);
             std::this_thread::sleep_for(2 * kPeriod);
             return true;
           });
  ASSERT_EQ(3u, frames.size());
  for (long k = 0; k < 3; ++k) EXPECT_EQ(std::make_pair(k, 0L), std::make_pair(frames[k].index, frames[k].skipped));
}

TEST_F(FrameInfoTest, DegenerateRatesAreRefusedBeforeAnyArithmetic) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  for (double fps : {0.0, -1.0, 5e-324, 1e-7, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    try {
      cam.grab({.frames = 2, .fps = fps}, {}, [](const veltrane::FrameInfo&) { return true; });
      ADD_FAILURE() << fps;
    } catch (const veltrane::Error& error) {
      EXPECT_EQ("badGrabE", error.key()) << fps;
    }
  }
  EXPECT_EQ(2, cam.grab({.frames = 2, .fps = 1e-6}, {},
                        [](const veltrane::FrameInfo&) { return true; }));
}

}  // namespace
