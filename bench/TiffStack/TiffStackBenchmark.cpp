// A recording's frames into an uncompressed TIFF stack beside a plain
// write() of the same bytes to a file in the same folder, frame by frame in
// turn in the same run, so that both meet the same disk and page cache.
//
//   build/release/bin/TiffStackBenchmark --benchmark_out=build/release/bench-tiff.json
//
// Rows, FORMAT grey8, grey16 or colour:
//   stack/FORMAT/none/1920x1080   each iteration one frame: TiffStack::add()
//                                 to the stack, then write() to the plain file;
//                                 every 64 frames both are ended (the stack's
//                                 finish() counted in its time) and begun anew
//   unreserved/FORMAT/none/1920x1080   the same with no space reserved for the
//                                 directories: what the reserve costs
// Counters: stack_fps and write_fps, the frames a second of each, and
// stack_vs_write, the stack's time a frame over the write's (at most 1.3 is
// the goal: a stack keeps up with whatever the disk takes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TiffWriter.h"
#include "Veltrane/Images.h"

namespace {
constexpr long kWidth = 1920;
constexpr long kHeight = 1080;
constexpr int kFramesAStack = 64;

struct Format {
  const char* name;
  int colorType, storage, depth;
};
constexpr Format kFormats[] = {{"grey8", 1, 0, 8}, {"grey16", 1, 0, 16}, {"colour", 2, 3, 8}};

veltrane::CameraInfo cameraOf(const Format& format) {
  veltrane::CameraInfo info;
  info.name = format.name;
  info.width = kWidth;
  info.height = kHeight;
  info.colorType = format.colorType;
  info.storage = format.storage;
  info.depth = format.depth;
  info.frameBytes = info.pictureBytes();
  return info;
}

// A folder of its own under the system's temporary one; gone at the end.
class Folder {
public:
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltrane-tiff-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

void writeAll(int fd, const unsigned char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t written = ::write(fd, data + done, size - done);
    if (written <= 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(written);
  }
}

void stackBeside(benchmark::State& state, const Format& format, bool reserve) {
  using Clock = std::chrono::steady_clock;
  veltrane::detail::reserveStackDirectories(reserve);
  const veltrane::CameraInfo info = cameraOf(format);
  std::vector<unsigned char> frame(info.pictureBytes());
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7919 >> 3);
  const std::string description =
      "{\"index\":0,\"camera\":\"" + info.name + "\",\"gain\":1,\"offset\":0}";
  Folder folder;
  const std::string stackFile = folder.path + "/stack.tif";
  const std::string plainFile = folder.path + "/plain.raw";
  std::unique_ptr<veltrane::TiffStack> stack;
  int plain = -1;
  Clock::duration stackTime{}, writeTime{};
  long frames = 0;
  for (auto _ : state) {
    if (frames % kFramesAStack == 0) {
      const auto start = Clock::now();
      if (stack) stack->finish();
      stackTime += Clock::now() - start;
      // Both files new: neither replaces one, which file systems may flush.
      std::filesystem::remove(stackFile);
      if (plain >= 0) ::close(plain);
      std::filesystem::remove(plainFile);
      stack = std::make_unique<veltrane::TiffStack>(
          stackFile, info, veltrane::TiffStackOptions{.expectedPages = kFramesAStack});
      plain = ::open(plainFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (plain < 0) throw std::runtime_error("open failed");
    }
    auto start = Clock::now();
    stack->add(frame, description);
    const auto added = Clock::now();
    writeAll(plain, frame.data(), frame.size());
    const auto written = Clock::now();
    stackTime += added - start;
    writeTime += written - added;
    state.SetIterationTime(std::chrono::duration<double>(added - start).count());
    ++frames;
  }
  const auto start = Clock::now();
  if (stack) stack->finish();
  stackTime += Clock::now() - start;
  if (plain >= 0) ::close(plain);
  const double stackSeconds = std::chrono::duration<double>(stackTime).count();
  const double writeSeconds = std::chrono::duration<double>(writeTime).count();
  state.counters["stack_fps"] = frames / stackSeconds;
  state.counters["write_fps"] = frames / writeSeconds;
  state.counters["stack_vs_write"] = stackSeconds / writeSeconds;
  veltrane::detail::reserveStackDirectories(true);
}

[[maybe_unused]] const bool registered = [] {
  for (const Format& format : kFormats)
    for (const bool reserve : {true, false})
      benchmark::RegisterBenchmark(
          (std::string(reserve ? "stack/" : "unreserved/") + format.name + "/none/" +
           std::to_string(kWidth) + "x" + std::to_string(kHeight))
              .c_str(),
          [&format, reserve](benchmark::State& state) { stackBeside(state, format, reserve); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  return true;
}();
}  // namespace

BENCHMARK_MAIN();
