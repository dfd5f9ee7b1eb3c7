// veltrane as a careful user meets it: mistakes found before the work and
// named with what would help, output files whole or untouched, interrupted
// grabs ended cleanly, and check catching what makes every frame fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "HostTestSupport.h"

namespace {

// One sound camera, three that check must count as problems, and one for size. "g8" gives 4 x 2 =
// 8 bytes. "short buffer" has 5 of those 8, "g12" has a depth the driver does not serve, and
// "short colour" has 11 of 2 x 2 x 3 = 12 bytes. "large" makes 2,000,000 bytes a frame, for the
// sheet that cannot be laid out. A further broken camera here changes the "3 problems" that the
// first test expects.
const char* const kCameraFile = R"(
[[camera]]
name = "g8"
color-type = 1
width = 4
height = 2
depth = 8
[camera.parameters]
Speed = 3
File = "g8.raw"

[[camera]]
name = "short buffer"
color-type = 1
width = 4
height = 2
depth = 8
buffer-size = 5
[camera.parameters]
File = "g8.raw"

[[camera]]
name = "g12"
color-type = 1
width = 4
height = 2
depth = 12
[camera.parameters]
File = "g16.raw"

[[camera]]
name = "short colour"
color-type = 2
storage = 3
width = 2
height = 2
depth = 8
buffer-size = 11
[camera.parameters]
File = "g16.raw"

[[camera]]
name = "large"
color-type = 1
width = 2000
height = 1000
depth = 8
[camera.parameters]
File = "large.raw"
)";

// GoogleTest builds a new fixture for each test, so each gets its own root and may move or replace
// the images without disturbing the others.
class CarefulUseTest : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so no test works on a root that was not
  // made.
  void SetUp() override {
    ASSERT_TRUE(root.made());
    root.writeCameraFile(kCameraFile);
    // The 8 bytes are exactly one 4 x 2 frame. FailedWritesLeaveTheUsersPathsAsTheyWere calls
    // noise with the same arguments to get the expected picture, so change both together.
    root.writeImage("g8.raw", noise(8, 1));
    root.writeImage("g16.raw", noise(16, 2));
    root.writeImage("large.raw", Bytes(2000 * 1000, 0x40));
  }

  // Puts --root ahead of the subcommand and its options. Tests about relative paths also give the
  // directory to run in; the others leave it empty and use absolute paths.
  HostRun inRoot(std::vector<std::string> args, const std::string& directory = "") {
    args.insert(args.begin(), {"--root", root.path()});
    return runVeltrane(args, {}, directory);
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // Takes every entry, whatever its name, so a forgotten temporary file shows up in a
    // comparison. The iterator's order is unspecified, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  HostRoot root;
};

TEST_F(CarefulUseTest, CheckCatchesLayoutsThatMakeEveryFrameFailOrStayUnwritten) {
  const HostRun check = inRoot({"check"});
  EXPECT_EQ(1, check.status);
  // Each text is looked for on its own, so the order of the cameras in the report is not fixed
  // here. The "ok" line is matched only up to its colon.
  for (const char* line :
       {"WRONG  camera \"short buffer\": buffer-size 5 is below the 8 bytes of a 4 x 2 8-bit "
        "frame: every frame fails\n",
        "WRONG  camera \"g12\": depth 12: the driver serves 8- and 16-bit grey only; its frames "
        "are left as the buffer was\n",
        "WRONG  camera \"short colour\": buffer-size 11 is below the 12 bytes of a 2 x 2 packed "
        "colour frame: every frame fails\n",
        "ok     camera \"g8\": ", "3 problems\n"})
    EXPECT_NE(std::string::npos, check.out.find(line)) << line << " in\n" << check.out;

  // What check foresaw: the frame's failure names the frame and the camera.
  expectErrorLine(inRoot({"snap", "--camera", "short buffer", "--out", root.file("x.raw")}),
                  "indexOutOfRangeE", "index out of range",
                  "while making frame 0 of camera \"short buffer\"");
  // Three frames are asked for, but the first already fails: the error names frame 0 and no f0.raw
  // may appear.
  expectErrorLine(inRoot({"grab", "--camera", "short colour", "--frames", "3", "--out",
                          root.file("f%d.raw")}),
                  "indexOutOfRangeE", "index out of range",
                  "while making frame 0 of camera \"short colour\"");
  EXPECT_FALSE(std::filesystem::exists(root.file("x.raw")));
  EXPECT_FALSE(std::filesystem::exists(root.file("f0.raw")));
}

// The driver falls back on ./NAME when Images/NAME is missing, so an earlier
// output file of that name could silently become the test image.
// What check and snap say about a camera is the driver's word: another
// driver's 12-bit grey camera with no "File" is fine, and snap adds no note.
TEST_F(CarefulUseTest, CheckAndSnapSpeakForTheDriverAtHand) {
  std::filesystem::create_directories(root.file("Drivers/AnyGrey"));
  std::ofstream(root.file("Drivers/AnyGrey/AnyGrey.cam")) << R"(
[[camera]]
name = "g12"
color-type = 1
width = 4
height = 2
depth = 12
)";
  const HostRun check = runVeltrane({"--root", root.path(), "--module", ANY_GREY_MODULE, "check"});
  EXPECT_EQ(0, check.status) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("ok     camera \"g12\": selected\n")) << check.out;
  const HostRun snap = runVeltrane({"--root", root.path(), "--module", ANY_GREY_MODULE, "snap",
                                    "--camera", "g12", "--out", root.file("g12.raw")});
  EXPECT_EQ(0, snap.status) << snap.err;
  EXPECT_EQ(root.file("g12.raw") + ": camera \"g12\", 16 bytes at 0 ms\n", snap.out);
}

// The driver falls back on ./NAME when Images/NAME is missing, so an earlier
// output file of that name could silently become the test image.
TEST_F(CarefulUseTest, SnapGrabAndCheckSayWhichTestImageWasUsed) {
  // The whole of stdout is compared, so any additional line from snap fails the test.
  const HostRun snap = inRoot({"snap", "--camera", "g8", "--out", root.file("a.raw")});
  ASSERT_EQ(0, snap.status) << snap.err;
  EXPECT_EQ(root.file("a.raw") + ": camera \"g8\", 8 bytes at 0 ms, test image " +
                root.file("Images/g8.raw") + "\n",
            snap.out);

  HostRoot work;
  ASSERT_TRUE(work.made());
  // Moving the image, not copying it, leaves the current directory as the one place where g8.raw
  // can be found. A rename cannot cross file systems, so both roots must lie on the same one.
  std::filesystem::rename(root.file("Images/g8.raw"), work.file("g8.raw"));
  // The pattern is relative as well: the frames land beside the image as f0.raw and f1.raw, names
  // that cannot overwrite g8.raw.
  const HostRun fromHere =
      inRoot({"grab", "--camera", "g8", "--frames", "2", "--out", "f%d.raw"}, work.path());
  ASSERT_EQ(0, fromHere.status) << fromHere.err;
  EXPECT_NE(std::string::npos,
            fromHere.out.find(", test image g8.raw from the current directory\n"))
      << fromHere.out;
  // The image is still only in the work directory, so check must name both the file it used and
  // the one under Images that it could not read.
  const HostRun check = inRoot({"check"}, work.path());
  EXPECT_NE(std::string::npos,
            check.out.find("ok     camera \"g8\": test image g8.raw from the current directory (" +
                           root.file("Images/g8.raw") + " is no readable file): 8 bytes"))
      << check.out;
}

TEST_F(CarefulUseTest, FailedWritesLeaveTheUsersPathsAsTheyWere) {
  const std::string folder = root.file("out");
  std::filesystem::create_directories(folder);
  for (const char* name : {"full.raw", "full.png"}) {
    SCOPED_TRACE(name);
    const std::string link = folder + "/" + name;
    // On Linux /dev/full can be opened, but every write to it fails with "No space left on
    // device", which gives a write error without filling a disk.
    std::filesystem::create_symlink("/dev/full", link);
    expectErrorLine(inRoot({"snap", "--camera", "g8", "--out", link}), "writeFileE",
                    link + ": No space left on device");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the user's link stays";
    EXPECT_EQ("/dev/full", std::filesystem::read_symlink(link).string());
  }
  // The list is sorted, so full.png comes before full.raw although the loop made them the other
  // way round.
  EXPECT_EQ((std::vector<std::string>{"full.png", "full.raw"}), namesIn(folder))
      << "no temporary file left behind";

  // A link to a regular file: the file is replaced, the link stays a link.
  writeBytes(folder + "/kept.raw", Bytes{1, 2, 3});
  // A relative link target is resolved from the link's own folder, so this points to
  // folder/kept.raw wherever veltrane runs.
  std::filesystem::create_symlink("kept.raw", folder + "/link.raw");
  ASSERT_EQ(0, inRoot({"snap", "--camera", "g8", "--out", folder + "/link.raw"}).status);
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link.raw"));
  // snap takes its frame at 0 ms, before any scrolling, so the frame is the test image byte for
  // byte. It is read through kept.raw to show that the link's target received it.
  EXPECT_EQ(noise(8, 1), readBytes(folder + "/kept.raw"));

  // A frame that fails leaves an existing file at the path as it was.
  writeBytes(folder + "/earlier.raw", Bytes{9, 9});
  // The camera's 5-byte buffer makes the frame fail after the arguments were accepted, so this
  // covers a failure in making the picture, where the loop above covers one in writing it.
  EXPECT_EQ(1,
            inRoot({"snap", "--camera", "short buffer", "--out", folder + "/earlier.raw"}).status);
  EXPECT_EQ((Bytes{9, 9}), readBytes(folder + "/earlier.raw"));
}

TEST_F(CarefulUseTest, ProblemsAreFoundBeforeTheFirstFrame) {
  // The three-digit pattern makes frame 0 f000.raw, the name the loop below looks for after each
  // case.
  const std::string frames = root.file("f%03d.raw");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* key;
    std::string mention;
  } kCases[] = {
      {"sheet folder missing",
       {"grab", "--camera", "g8", "--frames", "50", "--out", frames, "--sheet",
        root.file("nodir/sheet.png")},
       "writeFileE", root.file("nodir/sheet.png") + ": No such file or directory"},
      {"frame folder missing",
       {"grab", "--camera", "g8", "--frames", "5", "--out", root.file("nodir/f%d.raw")},
       "writeFileE", root.file("nodir/f0.raw")},
      {"frame folder is a file",
       {"grab", "--camera", "g8", "--frames", "5", "--out", root.file("Images/g8.raw/f%d.raw")},
       "writeFileE", "Not a directory"},
      {"sheet too large",
       {"grab", "--camera", "large", "--frames", "1000", "--out", frames, "--sheet",
        root.file("sheet.png")},
       "frameFormatE", "a sheet of 1000 frames of 2000 x 1000 pixels"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    expectErrorLine(inRoot(c.args), c.key, c.mention);
    EXPECT_FALSE(std::filesystem::exists(root.file("f000.raw"))) << "no frame was made";
  }
  // Frame times are ticks of a 32-bit millisecond clock.
  expectUsage(inRoot({"grab", "--camera", "g8", "--frames", "3", "--fps", "1e-9", "--out", frames}),
              "beyond the clock's limit of 4294967295 ms");
  // The last frame at exactly 2^32 - 1 ms is still on the clock.
  const HostRun edge =
      inRoot({"grab", "--camera", "g8", "--frames", "2", "--fps", "2.3283064370807974e-07",
              "--out", frames});
  // With two frames the last is due at 1000 / 2.3283064370807974e-07 = 4294967295 ms. Without
  // --realtime the grab does not wait for that time. At 1e-9 frames a second, above, frame 1 would
  // already be due at 10^12 ms.
  EXPECT_EQ(0, edge.status) << edge.err;
}

TEST_F(CarefulUseTest, NamesThatAreNotThereGetTheNamesThatAre) {
  const std::string out = root.file("x.raw");
  // The mentions are parts of the error line. The first stops inside the list of cameras, so
  // cameras added after "g12" do not break it.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* key;
    std::string mention;
  } kCases[] = {
      {"case", {"snap", "--camera", "G8", "--out", out}, "noSuchCameraE",
       "G8; did you mean \"g8\"? (cameras: \"g8\", \"short buffer\", \"g12\""},
      {"typo", {"snap", "--camera", "short bufer", "--out", out}, "noSuchCameraE",
       "did you mean \"short buffer\"?"},
      {"nothing close", {"snap", "--camera", "zzzzzz", "--out", out}, "noSuchCameraE",
       "zzzzzz (cameras: \"g8\""},
      {"a driver's start",
       {"snap", "--camera", "g8", "--driver", "sample 1", "--out", out}, "noSuchDriverE",
       "did you mean \"Sample 1 (simulated camera)\"?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    expectErrorLine(inRoot(c.args), c.key, c.mention);
  }
  // The table can only show that a text is present. This second run shows that a name close to
  // nothing gets the list without a suggestion.
  const HostRun far = inRoot({"snap", "--camera", "zzzzzz", "--out", out});
  EXPECT_EQ(std::string::npos, far.err.find("did you mean")) << far.err;
}

TEST_F(CarefulUseTest, TwoModulesWithOneDriverNameAreToldApartByModule) {
  // The copy keeps the file name and differs only in its folder, so the message must give full
  // paths to tell the two apart.
  const std::string copy =
      root.file("copy/" + std::filesystem::path(SAMPLE_MODULE).filename().string());
  std::filesystem::create_directories(root.file("copy"));
  // A real copy and not a link: the dynamic loader recognises a file it has already loaded, even
  // under another path, and would not load it a second time.
  std::filesystem::copy_file(SAMPLE_MODULE, copy);
  // Giving the driver's name does not help, since both modules offer the same one; both rounds
  // must end in the same error.
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "--driver given" : "no --driver");
    std::vector<std::string> args{"--module", SAMPLE_MODULE, "--module", copy, "snap",
                                  "--camera", "g8", "--out", root.file("x.raw")};
    if (named) args.insert(args.end(), {"--driver", "Sample 1 (simulated camera)"});
    const HostRun run = inRoot(args);
    expectErrorLine(run, "ambiguousDriverE", "\"Sample 1 (simulated camera)\"");
    EXPECT_NE(std::string::npos,
              run.err.find(std::string("modules ") + SAMPLE_MODULE + " and " + copy))
        << run.err;
  }
}

// A bare file name is the file in the current directory; the dynamic loader's
// search (which finds the build's module through veltrane's run path) is not asked.
TEST_F(CarefulUseTest, ModuleFileArgumentsArePaths) {
  const std::string name = std::filesystem::path(SAMPLE_MODULE).filename().string();
  HostRoot elsewhere;
  ASSERT_TRUE(elsewhere.made());
  // The directory is still empty, so loading must fail, and the "./" in the message shows that the
  // name was taken as a path. If the loader's search were asked, the build's own module could be
  // found and the command would succeed.
  expectErrorLine(inRoot({"--module", name, "drivers"}, elsewhere.path()), "moduleLoadE",
                  "./" + name);

  std::filesystem::copy_file(SAMPLE_MODULE, elsewhere.file(name));
  // The same command in the same directory now succeeds; only the copied file has changed.
  const HostRun here = inRoot({"--module", name, "drivers"}, elsewhere.path());
  EXPECT_EQ(0, here.status) << here.err;
  EXPECT_NE(std::string::npos, here.out.find("Sample 1 (simulated camera)  " + name + "\n"))
      << here.out;
}

TEST_F(CarefulUseTest, SanitizedModuleInAReleaseHostIsRefusedClearly) {
  const HostRun run = inRoot({"--module", SANITIZED_MODULE, "drivers"});
  if (HOST_SANITIZED) {
    // The debug host has the runtime: the module loads as far as its entry.
    expectErrorLine(run, "moduleLoadE", SANITIZED_MODULE);
  } else {
    expectErrorLine(run, "debugModuleE",
                    std::string(SANITIZED_MODULE) + " needs the sanitizer runtime libasan");
    // The sanitizer runtime begins its reports with "==PID==", so this mark on stderr would mean
    // that the module was loaded and not refused beforehand.
    EXPECT_EQ(std::string::npos, run.err.find("==")) << "no word from the runtime itself";
  }
}

// A realtime grab faster than its files are written skips frames rather than
// making them late: each file keeps its frame's number, the sheet tiles the
// frames made, and the run succeeds, saying how many were skipped.
TEST_F(CarefulUseTest, RealtimeGrabSkipsWhatItCannotWriteInTime) {
  HostRoot out;
  ASSERT_TRUE(out.made());
  const HostRun run = runVeltrane({"--root", root.path(), "grab", "--camera", "g8", "--frames", "60",
                                   "--fps", "5000", "--realtime", "--out", out.file("f%02d.raw"),
                                   "--sheet", out.file("sheet.png")});
  ASSERT_EQ(0, run.status) << run.err;
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(run.out, parts, std::regex(R"(: (\d+) frames? of camera)"))) << run.out;
  const long made = std::stol(parts[1].str());
  long skipped = 0;
  if (std::regex_search(run.out, parts, std::regex(R"(, (\d+) skipped: written too slowly)")))
    skipped = std::stol(parts[1].str());
  EXPECT_EQ(60, made + skipped) << run.out;
  long files = 0;
  for (const std::string& name : namesIn(out.path())) files += name != "sheet.png";
  EXPECT_EQ(made, files);
  EXPECT_NE(std::string::npos, run.out.find("sheet of " + std::to_string(made) + " frame")) << run.out;
}

// Ctrl-C during a grab: whole frames only, the sheet of those made, a word on
// stderr, exit status 130; SIGTERM alike.
TEST_F(CarefulUseTest, InterruptedGrabEndsAfterTheFrameInHand) {
  const struct {
    const char* what;
    int signal;
    std::vector<std::string> extra;
  } kCases[] = {
      {"SIGINT, realtime", SIGINT, {"--realtime", "--fps", "20"}},
      {"SIGTERM, realtime", SIGTERM, {"--realtime", "--fps", "20"}},
      {"SIGINT, virtual clock", SIGINT, {"--fps", "1000"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HostRoot out;
    ASSERT_TRUE(out.made());
    std::vector<std::string> args{"--root", root.path(), "grab", "--camera", "g8", "--frames",
                                  "100000", "--out", out.file("f%09d.raw"), "--sheet",
                                  out.file("sheet.png")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    HostProcess grab(args);
    ASSERT_GT(grab.pid(), 0);
    // Some frames first, however slow the machine. A frame's file may be
    // there before its frame counts as made (an interruption then removes
    // it as the file in progress): three are made once the fourth's is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(out.file("f000000003.raw")) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(grab.pid(), c.signal);
    const HostRun run = grab.finish();

    EXPECT_EQ(128 + c.signal, run.status) << run.err;  // the shell's status for the signal
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(run.err, parts,
                                  std::regex(R"(veltrane: interrupted after (\d+) frames\n$)")))
        << run.err;
    const long made = std::stol(parts[1].str());
    EXPECT_GE(made, 3);
    long files = 0;
    for (const std::string& name : namesIn(out.path())) {
      if (name == "sheet.png") continue;
      ++files;
      EXPECT_EQ(0u, name.rfind("f", 0)) << "only frames and the sheet: " << name;
      EXPECT_EQ(8u, std::filesystem::file_size(out.file(name))) << name << " is whole";
    }
    EXPECT_EQ(made, files);
    EXPECT_NE(std::string::npos, run.out.find("sheet of " + std::to_string(made) + " frames"))
        << run.out;
    // The sheet is laid out for the frames made: ceil(sqrt(made)) columns of 4 + 4 pixels.
    const Bytes sheet = readBytes(out.file("sheet.png"));
    ASSERT_GE(sheet.size(), 24u);
    const long columns = static_cast<long>(std::ceil(std::sqrt(static_cast<double>(made))));
    const long width = (sheet[16] << 24) | (sheet[17] << 16) | (sheet[18] << 8) | sheet[19];
    EXPECT_EQ(columns * 8 - 4, width);
  }
}

// Whether `signal` is in the mask `field` ("SigCgt:" caught, "ShdPnd:"
// pending) of process `pid` now.
bool inMask(pid_t pid, const std::string& field, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0)
      return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1) & 1) != 0;
  return false;
}

bool catches(pid_t pid, int signal) { return inMask(pid, "SigCgt:", signal); }

// GNU timeout signals veltrane and then its whole process group: signals that
// come before the grab has ended are one interruption. Frame 0 goes into a
// FIFO, so the grab cannot end before both signals have come and the test
// reads the frame.
TEST_F(CarefulUseTest, SignalsBeforeTheGrabHasEndedAreOneInterruption) {
  const struct {
    const char* what;
    int first, second, status;
  } kCases[] = {
      {"SIGINT twice", SIGINT, SIGINT, 130},
      {"SIGTERM, then SIGINT", SIGTERM, SIGINT, 143},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HostRoot out;
    ASSERT_TRUE(out.made());
    const std::string fifo = out.file("f0.raw");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    HostProcess grab({"--root", root.path(), "grab", "--camera", "g8", "--frames", "100000",
                      "--fps", "1000", "--out", out.file("f%d.raw"), "--sheet",
                      out.file("sheet.png")});
    ASSERT_GT(grab.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(catches(grab.pid(), c.first) && catches(grab.pid(), c.second)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(grab.pid(), c.first);
    // Long after the first has been handled; the pause only makes a program
    // that takes the second for a new interruption show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(grab.pid(), c.second);
    const Bytes frame = readFifo(fifo, deadline);
    const HostRun run = grab.finish();
    EXPECT_EQ(8u, frame.size());
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("veltrane: interrupted after 1 frame\n")) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("sheet of 1 frame")) << run.out;
    EXPECT_EQ((std::vector<std::string>{"f0.raw", "sheet.png"}), namesIn(out.path()));
  }
}

// The handlers are veltrane's from its start: a signal while the modules
// load (the module waits for the test here) is the interruption of the grab
// that follows, which makes its first frame and ends.
TEST_F(CarefulUseTest, ASignalWhileModulesLoadInterruptsTheGrab) {
  HostRoot out;
  ASSERT_TRUE(out.made());
  const std::string gate = out.file("gate");
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  HostProcess grab({"--root", root.path(), "--module", GATED_MODULE, "grab", "--camera", "g8",
                    "--frames", "100", "--out", out.file("f%d.raw")},
                   {{"VELTRANE_TEST_GATE", gate}});
  ASSERT_GT(grab.pid(), 0);
  // Opens once the module waits at the gate: veltrane is loading it.
  const int writer = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  kill(grab.pid(), SIGINT);
  // Delivered (and taken) before the module goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (inMask(grab.pid(), "ShdPnd:", SIGINT) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A veltrane ended by the signal has left the gate: a failed write, not
  // this program's end.
  const auto previous = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(1, write(writer, "x", 1));
  signal(SIGPIPE, previous);
  close(writer);
  const HostRun run = grab.finish();
  EXPECT_EQ(130, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("veltrane: interrupted after 1 frame\n")) << run.err;
  EXPECT_EQ((std::vector<std::string>{"f0.raw", "gate"}), namesIn(out.path()));
}

// After the last frame, while the sheet is written (into a FIFO here, so
// that it waits for the test), signals are one interruption too: the run
// ends with the sheet whole and the status of the signal.
TEST_F(CarefulUseTest, SignalsWhileTheSheetIsWrittenAreOneInterruption) {
  HostRoot out;
  ASSERT_TRUE(out.made());
  const std::string fifo = out.file("sheet.png");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  HostProcess grab({"--root", root.path(), "grab", "--camera", "g8", "--frames", "2", "--out",
                    out.file("f%d.raw"), "--sheet", fifo});
  ASSERT_GT(grab.pid(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(catches(grab.pid(), SIGINT) && std::filesystem::exists(out.file("f1.raw"))) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(grab.pid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(grab.pid(), SIGINT);
  const Bytes png = readFifo(fifo, deadline);
  const HostRun run = grab.finish();
  EXPECT_EQ(130, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("veltrane: interrupted after 2 frames\n")) << run.err;
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}), Bytes(png.begin(), png.begin() + 8));
  EXPECT_EQ(std::vector<std::string>({"f0.raw", "f1.raw", "sheet.png"}), namesIn(out.path()));
}

// The signal comes while the grab waits five seconds for its second frame: the
// wait ends, and no second frame is made.
TEST_F(CarefulUseTest, InterruptEndsTheWaitForTheNextRealtimeFrame) {
  HostRoot out;
  ASSERT_TRUE(out.made());
  // At 0.2 frames a second frame 1 is due 5 s after frame 0, which leaves ample time for the
  // signal to arrive during the wait.
  HostProcess grab({"--root", root.path(), "grab", "--camera", "g8", "--frames", "10", "--fps",
                    "0.2", "--realtime", "--out", out.file("f%d.raw")});
  ASSERT_GT(grab.pid(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(out.file("f0.raw")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(grab.pid(), SIGINT);
  const HostRun run = grab.finish();
  EXPECT_EQ(130, run.status) << run.err;
  // One frame takes the singular, unlike the "frames" matched in the test above.
  EXPECT_NE(std::string::npos, run.err.find("veltrane: interrupted after 1 frame\n")) << run.err;
  // The complete list of the folder: neither f1.raw nor a temporary file may be there.
  EXPECT_EQ((std::vector<std::string>{"f0.raw"}), namesIn(out.path()));
}

}  // namespace
