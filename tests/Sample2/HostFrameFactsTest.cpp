// The sensor simulator through the embedding library, as front ends see it:
// the camera's colour filter and significant bits in its description, and
// its frame counter and timestamp in each frame's information.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace {
veltrane::Installation sensorInstallation() {
  return veltrane::Installation({.root = QOR_SAMPLE_ROOT, .modules = {QOR_SAMPLE2_MODULE}});
}

TEST(Sample2Host, CamerasDescribeTheirFilterAndSignificantBits) {
  const struct {
    const char* camera;
    const char* filter;
    long bits, depth;
  } kCases[] = {{"Mono12 1920x1080", "", 12, 16}, {"BayerRG8 1280x1024", "RGGB", 8, 8}, {"RGB8 640x480", "", 8, 8}};
  const std::vector<veltrane::CameraInfo> cameras = sensorInstallation().cameras();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.camera);
    auto found = std::find_if(cameras.begin(), cameras.end(),
                              [&](const veltrane::CameraInfo& info) { return info.name == c.camera; });
    ASSERT_NE(cameras.end(), found);
    EXPECT_EQ(c.filter, found->colorFilter);
    EXPECT_EQ(c.bits, found->significantBits);
    EXPECT_EQ(c.depth, found->depth);
  }
}

// A grab at the camera's own rate on the virtual clock: frame k of the grab
// is the camera's frame k unless that was dropped, then the last one that
// arrived; the timestamp is the camera's, counter x 20 ms.
TEST(Sample2Host, FramesCarryTheCamerasCounterAndTimestamp) {
  veltrane::Installation inst = sensorInstallation();
  veltrane::Camera cam = inst.open({.camera = "Mono12 1920x1080",
                                    .parameters = {{"Width", "64"}, {"Height", "48"},
                                                   {"AcquisitionFrameRate", "50"},
                                                   {"DropRate", "0.3"}, {"Seed", "9"}}});
  std::vector<long long> counters, timestamps;
  cam.grab({.frames = 40, .fps = 50}, {}, [&](const veltrane::FrameInfo& frame) {
    EXPECT_TRUE(frame.cameraCounter.has_value());
    counters.push_back(frame.cameraCounter.value_or(-1));
    timestamps.push_back(frame.cameraTimestampUs.value_or(-1));
    return true;
  });
  ASSERT_EQ(40u, counters.size());
  long jumps = 0;
  for (size_t k = 0; k < counters.size(); ++k) {
    EXPECT_LE(counters[k], static_cast<long long>(k));
    if (k > 0) {
      EXPECT_GE(counters[k], counters[k - 1]);
    }
    EXPECT_EQ(counters[k] * 20000, timestamps[k]);
    jumps += counters[k] != static_cast<long long>(k);
  }
  EXPECT_GT(jumps, 0);  // seed 9 drops some of the 40: the counter is the camera's, not the grab's
}
}  // namespace

namespace {
// With the trigger on, a grab through the library makes one frame a write of
// TriggerSoftware from another thread (the library lets that thread in while
// the driver waits), and stop() ends a grab that waits for one.
TEST(Sample2Host, SoftwareTriggersFromAnotherThreadMakeTheFrames) {
  veltrane::Installation inst = sensorInstallation();
  veltrane::Camera cam = inst.open({.camera = "Mono12 1920x1080",
                                    .parameters = {{"Width", "64"}, {"Height", "48"}, {"TriggerMode", "On"}}});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<long long> counters;
  auto grab = std::async(std::launch::async, [&] {
    return cam.grab({.frames = 0}, {}, [&](const veltrane::FrameInfo& frame) {
      std::lock_guard<std::mutex> hold(mutex);
      counters.push_back(frame.cameraCounter.value_or(-1));
      changed.notify_all();
      return true;
    });
  });
  for (int i = 0; i < 3; ++i) cam.setParameter("TriggerSoftware", "1");
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return counters.size() == 3; }));
  }
  // Now waiting for a fourth trigger that never comes.
  cam.stop();
  ASSERT_EQ(std::future_status::ready, grab.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(3, grab.get());
  EXPECT_EQ((std::vector<long long>{0, 1, 2}), counters);
}
}  // namespace
