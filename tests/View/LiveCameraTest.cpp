// The live view's acquisition without HTTP: controls called at once after
// one another, as two requests may come.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "LiveCamera.h"

namespace {
using namespace std::chrono_literals;

veltrane::Installation sampleInstallation() {
  return veltrane::Installation({.root = SAMPLE_ROOT, .modules = {SAMPLE_MODULE}});
}

veltrane::OpenOptions camera(const char* name) {
  veltrane::OpenOptions options;
  options.camera = name;
  return options;
}

// Runs `body`; one that has not returned within `limit` fails the run
// instead of hanging it.
template <class Body>
void within(std::chrono::seconds limit, Body body) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread([body, finished] {
    body();
    finished->set_value();
  }).detach();
  if (done.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << "still running after " << limit.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);
}

TEST(LiveCamera, AFreezeRightAfterStartingEndsAcquisition) {
  within(60s, [] {
    veltrane::Installation inst = sampleInstallation();
    for (bool virtualClock : {false, true}) {
      LiveCamera live(inst, {.fps = 200, .virtualClock = virtualClock});
      // A grab thread that has not yet begun its grab when the freeze comes
      // must still end: the freeze returns, and no frame follows it.
      for (int i = 0; i < 20; ++i) {
        live.select(camera(i % 2 ? "Grey 8-bit" : "Colour"));
        live.freeze();
        EXPECT_FALSE(live.running());
        const std::shared_ptr<const LiveFrame> held = live.frames().latest();
        EXPECT_EQ(nullptr, live.frames().waitNewer(held ? held->sequence : 0, 30ms));
        live.resume();
        EXPECT_TRUE(live.running());
        live.freeze();
      }
    }
  });
}

TEST(LiveCamera, ARefusedSelectionBringsThePreviousCameraBack) {
  veltrane::Installation inst = sampleInstallation();
  LiveCamera live(inst, {.fps = 100});
  live.select(camera("Grey 16-bit"));
  live.change({.gain = std::vector<float>{3.0f}, .offset = {}, .speed = "5"});
  EXPECT_THROW(live.select(camera("No such camera")), veltrane::Error);
  const std::optional<veltrane::CameraInfo> back = live.current();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ("Grey 16-bit", back->name);
  EXPECT_EQ(std::vector<float>{3.0f}, back->gain);
  EXPECT_EQ(5L, std::get<long>(back->parameter("Speed")->value));
  EXPECT_TRUE(live.running());
  const std::shared_ptr<const LiveFrame> before = live.frames().latest();
  EXPECT_NE(nullptr, live.frames().waitNewer(before ? before->sequence : 0, 5s));
}
}  // namespace
