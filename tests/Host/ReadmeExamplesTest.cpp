// The README's examples are veltrane's real output: every "$ veltrane ..."
// line in a fenced block of README.md is run by sh, against the sample root
// this build prepared, in a fresh directory holding out/ and out/grab/, and
// what it writes (stdout, then stderr) must be the lines that follow it up to
// the next "$ " line or the end of the block. Each example is a test of its
// own, named by its README line.
//
// Compared as they must be:
// - this build's default root and module (the paths veltrane prints) stand
//   for the README's paths of a release build in kReadmeClone;
// - the line of "(SOURCE:LINE)" is any number, as other changes move lines;
//   the source file must be the one shown;
// - an expected line "..." stands for any number of lines.
#include "HostTestSupport.h"

// ReadmeDefaults.cpp: libraryDefaultRoot() and defaultModules().
std::string libraryDefaultRoot();
std::vector<std::string> libraryDefaultModules();

namespace {

// Where the README's examples were made: a clone's release build.
const std::string kReadmeClone = "/src/veltrane";
const std::string kReadmeRoot = kReadmeClone + "/build/release/share/veltrane/root";
const std::string kReadmeModule =
    kReadmeClone + "/build/release/lib/veltrane/modules/QorSample1.so";

struct Example {
  int line = 0;  // of the "$ " line in README.md
  std::string command;
  std::vector<std::string> expected;
};

// gtest names a failing example by this.
void PrintTo(const Example& example, std::ostream* out) {
  *out << "README.md:" << example.line << ": $ " << example.command;
}

std::vector<Example> readmeExamples() {
  std::ifstream in(README_FILE);
  std::vector<Example> examples;
  bool inBlock = false;
  bool inExample = false;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      inExample = false;
      continue;
    }
    if (!inBlock) continue;
    if (text.rfind("$ ", 0) == 0) {
      inExample = text.rfind("$ veltrane", 0) == 0 &&
                  (text.size() == 10 || text[10] == ' ');
      if (inExample) examples.push_back({number, text.substr(2), {}});
      continue;
    }
    if (inExample) examples.back().expected.push_back(text);
  }
  return examples;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string withoutSourceLines(const std::string& text) {
  static const std::regex sourceLine(R"(\(([^()\s]+\.(?:cpp|h|inl)):\d+\))");
  return std::regex_replace(text, sourceLine, "($1:LINE)");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether `actual` is `expected`, where an expected "..." takes any lines.
bool matches(const std::vector<std::string>& expected, size_t e,
             const std::vector<std::string>& actual, size_t a) {
  if (e == expected.size()) return a == actual.size();
  if (expected[e] == "...") {
    for (size_t skip = a; skip <= actual.size(); ++skip)
      if (matches(expected, e + 1, actual, skip)) return true;
    return false;
  }
  return a < actual.size() && expected[e] == actual[a] && matches(expected, e + 1, actual, a + 1);
}

// A directory for one example (removed with it): work/out/ and
// work/out/grab/ as make demo leaves them, and bin/veltrane, which runs the
// veltrane under test.
void prepareExample(const HostRoot& directory) {
  std::filesystem::create_directories(directory.file("work/out/grab"));
  std::filesystem::create_directories(directory.file("bin"));
  std::ofstream(directory.file("bin/veltrane")) << "#!/bin/sh\nexec '" VELTRANE_BIN "' \"$@\"\n";
  std::filesystem::permissions(directory.file("bin/veltrane"), std::filesystem::perms::owner_all);
}

// Runs `command` with sh in `directory`/work, veltrane first on PATH and no
// VELTRANE_PATH; stdout, then stderr.
std::string run(const std::string& command, const HostRoot& directory) {
  const std::string out = directory.file("stdout");
  const std::string err = directory.file("stderr");
  const std::string work = directory.file("work");
  std::vector<std::string> env = childEnvironment({});
  std::erase_if(env, [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + directory.file("bin") + ":" +
                (path != nullptr ? path : "/usr/bin:/bin"));
  std::vector<std::string> args{"timeout", "120", "sh", "-c", command};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "timeout", &actions, nullptr, pointers(args).data(),
                                   pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::string("cannot start sh: ") + std::strerror(spawned);
  int status = 0;
  waitpid(child, &status, 0);
  return readText(out) + readText(err);
}

class ReadmeExample : public ::testing::TestWithParam<Example> {};

TEST_P(ReadmeExample, PrintsWhatTheReadmeShows) {
  const Example& example = GetParam();
  SCOPED_TRACE("README.md:" + std::to_string(example.line) + ": $ " + example.command);
  HostRoot directory;
  ASSERT_TRUE(directory.made());
  prepareExample(directory);
  std::string output = run(example.command, directory);
  for (const std::string& module : libraryDefaultModules())
    output = replaceAll(output, module, kReadmeModule);
  output = replaceAll(output, libraryDefaultRoot(), kReadmeRoot);

  std::vector<std::string> actual = linesOf(withoutSourceLines(output));
  std::vector<std::string> expected;
  for (const std::string& line : example.expected) expected.push_back(withoutSourceLines(line));
  std::string shown;
  for (const std::string& line : linesOf(output)) shown += "  " + line + "\n";
  EXPECT_TRUE(matches(expected, 0, actual, 0)) << "the README shows other output; veltrane wrote:\n"
                                               << shown;
}

std::string exampleName(const ::testing::TestParamInfo<Example>& info) {
  std::string name = "line" + std::to_string(info.param.line) + "_";
  for (char c : info.param.command.substr(9))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(readmeExamples()),
                         exampleName);

TEST(ReadmeExamples, TheReadmeHasExamplesToRun) { EXPECT_GE(readmeExamples().size(), 5u); }

}  // namespace
