// veltrane's command line as users and scripts meet it: each error gives its
// one line and exit status, listings and check say what the installation
// holds, and the defaults are the build's own sample module and root.
#include <algorithm>

#include "HostTestSupport.h"

namespace {

// Runs the veltrane program with chosen arguments and compares its exit status, standard output
// and standard error with what is expected. The fixture fills a fresh root with a camera
// definition file and two image files, and inRoot points the program at that root; the runs for
// --help and for the choice of root call runVeltrane directly instead. Several tests then change
// the root before they run a command, so the writes and removals must come before the run they are
// meant to affect. Wrong command lines are expected to give usage and status 2, while well-formed
// ones that cannot be carried out give one error line and status 1.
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
name = "quote \" and \\ back"
color-type = 2
storage = 3
width = 2
height = 1
depth = 8
gain = [1.0, 2.0, 1.0]
[camera.parameters]
Speed = 5
File = "rgb.raw"
Header = 4
)";

// GoogleTest builds a new fixture object for every TEST_F, so a test may append to, replace or
// delete files under root without affecting another. Counts such as "2 cameras" rely on this,
// because one test adds two more cameras to its own copy.
class CommandTest : public ::testing::Test {
protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no command runs against a
  // root that could not be made.
  void SetUp() override {
    ASSERT_TRUE(root.made());
    root.writeCameraFile(kCameraFile);
    // The sizes must agree with kCameraFile: 4 x 2 pixels of one 8-bit channel is 8 bytes.
    root.writeImage("g8.raw", noise(8, 1));
    // 2 x 1 pixels of three 8-bit channels is 6 bytes, and the last argument matches the camera's
    // Header = 4, so a complete file has 10 bytes. The check test depends on this sum.
    root.writeImage("rgb.raw", noise(6, 2), 4);
  }

  // Puts the root option ahead of the caller's arguments, because --root is refused once the
  // command has been named, as "drivers --root /tmp" shows. The vector is taken by value, so
  // inserting into it leaves a case table's own arguments unchanged for the trace text.
  HostRun inRoot(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root.path()});
    return runVeltrane(args);
  }

  HostRoot root;
};

// These command lines are well formed and fail only when carried out. For example, --gain 1,2,3 is
// accepted as a list and then refused because g8 has one channel, whereas --gain 1,2 is already a
// usage error in the test for wrong command lines.
TEST_F(CommandTest, EachErrorGivesOneLineAndStatus1) {
  // Cameras that only these cases use.
  std::ofstream(root.file("Drivers/Sample/Sample.cam"), std::ios::app) << R"(
[[camera]]
name = "missing image"
color-type = 1
width = 2
height = 2
depth = 8
[camera.parameters]
File = "absent.raw"

[[camera]]
name = "planar colour"
color-type = 2
storage = 1
width = 2
height = 2
depth = 8
[camera.parameters]
File = "g8.raw"
)";
  const std::string raw = root.file("x.raw");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* key;
    // Held as a string, not a pointer, because several cases build the text from root.file(), and
    // a pointer into that temporary would dangle by the time the loop reads it.
    std::string mention;
  } kCases[] = {
      // clang-format off
      {"unknown camera", {"snap", "--camera", "nope", "--out", raw}, "noSuchCameraE", "nope"},
      {"unknown camera of a named driver",
       {"snap", "--camera", "nope", "--driver", "Sample 1 (simulated camera)", "--out", raw},
       "noSuchCameraE", "nope"},
      {"unknown driver", {"snap", "--camera", "g8", "--driver", "Other", "--out", raw},
       "noSuchDriverE", "Other"},
      {"missing image", {"snap", "--camera", "missing image", "--out", raw},
       "fileNotFoundE", "absent.raw"},
      {"camera kind the driver refuses",
       {"grab", "--camera", "planar colour", "--frames", "1", "--out", root.file("f%d.raw")},
       "notADefinedCamE", "planar colour"},
      {"unknown parameter", {"snap", "--camera", "g8", "--set", "Colour=1", "--out", raw},
       "noSuchParamE", "Colour"},
      {"parameter value of the wrong form",
       {"snap", "--camera", "g8", "--set", "Speed=fast", "--out", raw}, "badParamValueE", "fast"},
      {"three gains for a grey camera", {"snap", "--camera", "g8", "--gain", "1,2,3", "--out", raw},
       "channelCountE", "g8"},
      {"a grey frame as PPM", {"snap", "--camera", "g8", "--out", root.file("x.ppm")},
       "frameFormatE", "x.ppm"},
      {"a colour frame as PGM",
       {"snap", "--camera", "quote \" and \\ back", "--out", root.file("x.pgm")},
       "frameFormatE", "x.pgm"},
      {"output directory missing", {"snap", "--camera", "g8", "--out", root.file("no/x.raw")},
       "writeFileE", root.file("no/x.raw")},
      {"grab output directory missing",
       {"grab", "--camera", "g8", "--frames", "2", "--out", root.file("no/f%d.png")},
       "writeFileE", root.file("no/f0.png")},
      {"sheet directory missing",
       {"grab", "--camera", "g8", "--frames", "2", "--out", root.file("f%d.raw"),
        "--sheet", root.file("no/sheet.png")},
       "writeFileE", root.file("no/sheet.png")},
      {"module file missing", {"--module", root.file("none.so"), "drivers"},
       "moduleLoadE", root.file("none.so")},
      // clang-format on
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    expectErrorLine(inRoot(c.args), c.key, c.mention);
  }
  EXPECT_FALSE(std::filesystem::exists(root.file("x.ppm"))) << "a refused format writes nothing";
}

TEST_F(CommandTest, BadDefinitionFileGivesOneLineNamingFileLineAndColumn) {
  // The misspelt key "widht" stands on the fourth line of the text, which is why the message must
  // contain ":4:" after the file name. The column that follows is not pinned to a value.
  root.writeCameraFile("[[camera]]\nname = \"g8\"\ncolor-type = 1\nwidht = 4\n");
  const std::string cameraFile = root.file("Drivers/Sample/Sample.cam");
  for (const char* command : {"drivers", "cameras"}) {
    SCOPED_TRACE(command);
    const HostRun run = inRoot({command});
    // One line: the module's own report; the loader's "module not loaded" after it adds nothing.
    expectErrorLine(run, "badCameraFileE", cameraFile + ":4:");
  }
  // Unlike the listings, check reports the failure on both streams: the error key on standard
  // error and a WRONG line for the module on standard output.
  const HostRun check = inRoot({"check"});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.err.find("[badCameraFileE]")) << check.err;
  EXPECT_NE(std::string::npos, check.out.find("WRONG  module " SAMPLE_MODULE)) << check.out;
}

// Several cases sit just outside a limit: --jobs 0 for 1 to 64, --png-level 10 for 0 to 9, and
// --elapsed-ms 4294967296, one more than 4294967295. In the --fps cases the last of two frames
// comes one interval after the start, so 1e-7 frames a second gives 1000 / 1e-7 = 10000000000 ms,
// beyond that same limit.
TEST_F(CommandTest, WrongCommandLinePrintsUsageAndStatus2) {
  const struct {
    std::vector<std::string> args;
    const char* mention;
  } kCases[] = {
      {{}, "no command"},
      {{"shoot"}, "unknown command: shoot"},
      {{"--verbose", "drivers"}, "unknown option: --verbose"},
      {{"drivers", "--root", "/tmp"}, "unknown option for drivers: --root"},
      {{"drivers", "--json", "--json"}, "--json is given twice"},
      {{"check", "extra"}, "unexpected argument"},
      {{"snap", "--out", "x.raw"}, "needs --camera"},
      {{"snap", "--camera", "g8"}, "needs --out"},
      {{"snap", "--camera", "g8", "--out", "x.jpg"}, ".raw, .pgm, .ppm, .png, .tif or .tiff"},
      {{"snap", "--camera", "g8", "--out", "x.raw", "--bogus"}, "unknown option for snap: --bogus"},
      {{"snap", "--camera", "g8", "--camera", "g8", "--out", "x.raw"}, "--camera is given twice"},
      {{"snap", "--camera", "g8", "--out", "x.raw", "--elapsed-ms", "-1"}, "--elapsed-ms"},
      {{"snap", "--camera", "g8", "--out", "x.raw", "--elapsed-ms", "4294967296"}, "--elapsed-ms"},
      {{"snap", "--camera", "g8", "--out", "x.raw", "--gain", "1,2"}, "--gain"},
      {{"snap", "--camera", "g8", "--out", "x.raw", "--offset", "a"}, "--offset"},
      {{"snap", "--camera", "g8", "--out", "x.raw", "--set", "Speed"}, "PARAM=VALUE"},
      {{"snap", "--camera", "g8", "--out"}, "--out needs a value"},
      {{"grab", "--camera", "g8", "--out", "f%d.raw"}, "needs --frames"},
      {{"grab", "--camera", "g8", "--frames", "0", "--out", "f%d.raw"}, "add --realtime"},
      {{"grab", "--camera", "g8", "--frames", "0", "--realtime", "--out", "f%d.raw", "--sheet",
        "s.png"},
       "--sheet needs a number of frames"},
      {{"grab", "--camera", "g8", "--frames", "2"}, "needs --out PATTERN or --stack"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%d.raw", "--jobs", "0"},
       "--jobs takes a whole number from 1 to 64"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%d.png", "--png-level", "10"},
       "--png-level takes a whole number from 0 to 9"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%d.raw", "--png-level", "3"},
       "--png-level is for PNG frames; --out f%d.raw is not .png"},
      {{"grab", "--camera", "g8", "--frames", "2", "--stack", "s.tif", "--png-level", "3"},
       "--png-level is for PNG frames, and there is no --out"},
      {{"grab", "--camera", "g8", "--frames", "2", "--stack", "s.png"}, "the stack is a TIFF file"},
      {{"grab", "--camera", "g8", "--frames", "2", "--stack", "s.tif", "--tiff-compression", "jpeg"},
       "--tiff-compression takes none, deflate, lzw or zstd, not \"jpeg\""},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%d.png", "--tiff-compression", "lzw"},
       "--tiff-compression is for TIFF files"},
      {{"grab", "--camera", "g8", "--frames", "2", "--stack", "s.tif", "--metadata", "s.tif"},
       "--stack and --metadata name the same file: s.tif"},
      {{"grab", "--camera", "g8", "--frames", "2", "--fps", "0", "--out", "f%d.raw"}, "--fps"},
      // The time is printed compactly, however small the rate.
      {{"grab", "--camera", "g8", "--frames", "2", "--fps", "1e-300", "--out", "f%d.raw"},
       "puts the last frame 1e+303 ms after selection, beyond the clock's limit of 4294967295 ms"},
      {{"grab", "--camera", "g8", "--frames", "2", "--fps", "1e-7", "--out", "f%d.raw"},
       "puts the last frame 10000000000 ms after selection"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f.raw"}, "no integer conversion"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%s.raw"},
       "not an integer conversion"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%d-%d.raw"}, "more than one"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%ld.raw"},
       "not an integer conversion"},
      {{"grab", "--camera", "g8", "--frames", "2", "--out", "f%d.raw", "--sheet", "s.jpg"}, ".png"},
  };
  for (const auto& c : kCases) {
    // The cases have no title, so the joined arguments identify a failing one in the test output.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    expectUsage(inRoot(c.args), c.mention);
  }
  const HostRun help = runVeltrane({"--help"});
  EXPECT_EQ(0, help.status);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(0u, help.out.rfind("usage: veltrane", 0)) << help.out;
}

// The pattern follows printf rules: "%%" becomes one percent sign and "%03d" pads to three digits.
// Frame numbers start at 0, so two frames of "100%%-%03d.raw" give 100%-000.raw and 100%-001.raw.
TEST_F(CommandTest, PatternKeepsPercentSignsAndFlags) {
  const HostRun run =
      inRoot({"grab", "--camera", "g8", "--frames", "2", "--out", root.file("100%%-%03d.raw")});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(std::filesystem::exists(root.file("100%-000.raw")));
  EXPECT_TRUE(std::filesystem::exists(root.file("100%-001.raw")));
}

// A module that fails at start hides neither the drivers that loaded nor its
// own failure: both listings show the sample, its error line follows, status 1.
TEST_F(CommandTest, ListingsShowTheModulesThatLoadedBesideOneThatFailed) {
  const std::string broken = root.file("broken.so");
  // The file exists but holds plain text, so loading fails on its content and not on a missing
  // path, which the none.so case covers.
  writeBytes(broken, Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
  for (const char* command : {"drivers", "cameras"}) {
    SCOPED_TRACE(command);
    // The broken module is named first, so the sample's driver can be listed only if loading goes
    // on after a failure.
    const HostRun run = inRoot({"--module", broken, "--module", SAMPLE_MODULE, command});
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.out.find("Sample 1 (simulated camera)")) << run.out;
    // One error line, naming the file, whatever the loader found wrong with it.
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    EXPECT_EQ(0u, run.err.rfind("veltrane: ", 0)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(broken)) << run.err;
  }
}

TEST_F(CommandTest, DriversAndCamerasListWhatTheModuleOffers) {
  const HostRun drivers = inRoot({"drivers"});
  ASSERT_EQ(0, drivers.status) << drivers.err;
  // No --module is given, so the path printed here is the program's default. SAMPLE_MODULE is a
  // string literal that the compiler joins to its neighbours.
  EXPECT_NE(std::string::npos, drivers.out.find("Sample 1 (simulated camera)  " SAMPLE_MODULE "\n"))
      << "the default module is this configuration's own: " << drivers.out;

  const HostRun driversJson = inRoot({"drivers", "--json"});
  ASSERT_EQ(0, driversJson.status) << driversJson.err;
  // The whole text is compared, so the spacing and line breaks of the JSON are fixed by this test
  // as well as its content.
  EXPECT_EQ("[\n  {\"name\": \"Sample 1 (simulated camera)\", \"module\": \"" SAMPLE_MODULE
            "\"}\n]\n",
            driversJson.out);

  // The search for "g8 " keeps its trailing space so that the file name g8.raw cannot satisfy it.
  // Header=0 is expected although g8 does not set Header, so the listing has to show defaults too.
  const HostRun cameras = inRoot({"cameras"});
  ASSERT_EQ(0, cameras.status) << cameras.err;
  for (const char* shown :
       {"Sample 1 (simulated camera): 2 cameras", "g8 ", "grey", "4 x 2", "8 bits", "8 bytes",
        "Speed=3 File=g8.raw Header=0", "packed colour", "6 bytes", "gain 1,2,1", "Header=4"})
    EXPECT_NE(std::string::npos, cameras.out.find(shown)) << shown << " in\n" << cameras.out;

  const HostRun json = inRoot({"cameras", "--json"});
  ASSERT_EQ(0, json.status) << json.err;
  for (const char* shown :
       {"\"name\": \"g8\", \"kind\": \"grey\", \"colorType\": 1, \"storage\": 1, \"width\": 4, "
        "\"height\": 2, \"depth\": 8, \"frameBytes\": 8, \"gain\": [1], \"offset\": [0], "
        "\"parameters\": {\"Speed\": 3, \"File\": \"g8.raw\", \"Header\": 0}}",
        // Quotes and backslashes in names are escaped.
        "\"name\": \"quote \\\" and \\\\ back\", \"kind\": \"packed colour\"",
        "\"gain\": [1, 2, 1]"})
    EXPECT_NE(std::string::npos, json.out.find(shown)) << shown << " in\n" << json.out;
}

TEST_F(CommandTest, CheckReportsWhereEachImageIsAndWhetherItsSizeFits) {
  const HostRun good = inRoot({"check"});
  EXPECT_EQ(0, good.status) << good.out << good.err;
  EXPECT_EQ("", good.err);
  EXPECT_NE(std::string::npos,
            good.out.find("ok     camera \"g8\": test image " + root.file("Images/g8.raw") +
                          ": 8 bytes = Header 0 + frame 8 = 8\n"))
      << good.out;
  EXPECT_NE(std::string::npos, good.out.find("found  camera definition file " +
                                             root.file("Drivers/Sample/Sample.cam")))
      << good.out;
  EXPECT_NE(std::string::npos, good.out.find("no problems: 2 cameras checked")) << good.out;

  // Two bytes short of Header 4 + frame 6, and then no image at all.
  root.writeImage("rgb.raw", noise(4, 2), 4);
  std::filesystem::remove(root.file("Images/g8.raw"));
  const HostRun bad = inRoot({"check"});
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos,
            bad.out.find("WRONG  camera \"g8\": test image \"g8.raw\" not found"))
      << bad.out;
  EXPECT_NE(std::string::npos, bad.out.find("short of Header 4 + frame 6 = 10 by 2")) << bad.out;
  // One missing image and one short image make two, so check must carry on past the first problem
  // to count both.
  EXPECT_NE(std::string::npos, bad.out.find("2 problems")) << bad.out;
}

TEST_F(CommandTest, RootComesFromTheOptionThenTheEnvironmentThenTheBuild) {
  HostRoot other;
  ASSERT_TRUE(other.made());
  other.writeCameraFile(
      "[[camera]]\nname = \"elsewhere\"\ncolor-type = 1\nwidth = 1\nheight = 1\ndepth = 8\n");

  const HostRun fromEnvironment = runVeltrane({"cameras"}, {{"VELTRANE_PATH", root.path()}});
  EXPECT_NE(std::string::npos, fromEnvironment.out.find("g8 ")) << fromEnvironment.out;

  // Both sources are given and disagree, so the camera that is listed shows which one wins. The
  // absence of "g8 " also rules out a merge of the two roots.
  const HostRun fromOption =
      runVeltrane({"--root", other.path(), "cameras"}, {{"VELTRANE_PATH", root.path()}});
  EXPECT_NE(std::string::npos, fromOption.out.find("elsewhere")) << fromOption.out;
  EXPECT_EQ(std::string::npos, fromOption.out.find("g8 ")) << fromOption.out;

  // The sample root that the build prepared: its cameras and their images fit.
  const HostRun built = runVeltrane({"check"});
  EXPECT_EQ(0, built.status) << built.out << built.err;
  for (const char* camera : {"\"Grey 8-bit\"", "\"Grey 16-bit\"", "\"Colour\""})
    EXPECT_NE(std::string::npos, built.out.find(std::string("ok     camera ") + camera))
        << built.out;
}

// A host that notes the drivers of every module anew lists the driver twice.
TEST_F(CommandTest, SameModuleTwiceRegistersItsDriverOnce) {
  const HostRun run =
      inRoot({"--module", SAMPLE_MODULE, "--module", SAMPLE_MODULE, "drivers", "--json"});
  ASSERT_EQ(0, run.status) << run.err;
  // Comparing the entire array matters here, because a search for the driver's name would also
  // succeed if it were listed twice.
  EXPECT_EQ("[\n  {\"name\": \"Sample 1 (simulated camera)\", \"module\": \"" SAMPLE_MODULE
            "\"}\n]\n",
            run.out);
}

}  // namespace
