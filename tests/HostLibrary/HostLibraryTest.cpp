// The embedding library as a host uses it in-process: frames into the
// caller's memory equal to the veltrane program's files, the one camera a
// driver serves, handles that keep their modules loaded, many threads at
// once, grabs ended by their handler, pulled sequences and errors.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "HostTestSupport.h"
#include "LibraryTestSupport.h"
#include "Veltrane/Host.h"
#include "Veltrane/Images.h"
#include "Veltrane/Json.h"

// The process umask as the library sees it: each call that changes it is
// counted. Files created while another thread has set it to 0 get mode 666.
std::atomic<int> umaskChanges{0};
extern "C" mode_t umask(mode_t mask) {
  const auto previous = static_cast<mode_t>(syscall(SYS_umask, mask));
  if (previous != mask) ++umaskChanges;
  return previous;
}

namespace {

// The tests rely on this text in several places: the order (rgb is index 2, wide index 3), the
// sizes, and each Speed, which they pass to expectedFrame. A change here needs the models, the
// image sizes and those numbers changed with it.
const char* const kCameraFile = R"(
[[camera]]
name = "g8"
color-type = 1
width = 7
height = 3
depth = 8
[camera.parameters]
Speed = 3
File = "g8.raw"

[[camera]]
name = "g16"
color-type = 1
width = 5
height = 2
depth = 16
[camera.parameters]
Speed = 7
File = "g16.raw"
Header = 16

[[camera]]
name = "rgb"
color-type = 2
storage = 3
width = 4
height = 3
depth = 8
[camera.parameters]
Speed = 11
File = "rgb.raw"

[[camera]]
name = "wide"
color-type = 1
width = 6
height = 2
depth = 8
buffer-size = 16
[camera.parameters]
Speed = 1000
File = "wide.raw"
)";

// These repeat width, height and depth from kCameraFile, with the last field true for the colour
// camera, so that expectedFrame can work out a frame without asking the library.
const CameraModel kG8{7, 3, 8, false};
const CameraModel kG16{5, 2, 16, false};
const CameraModel kRgb{4, 3, 8, true};
const CameraModel kWide{6, 2, 8, false};
// Neutral settings, for cameras opened without gain or offset. They have three entries even where
// a grey camera is checked.
const float kOff0[3] = {0, 0, 0};
const float kGain1[3] = {1, 1, 1};


// Each test gets a fresh root holding the camera file and one image per camera. Installations and
// cameras are locals of the test bodies, so they are gone before the root is.
class HostLibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so no test works in a root that
    // was not made.
    ASSERT_TRUE(root.made());
    root.writeCameraFile(kCameraFile);
    root.writeImage("g8.raw", g8);
    // The 16 has to agree with Header = 16 of camera g16 in kCameraFile.
    root.writeImage("g16.raw", g16, 16);
    root.writeImage("rgb.raw", rgb);
    root.writeImage("wide.raw", wide);
  }

  veltrane::InstallationOptions options(std::vector<std::string> modules = {SAMPLE_MODULE}) const {
    return {.root = root.path(), .modules = std::move(modules)};
  }

  // A second file of the sample module: the platform loads it as a module of
  // its own, with a driver of its own.
  std::string moduleCopy(const std::string& name) const {
    // The copy lies in the test's own root, so a module loaded from it is held by this test's
    // handles and no others.
    const std::string file = root.file(name);
    std::filesystem::copy_file(SAMPLE_MODULE, file,
                               std::filesystem::copy_options::overwrite_existing);
    return file;
  }

  HostRoot root;
  // One frame each: 7 * 3 = 21 bytes, 5 * 2 at two bytes = 20, and 4 * 3 at three bytes = 36. The
  // last is wide's buffer-size of 16, not its picture of 6 * 2 = 12.
  const Bytes g8 = noise(21, 1);
  const Bytes g16 = noise(20, 3);
  const Bytes rgb = noise(36, 4);
  const Bytes wide = noise(16, 5);
};

TEST_F(HostLibraryTest, FrameIntoCallerMemoryEqualsTheFrameVeltraneSnapWrites) {
  // Each case states its settings twice, as values for open() and as program options, and the two
  // must agree. The g16 case gives neither, which compares the defaults of both sides.
  const struct {
    const char* camera;
    std::vector<float> gain, offset;
    std::vector<std::string> options;
  } kCases[] = {
      {"g8", {1.5f}, {2}, {"--gain", "1.5", "--offset", "2"}},
      {"g16", {}, {}, {}},
      {"rgb", {1, 2, 0.5f}, {0, 10, -20}, {"--gain", "1,2,0.5", "--offset", "0,10,-20"}},
      {"wide", {2}, {-10}, {"--gain", "2", "--offset", "-10"}},
  };
  veltrane::Installation inst(options());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.camera);
    std::vector<std::string> args{"--root",       root.path(), "snap",      "--camera", c.camera,
                                  "--elapsed-ms", "2000",      "--out",     root.file("snap.raw")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const HostRun run = runVeltrane(args);
    // The cases share one output file, so going on after a failed run would compare the frame of
    // the case before.
    ASSERT_EQ(0, run.status) << run.err;

    // The camera lives for one pass of the loop: its end frees the driver for the next case's
    // camera.
    veltrane::Camera cam = inst.open({.camera = c.camera, .gain = c.gain, .offset = c.offset});
    // Memory that held something else before: it must not show.
    Bytes frame(static_cast<size_t>(cam.frameBytes()), 0xA5);
    cam.snap(frame, 2000);
    EXPECT_EQ(readBytes(root.file("snap.raw")), frame);
    // The overload that returns its own memory must give the same bytes for the same moment.
    EXPECT_EQ(frame, cam.snap(2000));
  }
}

TEST_F(HostLibraryTest, ADriverServesOneCameraAtATime) {
  veltrane::Installation inst(options());
  std::optional<veltrane::Camera> first = inst.open({.camera = "g8"});
  // The open names another camera of the same driver while the first is still held. The text must
  // name both, the one in use and the one asked for.
  const veltrane::Error refused = errorOf([&] { inst.open({.camera = "rgb"}); });
  EXPECT_EQ("driverBusyE", refused.key());
  EXPECT_NE(std::string::npos, refused.text().find("\"g8\"")) << refused.what();
  EXPECT_NE(std::string::npos, refused.text().find("\"rgb\"")) << refused.what();
  // Selecting through driver index 0 without a handle meets the same refusal.
  EXPECT_EQ("driverBusyE", errorOf([&] { inst.trySelect(0, "rgb"); }).key());
  // The refusal changed nothing: the open camera's frames are as before.
  EXPECT_EQ(expectedFrame(kG8, g8, 1000, 3, kOff0, kGain1), first->snap(1000));

  // After close() the handle still exists but is of no use: its calls raise cameraClosedE, and the
  // driver is free although the object has not been destroyed.
  first->close();
  EXPECT_FALSE(first->isOpen());
  EXPECT_EQ("cameraClosedE", errorOf([&] { first->snap(0); }).key());
  veltrane::Camera second = inst.open({.camera = "rgb"});
  EXPECT_EQ(expectedFrame(kRgb, rgb, 500, 11, kOff0, kGain1), second.snap(500));
}

TEST_F(HostLibraryTest, HandlesKeepTheirModulesLoadedAfterTheInstallationIsGone) {
  // A private copy makes the load checks below exact: a module shared with other holders could
  // stay loaded for their sake.
  const std::string module = moduleCopy("Kept.so");
  // Optionals let the handles outlive the installation's block and be ended one at a time, in a
  // chosen order.
  std::optional<veltrane::Camera> cam;
  std::optional<veltrane::Sequence> frames;
  {
    veltrane::Installation inst(options({module}));
    cam.emplace(inst.open({.camera = "g8"}));
    frames.emplace(cam->sequence({.frames = 2, .fps = 10}));
  }
  // RTLD_NOLOAD loads nothing: it gives a handle if the module is already in the process and null
  // if not.
  void* stillLoaded = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, stillLoaded);
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the module
  // would still be loaded at the last check.
  dlclose(stillLoaded);
  Bytes frame(21);
  ASSERT_TRUE(frames->next(frame));
  EXPECT_EQ(expectedFrame(kG8, g8, 0, 3, kOff0, kGain1), frame);
  // The sequence has to end before the snap, as a camera with a running sequence refuses it with
  // cameraBusyE.
  frames.reset();
  EXPECT_EQ(expectedFrame(kG8, g8, 4000, 3, kOff0, kGain1), cam->snap(4000));

  cam.reset();  // the last handle: the module goes
  EXPECT_EQ(nullptr, dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

// A module reads the root's camera definition file when it loads: a second
// installation with another root would silently get the first one's cameras.
TEST_F(HostLibraryTest, InstallationsShareAModuleOnlyForTheSameRoot) {
  HostRoot other;
  ASSERT_TRUE(other.made());
  // This root has a valid camera file of its own, so the error below comes from the differing root
  // and not from unreadable cameras.
  other.writeCameraFile("[[camera]]\nname = \"only\"\ncolor-type = 1\nwidth = 1\nheight = 1\n"
                        "depth = 8\n");
  // Held to the end of the test, so that the module is still loaded for the first root when the
  // other one asks for it.
  veltrane::Installation first(options());
  veltrane::Installation same(options());
  EXPECT_EQ(4u, same.cameras().size());
  const veltrane::InstallationOptions elsewhere{.root = other.path(), .modules = {SAMPLE_MODULE}};
  const veltrane::Error refused = errorOf([&] { veltrane::Installation inst(elsewhere); });
  EXPECT_EQ("moduleRootE", refused.key());
  EXPECT_NE(std::string::npos, refused.text().find(other.path())) << refused.text();
}

// Two drivers (two files of the module), each camera snapped by threads of
// its own at many moments while other threads read descriptions. Every
// frame needs the virtual clock at its own moment: without one lock around
// the framework, the threads move it under each other.
TEST_F(HostLibraryTest, ManyThreadsAtOnceEachGetTheirOwnFrames) {
  const std::string copy1 = moduleCopy("One.so"), copy2 = moduleCopy("Two.so");
  veltrane::Installation inst(options({copy1, copy2}));
  ASSERT_EQ(2u, inst.drivers().size());
  // Both copies offer the same four camera names, so the module has to be given to place each
  // camera on a driver of its own.
  veltrane::Camera g8cam = inst.open({.camera = "g8", .module = copy1});
  veltrane::Camera rgbCam = inst.open({.camera = "rgb", .module = copy2});
  constexpr int kIterations = 150;
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  auto snapper = [&](veltrane::Camera& cam, const CameraModel& model, const Bytes& image,
                     long long speed, int seed) {
    // Each thread writes to a buffer of its own; what the threads share is the camera handle and
    // the framework behind it.
    Bytes frame(image.size());
    for (int i = 0; i < kIterations; ++i) {
      // Moments jump about within 0 to 99999 ms: seed 0 gives 0, then 4729, while seed 1 starts at
      // 7919. The largest product, 149 * 104729, still fits an int.
      const std::uint32_t ms = static_cast<std::uint32_t>((seed * 7919 + i * 104729) % 100000);
      cam.snap(frame, ms);
      if (frame != expectedFrame(model, image, ms, speed, kOff0, kGain1)) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // std::ref is needed as std::thread copies its arguments, and two threads must share one
    // camera. The seeds 2 * t and 2 * t + 1 give the four threads different moments.
    threads.emplace_back(snapper, std::ref(g8cam), kG8, g8, 3, 2 * t);
    threads.emplace_back(snapper, std::ref(rgbCam), kRgb, rgb, 11, 2 * t + 1);
  }
  std::thread reader([&] {
    while (!done) {
      // Two drivers with four cameras each.
      if (inst.cameras().size() != 8) ++wrong;
      if (g8cam.info().name != "g8") ++wrong;
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Set only after the snapping threads have ended, so that descriptions are read for as long as
  // frames are made.
  done = true;
  reader.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(HostLibraryTest, GrabEndsFrozenOnTheHandlersWordOrException) {
  veltrane::Installation inst(options());
  veltrane::Camera cam = inst.open({.camera = "g8"});

  // Frame k at floor(k * 1000 / fps) ms, into the caller's memory.
  std::vector<Bytes> memory(4, Bytes(21));
  long handled = 0;
  // The first callback names the memory for frame k, the second receives the finished frame. The
  // pointer check in the handler shows that the frame was made in that memory and not in a buffer
  // elsewhere.
  const long made = cam.grab(
      {.frames = 4, .fps = 3}, [&](long k) { return std::span<unsigned char>(memory[k]); },
      [&](const veltrane::FrameInfo& frame) {
        EXPECT_EQ(handled, frame.index);
        EXPECT_EQ(memory[handled].data(), frame.bytes.data());
        ++handled;
        return true;
      });
  EXPECT_EQ(4, made);
  // At 3 frames a second the moments are 0, 333, 666 and 1000 ms. Checking after the grab also
  // shows that later frames left earlier ones alone.
  for (long k = 0; k < 4; ++k)
    EXPECT_EQ(expectedFrame(kG8, g8, k * 1000 / 3, 3, kOff0, kGain1), memory[k]) << k;

  // The handler's false ends it after that frame.
  EXPECT_EQ(2, cam.grab({.fps = 10}, {}, [](const veltrane::FrameInfo& f) { return f.index < 1; }));

  // An exception passes on as it is; the camera is frozen and works.
  struct Stop {};
  // Stop is unrelated to the library's error type, so the check passes only if the exception comes
  // through unchanged.
  EXPECT_THROW(cam.grab({.frames = 9}, {},
                        [](const veltrane::FrameInfo& f) -> bool {
                          if (f.index == 2) throw Stop{};
                          return true;
                        }),
               Stop);
  EXPECT_FALSE(cam.grabbing());
  EXPECT_EQ(expectedFrame(kG8, g8, 1700, 3, kOff0, kGain1), cam.snap(1700));

  // Calls from inside the handler: settings apply from the next frame; a
  // snap of the grabbing camera is refused.
  Bytes second;
  cam.grab({.frames = 2, .fps = 1}, {}, [&](const veltrane::FrameInfo& f) {
    if (f.index == 0) {
      // Set while frame 0 is handled, so the first frame to show it is frame 1, at 1000 ms.
      cam.setOffset({5});
      EXPECT_EQ("cameraBusyE", errorOf([&] { cam.snap(0); }).key());
    } else {
      // Copied while the handler runs, so the check after the grab does not depend on how long the
      // frame's memory lasts.
      second.assign(f.bytes.begin(), f.bytes.end());
    }
    return true;
  });
  const float off5[3] = {5, 5, 5};
  EXPECT_EQ(expectedFrame(kG8, g8, 1000, 3, off5, kGain1), second);
}

TEST_F(HostLibraryTest, StopAndCloseFromAnotherThreadEndARunningGrab) {
  veltrane::Installation inst(options());
  veltrane::Camera cam = inst.open({.camera = "g16"});
  std::atomic<long> seen{0};
  std::thread grabber([&] {
    // No frame count is given and the handler always returns true, so only a call from outside
    // ends this grab. Waiting for three frames makes sure that stop() meets one that is running.
    cam.grab({.fps = 1000}, {}, [&](const veltrane::FrameInfo&) {
      ++seen;
      return true;
    });
  });
  while (seen < 3) std::this_thread::yield();
  cam.stop();
  grabber.join();
  EXPECT_FALSE(cam.grabbing());

  // The counter keeps its value from the first grab and cannot show that this one has begun, so
  // the wait below asks grabbing() instead. The catch turns a library error into a test failure;
  // leaving the thread, it would end the process.
  std::thread again([&] {
    try {
      cam.grab({.fps = 1000}, {}, [&](const veltrane::FrameInfo&) {
        ++seen;
        return true;
      });
    } catch (const veltrane::Error& error) {
      ADD_FAILURE() << error.what();
    }
  });
  while (!cam.grabbing()) std::this_thread::yield();
  cam.close();  // waits for the grab to end
  again.join();
  EXPECT_FALSE(cam.isOpen());
  // The driver is free for another camera.
  EXPECT_EQ(expectedFrame(kG8, g8, 0, 3, kOff0, kGain1), inst.open({.camera = "g8"}).snap(0));
}

TEST_F(HostLibraryTest, SequenceFramesEqualTheGrabsAndEndingItFreezes) {
  // The program's own grab writes f0.raw to f4.raw with the same rate and gain, as the reference
  // for the pulled frames.
  const HostRun run = runVeltrane({"--root", root.path(), "grab", "--camera", "rgb", "--frames", "5",
                                "--fps", "5", "--gain", "1,2,1", "--out", root.file("f%d.raw")});
  ASSERT_EQ(0, run.status) << run.err;
  veltrane::Installation inst(options());
  veltrane::Camera cam = inst.open({.camera = "rgb", .gain = {1, 2, 1}});
  {
    veltrane::Sequence frames = cam.sequence({.frames = 5, .fps = 5});
    for (int k = 0; k < 5; ++k) {
      // A new buffer with a known filling for each frame, so bytes that next() left unwritten
      // would differ from the file.
      Bytes frame(36, 0x77);
      const std::optional<veltrane::FrameInfo> made = frames.next(frame);
      ASSERT_TRUE(made) << k;
      EXPECT_EQ(k, made->index);
      EXPECT_EQ(static_cast<std::uint32_t>(k * 200), made->elapsedMs);
      EXPECT_EQ(readBytes(root.file(numbered("f%d.raw", k))), frame) << k;
    }
    Bytes frame(36);
    // After the five frames asked for, next() returns an empty result and raises no error.
    EXPECT_FALSE(frames.next(frame));
  }
  // Ended in the middle: frozen, and the camera serves the next call.
  {
    // Without a frame count the sequence would go on; leaving the block destroys it after one
    // frame, and that must end the grab.
    veltrane::Sequence frames = cam.sequence({.fps = 5});
    Bytes frame(36);
    ASSERT_TRUE(frames.next(frame));
    EXPECT_TRUE(cam.grabbing());
    EXPECT_EQ("cameraBusyE", errorOf([&] { cam.snap(0); }).key());
  }
  EXPECT_FALSE(cam.grabbing());
  // At 5 frames a second, frame 2 falls at 2 * 200 = 400 ms, so a snap at that moment must equal
  // its file.
  EXPECT_EQ(readBytes(root.file("f2.raw")), cam.snap(400));

  // Wrong memory: refused, and the sequence has ended.
  veltrane::Sequence frames = cam.sequence({.fps = 5});
  // One byte short of the 36 that an rgb frame needs.
  Bytes small(35);
  EXPECT_EQ("frameSizeE", errorOf([&] { frames.next(small); }).key());
  Bytes frame(36);
  EXPECT_FALSE(frames.next(frame));
  EXPECT_FALSE(cam.grabbing());
}

TEST_F(HostLibraryTest, ErrorsCarryTextKeyAndSourceAndNameWhatIsWrong) {
  // Each call builds an installation of its own that ends with the call, so no case finds a driver
  // still busy from the one before.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* key;
    const char* mention;
  } kCases[] = {
      {"unknown camera", [&] { veltrane::Installation(options()).open({.camera = "Nope"}); },
       "noSuchCameraE", "Nope"},
      {"unknown driver",
       [&] { veltrane::Installation(options()).open({.camera = "g8", .driver = "Other"}); },
       "noSuchDriverE", "Other"},
      {"gain for three channels of a grey camera",
       [&] { veltrane::Installation(options()).open({.camera = "g8", .gain = {1, 2, 3}}); },
       "channelCountE", "g8"},
      {"an undeclared parameter",
       [&] { veltrane::Installation(options()).open({.camera = "g8", .parameters = {{"Nope", "1"}}}); },
       "noSuchParamE", "Nope"},
      {"a missing test image",
       [&] {
         veltrane::Installation(options()).open({.camera = "g8", .parameters = {{"File", "gone.raw"}}});
       },
       "fileNotFoundE", "gone.raw"},
      {"memory of the wrong size",
       [&] {
         veltrane::Installation inst(options());
         Bytes frame(20);
         inst.open({.camera = "g8"}).snap(frame, 0);
       },
       "frameSizeE", "21"},
      {"a module that is no module",
       [&] { veltrane::Installation(options({root.file("Images/g8.raw")})); }, "moduleLoadE",
       "g8.raw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const veltrane::Error error = errorOf(c.call);
    EXPECT_EQ(c.key, error.key());
    EXPECT_NE(std::string::npos, error.text().find(c.mention)) << error.text();
    EXPECT_FALSE(error.source().empty());
    EXPECT_NE('/', error.source().front()) << "a build machine's path: " << error.source();
    EXPECT_GT(error.line(), 0);
    // what() is built from the four parts, in the form: text [key] (source:line).
    EXPECT_EQ(error.text() + " [" + error.key() + "] (" + error.source() + ":" +
                  std::to_string(error.line()) + ")",
              error.what());
  }
  // The module's own reason, not the loader's echo of it.
  root.writeCameraFile("[[camera]]\nname = 1\n");
  const veltrane::Error bad = errorOf([&] { veltrane::Installation inst(options()); });
  EXPECT_EQ("badCameraFileE", bad.key());
  EXPECT_NE(std::string::npos, bad.text().find("Sample.cam:2:")) << bad.text();
}

TEST_F(HostLibraryTest, DescriptionsAndTheirJsonForm) {
  veltrane::Installation inst(options());
  const std::vector<veltrane::CameraInfo> cameras = inst.cameras();
  ASSERT_EQ(4u, cameras.size());
  // Cameras come in the order of the camera file. The reference points into the vector above,
  // which has to outlive it.
  const veltrane::CameraInfo& rgbInfo = cameras[2];
  EXPECT_EQ("packed colour", rgbInfo.kind);
  EXPECT_EQ(veltrane::PixelFormat::rgb8, rgbInfo.format());
  EXPECT_EQ(36, rgbInfo.pictureBytes());
  // For wide the picture is 6 * 2 = 12 bytes, while the frame takes the 16 of its buffer-size.
  EXPECT_EQ(12, cameras[3].pictureBytes());
  EXPECT_EQ(16, cameras[3].frameBytes);
  // The delimiter j is needed because the driver's name ends in a bracket and a quote, which would
  // close a plain raw string. Header appears as 0 although the camera file does not set it for
  // rgb.
  EXPECT_EQ(R"j({"driver": "Sample 1 (simulated camera)", "name": "rgb", "kind": "packed colour", )j"
            R"j("colorType": 2, "storage": 3, "width": 4, "height": 3, "depth": 8, )j"
            R"j("frameBytes": 36, "gain": [1, 1, 1], "offset": [0, 0, 0], )j"
            R"j("parameters": {"Speed": 11, "File": "rgb.raw", "Header": 0}})j",
            veltrane::jsonLine(veltrane::toJson(rgbInfo)));
  // Speed is given at open and replaced by setParameter below, so info() must report the later
  // value, 12, as a number though it was passed as text.
  veltrane::Camera cam = inst.open({.camera = "rgb", .parameters = {{"Speed", "-4"}}});
  cam.setGain({0.1f, 1.5f, 2});
  cam.setParameter("Speed", "12");
  const veltrane::CameraInfo now = cam.info();
  EXPECT_EQ(std::vector<float>({0.1f, 1.5f, 2}), now.gain);
  EXPECT_EQ(12, std::get<long>(now.parameter("Speed")->value));
  // The float 0.1f must print as 0.1, not with the further digits it has when widened to double.
  EXPECT_EQ(R"([0.1, 1.5, 2])", veltrane::jsonLine(veltrane::toJson(now)["gain"]));
}

// Every call on a handle whose camera was moved to another raises
// "cameraClosedE"; close() and the destructor do nothing.
TEST_F(HostLibraryTest, AMovedFromHandleRaisesCameraClosedOnEveryCall) {
  veltrane::Installation inst(options());
  veltrane::Camera cam = inst.open({.camera = "g8"});
  veltrane::Camera moved = std::move(cam);
  Bytes frame(21);
  const struct {
    const char* call;
    std::function<void()> run;
  } kCalls[] = {
      {"info", [&] { cam.info(); }},
      {"selectionNote", [&] { cam.selectionNote(); }},
      {"frameBytes", [&] { cam.frameBytes(); }},
      {"setGain", [&] { cam.setGain({2}); }},
      {"setOffset", [&] { cam.setOffset({2}); }},
      {"setParameter", [&] { cam.setParameter("Speed", "2"); }},
      {"snap into memory", [&] { cam.snap(frame, 0); }},
      {"snap", [&] { cam.snap(0); }},
      {"snapNow", [&] { cam.snapNow(frame); }},
      {"systemElapsedMs", [&] { cam.systemElapsedMs(); }},
      {"grab", [&] { cam.grab({.frames = 1}, {}, [](const veltrane::FrameInfo&) { return true; }); }},
      {"stop", [&] { cam.stop(); }},
      {"sequence", [&] { cam.sequence({.frames = 1}); }},
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ("cameraClosedE", errorOf(c.run).key());
  }
  EXPECT_FALSE(cam.isOpen());
  EXPECT_FALSE(cam.grabbing());
  EXPECT_NO_THROW(cam.close());
  EXPECT_EQ(expectedFrame(kG8, g8, 0, 3, kOff0, kGain1), moved.snap(0));
}

// A grab whose acquisition fails and whose freeze() then fails too: the
// grab is over all the same (a close on another thread would wait for ever),
// the frame's failure is the error, and the freeze's reaches the sink.
TEST_F(HostLibraryTest, AGrabEndsWhenItsFreezeFails) {
  std::vector<std::string> reported;
  veltrane::setDiagnostics([&](const veltrane::Error& error) { reported.push_back(error.key()); });
  {
    veltrane::Installation inst(options({FAILING_FREEZE_MODULE}));
    veltrane::Camera cam = inst.open({.camera = "g8"});
    long handled = 0;
    const veltrane::Error failure = errorOf([&] {
      cam.grab({.frames = 9, .fps = 10}, {}, [&](const veltrane::FrameInfo&) {
        ++handled;
        return true;
      });
    });
    EXPECT_EQ("frameFailedE", failure.key()) << failure.what();
    EXPECT_EQ(2, handled);
    EXPECT_FALSE(cam.grabbing());
    std::thread closer([&] { cam.close(); });
    closer.join();
    EXPECT_FALSE(cam.isOpen());
  }
  veltrane::setDiagnostics(nullptr);
  EXPECT_EQ(std::vector<std::string>{"notGrabbingE"}, reported);
}

// Public preconditions of the sheet and of the PNG encoder hold in every
// build: a wrong call is refused, never a division by zero or a write past
// the sheet.
TEST_F(HostLibraryTest, SheetsAndPngRefuseWhatTheyCannotHold) {
  const auto image = [](long width, long height, int channels, int bits, size_t samples) {
    veltrane::FrameImage made;
    made.width = width;
    made.height = height;
    made.channels = channels;
    made.bits = bits;
    made.samples.assign(samples, 7);
    return made;
  };
  const veltrane::FrameImage tile = image(2, 2, 1, 8, 4);
  const struct {
    const char* what;
    std::function<void()> call;
  } kCases[] = {
      {"a sheet of 0 frames", [&] { veltrane::ContactSheet("s.png", 0).place(0, tile); }},
      {"a sheet of -3 frames", [&] { veltrane::ContactSheet("s.png", -3); }},
      {"tile -1", [&] { veltrane::ContactSheet("s.png", 4).place(-1, tile); }},
      {"tile 4 of 4", [&] { veltrane::ContactSheet("s.png", 4).place(4, tile); }},
      {"tile 9 of 4 after one",
       [&] {
         veltrane::ContactSheet sheet("s.png", 4);
         sheet.place(0, tile);
         sheet.place(9, tile);
       }},
      {"a tile of another size",
       [&] {
         veltrane::ContactSheet sheet("s.png", 4);
         sheet.place(0, tile);
         sheet.place(1, image(3, 2, 1, 8, 6));
       }},
      {"a tile of another depth",
       [&] {
         veltrane::ContactSheet sheet("s.png", 4);
         sheet.place(0, tile);
         sheet.place(1, image(2, 2, 1, 16, 4));
       }},
      {"a tile short of samples", [&] { veltrane::ContactSheet("s.png", 4).place(0, image(2, 2, 1, 8, 3)); }},
      {"the sheet of 5 frames of 4", [&] { veltrane::ContactSheet("s.png", 4).imageOf(5); }},
      {"PNG short of samples", [&] { veltrane::encodePng(image(64, 64, 3, 8, 10)); }},
      {"PNG of 12 bits", [&] { veltrane::encodePng(image(2, 2, 1, 12, 4)); }},
      {"PNG of 2 channels", [&] { veltrane::encodePng(image(2, 2, 2, 8, 8)); }},
      {"PNG of no pixels", [&] { veltrane::encodePng(image(0, 5, 1, 8, 0)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ("frameFormatE", errorOf(c.call).key());
  }
  // What they can hold, they do.
  veltrane::ContactSheet sheet("s.png", 2);
  sheet.place(1, tile);
  EXPECT_EQ(8, sheet.image().width);
  EXPECT_FALSE(veltrane::encodePng(sheet.imageOf(1)).empty());
}

// The umask is the process's, shared by every thread: a library call that set
// it to 0 for a moment would let another thread's new file be made 666.
TEST_F(HostLibraryTest, NewOutputFilesTakeTheUmaskWithoutChangingIt) {
  const mode_t before = static_cast<mode_t>(syscall(SYS_umask, 027));
  const int changesBefore = umaskChanges.load();
  const veltrane::FrameImage picture{.width = 2, .height = 1, .samples = {1, 2}};
  veltrane::writePng(root.file("new.png"), picture);
  veltrane::writePnm(root.file("new.pgm"), picture);
  veltrane::CameraInfo grey;
  grey.width = 2;
  grey.height = 1;
  grey.colorType = 1;
  grey.depth = 8;
  veltrane::TiffStack stack(root.file("new.tif"), grey);
  stack.add(std::vector<unsigned char>{1, 2}, "{}");
  stack.finish();
  EXPECT_EQ(changesBefore, umaskChanges.load());
  syscall(SYS_umask, before);
  for (const char* name : {"new.png", "new.pgm", "new.tif"}) {
    struct stat status {};
    ASSERT_EQ(0, stat(root.file(name).c_str(), &status)) << name;
    EXPECT_EQ(0640u, status.st_mode & 07777) << name;
  }
}

// The temporary file of a write in progress is removed by a handler that
// ends the process: the write below exceeds the file size limit, and the
// SIGXFSZ it gets in the middle ends the child.
TEST_F(HostLibraryTest, FilesInProgressAreRemovedByAHandlerThatEndsTheProcess) {
  const std::string folder = root.file("out");
  std::filesystem::create_directory(folder);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) {
      veltrane::removeFilesInProgress();
      _exit(7);
    };
    sigaction(SIGXFSZ, &action, nullptr);
    const rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const veltrane::FrameImage big{
        .width = 100, .height = 100, .samples = std::vector<std::uint16_t>(10000, 9)};
    try {
      veltrane::writePnm(folder + "/big.pgm", big);
    } catch (...) {
    }
    _exit(1);  // the write ended without the signal
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{}, left);
}

}  // namespace
