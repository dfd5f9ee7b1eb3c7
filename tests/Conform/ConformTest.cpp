// veltrane conform as a driver writer runs it: the sample passes every check,
// each broken driver fails the check of the rule it breaks (the run going on
// past crashes and hangs), a camera the driver refuses is one skip, and the results
// come out as lines and as JUnit XML.
#include <algorithm>
#include <set>
#include <sstream>

#include "HostTestSupport.h"

namespace {
// One parsed output line. For SKIP camera [D / C]: reason, the word is SKIP, the check is camera,
// the subject is D / C and the text is reason. The text stays empty when nothing follows the
// closing bracket.
struct ResultLine {
  std::string word;  // PASS, FAIL or SKIP
  std::string check;
  std::string subject;
  std::string text;
};

struct ConformRun {
  HostRun run;
  std::vector<ResultLine> lines;
  std::string summary;

  // The pointers lead into lines, so they hold only while this ConformRun lives and lines is not
  // changed. Callers keep the run in a named local for that reason.
  std::vector<const ResultLine*> of(const std::string& word, const std::string& check) const {
    std::vector<const ResultLine*> found;
    for (const ResultLine& line : lines)
      if (line.word == word && line.check == check) found.push_back(&line);
    return found;
  }
  // A set, so a check that fails on three cameras appears once and the result can be compared
  // directly with a case's allFailing.
  std::set<std::string> failedChecks() const {
    std::set<std::string> names;
    for (const ResultLine& line : lines)
      if (line.word == "FAIL") names.insert(line.check);
    return names;
  }
};

// Runs veltrane conform; every line of its output but the last must be a
// result line, the last the counts of them.
ConformRun conform(const std::vector<std::string>& args) {
  ConformRun result;
  result.run = runVeltrane(args);
  // The four groups become the members of ResultLine in order. The subject ends at the first
  // closing bracket, so a subject containing one would not match. The last group is optional and
  // reads as an empty string when it took no part in the match.
  const std::regex line(R"((PASS|FAIL|SKIP) (\S+) \[([^\]]*)\](?:: (.*))?)");
  std::istringstream out(result.run.out);
  std::vector<std::string> texts;
  for (std::string text; std::getline(out, text);) texts.push_back(text);
  // Taking back() of an empty vector is undefined, so a run without output ends here. The failure
  // recorded is not fatal: the caller goes on with no lines and an empty summary, and must check
  // the size before indexing.
  if (texts.empty()) {
    ADD_FAILURE() << "no output: " << result.run.err;
    return result;
  }
  // The summary leaves the list before the loop, because it does not have the form of a result
  // line and would be reported as a stray one.
  result.summary = texts.back();
  texts.pop_back();
  int counts[3] = {};
  for (const std::string& text : texts) {
    std::smatch parts;
    // A line that does not match is reported and then left out of both lines and counts, and the
    // remaining lines are still parsed.
    if (!std::regex_match(text, parts, line)) {
      ADD_FAILURE() << "not a result line: " << text;
      continue;
    }
    result.lines.push_back({parts[1], parts[2], parts[3], parts[4]});
    // The slots follow the order of the summary: passed, failed, skipped. The regex admits three
    // words, so whatever is neither PASS nor FAIL is SKIP.
    ++counts[parts[1] == "PASS" ? 0 : parts[1] == "FAIL" ? 1 : 2];
    if (parts[1] != "PASS") {
      EXPECT_FALSE(parts[4].str().empty()) << "says nothing: " << text;
    }
    // A failure says what was expected, what came, and then what to do.
    if (parts[1] == "FAIL") {
      // regex_match must cover the whole text, so all three parts have to be there and none may be
      // empty.
      EXPECT_TRUE(std::regex_match(parts[4].str(), std::regex("expected .+, got .+; .+"))) << text;
    }
  }
  // Two PASS lines and one FAIL line, for example, require exactly "2 passed, 1 failed, 0
  // skipped".
  EXPECT_EQ(std::to_string(counts[0]) + " passed, " + std::to_string(counts[1]) + " failed, " +
                std::to_string(counts[2]) + " skipped",
            result.summary);
  return result;
}

// The checks as --list gives them: name and scope.
std::vector<std::pair<std::string, std::string>> listedChecks() {
  const HostRun run = runVeltrane({"conform", "--list"});
  EXPECT_EQ(0, run.status) << run.err;
  std::vector<std::pair<std::string, std::string>> checks;
  std::istringstream out(run.out);
  // A name, spaces, the scope with its brackets, spaces, and a description that must not be empty.
  // The brackets are inside the second group, so callers compare with "[module]" and not with
  // "module".
  const std::regex line(R"((\S+) +(\[[^\]]+\]) +\S.*)");
  for (std::string text; std::getline(out, text);) {
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(text, parts, line)) << text;
    // After a failed match the groups read as empty strings, so a malformed line still adds an
    // entry and the number of checks stays the number of lines printed.
    checks.emplace_back(parts[1], parts[2]);
  }
  return checks;
}

// These names are compared character by character with the subjects in the output, where a
// camera's subject is the driver's name, " / " and the camera's name.
const char* const kSampleDriver = "Sample 1 (simulated camera)";
const char* const kSampleCameras[] = {"Grey 8-bit", "Grey 16-bit", "Colour"};

TEST(ConformTest, SamplePassesEveryCheckOnEveryCamera) {
  const auto checks = listedChecks();
  // Without a lower bound, an empty listing and a run without result lines would compare equal at
  // the end and the test would pass on nothing.
  ASSERT_GE(checks.size(), 20u);
  const ConformRun run = conform({"conform"});
  EXPECT_EQ(0, run.run.status) << run.run.out << run.run.err;
  std::set<std::string> expected, made;
  for (const auto& [check, scope] : checks) {
    if (scope == "[module]") expected.insert(check + " [" SAMPLE_MODULE "]");
    if (scope == "[driver]") expected.insert(check + " [" + kSampleDriver + "]");
    if (scope == "[driver / camera]")
      for (const char* camera : kSampleCameras)
        expected.insert(check + " [" + kSampleDriver + " / " + camera + "]");
  }
  for (const ResultLine& line : run.lines) {
    EXPECT_EQ("PASS", line.word) << line.check << " [" << line.subject << "]: " << line.text;
    made.insert(line.check + " [" + line.subject + "]");
  }
  // Comparing whole sets catches a listed check that gave no result as well as a result for a
  // check that is not listed. A result given twice does not show here, since the set holds it
  // once.
  EXPECT_EQ(expected, made);
}

TEST(ConformTest, EachBrokenDriverFailsTheCheckOfItsRule) {
  const struct {
    const char* module;
    const char* check;    // fails on every camera (or the driver, or the module)
    const char* mention;  // in each of its FAIL lines
    // Every check that fails; empty where the fault spoils most of them.
    std::set<std::string> allFailing;
    // Options put after "conform" to cut the run down. The looping driver needs them: one check,
    // one camera and a limit of 1 s keep its wait short. A case that has them is not held to the
    // full number of result lines.
    std::vector<std::string> narrowing;
  } kCases[] = {
      {BROKEN_noFreezeOnCancel,
       "grab.cancel",
       "got grabbing() reading 1; catch the cancellation and call freeze() before it leaves "
       "grabFrames",
       {"grab.cancel"},
       {}},
      {BROKEN_halfSelect, "select.refusal", "to stay current", {"select.refusal"}, {}},
      {BROKEN_unsizedTarget, "snap.size", "indexOutOfRangeE", {}, {}},
      {BROKEN_allocatesPerFrame,
       "grab.allocations",
       "100 more operator new calls",
       {"grab.allocations"},
       {}},
      {BROKEN_crashesInSnap,
       "snap.size",
#ifdef VELTRANE_SANITIZED
       "got a check that crashed with signal 11 (Segmentation fault)",
#else
       // The release kit sends the writer to the sanitized host.
       "got a check that crashed with signal 11 (Segmentation fault); run it under veltraneD "
       "with the module's debug build for the sanitizer's report: veltraneD --module ",
#endif
       {},
       {}},
      {BROKEN_ignoresFreeze, "grab.freezeCount", "called again after it called freeze()", {}, {}},
      {BROKEN_loopsInSnap,
       "snap.size",
       "did not finish within the limit of 1 s",
       {"snap.size"},
       {"--filter", "snap.size", "--camera", "Grey 8-bit", "--timeout", "1"}},
      {BROKEN_duplicateCamera,
       "camera.names",
       "\"Colour\" listed more than once",
       {"camera.names", "select.refusal"},
       {}},
      {BROKEN_leaksAtUnload, "load.leaks", "framework objects", {"load.leaks"}, {}},
      {BROKEN_leaksDescriptor, "load.leaks", "Sample.cam", {"load.leaks"}, {}},
      {BROKEN_nestsGrabs, "grab.reentrant", "entered again while it ran", {"grab.reentrant"}, {}},
      {BROKEN_throwsStandard,
       "snap.size",
       "got std::runtime_error (\"frame timed out\"), which is no framework exception; raise "
       "framework exceptions only",
       {},
       {}},
  };
  const size_t everyCheck = listedChecks().size();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    std::vector<std::string> args{"--module", c.module, "conform"};
    args.insert(args.end(), c.narrowing.begin(), c.narrowing.end());
    const ConformRun run = conform(args);
    EXPECT_EQ(1, run.run.status);
    const std::vector<const ResultLine*> failed = run.of("FAIL", c.check);
    EXPECT_FALSE(failed.empty()) << run.run.out;
    // Together with the failure required above, this means the check may not pass for some cameras
    // and fail for others.
    EXPECT_TRUE(run.of("PASS", c.check).empty()) << run.run.out;
    for (const ResultLine* line : failed)
      EXPECT_NE(std::string::npos, line->text.find(c.mention))
          << line->subject << ": " << line->text;
    if (!c.allFailing.empty()) {
      EXPECT_EQ(c.allFailing, run.failedChecks()) << run.run.out;
    }
    // The run went on past every crash and hang: a result for each check.
    if (c.narrowing.empty()) {
      // Four checks have the module or the driver as their subject and give one line each; the
      // others give one line for each of the three cameras. With 20 checks that is 4 + 16 * 3 = 52
      // lines. Adding a check of module or driver scope changes both fours.
      EXPECT_EQ(4 + (everyCheck - 4) * 3, run.lines.size());
    }
  }
}

// A root whose camera file adds a camera of a kind the sample refuses, and
// names a camera with characters that XML must escape.
class ConformRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a root that
    // was not made.
    ASSERT_TRUE(root.made());
    // In a raw string the backslashes reach the file, where they escape the quotes. The first
    // camera's name is therefore grey <&> "q".
    root.writeCameraFile(R"(
[[camera]]
name = "grey <&> \"q\""
color-type = 1
width = 8
height = 4
depth = 8
[camera.parameters]
Speed = 30
File = "g8.raw"

[[camera]]
name = "planar colour"
color-type = 2
storage = 1
width = 8
height = 4
depth = 8
[camera.parameters]
File = "g8.raw"
)");
    // 32 bytes are one frame of 8 x 4 pixels at 8 bits.
    root.writeImage("g8.raw", noise(32, 7));
  }
  HostRoot root;
};

// The camera's checks fold into one SKIP line naming the driver's refusal, and
// check reports it with the same words (as WRONG: no frame comes of it).
TEST_F(ConformRootTest, CameraTheDriverRefusesIsOneSkipLineAsCheckSaysIt) {
  const ConformRun run = conform(
      {"--root", root.path(), "--module", SAMPLE_MODULE, "conform", "--camera", "planar colour"});
  // A skipped camera is no failure, so the status stays 0, while the check command below ends with
  // 1 for the same camera.
  EXPECT_EQ(0, run.run.status) << run.run.out;
  const std::string subject = std::string(kSampleDriver) + " / planar colour";
  std::vector<const ResultLine*> ofCamera;
  for (const ResultLine& line : run.lines)
    if (line.subject == subject) ofCamera.push_back(&line);
  ASSERT_EQ(1u, ofCamera.size()) << run.run.out;
  const ResultLine& folded = *ofCamera[0];
  EXPECT_EQ("SKIP", folded.word);
  EXPECT_EQ("camera", folded.check);
  const auto checks = listedChecks();
  const auto cameraChecks = std::count_if(checks.begin(), checks.end(), [](const auto& check) {
    return check.second == "[driver / camera]";
  });
  EXPECT_NE(std::string::npos,
            folded.text.find("; its " + std::to_string(cameraChecks) + " checks are skipped"))
      << folded.text;

  const HostRun check = runVeltrane({"--root", root.path(), "--module", SAMPLE_MODULE, "check"});
  EXPECT_EQ(1, check.status);
  // The group takes the message up to and including its key in brackets, which is the part both
  // commands must word alike.
  const std::regex said("WRONG  camera \"planar colour\": (.*\\[notADefinedCamE\\])\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(check.out, found, said)) << check.out;
  // rfind from position 0 can match only at the start, so 0 means that the folded text begins with
  // the message.
  EXPECT_EQ(0u, folded.text.rfind(found[1].str(), 0)) << found[1] << "\n" << folded.text;
  EXPECT_NE(std::string::npos, found[1].str().find("refuses this camera at selection"));
}

TEST_F(ConformRootTest, JUnitFileHoldsEveryResultEscaped) {
  const std::string file = root.file("results.xml");
  const ConformRun run = conform({"--root", root.path(), "--module", BROKEN_halfSelect, "conform",
                                  "--filter", "select.*,camera.*", "--junit", file});
  EXPECT_EQ(1, run.run.status);
  const std::string xml = readText(file);
  ASSERT_FALSE(xml.empty());
  EXPECT_EQ(0u, xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ", 0)) << xml;
  // The suite is named by the subject, the driver's name and the camera's, with the characters <,
  // &, > and the quotes in their escaped form.
  const std::string suite = "Broken sample (halfSelect) / grey &lt;&amp;&gt; &quot;q&quot;";
  EXPECT_NE(std::string::npos, xml.find("<testsuite name=\"" + suite + "\"")) << xml;
  EXPECT_EQ(std::string::npos, xml.find("<&>")) << "unescaped";
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(run.lines.size(), count("<testcase "));
  // The file's failures are compared with those of select.refusal alone, so a failure of another
  // selected check breaks this too.
  EXPECT_EQ(run.of("FAIL", "select.refusal").size(), count("<failure message="));
  const auto skips = std::count_if(run.lines.begin(), run.lines.end(),
                                   [](const ResultLine& line) { return line.word == "SKIP"; });
  EXPECT_EQ(static_cast<size_t>(skips), count("<skipped message="));
  EXPECT_NE(std::string::npos,
            xml.find("tests=\"" + std::to_string(run.lines.size()) + "\" failures=\"" +
                     std::to_string(run.of("FAIL", "select.refusal").size()) + "\""))
      << xml;
}

TEST(ConformTest, WrongCommandLinesAreUsageErrorsAndUnknownNamesErrors) {
  expectUsage(runVeltrane({"conform", "--timeout", "0"}), "--timeout");
  expectUsage(runVeltrane({"conform", "--timeout", "soon"}), "--timeout");
  expectUsage(runVeltrane({"conform", "--filter", "nothing.*"}), "matches no check");
  expectUsage(runVeltrane({"conform", "--junit"}), "--junit needs a value");
  expectUsage(runVeltrane({"conform", "--list", "--list"}), "--list is given twice");
  expectUsage(runVeltrane({"conform", "--frames", "3"}), "unknown option for conform: --frames");
  // These command lines are well formed but name something that does not exist, so an error with
  // its key is expected instead of a usage message.
  expectErrorLine(runVeltrane({"conform", "--driver", "No such driver"}), "noSuchDriverE",
                  "No such driver");
  expectErrorLine(runVeltrane({"conform", "--camera", "No such camera"}), "noSuchCameraE",
                  "No such camera");
}

TEST(ConformTest, ModuleThatDoesNotLoadFailsRegistrationAndTheRunEnds) {
  const ConformRun run = conform({"--module", "/nonexistent/Driver.so", "conform"});
  EXPECT_EQ(1, run.run.status);
  // This has to be fatal, because the lines below index the first result.
  ASSERT_EQ(1u, run.lines.size()) << run.run.out;
  EXPECT_EQ("FAIL", run.lines[0].word);
  EXPECT_EQ("load.register", run.lines[0].check);
  EXPECT_EQ("/nonexistent/Driver.so", run.lines[0].subject);
  EXPECT_NE(std::string::npos, run.lines[0].text.find("[moduleLoadE]")) << run.lines[0].text;
}
}  // namespace
