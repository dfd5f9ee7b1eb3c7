// veltranesrc as pipelines use it: its frames byte for byte those of
// `veltrane grab`, its timestamps, live pacing, gain changed while playing,
// every error as an element error, and start and stop without a leak.
#include <malloc.h>

#include <thread>

#include "GstTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header comes with no g++ package).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr const char* kCameraFile = R"(
[[camera]]
name = "g8"
color-type = 1
width = 64
height = 16
depth = 8
[camera.parameters]
Speed = 100
File = "g8.raw"

[[camera]]
name = "g16"
color-type = 1
width = 64
height = 16
depth = 16
[camera.parameters]
Speed = 60
File = "g16.raw"
Header = 256

[[camera]]
name = "rgb"
color-type = 2
storage = 3
width = 64
height = 16
depth = 8
[camera.parameters]
Speed = 170
File = "rgb.raw"

# Bytes beyond the picture, and rows of a width that is no multiple of 4.
[[camera]]
name = "wide"
color-type = 1
width = 77
height = 13
depth = 8
buffer-size = 1101
[camera.parameters]
Speed = 45
File = "wide.raw"

[[camera]]
name = "g12"
color-type = 1
width = 64
height = 16
depth = 12
[camera.parameters]
File = "g8.raw"

[[camera]]
name = "lost"
color-type = 1
width = 64
height = 16
depth = 8
[camera.parameters]
File = "missing.raw"
)";

// The test root: the cameras above with noise for pictures.
class SrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.made());
    root.writeCameraFile(kCameraFile);
    root.writeImage("g8.raw", noise(64 * 16, 1));
    root.writeImage("g16.raw", noise(64 * 16 * 2, 2), 256);
    root.writeImage("rgb.raw", noise(64 * 16 * 3, 3));
    root.writeImage("wide.raw", noise(1101, 4));
    GstSetup::init();
  }

  std::string source(const std::string& settings) const {
    return "veltranesrc root=" + root.path() + " " + settings;
  }
  // gst-launch-1.0 with `pipeline` split into words as a shell would (no
  // word of these pipelines holds a space).
  HostRun launch(const std::string& pipeline) const {
    std::vector<std::string> words{"-q"};
    for (const std::string& word : splitWords(pipeline)) words.push_back(word);
    return gstTool("gst-launch-1.0", words);
  }
  static std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }

  // Frames 0 to count-1 of `veltrane grab` at `fps`, each cut to `picture`
  // bytes, one after the other.
  Bytes grabbed(const std::vector<std::string>& selection, int count, const std::string& fps,
                size_t picture) const {
    std::vector<std::string> args{"--root", root.path(), "grab"};
    args.insert(args.end(), selection.begin(), selection.end());
    const std::string pattern = root.file("grab%d.raw");
    for (const std::string& word : {std::string("--frames"), std::to_string(count),
                                    std::string("--fps"), fps, std::string("--out"), pattern})
      args.push_back(word);
    const HostRun run = runVeltrane(args);
    EXPECT_EQ(0, run.status) << run.err;
    Bytes all;
    for (int k = 0; k < count; ++k) {
      const Bytes frame = readBytes(numbered(pattern.c_str(), k));
      EXPECT_GE(frame.size(), picture);
      all.insert(all.end(), frame.begin(), frame.begin() + std::min(picture, frame.size()));
    }
    return all;
  }

  HostRoot root;
};

TEST_F(SrcTest, InspectDocumentsEveryProperty) {
  const HostRun run = gstTool("gst-inspect-1.0", {"veltranesrc"});
  ASSERT_EQ(0, run.status) << run.err;
  for (const char* property : {"root", "module", "camera", "driver", "parameters", "gain", "offset",
                               "is-live", "num-buffers", "do-timestamp"})
    EXPECT_NE(std::string::npos, run.out.find("\n  " + std::string(property) + " "))
        << property << " missing in:\n"
        << run.out;
  EXPECT_NE(std::string::npos, run.out.find("GRAY16_LE")) << run.out;
}

// Every frame the element pushes is the picture of `veltrane grab`'s frame
// with the same number, at the negotiated rate, with the same settings.
TEST_F(SrcTest, FramesAreThoseOfGrab) {
  struct Case {
    const char* camera;
    size_t picture;
    const char* fps;  // as caps give it and as --fps takes it
    const char* rate;
    std::string properties;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"g8", 64 * 16, "5", "5/1", "", {}},
      {"g16", 64 * 16 * 2, "5", "5/1", "", {}},
      {"rgb", 64 * 16 * 3, "5", "5/1", "", {}},
      {"wide", 77 * 13, "5", "5/1", "", {}},
      {"rgb",
       64 * 16 * 3,
       "12.5",
       "25/2",
       "gain=1,2,1 offset=0,0,64",
       {"--gain", "1,2,1", "--offset", "0,0,64"}},
      {"g16",
       64 * 16 * 2,
       "30",
       "30/1",
       "gain=1.5 parameters=Speed=-700,Header=256",
       {"--gain", "1.5", "--set", "Speed=-700", "--set", "Header=256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.camera) + " " + c.properties + " at " + c.rate);
    const std::string out = root.file("element.raw");
    const HostRun run =
        launch(source(std::string("camera=") + c.camera + " num-buffers=9 " + c.properties) +
               " ! video/x-raw,framerate=" + c.rate + " ! filesink location=" + out);
    ASSERT_EQ(0, run.status) << run.err;
    std::vector<std::string> selection{"--camera", c.camera};
    selection.insert(selection.end(), c.options.begin(), c.options.end());
    const Bytes expected = grabbed(selection, 9, c.fps, c.picture);
    const Bytes element = readBytes(out);
    EXPECT_EQ(expected.size(), element.size());
    EXPECT_TRUE(expected == element) << "the element's frames differ from grab's";
  }
}

// PTS k/F, DURATION to the next PTS, OFFSET k, caps from the camera; the frame
// rate fixated to 30/1 when downstream leaves it open.
TEST_F(SrcTest, TimestampsOffsetsAndCaps) {
  struct Case {
    const char* caps;
    int n, d;
  };
  for (const Case& c :
       {Case{"video/x-raw,framerate=30000/1001", 30000, 1001}, Case{"video/x-raw", 30, 1}}) {
    SCOPED_TRACE(c.caps);
    Pipeline p(source("camera=wide num-buffers=7") + " ! " + c.caps +
               " ! appsink name=sink sync=false");
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
    GstElement* sink = p.byName("sink");
    for (guint64 k = 0; k < 7; ++k) {
      const std::optional<Frame> frame = pull(sink);
      ASSERT_TRUE(frame) << "frame " << k;
      const GstClockTime pts = gst_util_uint64_scale(k, c.d * GST_SECOND, c.n);
      const GstClockTime next = gst_util_uint64_scale(k + 1, c.d * GST_SECOND, c.n);
      EXPECT_EQ(pts, frame->pts) << k;
      EXPECT_EQ(next - pts, frame->duration) << k;
      EXPECT_EQ(k, frame->offset);
      EXPECT_EQ(k + 1, frame->offsetEnd);
      EXPECT_EQ(77u * 13u, frame->bytes.size());
    }
    EXPECT_FALSE(pull(sink, 5)) << "more than num-buffers frames";
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    ASSERT_NE(nullptr, caps);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ("GRAY8", gst_structure_get_string(s, "format"));
    int width = 0, height = 0, n = 0, d = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    gst_structure_get_fraction(s, "framerate", &n, &d);
    EXPECT_EQ(77, width);
    EXPECT_EQ(13, height);
    EXPECT_EQ(c.n, n);
    EXPECT_EQ(c.d, d);
    gst_caps_unref(caps);
    gst_object_unref(pad);
  }
}

// The scroll distance at which the camera's image, shifted, is `frame`; -1 if
// none.
long shiftOf(const Bytes& image, const Bytes& frame, long width) {
  const float none[3] = {0, 0, 0}, one[3] = {1, 1, 1};
  for (long s = 0; s < width; ++s)
    if (expectedFrame({width, 16, 8, false}, image, s * 1000, 1, none, one) == frame) return s;
  return -1;
}

// Live, frames come at the pipeline clock's pace and each shows the time that
// really passed since selection.
TEST_F(SrcTest, LiveFramesArePacedAndMadeAtTheirTime) {
  constexpr int kFrames = 10;
  // 100 px a second: frame k at 50 ms steps is scrolled by about 5k pixels.
  Pipeline p(source("camera=g8 is-live=true num-buffers=10") +
             " ! video/x-raw,framerate=20/1 ! appsink name=sink sync=true");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  GstElement* sink = p.byName("sink");
  const Bytes image = noise(64 * 16, 1);
  long previous = 0;
  for (int k = 0; k < kFrames; ++k) {
    const std::optional<Frame> frame = pull(sink);
    ASSERT_TRUE(frame) << k;
    const long shift = shiftOf(image, frame->bytes, 64);
    ASSERT_NE(-1, shift) << "frame " << k << " is no scroll of the image";
    // Made at k * 50 ms or later (1 ms for the moment of selection), and not
    // much later on a loaded machine.
    EXPECT_GE(shift, (k * 50 - 10) / 10) << k;
    EXPECT_LE(shift, (k * 50 + 2000) / 10) << k;
    EXPECT_GE(shift, previous) << k;
    previous = shift;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(seconds, 0.45 - 0.02) << "frames came faster than 20 a second";
  EXPECT_LT(seconds, 10.0);
}

// A gain set while playing reaches the frames after a few at most; a
// value the camera refuses is a warning and changes nothing.
TEST_F(SrcTest, GainChangesWhilePlaying) {
  constexpr int kFrames = 16;
  Pipeline p(source("name=src camera=g8 offset=30 num-buffers=16") +
             " ! video/x-raw,framerate=10/1 ! appsink name=sink sync=false max-buffers=1");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  GstElement* sink = p.byName("sink");
  GstElement* src = gst_bin_get_by_name(GST_BIN(p.get()), "src");
  ASSERT_NE(nullptr, src);
  const Bytes image = noise(64 * 16, 1);
  const float plain[3] = {1, 1, 1}, doubled[3] = {2, 2, 2}, offset[3] = {30, 30, 30};
  std::vector<Frame> frames;
  for (int k = 0; k < kFrames; ++k) {
    std::optional<Frame> frame = pull(sink);
    ASSERT_TRUE(frame) << k;
    frames.push_back(*frame);
    if (k == 2) g_object_set(src, "gain", "2", nullptr);
    if (k == 8) g_object_set(src, "gain", "1,2", nullptr);  // g8 has one channel
  }
  gchar* gain = nullptr;
  g_object_get(src, "gain", &gain, nullptr);
  EXPECT_STREQ("1,2", gain);
  g_free(gain);
  gst_object_unref(src);

  // Frames up to 2 as selected; from at most 4 frames later on, with both.
  int first = -1;
  for (int k = 0; k < kFrames; ++k) {
    const long long elapsed = k * 100;
    const CameraModel camera{64, 16, 8, false};
    const bool before =
        frames[k].bytes == expectedFrame(camera, image, elapsed, 100, offset, plain);
    const bool after =
        frames[k].bytes == expectedFrame(camera, image, elapsed, 100, offset, doubled);
    if (k <= 2) {
      EXPECT_TRUE(before) << k;
    }
    if (after && first < 0) first = k;
    if (first >= 0) {
      EXPECT_TRUE(after) << "frame " << k << " after the change at " << first;
    }
    EXPECT_TRUE(before || after) << k;
  }
  EXPECT_GE(first, 3);
  EXPECT_LE(first, 7);

  GstMessage* warning = p.await(GST_MESSAGE_WARNING, 5);
  ASSERT_NE(nullptr, warning) << "no warning for a gain of two channels";
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_warning(warning, &error, &debug);
  EXPECT_NE(nullptr, std::strstr(error->message, "wrong number of channel values"))
      << error->message;
  EXPECT_NE(nullptr, std::strstr(debug, "key channelCountE")) << debug;
  g_error_free(error);
  g_free(debug);
  gst_message_unref(warning);
}

// Each failure ends gst-launch-1.0 with the framework's text as the element's
// message and the key and source line in its debug string.
TEST_F(SrcTest, ErrorsEndThePipelineWithTheFrameworksMessage) {
  HostRoot broken;
  broken.writeCameraFile("[[camera]]\nname = \"x\"\ncolor-type = 7\n");
  struct Case {
    const char* what;
    std::string pipeline;
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"unknown camera", source("camera=Nope") + " ! fakesink", "no camera of that name: Nope",
       "noSuchCameraE"},
      {"module that does not load",
       source("camera=g8 module=" + root.file("none.so")) + " ! fakesink",
       "module not loaded: ", "moduleLoadE"},
      {"bad camera definition file", "veltranesrc root=" + broken.path() + " camera=x ! fakesink",
       "bad camera definition file: ", "badCameraFileE"},
      {"missing test image", source("camera=lost") + " ! fakesink",
       "test image file not found: missing.raw", "fileNotFoundE"},
      {"no video format", source("camera=g12") + " ! fakesink",
       "camera \"g12\" gives grey frames of 12 bits a sample, which have no video format",
       "frameFormatE"},
      {"gain of no number", source("camera=g8 gain=bright") + " ! fakesink",
       "veltranesrc gain \"bright\"", "badParamValueE"},
      {"gain of two channels", source("camera=g8 gain=1,2") + " ! fakesink",
       "wrong number of channel values", "channelCountE"},
      {"no camera", source("") + " ! fakesink", "veltranesrc camera", "badParamValueE"},
      {"second camera of one driver",
       source("camera=g8") + " ! fakesink " + source("camera=rgb") + " ! fakesink",
       "the driver already serves another camera", "driverBusyE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun run = launch(c.pipeline);
    EXPECT_NE(0, run.status);
    const std::string all = run.out + run.err;
    const size_t error = all.find("ERROR: from element /GstPipeline:pipeline0/GstVeltraneSrc:");
    ASSERT_NE(std::string::npos, error) << all;
    const std::string line = all.substr(error, all.find('\n', error) - error);
    EXPECT_NE(std::string::npos, line.find(c.text)) << all;
    const std::regex debug("key " + std::string(c.key) + R"(, raised at [^/ ][^ :]*\.cpp:\d+)");
    EXPECT_TRUE(std::regex_search(all, debug)) << all;
  }
}

// The heap in use now: the sanitizer's count in the debug build, malloc's in
// the release build.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

void cycle(const std::string& description) {
  Pipeline p(description);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  ASSERT_EQ(GST_STATE_CHANGE_SUCCESS,
            gst_element_get_state(p.get(), nullptr, nullptr, 20 * GST_SECOND));
  GstMessage* buffers = p.await(GST_MESSAGE_ASYNC_DONE, 0);
  if (buffers != nullptr) gst_message_unref(buffers);
}

// A hundred times NULL -> PLAYING -> NULL: each start opens the camera again
// and each stop lets everything go. What stays behind grows with the cycles.
TEST_F(SrcTest, StartAndStopWithoutLeak) {
  const std::string description =
      source("camera=rgb gain=1.5") + " ! video/x-raw,framerate=200/1 ! fakesink sync=true";
  for (int k = 0; k < 5; ++k) cycle(description);  // GStreamer's own caches
  const size_t before = heapInUse();
  for (int k = 0; k < 100; ++k) cycle(description);
  const size_t after = heapInUse();
  // One frame is 3072 bytes and an open camera holds several blocks: a
  // leak of either a cycle would be 300 kilobytes or more. GStreamer's own
  // pools and malloc's bookkeeping move by some tens of kilobytes on a busy
  // machine (73 KiB seen), which must not read as a leak.
  EXPECT_LT(after, before + 192 * 1024) << before << " bytes before, " << after << " after";
}

}  // namespace
