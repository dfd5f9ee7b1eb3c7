// Recording a grab as veltrane grab does (veltrane::Recording on the frames of
// the sample driver's 1080p cameras, with the sample's test pictures) beside
// a plain write() of the same frame bytes into one file of the same folder,
// the physical limit of the file system.
//
//   make bench                        # the table; build/release/bench-record.json
//   build/release/bin/RecordBenchmark --benchmark_repetitions=3
//
// Rows, each a recording of kFrames frames an iteration, in frames a second:
//   record/FORMAT/write/1920x1080            the frames' bytes, write() after write()
//   record/FORMAT/png-jobs1-level6/1920x1080 PNG frames, one encoder, zlib's level 6
//                                            (libpng's own default)
//   record/FORMAT/png-jobs1/1920x1080        PNG frames, one encoder, veltrane's default level
//   record/FORMAT/png-jobs4/1920x1080        the same with four encoders
//   record/FORMAT/tiff-stack/1920x1080       every frame into one uncompressed TIFF stack
//   record/FORMAT/tiff-stack-deflate-jobsJ/1920x1080
//                                            the same compressed with Deflate, the
//                                            pages compressed by J encoders
// FORMAT is colour (packed RGB) or grey8. Each row has vs_write, its time a
// frame over that of the write row of its format; the summary sets the
// targets against one another: four encoders at least 4 x the frames a
// second of one at level 6, the stack within 1.3 x the plain write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RatioRows.h"
#include "Veltrane/Host.h"
#include "Veltrane/Images.h"
#include "Veltrane/Recording.h"

extern char** environ;

namespace {

constexpr int kFrames = 48;

struct Format {
  const char* name;
  int colorType;
  int storage;
};
constexpr Format kFormats[] = {{"colour", 2, 3}, {"grey8", 1, 0}};

struct Writer {
  const char* name;
  enum { write, png, stack } kind;
  int jobs;
  int pngLevel;
  veltrane::TiffCompression compression = veltrane::TiffCompression::none;
};
const Writer kWriters[] = {
    {"write", Writer::write, 1, 0},
    {"png-jobs1-level6", Writer::png, 1, 6},
    {"png-jobs1", Writer::png, 1, veltrane::defaultPngLevel},
    {"png-jobs4", Writer::png, 4, veltrane::defaultPngLevel},
    {"tiff-stack", Writer::stack, 1, 0},
    {"tiff-stack-deflate-jobs1", Writer::stack, 1, 0, veltrane::TiffCompression::deflate},
    {"tiff-stack-deflate-jobs4", Writer::stack, 4, 0, veltrane::TiffCompression::deflate},
};

std::string cameraName(const Format& format) { return std::string(format.name) + "-1920x1080"; }

// A temporary installation root with a 1080p camera of each format and the
// sample's test pictures at that size, and a folder for the recordings.
class BenchRoot {
public:
  BenchRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltrane-record-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const std::filesystem::path cameraFile = root / "Drivers/Sample/Sample.cam";
    std::filesystem::create_directories(cameraFile.parent_path());
    std::filesystem::create_directories(root / "Images");
    std::filesystem::create_directories(root / "out");
    std::ofstream cameras(cameraFile);
    for (const Format& format : kFormats)
      cameras << "[[camera]]\nname = \"" << cameraName(format) << "\"\ncolor-type = "
              << format.colorType
              << (format.storage > 0 ? "\nstorage = " + std::to_string(format.storage) : "")
              << "\nwidth = 1920\nheight = 1080\ndepth = 8\n[camera.parameters]\nSpeed = 240\n"
              << "File = \"" << format.name << ".raw\"\n\n";
    cameras.close();
    run(SAMPLE_IMAGES, {cameraFile.string(), (root / "Images").string()});
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::string path() const { return root.string(); }
  std::string out() const { return (root / "out").string(); }
  // Empties the recordings' folder.
  void clearOut() const {
    for (const auto& entry : std::filesystem::directory_iterator(root / "out"))
      std::filesystem::remove(entry.path());
  }

private:
  static void run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + program);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(program + " failed");
  }
  std::filesystem::path root;
};

BenchRoot* benchRoot = nullptr;
std::optional<veltrane::Installation>* installationSlot = nullptr;

veltrane::Installation& installation() {
  if (!*installationSlot)
    installationSlot->emplace(
        veltrane::InstallationOptions{.root = benchRoot->path(), .modules = {SAMPLE_MODULE}});
  return **installationSlot;
}

void countFrames(benchmark::State& state, long frameBytes) {
  const auto frames = static_cast<std::int64_t>(state.iterations()) * kFrames;
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * frameBytes);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// The frames' bytes one write() after another into one new file, as the
// plain limit of the folder's file system.
void plainWrite(benchmark::State& state, veltrane::Camera& camera) {
  std::vector<std::vector<unsigned char>> frames;
  for (int k = 0; k < kFrames; ++k)
    frames.push_back(camera.snap(static_cast<std::uint32_t>(veltrane::frameTimeMs(k, 30))));
  const std::string file = benchRoot->out() + "/plain.raw";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      return;
    }
    for (const std::vector<unsigned char>& frame : frames) {
      const unsigned char* at = frame.data();
      size_t left = frame.size();
      while (left > 0) {
        const ssize_t written = ::write(fd, at, left);
        if (written <= 0) {
          ::close(fd);
          state.SkipWithError(std::strerror(errno));
          return;
        }
        at += written;
        left -= static_cast<size_t>(written);
      }
    }
    ::close(fd);
    state.PauseTiming();
    benchRoot->clearOut();
    state.ResumeTiming();
  }
  countFrames(state, camera.frameBytes());
}

void record(benchmark::State& state, const Format& format, const Writer& writer) {
  veltrane::Camera camera = installation().open({.camera = cameraName(format)});
  if (writer.kind == Writer::write) {
    plainWrite(state, camera);
    return;
  }
  const veltrane::CameraInfo info = camera.info();
  veltrane::RecordingOptions options;
  options.jobs = writer.jobs;
  if (writer.kind == Writer::png) {
    const std::string out = benchRoot->out();
    options.frameFile = [out](long k) { return out + "/f" + std::to_string(k) + ".png"; };
    options.fileOptions.pngLevel = writer.pngLevel;
  } else {
    options.stack = benchRoot->out() + "/stack.tif";
    options.stackOptions.expectedPages = kFrames;
    options.stackOptions.compression = writer.compression;
  }
  for (auto _ : state) {
    try {
      veltrane::Recording recording(info, options);
      camera.grab({.frames = kFrames, .fps = 30}, {}, [&](const veltrane::FrameInfo& frame) {
        recording.add(frame);
        return true;
      });
      recording.finish();
    } catch (const veltrane::Error& error) {
      state.SkipWithError(error.what());
      return;
    }
    state.PauseTiming();
    benchRoot->clearOut();
    state.ResumeTiming();
  }
  countFrames(state, camera.frameBytes());
}

using ratio_rows::Run;
using ratio_rows::secondsOf;
using ratio_rows::which;

// The ratios between rows of one run: each row's time a frame over the write
// row's of its format (vs_write), and the targets. Repetitions are set
// against the same repetition, means and medians against means and medians.
class RowRatios {
public:
  void addTo(std::vector<std::vector<Run>>& held) {
    ratio_rows::inTwoPasses(held, [this](Run& run, bool measuring) {
      const std::vector<std::string> part = ratio_rows::split(run.run_name.function_name);
      if (part.size() != 4) return;
      const std::string key = part[1] + "#" + which(run);
      if (measuring) {
        seconds[part[2] + "/" + key] = secondsOf(run);
        return;
      }
      const auto write = seconds.find("write/" + key);
      if (write != seconds.end())
        run.counters["vs_write"] = benchmark::Counter(secondsOf(run) / write->second);
      if (run.aggregate_name == "mean") return;
      const auto one = seconds.find("png-jobs1-level6/" + key);
      if (part[2] == "png-jobs4" && one != seconds.end())
        summary[run.run_name.function_name + " " + which(run)] = {
            one->second / secondsOf(run), 4, ">=", "frames a second of png-jobs1-level6"};
      if (part[2] == "tiff-stack" && write != seconds.end())
        summary[run.run_name.function_name + " " + which(run)] = {
            secondsOf(run) / write->second, 1.3, "<=", "time a frame of write"};
    });
  }

  void printSummary(std::ostream& out) const {
    if (summary.empty()) return;
    out << "\nTargets, in this run:\n";
    char line[200];
    for (const auto& [row, target] : summary) {
      const bool met = target.sense[0] == '>' ? target.ratio >= target.limit
                                              : target.ratio <= target.limit;
      std::snprintf(line, sizeof line, "  %-44s %6.2f x %s  target %s %g x  %s\n", row.c_str(),
                    target.ratio, target.over.c_str(), target.sense.c_str(), target.limit,
                    met ? "met" : "NOT MET");
      out << line;
    }
  }

private:
  struct Target {
    double ratio;
    double limit;
    std::string sense;
    std::string over;
  };
  std::map<std::string, double> seconds;
  std::map<std::string, Target> summary;
};

}  // namespace

int main(int argc, char** argv) {
  const bool toFile = ratio_rows::writesFile(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchRoot root;
  benchRoot = &root;
  std::optional<veltrane::Installation> installation;
  installationSlot = &installation;
  for (const Format& format : kFormats)
    for (const Writer& writer : kWriters)
      benchmark::RegisterBenchmark(
          ("record/" + std::string(format.name) + "/" + writer.name + "/1920x1080").c_str(),
          [&format, &writer](benchmark::State& state) { record(state, format, writer); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("frames a recording", std::to_string(kFrames));
  // What else the machine was doing: the figures are ratios within one run,
  // but a busy machine moves those of the pool most.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  benchmark::AddCustomContext("load average at start", load);
  ratio_rows::runRows<RowRatios>(toFile, false);
  benchmark::Shutdown();
  installation.reset();
  return 0;
}
