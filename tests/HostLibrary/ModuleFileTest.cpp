// Module files the system loader must not be handed: each refused before it
// loads, with its name and what it is, and the process goes on.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HostTestSupport.h"
#include "LibraryTestSupport.h"
#include "Veltrane/Host.h"

namespace {


class ModuleFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.made());
    root.writeCameraFile(
        "[[camera]]\nname = \"g8\"\ncolor-type = 1\nwidth = 2\nheight = 1\ndepth = 8\n"
        "[camera.parameters]\nFile = \"g8.raw\"\n");
    root.writeImage("g8.raw", noise(2, 1));
  }

  veltrane::Error loadError(const std::string& module) const {
    return errorOf([&] { veltrane::Installation({.root = root.path(), .modules = {module}}); });
  }

  // The sample module's bytes with `patch` written at `offset`, first
  // `keep` bytes only when keep is not 0.
  std::string alteredModule(const std::string& name, size_t keep, size_t offset = 0,
                            const Bytes& patch = {}) const {
    Bytes bytes = readBytes(SAMPLE_MODULE);
    if (keep != 0) bytes.resize(keep);
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<long>(offset));
    writeBytes(root.file(name), bytes);
    return root.file(name);
  }

  HostRoot root;
};

// Without the checks the truncated copy ends the process with SIGBUS inside
// the loader, and the one for aarch64 reads "No such file or directory".
TEST_F(ModuleFileTest, DamagedOrForeignElfFilesAreRefusedWithWhatTheyAre) {
  const struct {
    const char* what;
    std::string file;
    const char* mention;
  } kCases[] = {
      {"the first 4096 bytes of a module", alteredModule("cut.so", 4096), "truncated"},
      {"a module for aarch64 (e_machine 183)", alteredModule("arm.so", 0, 18, {183, 0}),
       "another machine: aarch64"},
      {"a 32-bit module (ELFCLASS32)", alteredModule("narrow.so", 0, 4, {1}), "32-bit"},
      {"an object file (ET_REL)", alteredModule("object.so", 0, 16, {1, 0}), "object file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const veltrane::Error error = loadError(c.file);
    EXPECT_EQ("moduleLoadE", error.key());
    EXPECT_NE(std::string::npos, error.text().find(c.file + ": ")) << error.text();
    EXPECT_NE(std::string::npos, error.text().find(c.mention)) << error.text();
  }
  // The file whole again loads.
  EXPECT_NO_THROW(veltrane::Installation({.root = root.path(), .modules = {SAMPLE_MODULE}}));
}

// A FIFO opened for reading waits for a writer: the load must not. The child
// process is bounded by an alarm so that a hang is a failure, not a stall.
TEST_F(ModuleFileTest, FilesThatAreNoRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = root.file("pipe.so");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    std::string file;
    const char* mention;
  } kCases[] = {{fifo, "a FIFO"}, {root.path(), "a directory"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      alarm(60);
      const veltrane::Error error = loadError(c.file);
      const bool named = error.key() == "moduleLoadE" &&
                         error.text().find(c.file + ": " + c.mention) != std::string::npos;
      _exit(named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status)
                                      << " (SIGALRM: the load blocked)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "no moduleLoadE naming " << c.file << " as " << c.mention;
  }
}

// A module of the other configuration would bring a second copy of the
// framework into the process; the refusal names the host to use, found
// beside the module in its prefix.
TEST_F(ModuleFileTest, AModuleOfTheOtherConfigurationIsRefusedNamingItsHost) {
  const std::string otherKey = HOST_DEBUG ? "releaseModuleE" : "debugModuleE";
  const std::string otherHost = HOST_DEBUG ? "veltrane" : "veltraneD";

  const veltrane::Error inPlace = loadError(OTHER_CONFIGURATION_MODULE);
  EXPECT_EQ(otherKey, inPlace.key());
  EXPECT_NE(std::string::npos, inPlace.text().find(OTHER_CONFIGURATION_MODULE)) << inPlace.text();
  EXPECT_NE(std::string::npos, inPlace.text().find(OTHER_FRAMEWORK_SONAME)) << inPlace.text();

  // PREFIX/lib/veltrane/modules/ beside PREFIX/bin/ of the other host.
  const std::filesystem::path prefix = root.file("prefix");
  std::filesystem::create_directories(prefix / "lib/veltrane/modules");
  std::filesystem::create_directories(prefix / "bin");
  const std::string module = (prefix / "lib/veltrane/modules/Other.so").string();
  std::filesystem::copy_file(OTHER_CONFIGURATION_MODULE, module);
  const std::filesystem::path host = prefix / "bin" / otherHost;
  writeBytes(host, Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);

  const veltrane::Error moved = loadError(module);
  EXPECT_EQ(otherKey, moved.key());
  EXPECT_NE(std::string::npos, moved.text().find("load it with " + host.string())) << moved.text();
}

}  // namespace
