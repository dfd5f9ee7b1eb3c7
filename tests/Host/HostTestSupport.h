// What the host tests share: running the built veltrane, a temporary
// installation root with small generated test images, reading files back, and
// the frames a driver must make, computed here from the rules alone.
//
//   HostRoot root;                                  // removed again at the end
//   root.writeCameraFile(R"([[camera]] ...)");
//   root.writeImage("g8.raw", image);
//   HostRun run = runVeltrane({"--root", root.path(), "snap", "--camera", "g8", "--out", file});
//   EXPECT_EQ(0, run.status) << run.err;
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Bytes = std::vector<unsigned char>;

struct HostRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `pattern` with its one integer conversion filled in, as grab names frames.
inline std::string numbered(const char* pattern, int k) {
  char name[256];
  std::snprintf(name, sizeof name, pattern, k);
  return name;
}

inline Bytes readBytes(const std::filesystem::path& file) {
  const std::string text = readText(file);
  return Bytes(text.begin(), text.end());
}

// What a writer puts into `fifo` until it closes it, or by `deadline`.
// Opened without blocking, so that a test whose writer never comes ends.
inline Bytes readFifo(const std::string& fifo, std::chrono::steady_clock::time_point deadline) {
  Bytes bytes;
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) {
    ADD_FAILURE() << fifo << ": " << std::strerror(errno);
    return bytes;
  }
  for (;;) {
    unsigned char chunk[4096];
    const ssize_t got = read(reader, chunk, sizeof chunk);
    if (got > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
      continue;
    }
    if ((got == 0 && !bytes.empty()) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no writer yet, or no bytes
  }
  close(reader);
  return bytes;
}

inline void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

// The environment veltrane runs in: this process's, without VELTRANE_PATH and
// VELTRANE_MODULE_PATH, and with what `environment` gives instead of this
// process's values.
inline std::vector<std::string> childEnvironment(
    const std::map<std::string, std::string>& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name(*entry, std::strcspn(*entry, "="));
    if (name != "VELTRANE_PATH" && name != "VELTRANE_MODULE_PATH" && environment.count(name) == 0)
      entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A program (the veltrane under test unless `program` names another) started
// with stdout and stderr caught in files (so they are no terminal), in
// `directory` (empty: the current one). finish() waits for it.
class HostProcess {
public:
  HostProcess(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& environment = {},
              const std::string& directory = "", const std::string& program = VELTRANE_BIN) {
    scratch = std::filesystem::temp_directory_path() /
              ("veltrane-run-" + std::to_string(getpid()) + "-" + std::to_string(++serial()));
    std::filesystem::create_directories(scratch);
    const std::string outFile = (scratch / "out").string(), errFile = (scratch / "err").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = childEnvironment(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr,
                                    pointers(argv).data(), pointers(envp).data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      child = -1;
      startError = "cannot start " + program + ": " + std::strerror(spawned);
    }
  }
  ~HostProcess() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return child; }

  HostRun finish() {
    HostRun run;
    if (child <= 0) {
      run.err = startError;
      return run;
    }
    int status = 0;
    waitpid(child, &status, 0);
    child = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readText(scratch / "out");
    run.err = readText(scratch / "err");
    return run;
  }

private:
  static int& serial() {
    static int count = 0;
    return count;
  }
  std::filesystem::path scratch;
  pid_t child = -1;
  std::string startError;
};

// Runs the veltrane under test with `args` to its end, in `directory` (empty:
// the current one).
inline HostRun runVeltrane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment = {},
                        const std::string& directory = "") {
  return HostProcess(args, environment, directory).finish();
}

// Runs `program` with `args` to its end, in the current directory.
inline HostRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment = {}) {
  return HostProcess(args, environment, "", program).finish();
}

// Runs veltrane with stdout and stderr on a pseudo-terminal; returns all it
// wrote there.
inline HostRun veltraneOnTerminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VELTRANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment({});
  std::vector<char*> argp = pointers(argv), envpp = pointers(envp);
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    execve(VELTRANE_BIN, argp.data(), envpp.data());
    _exit(127);
  }
  HostRun run;
  if (child < 0) return run;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(terminal, chunk, sizeof chunk);
    if (n <= 0) break;  // EIO once the child has closed its side
    run.out.append(chunk, static_cast<size_t>(n));
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The one line that an error gives: "veltrane: TEXT [KEY] (SOURCE:LINE)\n",
// with a source file named from the repository, never from the build machine,
// and for a frame that failed " while making frame K of camera "NAME"" after it
// (`context`, when given, must be that ending exactly).
inline void expectErrorLine(const HostRun& run, const std::string& key,
                            const std::string& mention, const std::string& context = "") {
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  const std::regex line(R"(veltrane: (.+) \[(\w+)\] \(([^/()][^()]*):(\d+)\)( while [^\n]+)?\n)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(run.err, parts, line)) << "not one error line: " << run.err;
  EXPECT_EQ(key, parts[2].str());
  EXPECT_NE(std::string::npos, parts[1].str().find(mention)) << run.err;
  if (!context.empty()) {
    EXPECT_EQ(" " + context, parts[5].str()) << run.err;
  }
}

// A wrong command line: a line saying what is wrong, the usage, status 2.
inline void expectUsage(const HostRun& run, const std::string& mention) {
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(0u, run.err.rfind("veltrane: ", 0)) << run.err;
  EXPECT_NE(std::string::npos, run.err.substr(0, run.err.find('\n')).find(mention)) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("usage: veltrane")) << run.err;
}

// A temporary installation root: Drivers/Sample/Sample.cam and Images/, and a
// place for output beside them. Removed with everything in it.
class HostRoot {
public:
  HostRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltrane-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~HostRoot() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;

  bool made() const { return !dir.empty(); }
  std::string path() const { return dir.string(); }
  std::string file(const std::string& relative) const { return (dir / relative).string(); }

  void writeCameraFile(const std::string& text) const {
    std::filesystem::create_directories(dir / "Drivers/Sample");
    std::ofstream(dir / "Drivers/Sample/Sample.cam") << text;
  }
  // A test image under Images/: `header` bytes of 0xEE, then `frame`.
  void writeImage(const std::string& name, const Bytes& frame, size_t header = 0) const {
    Bytes bytes(header, 0xEE);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    writeBytes(dir / "Images" / name, bytes);
  }

private:
  std::filesystem::path dir;
};

// Bytes in which neighbours differ, so that any misplaced byte shows.
inline Bytes noise(size_t count, std::uint32_t seed) {
  Bytes bytes(count);
  for (unsigned char& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  return bytes;
}

// A camera as the tests describe it, for the expected frames.
struct CameraModel {
  long width;
  long height;
  long depth;
  bool colour;  // packed colour, else grey
};

// The frame that the driver must make from `image` (one frame's bytes, the
// header already gone) `elapsedMs` after selection at `speed` pixels a second,
// with per-channel offsets and gains; `extraPasses` more passes of the offset
// and gain stage over the bytes beyond the picture, which no scroll rewrites.
inline Bytes expectedFrame(const CameraModel& camera, const Bytes& image, long long elapsedMs,
                           long long speed, const float offset[3], const float gain[3],
                           int extraPasses = 0) {
  const long long shift = elapsedMs * speed / 1000;  // truncated toward zero
  const long long w = camera.width;
  const long long s = ((shift % w) + w) % w;  // left; a negative speed goes right
  const int bytesPerPixel = camera.colour ? 3 : camera.depth == 16 ? 2 : 1;
  const size_t pictureBytes = static_cast<size_t>(w * camera.height * bytesPerPixel);

  Bytes frame(image.size(), 0);  // the host hands the driver a zeroed buffer
  // Grey of another depth than 8 or 16 is not copied: the frame keeps its bytes.
  const bool copied = camera.colour || camera.depth == 8 || camera.depth == 16;
  for (long long row = 0; copied && row < camera.height; ++row)
    for (long long col = 0; col < w; ++col)
      for (int b = 0; b < bytesPerPixel; ++b)
        frame[static_cast<size_t>((row * w + col) * bytesPerPixel + b)] =
            image[static_cast<size_t>((row * w + (col + s) % w) * bytesPerPixel + b)];

  // The offset and gain stage: over 16-bit samples for 16-bit grey, else over
  // bytes (channel i % 3 for colour), with the largest value the stage stores.
  auto stage = [](long long v, float off, float g, long long maximum) {
    const auto a = static_cast<std::int32_t>(std::trunc(static_cast<double>(v) - off));
    const auto b = static_cast<std::int32_t>(std::trunc(static_cast<double>(a) * g));
    return std::max<long long>(0, std::min<long long>(maximum, b));
  };
  auto pass = [&](size_t from) {
    if (camera.depth == 16 && !camera.colour) {
      for (size_t i = from; i + 1 < frame.size(); i += 2) {
        std::uint16_t v;
        std::memcpy(&v, &frame[i], 2);
        v = static_cast<std::uint16_t>(stage(v, offset[0], gain[0], 65535));
        std::memcpy(&frame[i], &v, 2);
      }
      return;
    }
    const long long maximum = camera.depth >= 8 ? 255 : (1LL << camera.depth) - 1;
    for (size_t i = from; i < frame.size(); ++i) {
      const int k = camera.colour ? static_cast<int>(i % 3) : 0;
      frame[i] = static_cast<unsigned char>(stage(frame[i], offset[k], gain[k], maximum));
    }
  };
  pass(0);
  for (int extra = 0; extra < extraPasses; ++extra) pass(pictureBytes);
  return frame;
}
