// What the veltranesrc tests share: GStreamer set up on this build's plugin
// with a registry of the test's own, gst-launch-1.0 and gst-inspect-1.0 run
// as users run them, and pipelines run in this process.
//
//   GstSetup::init();                                  // once, before any pipeline
//   HostRun run = gstTool("gst-launch-1.0", {"veltranesrc", "camera=g8", "!", "fakesink"});
//   Pipeline p("veltranesrc camera=g8 num-buffers=3 ! appsink name=sink");
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HostTestSupport.h"

// The environment of GStreamer in the tests and in the programs they run:
// this build's plugin directory beside links to just the system plugins the
// tests use (what else the machine has installed is never loaded), a
// registry file of the test's own, and plugins scanned in the process that
// scans (a debug plugin needs the sanitizer runtime, which
// gst-plugin-scanner lacks).
inline std::map<std::string, std::string> gstEnvironment() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                     : std::string("gst");
  for (char& c : name)
    if (c == '/') c = '_';
  std::filesystem::create_directories(GST_REGISTRY_DIR);
  std::map<std::string, std::string> environment{
      {"GST_PLUGIN_PATH", GST_PLUGIN_DIR},
      {"GST_PLUGIN_SYSTEM_PATH", GST_SYSTEM_PLUGINS},
      {"GST_REGISTRY", std::string(GST_REGISTRY_DIR) + "/" + name + ".bin"},
      {"GST_REGISTRY_FORK", "no"},
  };
#ifdef SANITIZER_PRELOAD
  // gst-launch-1.0 and gst-inspect-1.0 are not built with the sanitizers:
  // the runtime must come first. GStreamer's own allocations at their exit are
  // not the element's; its leaks are checked in this process instead.
  environment["LD_PRELOAD"] = SANITIZER_PRELOAD;
  environment["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  return environment;
}

// A GStreamer program of the system, run on this build's plugin, ended
// after 5 minutes (status 124) should a pipeline never end.
inline HostRun gstTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> bounded{"-k", "10", "300", "/usr/bin/" + tool};
  bounded.insert(bounded.end(), args.begin(), args.end());
  return runProgram("/usr/bin/timeout", bounded, gstEnvironment());
}

struct GstSetup {
  // The registry is made by gst-inspect-1.0 first: the system's plugins are
  // scanned there, so that this process loads only those its pipelines use
  // (their libraries' load-time allocations are no concern of the tests).
  static void init() {
    static const bool done = [] {
      const HostRun scan = gstTool("gst-inspect-1.0", {"veltranesrc"});
      EXPECT_EQ(0, scan.status) << scan.err;
      for (const auto& [name, value] : gstEnvironment())
        if (name != "LD_PRELOAD" && name != "ASAN_OPTIONS") setenv(name.c_str(), value.c_str(), 1);
      gst_init(nullptr, nullptr);
      return true;
    }();
    (void)done;
  }
};

// A pipeline of this process, torn down at the end.
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    GstSetup::init();
    GError* error = nullptr;
    element = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << description << ": " << error->message;
      g_error_free(error);
    }
  }
  ~Pipeline() {
    if (element == nullptr) return;
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  GstElement* get() const { return element; }
  // The element of that name; the pipeline holds it.
  GstElement* byName(const char* name) const {
    GstElement* found = gst_bin_get_by_name(GST_BIN(element), name);
    if (found != nullptr) gst_object_unref(found);
    return found;
  }
  GstStateChangeReturn play() { return gst_element_set_state(element, GST_STATE_PLAYING); }

  // The next message of one of `types` within `seconds`, or null.
  GstMessage* await(GstMessageType types, double seconds = 20) {
    GstBus* bus = gst_element_get_bus(element);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(seconds * GST_SECOND), types);
    gst_object_unref(bus);
    return message;
  }

 private:
  GstElement* element = nullptr;
};

// A sample of an appsink and what the tests read of it.
struct Frame {
  Bytes bytes;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  guint64 offset = 0;
  guint64 offsetEnd = 0;
};

// The next frame of `sink`, or nothing at the end of the stream.
inline std::optional<Frame> pull(GstElement* sink, double seconds = 20) {
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink),
                                                   static_cast<GstClockTime>(seconds * GST_SECOND));
  if (sample == nullptr) return std::nullopt;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  Frame frame;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    frame.bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  frame.pts = GST_BUFFER_PTS(buffer);
  frame.duration = GST_BUFFER_DURATION(buffer);
  frame.offset = GST_BUFFER_OFFSET(buffer);
  frame.offsetEnd = GST_BUFFER_OFFSET_END(buffer);
  gst_sample_unref(sample);
  return frame;
}
