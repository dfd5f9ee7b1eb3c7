// veltranesrc on the sensor simulator's Bayer camera: video/x-bayer caps and
// frames byte for byte those of `veltrane grab`. A program of its own: the
// Sample 2 module and its data are loaded nowhere else among these tests.
#include <cstdio>
#include <filesystem>

#include "GstTestSupport.h"

namespace {

class BayerSrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.made());
    GstSetup::init();
  }
  HostRoot root;  // where grab writes its frames
};

// The sensor simulator's Bayer camera: video/x-bayer caps of its filter in
// the pad template, negotiation and the device provider; its frames those of
// `veltrane grab`; bayer2rgb takes the stream where the machine has it.
TEST_F(BayerSrcTest, CapsFramesAndDevices) {
  const std::string module = SAMPLE2_MODULE;
  const std::string camera = "BayerRG8 1280x1024";
  const HostRun inspect = gstTool("gst-inspect-1.0", {"veltranesrc"});
  ASSERT_EQ(0, inspect.status) << inspect.err;
  EXPECT_NE(std::string::npos, inspect.out.find("video/x-bayer")) << inspect.out;

  constexpr int kFrames = 3;
  Bytes element;
  std::string shown;
  {
    // One camera of a driver at a time: this pipeline ends before the next.
    Pipeline p("veltranesrc module=" + module + " camera=\"" + camera +
               "\" num-buffers=" + std::to_string(kFrames) +
               " ! video/x-bayer,framerate=5/1 ! appsink name=sink sync=false");
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
    GstElement* sink = p.byName("sink");
    for (int k = 0; k < kFrames; ++k) {
      const std::optional<Frame> frame = pull(sink);
      ASSERT_TRUE(frame) << "frame " << k;
      EXPECT_EQ(1280u * 1024u, frame->bytes.size()) << k;
      element.insert(element.end(), frame->bytes.begin(), frame->bytes.end());
    }
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    ASSERT_NE(nullptr, caps);
    gchar* text = gst_caps_to_string(caps);
    shown = text;
    g_free(text);
    gst_caps_unref(caps);
    gst_object_unref(pad);
  }
  EXPECT_EQ(0u, shown.find("video/x-bayer, format=(string)rggb, width=(int)1280, "
                           "height=(int)1024, framerate=(fraction)5/1"))
      << shown;

  const std::string pattern = root.file("bayer%d.raw");
  const HostRun grab = runVeltrane({"--module", module, "grab", "--camera", camera, "--frames",
                                    std::to_string(kFrames), "--fps", "5", "--out", pattern});
  ASSERT_EQ(0, grab.status) << grab.err;
  Bytes expected;
  for (int k = 0; k < kFrames; ++k) {
    const Bytes frame = readBytes(numbered(pattern.c_str(), k));
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(expected.size(), element.size());
  EXPECT_TRUE(expected == element) << "the element's Bayer frames differ from grab's";

  // Pipelines that ask for grey frames still get the mosaic, as GRAY8.
  {
    Pipeline grey("veltranesrc module=" + module + " camera=\"" + camera +
                  "\" num-buffers=1 ! video/x-raw,framerate=5/1 ! appsink name=sink sync=false");
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, grey.play());
    const std::optional<Frame> frame = pull(grey.byName("sink"));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(Bytes(expected.begin(), expected.begin() + 1280 * 1024) == frame->bytes)
        << "the GRAY8 frame differs from grab's first";
  }

  // The provider lists the installation's cameras: the simulator's among
  // them once its folder is on the module path.
  const std::string folder = std::filesystem::path(module).parent_path().string();
  setenv("VELTRANE_MODULE_PATH", folder.c_str(), 1);
  GstDeviceMonitor* devices = gst_device_monitor_new();
  gst_device_monitor_add_filter(devices, "Video/Source", nullptr);
  ASSERT_TRUE(gst_device_monitor_start(devices));
  GList* found = gst_device_monitor_get_devices(devices);
  gst_device_monitor_stop(devices);
  unsetenv("VELTRANE_MODULE_PATH");
  std::string bayer;
  for (GList* d = found; d != nullptr; d = d->next) {
    gchar* name = gst_device_get_display_name(GST_DEVICE(d->data));
    if (g_str_has_prefix(name, (camera + " (").c_str())) {
      GstCaps* offered = gst_device_get_caps(GST_DEVICE(d->data));
      gchar* offeredText = gst_caps_to_string(offered);
      bayer = offeredText;
      g_free(offeredText);
      gst_caps_unref(offered);
    }
    g_free(name);
  }
  g_list_free_full(found, gst_object_unref);
  gst_object_unref(devices);
  EXPECT_EQ(0u, bayer.find("video/x-bayer, format=(string)rggb, "
                           "width=(int)1280, height=(int)1024"))
      << "the device's caps: " << bayer;

  // 12-bit Bayer samples in 16 bits have no Bayer caps in the base library:
  // grey ones, as any 16-bit camera.
  {
    Pipeline deep("veltranesrc module=" + module + " camera=\"" + camera +
                  "\" parameters=PixelFormat=BayerRG12 num-buffers=1 ! appsink name=sink "
                  "sync=false");
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, deep.play());
    const std::optional<Frame> deepFrame = pull(deep.byName("sink"));
    ASSERT_TRUE(deepFrame);
    EXPECT_EQ(1280u * 1024u * 2u, deepFrame->bytes.size());
    GstPad* deepPad = gst_element_get_static_pad(deep.byName("sink"), "sink");
    GstCaps* deepCaps = gst_pad_get_current_caps(deepPad);
    ASSERT_NE(nullptr, deepCaps);
    const GstStructure* deepShape = gst_caps_get_structure(deepCaps, 0);
    EXPECT_TRUE(gst_structure_has_name(deepShape, "video/x-raw"));
    EXPECT_STREQ("GRAY16_LE", gst_structure_get_string(deepShape, "format"));
    gst_caps_unref(deepCaps);
    gst_object_unref(deepPad);
  }

  GstElementFactory* demosaic = gst_element_factory_find("bayer2rgb");
  if (demosaic == nullptr) {
    std::printf("bayer2rgb not installed: the demosaicked stream is not checked\n");
    return;
  }
  gst_object_unref(demosaic);
  Pipeline rgb("veltranesrc module=" + module + " camera=\"" + camera +
               "\" num-buffers=2 ! video/x-bayer,framerate=5/1 ! bayer2rgb ! "
               "video/x-raw,format=RGBx ! appsink name=sink sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, rgb.play());
  for (int k = 0; k < 2; ++k) {
    const std::optional<Frame> frame = pull(rgb.byName("sink"));
    ASSERT_TRUE(frame) << "demosaicked frame " << k;
    EXPECT_EQ(1280u * 1024u * 4u, frame->bytes.size()) << k;
  }
}

}  // namespace
