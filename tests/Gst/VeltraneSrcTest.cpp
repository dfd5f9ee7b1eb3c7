// veltranesrc as pipelines use it: its frames byte for byte those of
// `veltrane grab`, its timestamps, live pacing, gain changed while playing,
// every error as an element error, and start and stop without a leak.
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include <gst/controller/controller.h>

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
                               "gain-level", "offset-level", "is-live", "num-buffers",
                               "do-timestamp"})
    EXPECT_NE(std::string::npos, run.out.find("\n  " + std::string(property) + " "))
        << property << " missing in:\n"
        << run.out;
  EXPECT_NE(std::string::npos, run.out.find("GRAY16_LE")) << run.out;
  // The levels: controllable while playing, in the view's ranges.
  for (const char* level : {"gain-level +:.*\n +flags:.* controllable, changeable in NULL, READY, "
                            "PAUSED or PLAYING state\n +Double\\. Range: +0 - +64 ",
                            "offset-level +:.*\n +flags:.* controllable, changeable in NULL, "
                            "READY, PAUSED or PLAYING state\n +Double\\. Range: +-65535 - +65535 "})
    EXPECT_TRUE(std::regex_search(run.out, std::regex(level))) << level << " not in:\n" << run.out;
}

// Rows of `width` bytes laid `stride` bytes apart, the gaps zero.
Bytes padRows(const Bytes& tight, size_t width, size_t stride) {
  Bytes padded;
  for (size_t row = 0; row < tight.size() / width; ++row) {
    padded.insert(padded.end(), tight.begin() + row * width, tight.begin() + (row + 1) * width);
    padded.resize(padded.size() + stride - width, 0);
  }
  return padded;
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
    Bytes expected = grabbed(selection, 9, c.fps, c.picture);
    if (std::string(c.camera) == "wide") expected = padRows(expected, 77, 80);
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
      EXPECT_EQ(80u * 13u, frame->bytes.size()) << "rows at GStreamer's default stride";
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
// value the camera refuses is a warning, changes nothing and is not kept.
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
  EXPECT_STREQ("2", gain) << "a gain refused is not kept";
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
      {"gain of no finite number", source("camera=g8 gain=nan") + " ! fakesink",
       "veltranesrc gain \"nan\"", "badParamValueE"},
      {"offset of an infinity", source("camera=g8 offset=0,inf,0") + " ! fakesink",
       "veltranesrc offset \"0,inf,0\"", "badParamValueE"},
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
  // GStreamer's own caches and pools fill during the first cycles, the more
  // so on a busy machine (240 KiB seen); a leak goes on growing after them.
  for (int k = 0; k < 50; ++k) cycle(description);
  const size_t before = heapInUse();
  for (int k = 0; k < 100; ++k) cycle(description);
  const size_t after = heapInUse();
  // One frame is 3072 bytes and an open camera holds several blocks: a
  // leak of either a cycle would be 300 kilobytes or more. Malloc's
  // bookkeeping moves by some tens of kilobytes, which must not read as one.
  EXPECT_LT(after, before + 192 * 1024) << before << " bytes before, " << after << " after";
}

}  // namespace

namespace {

// Ends the process with a message when it is not gone within `seconds`: a
// hang is a failure of its own instead of a test run that never ends.
class Watchdog {
 public:
  Watchdog(const char* what, int seconds)
      : thread([this, what, seconds] {
          std::unique_lock<std::mutex> hold(lock);
          if (!gone.wait_for(hold, std::chrono::seconds(seconds), [this] { return done; })) {
            std::fprintf(stderr, "hung for %d s: %s\n", seconds, what);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
    }
    gone.notify_all();
    thread.join();
  }

 private:
  std::mutex lock;
  std::condition_variable gone;
  bool done = false;
  std::thread thread;
};

// A synchronous bus handler that reads a property of the element that posted
// a message of `type`, as applications do in their handlers.
struct PropertyReader {
  GstMessageType type;
  const char* property;
  std::string seen;
  bool called = false;

  static GstBusSyncReply handle(GstBus*, GstMessage* message, gpointer data) {
    auto* reader = static_cast<PropertyReader*>(data);
    if (GST_MESSAGE_TYPE(message) == reader->type &&
        g_type_is_a(G_OBJECT_TYPE(GST_MESSAGE_SRC(message)),
                    g_type_from_name("GstVeltraneSrc"))) {
      gchar* value = nullptr;
      g_object_get(GST_MESSAGE_SRC(message), reader->property, &value, nullptr);
      reader->seen = value != nullptr ? value : "";
      reader->called = true;
      g_free(value);
    }
    return GST_BUS_PASS;
  }
};

std::string stringProperty(GstElement* element, const char* name) {
  gchar* value = nullptr;
  g_object_get(element, name, &value, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

}  // namespace

// A handler that reads the element's properties while the element posts a
// warning or an error returns, and reads the values that hold.
TEST_F(SrcTest, SyncBusHandlersReadPropertiesWithoutDeadlock) {
  {
    Pipeline p(source("name=src camera=g8 gain=1.5") + " ! appsink name=sink sync=false");
    PropertyReader reader{GST_MESSAGE_WARNING, "gain", "", false};
    GstBus* bus = gst_element_get_bus(p.get());
    gst_bus_set_sync_handler(bus, PropertyReader::handle, &reader, nullptr);
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
    ASSERT_TRUE(pull(p.byName("sink")));
    {
      Watchdog watchdog("a warning handler reading gain", 60);
      g_object_set(p.byName("src"), "gain", "abc", nullptr);
    }
    EXPECT_TRUE(reader.called);
    EXPECT_EQ("1.5", reader.seen);
    EXPECT_EQ("1.5", stringProperty(p.byName("src"), "gain"));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  {
    Pipeline p(source("camera=nosuch") + " ! fakesink");
    PropertyReader reader{GST_MESSAGE_ERROR, "camera", "", false};
    GstBus* bus = gst_element_get_bus(p.get());
    gst_bus_set_sync_handler(bus, PropertyReader::handle, &reader, nullptr);
    {
      Watchdog watchdog("an error handler reading camera", 60);
      EXPECT_EQ(GST_STATE_CHANGE_FAILURE, p.play());
    }
    EXPECT_TRUE(reader.called);
    EXPECT_EQ("nosuch", reader.seen);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
}

// What cannot change while the camera is open is refused with a warning and
// keeps its value; a gain or offset refused is not stored; get tells what holds.
TEST_F(SrcTest, PropertiesRefusedWhilePlayingKeepTheirValue) {
  struct Case {
    const char* property;
    const char* value;
    const char* holds;
  };
  const Case cases[] = {
      {"camera", "rgb", "g8"},        {"driver", "Other", ""},
      {"parameters", "Speed=5", ""},  {"module", "/nowhere.so", ""},
      {"gain", "abc", "2"},           {"gain", "nan", "2"},
      {"gain", "1,inf,1", "2"},       {"gain", "1,2", "2"},
      {"offset", "-inf", "3"},        {"offset", "", "3"},
  };
  Pipeline p(source("name=src camera=g8 gain=2 offset=3") + " ! appsink name=sink sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  GstElement* src = p.byName("src");
  ASSERT_TRUE(pull(p.byName("sink")));
  const std::string root = stringProperty(src, "root");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + c.value);
    g_object_set(src, c.property, c.value, nullptr);
    GstMessage* warning = p.await(GST_MESSAGE_WARNING, 10);
    ASSERT_NE(nullptr, warning);
    GError* error = nullptr;
    gst_message_parse_warning(warning, &error, nullptr);
    EXPECT_NE(nullptr, std::strstr(error->message, c.property)) << error->message;
    g_error_free(error);
    gst_message_unref(warning);
    EXPECT_EQ(c.holds, stringProperty(src, c.property));
  }
  EXPECT_EQ(root, stringProperty(src, "root"));
  g_object_set(src, "is-live", TRUE, nullptr);
  GstMessage* warning = p.await(GST_MESSAGE_WARNING, 10);
  ASSERT_NE(nullptr, warning) << "is-live changed while playing";
  gst_message_unref(warning);
  gboolean live = TRUE;
  g_object_get(src, "is-live", &live, nullptr);
  EXPECT_FALSE(live);
  // Frames still come, with the values that hold.
  const float offset[3] = {3, 3, 3}, gain[3] = {2, 2, 2};
  std::optional<Frame> frame = pull(p.byName("sink"));
  ASSERT_TRUE(frame);
  const CameraModel camera{64, 16, 8, false};
  EXPECT_TRUE(frame->bytes == expectedFrame(camera, noise(64 * 16, 1),
                                            static_cast<long long>(frame->pts / GST_MSECOND), 100,
                                            offset, gain));
}

// A refused value set before the start is not stored, and a valid one set
// after it is what the start takes.
TEST_F(SrcTest, RefusedValueBeforeStartIsNotStored) {
  Pipeline p(source("name=src camera=g8 gain=2") + " ! appsink name=sink sync=false");
  GstElement* src = p.byName("src");
  g_object_set(src, "gain", "abc", nullptr);
  EXPECT_EQ("2", stringProperty(src, "gain"));
  g_object_set(src, "gain", "<1.5>", nullptr);  // GStreamer's array form
  EXPECT_EQ("<1.5>", stringProperty(src, "gain"));
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  ASSERT_TRUE(pull(p.byName("sink")));
}

double doubleProperty(GstElement* element, const char* name) {
  gdouble value = -1;
  g_object_get(element, name, &value, nullptr);
  return value;
}

// GObject's refusals of a value out of a property's range, NaN included.
struct RangeRefusals {
  RangeRefusals()
      : handler(g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, record, &texts)) {}
  ~RangeRefusals() { g_log_remove_handler("GLib-GObject", handler); }
  static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer texts) {
    static_cast<std::vector<std::string>*>(texts)->push_back(message);
  }
  std::vector<std::string> texts;
  guint handler;
};

// gain-level and offset-level are gain and offset as one number: each shows
// the other's value; NaN and infinities are refused; the text forms stay,
// spaces and all.
TEST_F(SrcTest, LevelsAreGainAndOffsetAsNumbers) {
  Pipeline p(source("name=src camera=rgb") + " ! appsink name=sink sync=false");
  GstElement* src = p.byName("src");
  EXPECT_EQ(1.0, doubleProperty(src, "gain-level"));
  g_object_set(src, "gain-level", 2.5, "offset-level", -12.25, nullptr);
  EXPECT_EQ("2.5", stringProperty(src, "gain"));
  EXPECT_EQ("-12.25", stringProperty(src, "offset"));
  g_object_set(src, "gain-level", 0.1, nullptr);
  EXPECT_EQ("0.1", stringProperty(src, "gain"));
  g_object_set(src, "gain", "3,2,1", nullptr);
  EXPECT_EQ(3.0, doubleProperty(src, "gain-level")) << "the first channel's gain";
  {
    RangeRefusals refusals;
    g_object_set(src, "gain-level", std::nan(""), nullptr);
    g_object_set(src, "offset-level", -HUGE_VAL, nullptr);
    EXPECT_EQ(2u, refusals.texts.size());
  }
  EXPECT_EQ("3,2,1", stringProperty(src, "gain")) << "NaN is not stored";
  EXPECT_EQ("-12.25", stringProperty(src, "offset")) << "-inf is not stored";

  g_object_set(src, "gain", "<1.0, 2.0, 1.0>", "offset-level", 7.0, nullptr);
  EXPECT_EQ("<1.0, 2.0, 1.0>", stringProperty(src, "gain"));
  EXPECT_EQ(1.0, doubleProperty(src, "gain-level"));
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  const std::optional<Frame> frame = pull(p.byName("sink"));
  ASSERT_TRUE(frame);
  const float offset[3] = {7, 7, 7}, gain[3] = {1, 2, 1};
  EXPECT_TRUE(frame->bytes == expectedFrame(CameraModel{64, 16, 8, true}, noise(64 * 16 * 3, 3), 0,
                                            170, offset, gain));
  {
    RangeRefusals refusals;
    g_object_set(src, "gain-level", std::nan(""), nullptr);
    EXPECT_EQ(1u, refusals.texts.size());
  }
  EXPECT_EQ("<1.0, 2.0, 1.0>", stringProperty(src, "gain")) << "NaN while playing";
}

// A controller's linear ramp of a level reaches every frame at the frame's
// running time: frame k at 10 frames a second has the ramp's value at k/10 s.
TEST_F(SrcTest, ControllerRampsALevelFrameByFrame) {
  struct Case {
    const char* level;
    double from, to;  // from 0 s to 1 s
  };
  for (const Case& c : {Case{"gain-level", 1, 3}, Case{"offset-level", 0, 50}}) {
    SCOPED_TRACE(c.level);
    Pipeline p(source("name=src camera=g8 offset=10 num-buffers=11") +
               " ! video/x-raw,framerate=10/1 ! appsink name=sink sync=false");
    GstElement* src = p.byName("src");
    GstControlSource* ramp = gst_interpolation_control_source_new();
    g_object_set(ramp, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    auto* points = GST_TIMED_VALUE_CONTROL_SOURCE(ramp);
    gst_timed_value_control_source_set(points, 0, c.from);
    gst_timed_value_control_source_set(points, GST_SECOND, c.to);
    ASSERT_TRUE(gst_object_add_control_binding(
        GST_OBJECT(src), gst_direct_control_binding_new_absolute(GST_OBJECT(src), c.level, ramp)));
    gst_object_unref(ramp);
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());

    const bool gain = std::string(c.level) == "gain-level";
    for (int k = 0; k <= 10; ++k) {
      SCOPED_TRACE(k);
      const std::optional<Frame> frame = pull(p.byName("sink"));
      ASSERT_TRUE(frame);
      // The interpolation's own arithmetic, so that the value is its to the bit.
      const double level = c.from + k * 100e6 * ((c.to - c.from) / 1e9);
      float offsets[3] = {10, 10, 10}, gains[3] = {1, 1, 1};
      std::fill_n(gain ? gains : offsets, 3, static_cast<float>(level));
      EXPECT_TRUE(frame->bytes == expectedFrame(CameraModel{64, 16, 8, false}, noise(64 * 16, 1),
                                                k * 100, 100, offsets, gains));
    }
    EXPECT_EQ(gain ? "3" : "50", stringProperty(src, gain ? "gain" : "offset"));
  }
}

// The README's live pipeline, its window replaced by a synchronised sink,
// runs with no warning: the latency the element reports is one frame, with
// no maximum.
TEST_F(SrcTest, LivePipelineRunsWithoutLatencyWarning) {
  const HostRun run = launch(source("camera=rgb is-live=true num-buffers=12") +
                             " ! videoconvert ! fakesink sync=true");
  EXPECT_EQ(0, run.status) << run.err;
  const std::string all = run.out + run.err;
  EXPECT_EQ(std::string::npos, all.find("WARNING")) << all;
  EXPECT_EQ(std::string::npos, all.find("queues")) << all;

  Pipeline p(source("name=src camera=g8 is-live=true") +
             " ! video/x-raw,framerate=25/1 ! fakesink sync=true");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  ASSERT_EQ(GST_STATE_CHANGE_SUCCESS,
            gst_element_get_state(p.get(), nullptr, nullptr, 20 * GST_SECOND));
  GstQuery* latency = gst_query_new_latency();
  ASSERT_TRUE(gst_element_query(p.byName("src"), latency));
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(latency, &live, &min, &max);
  EXPECT_TRUE(live);
  EXPECT_EQ(GST_SECOND / 25, min);
  EXPECT_EQ(GST_CLOCK_TIME_NONE, max);
  gst_query_unref(latency);
}

// Live, with downstream slower than the frame rate: every frame carries the
// running time at which it was made (its picture shows that time), and the
// frames not made are skipped, counted and reported as QoS.
TEST_F(SrcTest, LiveFramesSkipWhenDownstreamIsLate) {
  constexpr int kFrames = 12;
  // 10 px a second: the picture tells its time to 100 ms, over 6.4 s.
  Pipeline p(source("name=src camera=g8 is-live=true parameters=Speed=10") +
             " ! video/x-raw,framerate=50/1 ! identity sleep-time=150000 ! "
             "appsink name=sink sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  GstElement* sink = p.byName("sink");
  const Bytes image = noise(64 * 16, 1);
  guint64 gaps = 0, previous = 0;
  GstClockTime firstPts = 0;
  for (int k = 0; k < kFrames; ++k) {
    const std::optional<Frame> frame = pull(sink);
    ASSERT_TRUE(frame) << k;
    EXPECT_EQ(gst_util_uint64_scale(frame->offset, GST_SECOND, 50), frame->pts) << k;
    if (k > 0) {
      ASSERT_GT(frame->offset, previous) << k;
      gaps += frame->offset - previous - 1;
    }
    previous = frame->offset;
    const float none[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    long shown = -1;
    for (long s = 0; s < 64 && shown < 0; ++s)
      if (expectedFrame({64, 16, 8, false}, image, s * 100, 10, none, one) == frame->bytes)
        shown = s;
    ASSERT_NE(-1, shown) << "frame " << k << " is no scroll of the image";
    // The picture's time (from the first frame, when the camera was
    // selected on the system clock) and the PTS agree within a second,
    // modulo the scroll's 6.4 s.
    if (k == 0) firstPts = frame->pts;
    const long ptsMs = static_cast<long>((frame->pts - firstPts) / GST_MSECOND) % 6400;
    const long apart = std::labs(shown * 100 - ptsMs);
    EXPECT_LE(std::min(apart, 6400 - apart), 1000)
        << "frame " << k << " shows " << shown * 100 << " ms, PTS " << ptsMs << " ms";
  }
  EXPECT_GT(gaps, 0u) << "no frame skipped though downstream takes 150 ms a frame at 50/s";
  guint64 skipped = 0;
  g_object_get(p.byName("src"), "skipped", &skipped, nullptr);
  EXPECT_GE(skipped, gaps);
  GstMessage* qos = p.await(GST_MESSAGE_QOS, 5);
  ASSERT_NE(nullptr, qos);
  GstFormat format;
  guint64 processed = 0, dropped = 0;
  gst_message_parse_qos_stats(qos, &format, &processed, &dropped);
  EXPECT_EQ(GST_FORMAT_BUFFERS, format);
  EXPECT_GT(dropped, 0u);
  gst_message_unref(qos);
}

// A frame rate changed while playing goes on from the time the stream had:
// PTS rise and each frame begins where the one before ends.
TEST_F(SrcTest, TimestampsGoOnAcrossRenegotiation) {
  Pipeline p(source("camera=g8") +
             " ! capsfilter name=rate caps=video/x-raw,framerate=10/1 ! "
             "appsink name=sink sync=false max-buffers=1");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  GstElement* sink = p.byName("sink");
  std::vector<Frame> frames;
  const char* rates[] = {"video/x-raw,framerate=25/1", "video/x-raw,framerate=5/1"};
  for (int part = 0; part < 3; ++part) {
    for (int k = 0; k < 6; ++k) {
      std::optional<Frame> frame = pull(sink);
      ASSERT_TRUE(frame);
      frames.push_back(*frame);
    }
    if (part < 2) {
      GstCaps* caps = gst_caps_from_string(rates[part]);
      g_object_set(p.byName("rate"), "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
  }
  bool sawShort = false, sawLong = false;
  for (size_t k = 1; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k - 1].pts + frames[k - 1].duration, frames[k].pts) << k;
    EXPECT_EQ(frames[k - 1].offsetEnd, frames[k].offset) << k;
    sawShort |= frames[k].duration == GST_SECOND / 25;
    sawLong |= frames[k].duration == GST_SECOND / 5;
  }
  EXPECT_TRUE(sawShort && sawLong) << "the rate did not change";
}

// Not live, the stream seeks: after a flushing seek to frame k, in frames or
// in time, the buffers are those of an unseeked stream from frame k; the
// queries a player asks are answered.
TEST_F(SrcTest, SeeksToFramesOfTheUnseekedStream) {
  constexpr int kLength = 203;
  std::vector<Frame> plain;
  {
    Pipeline p(source("camera=rgb gain=1,2,1 num-buffers=203") +
               " ! video/x-raw,framerate=30/1 ! appsink name=sink sync=false");
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
    for (int k = 0; k < kLength; ++k) {
      std::optional<Frame> frame = pull(p.byName("sink"));
      ASSERT_TRUE(frame) << k;
      plain.push_back(*frame);
    }
  }
  Pipeline p(source("name=src camera=rgb gain=1,2,1 num-buffers=300") +
             " ! video/x-raw,framerate=30/1 ! appsink name=sink sync=false max-buffers=2");
  GstElement* sink = p.byName("sink");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(p.get(), GST_STATE_PAUSED));
  ASSERT_EQ(GST_STATE_CHANGE_SUCCESS,
            gst_element_get_state(p.get(), nullptr, nullptr, 20 * GST_SECOND));

  GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_DEFAULT);
  ASSERT_TRUE(gst_element_query(p.get(), seeking));
  gboolean seekable = FALSE;
  gint64 start = -1, end = -1;
  gst_query_parse_seeking(seeking, nullptr, &seekable, &start, &end);
  EXPECT_TRUE(seekable);
  EXPECT_EQ(300, end);
  gst_query_unref(seeking);
  gint64 duration = 0, frames = 0, converted = 0;
  EXPECT_TRUE(gst_element_query_duration(p.get(), GST_FORMAT_TIME, &duration));
  EXPECT_EQ(10 * static_cast<gint64>(GST_SECOND), duration);
  EXPECT_TRUE(gst_element_query_duration(p.byName("src"), GST_FORMAT_DEFAULT, &frames));
  EXPECT_EQ(300, frames);
  EXPECT_TRUE(gst_element_query_convert(p.byName("src"), GST_FORMAT_DEFAULT, 17,
                                        GST_FORMAT_TIME, &converted));
  EXPECT_EQ(static_cast<gint64>(gst_util_uint64_scale(17, GST_SECOND, 30)), converted);

  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  struct Seek {
    GstFormat format;
    gint64 to;
    int frame;
  };
  for (const Seek& seek : {Seek{GST_FORMAT_DEFAULT, 17, 17}, Seek{GST_FORMAT_DEFAULT, 200, 200},
                           Seek{GST_FORMAT_DEFAULT, 0, 0},
                           Seek{GST_FORMAT_TIME, static_cast<gint64>(gst_util_uint64_scale(
                                                     17, GST_SECOND, 30)),
                                17},
                           Seek{GST_FORMAT_TIME, static_cast<gint64>(GST_SECOND), 30}}) {
    SCOPED_TRACE("seek to frame " + std::to_string(seek.frame));
    ASSERT_TRUE(gst_element_seek_simple(
        p.get(), seek.format,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), seek.to));
    for (int k = seek.frame; k < std::min(seek.frame + 3, kLength); ++k) {
      std::optional<Frame> frame = pull(sink);
      ASSERT_TRUE(frame) << k;
      EXPECT_EQ(plain[k].pts, frame->pts) << k;
      EXPECT_EQ(static_cast<guint64>(k), frame->offset);
      EXPECT_TRUE(plain[k].bytes == frame->bytes) << "frame " << k << " differs";
    }
    gint64 position = -1;
    EXPECT_TRUE(gst_element_query_position(p.byName("src"), GST_FORMAT_DEFAULT, &position));
    EXPECT_GT(position, seek.frame);
  }
}

namespace {

// A pad probe that answers the allocation query of the sink behind it with
// `pool`, as an element that proposes its pool does.
GstPadProbeReturn proposePool(GstPad*, GstPadProbeInfo* info, gpointer pool) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstVideoInfo video;
  gst_video_info_from_caps(&video, caps);
  gst_query_add_allocation_pool(query, GST_BUFFER_POOL(pool),
                                static_cast<guint>(GST_VIDEO_INFO_SIZE(&video)), 2, 0);
  return GST_PAD_PROBE_HANDLED;
}

// Likewise, a sink that takes buffers with a GstVideoMeta.
GstPadProbeReturn acceptVideoMeta(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  gst_pad_query_default(pad, nullptr, query);
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_PAD_PROBE_HANDLED;
}

}  // namespace

// Rows that are no multiple of 4 bytes: tight with a video meta only where
// downstream takes the meta, else at the caps' default stride, so that
// `filesink ! rawvideoparse` reads every frame whole.
TEST_F(SrcTest, OddWidthFramesAreWholeWithoutVideoMeta) {
  constexpr int kFrames = 4;
  const std::string file = root.file("wide.gray");
  const HostRun run = launch(source("camera=wide num-buffers=4") +
                             " ! video/x-raw,framerate=5/1 ! filesink location=" + file);
  ASSERT_EQ(0, run.status) << run.err;
  const Bytes expected = grabbed({"--camera", "wide"}, kFrames, "5", 77 * 13);
  EXPECT_EQ(static_cast<size_t>(kFrames * 80 * 13), readBytes(file).size());

  Pipeline p("filesrc location=" + file +
             " ! rawvideoparse format=gray8 width=77 height=13 framerate=5/1 ! "
             "appsink name=sink sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  for (int k = 0; k < kFrames; ++k) {
    std::optional<Frame> frame = pull(p.byName("sink"));
    ASSERT_TRUE(frame) << k;
    ASSERT_EQ(80u * 13u, frame->bytes.size()) << k;
    for (int y = 0; y < 13; ++y)
      EXPECT_TRUE(std::equal(frame->bytes.begin() + y * 80, frame->bytes.begin() + y * 80 + 77,
                             expected.begin() + (k * 13 + y) * 77))
          << "frame " << k << " row " << y;
  }
  EXPECT_FALSE(pull(p.byName("sink"), 5)) << "more frames than were written";

  // Downstream that takes the meta gets the tight rows with it.
  Pipeline meta(source("camera=wide num-buffers=1") + " ! video/x-raw,framerate=5/1 ! "
                                                       "appsink name=sink sync=false");
  GstPad* pad = gst_element_get_static_pad(meta.byName("sink"), "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, acceptVideoMeta, nullptr, nullptr);
  gst_object_unref(pad);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, meta.play());
  GstSample* sample =
      gst_app_sink_try_pull_sample(GST_APP_SINK(meta.byName("sink")), 20 * GST_SECOND);
  ASSERT_NE(nullptr, sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  EXPECT_EQ(77u * 13u, gst_buffer_get_size(buffer));
  GstVideoMeta* videoMeta = gst_buffer_get_video_meta(buffer);
  ASSERT_NE(nullptr, videoMeta);
  EXPECT_EQ(77, videoMeta->stride[0]);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_TRUE(std::equal(map.data, map.data + map.size, expected.begin()));
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
}

// A pool that downstream proposes is the one the frames come in, with the
// same bytes as from the element's own pool.
TEST_F(SrcTest, UsesThePoolDownstreamProposes) {
  GstBufferPool* pool = gst_buffer_pool_new();
  std::vector<Frame> frames[2];
  for (int proposed = 0; proposed < 2; ++proposed) {
    Pipeline p(source("camera=rgb num-buffers=3") + " ! appsink name=sink sync=false");
    if (proposed == 1) {
      GstPad* pad = gst_element_get_static_pad(p.byName("sink"), "sink");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, proposePool, pool, nullptr);
      gst_object_unref(pad);
    }
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
    for (int k = 0; k < 3; ++k) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(p.byName("sink")),
                                                       20 * GST_SECOND);
      ASSERT_NE(nullptr, sample) << k;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      EXPECT_EQ(proposed == 1, buffer->pool == pool) << k;
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
      frames[proposed].push_back(Frame{Bytes(map.data, map.data + map.size)});
      gst_buffer_unmap(buffer, &map);
      gst_sample_unref(sample);
    }
  }
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(frames[0][k].bytes == frames[1][k].bytes) << k;
  gst_object_unref(pool);
}

// Negotiation that fails says what the camera gives and downstream takes;
// the element's debug category shows selection, caps and each frame's time.
TEST_F(SrcTest, NegotiationErrorAndDebugLog) {
  const HostRun refused =
      launch(source("camera=rgb") + " ! video/x-raw,format=GRAY8 ! fakesink");
  EXPECT_NE(0, refused.status);
  EXPECT_NE(std::string::npos,
            (refused.out + refused.err)
                .find("camera \"rgb\" gives RGB 64x16; downstream accepts GRAY8"))
      << refused.out << refused.err;

  std::map<std::string, std::string> environment = gstEnvironment();
  environment["GST_DEBUG"] = "veltranesrc:5";
  environment["GST_DEBUG_NO_COLOR"] = "1";
  const HostRun run =
      runProgram("/usr/bin/timeout",
                 {"300", "/usr/bin/gst-launch-1.0", "-q", "veltranesrc", "root=" + root.path(),
                  "camera=g16", "num-buffers=2", "!", "video/x-raw,framerate=4/1", "!",
                  "fakesink"},
                 environment);
  ASSERT_EQ(0, run.status) << run.err;
  for (const char* logged : {"camera \"g16\" of driver", "caps video/x-raw",
                             "frame 0 at 0:00:00.000000000", "frame 1 at 0:00:00.250000000"})
    EXPECT_NE(std::string::npos, run.err.find(logged)) << logged << " not in:\n" << run.err;
}

// With no camera named the element opens the first camera of the first
// driver; gst-inspect-1.0 names the default installation's cameras, the
// author's contact and the origin.
TEST_F(SrcTest, DefaultCameraAndMetadata) {
  const std::string out = root.file("first.raw");
  const HostRun run = launch(source("num-buffers=2") + " ! video/x-raw,framerate=5/1 ! "
                                                       "filesink location=" + out);
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(grabbed({"--camera", "g8"}, 2, "5", 64 * 16) == readBytes(out));

  const HostRun inspect = gstTool("gst-inspect-1.0", {"veltranesrc"});
  ASSERT_EQ(0, inspect.status) << inspect.err;
  for (const char* shown : {"\"Grey 8-bit\", \"Grey 16-bit\", \"Colour\"", "driverBusyE",
                            "<veltrane@localhost>", "Origin URL               https://"})
    EXPECT_NE(std::string::npos, inspect.out.find(shown)) << shown << " not in:\n" << inspect.out;
}

// gst-device-monitor-1.0 lists every camera of the default installation;
// the element a device makes is set to its camera and makes its frames.
TEST_F(SrcTest, DeviceProviderListsAndMakesEveryCamera) {
  const HostRun monitor = gstTool("gst-device-monitor-1.0", {"Video/Source"});
  ASSERT_EQ(0, monitor.status) << monitor.err;
  for (const char* shown : {"name  : Grey 8-bit (", "name  : Grey 16-bit (", "name  : Colour (",
                            "caps  : video/x-raw, format=RGB, width=320, height=240",
                            "veltrane.camera = Colour"})
    EXPECT_NE(std::string::npos, monitor.out.find(shown)) << shown << " not in:\n" << monitor.out;

  GstDeviceMonitor* devices = gst_device_monitor_new();
  gst_device_monitor_add_filter(devices, "Video/Source", nullptr);
  ASSERT_TRUE(gst_device_monitor_start(devices));
  GList* found = gst_device_monitor_get_devices(devices);
  gst_device_monitor_stop(devices);
  GstDevice* colour = nullptr;
  int ours = 0;
  for (GList* d = found; d != nullptr; d = d->next) {
    gchar* name = gst_device_get_display_name(GST_DEVICE(d->data));
    if (std::strstr(name, "(") != nullptr) ++ours;
    if (g_str_has_prefix(name, "Colour (")) colour = GST_DEVICE(d->data);
    g_free(name);
  }
  EXPECT_EQ(3, ours);
  ASSERT_NE(nullptr, colour);
  GstElement* src = gst_device_create_element(colour, "src");
  ASSERT_NE(nullptr, src);
  EXPECT_EQ("Colour", stringProperty(src, "camera"));
  g_object_set(src, "num-buffers", 3, nullptr);
  Pipeline p("capsfilter name=rate caps=video/x-raw,framerate=5/1 ! appsink name=sink sync=false");
  gst_bin_add(GST_BIN(p.get()), src);
  ASSERT_TRUE(gst_element_link(src, p.byName("rate")));
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  std::vector<std::string> args{"grab", "--camera", "Colour", "--frames", "3", "--fps", "5",
                                "--out", root.file("c%d.raw")};
  const HostRun grab = runVeltrane(args);
  ASSERT_EQ(0, grab.status) << grab.err;
  for (int k = 0; k < 3; ++k) {
    std::optional<Frame> frame = pull(p.byName("sink"));
    ASSERT_TRUE(frame) << k;
    EXPECT_TRUE(frame->bytes == readBytes(numbered(root.file("c%d.raw").c_str(), k))) << k;
  }
  g_list_free_full(found, gst_object_unref);
  gst_object_unref(devices);
}

// Cameras of two drivers (two copies of the module) run side by side into
// one compositor; two cameras of one driver are refused at start (see the
// error table above).
TEST_F(SrcTest, TwoCamerasOfTwoDriversInOnePipeline) {
  const std::string first = root.file("first.so"), second = root.file("second.so");
  std::filesystem::copy_file(SAMPLE_MODULE, first);
  std::filesystem::copy_file(SAMPLE_MODULE, second);
  Pipeline p(source("camera=g8 num-buffers=6 module=" + first) +
             " ! video/x-raw,framerate=10/1 ! videoconvert ! mix. " +
             source("camera=rgb num-buffers=6 module=" + second) +
             " ! video/x-raw,framerate=10/1 ! videoconvert ! mix. "
             "compositor name=mix sink_1::xpos=64 ! video/x-raw,format=RGBA ! "
             "appsink name=sink sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.play());
  int frames = 0;
  while (std::optional<Frame> frame = pull(p.byName("sink"), 20)) {
    EXPECT_EQ(128u * 16u * 4u, frame->bytes.size());
    ++frames;
  }
  EXPECT_EQ(6, frames);
  GstMessage* error = p.await(GST_MESSAGE_ERROR, 0);
  EXPECT_EQ(nullptr, error);
  if (error != nullptr) gst_message_unref(error);
}
