// A frame written as PNG, in memory, one core, all in the same run: the
// sample's pictures as `veltrane grab` writes them at 1920x1080 (a frame of
// each camera, made by the sample driver from the test images its image
// maker draws for this size).
//
//   make bench                  # every program; this one's JSON in build/release/bench-png.json
//   build/release/bin/PngBenchmark --benchmark_filter='png/|today/'
//
// Rows, FORMAT grey8, grey16 or colour:
//   png/FORMAT/LEVEL/1920x1080          encodeFramePng at each level 0 … 9
//   today/FORMAT/6/1920x1080            the picture path: frameImage, then
//                                       encodePng (libpng, zlib's level 6, its
//                                       adaptive filters), what frames took before
//   libpng/FORMAT/LEVEL/1920x1080       libpng straight from the frame's rows
//                                       (samples turned round by libpng) with the
//                                       default level's filter, at that level
//   filter/FORMAT/LEVEL/FILTER/1920x1080   the encoder with each filter at some
//                                       levels: what each level's filter was chosen by
// Every row counts time_per_frame and bytes_per_frame (the file's size), and
// against today's row of its format time_vs_today (today's time over its own:
// how many times as fast) and size_vs_today (its size over today's).
// The table ends with the targets: the default level at least 3 times as
// fast as today for at most 1.5 times the size.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "PngEncoder.h"
#include "RatioRows.h"
#include "Veltrane/Host.h"
#include "Veltrane/Images.h"

namespace {

using ratio_rows::Run;
using veltrane::detail::PngFilter;

constexpr long kWidth = 1920;
constexpr long kHeight = 1080;

struct Format {
  const char* name;  // the camera's name in the bench root and the row's FORMAT
  int colorType, storage, depth;
};
constexpr Format kFormats[] = {{"grey8", 1, 1, 8}, {"grey16", 1, 1, 16}, {"colour", 2, 3, 8}};

struct FilterName {
  PngFilter filter;
  const char* name;
};
constexpr FilterName kFilters[] = {{PngFilter::none, "none"},
                                   {PngFilter::sub, "sub"},
                                   {PngFilter::up, "up"},
                                   {PngFilter::paeth, "paeth"},
                                   {PngFilter::adaptive, "adaptive"}};
constexpr int kFilterLevels[] = {1, 2, 3, 4, 6, 9};

std::string size() { return std::to_string(kWidth) + "x" + std::to_string(kHeight); }

// An installation root with one 1920x1080 camera of each format and the
// sample's test images drawn for them; gone at the end.
class BenchRoot {
public:
  BenchRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltrane-png-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    std::filesystem::create_directories(dir / "Drivers/Sample");
    const std::filesystem::path cameraFile = dir / "Drivers/Sample/Sample.cam";
    std::ofstream cameras(cameraFile);
    for (const Format& f : kFormats)
      cameras << "[[camera]]\nname = \"" << f.name << "\"\ncolor-type = " << f.colorType
              << "\nstorage = " << f.storage << "\nwidth = " << kWidth << "\nheight = " << kHeight
              << "\ndepth = " << f.depth << "\n[camera.parameters]\nSpeed = 40\nFile = \""
              << f.name << ".raw\"\n\n";
    cameras.close();
    const std::string images = (dir / "Images").string();
    const std::string command = std::string(SAMPLE_IMAGES) + " '" + cameraFile.string() + "' '" +
                                images + "' > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + command);
  }
  ~BenchRoot() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir.string(); }

private:
  std::filesystem::path dir;
};

// A frame of each camera, 500 ms after selection as a grab's would be.
struct Frame {
  veltrane::CameraInfo camera;
  std::vector<unsigned char> bytes;
};
std::map<std::string, Frame> frames;

void makeFrames(const BenchRoot& root) {
  veltrane::InstallationOptions where;
  where.root = root.path();
  veltrane::Installation installation(where);
  for (const Format& f : kFormats) {
    veltrane::OpenOptions what;
    what.camera = f.name;
    veltrane::Camera camera = installation.open(what);
    frames[f.name] = {camera.info(), camera.snap(500)};
  }
}

void count(benchmark::State& state, size_t fileBytes) {
  state.counters["time_per_frame"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_frame"] = static_cast<double>(fileBytes);
}

void encoder(benchmark::State& state, const Format& format, int level) {
  const Frame& frame = frames.at(format.name);
  size_t fileBytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> png =
        veltrane::encodeFramePng(frame.camera, frame.bytes, "bench.png", level);
    fileBytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  count(state, fileBytes);
}

void today(benchmark::State& state, const Format& format) {
  const Frame& frame = frames.at(format.name);
  size_t fileBytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> png =
        veltrane::encodePng(veltrane::frameImage(frame.camera, frame.bytes, "bench.png"), 6);
    fileBytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  count(state, fileBytes);
}

void filterRow(benchmark::State& state, const Format& format, int level, PngFilter filter) {
  const Frame& frame = frames.at(format.name);
  veltrane::detail::PngPicture picture;
  picture.width = kWidth;
  picture.height = kHeight;
  picture.channels = format.colorType == 2 ? 3 : 1;
  picture.bits = format.depth;
  picture.bytes = frame.bytes;
  size_t fileBytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> png = veltrane::detail::encodePngPicture(picture, level, filter);
    fileBytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  count(state, fileBytes);
}

// libpng given the frame's rows as they are, filtered as the default level
// filters them; 16-bit samples turned round by libpng.
void onPngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void onPngFlush(png_structp) {}

bool libpngEncode(const Format& format, const Frame& frame, int level, int filters,
                  std::vector<unsigned char>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const int channels = format.colorType == 2 ? 3 : 1;
  const size_t rowBytes = static_cast<size_t>(kWidth) * channels * (format.depth / 8);
  png_set_write_fn(png, &out, onPngWrite, onPngFlush);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_set_IHDR(png, info, kWidth, kHeight, format.depth,
               channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (format.depth == 16) png_set_swap(png);
  for (long y = 0; y < kHeight; ++y)
    png_write_row(png, frame.bytes.data() + static_cast<size_t>(y) * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

int libpngFilters(PngFilter filter) {
  switch (filter) {
    case PngFilter::none: return PNG_FILTER_NONE;
    case PngFilter::sub: return PNG_FILTER_SUB;
    case PngFilter::up: return PNG_FILTER_UP;
    case PngFilter::paeth: return PNG_FILTER_PAETH;
    case PngFilter::adaptive: break;
  }
  return PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_PAETH;
}

void libpngRow(benchmark::State& state, const Format& format, int level) {
  const Frame& frame = frames.at(format.name);
  const int filters = libpngFilters(veltrane::detail::pngFilterOf(level));
  size_t fileBytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> png;
    if (!libpngEncode(format, frame, level, filters, png)) {
      state.SkipWithError("libpng refused the frame");
      return;
    }
    fileBytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  count(state, fileBytes);
}

void registerRows() {
  const std::string at = "/" + size();
  for (const Format& f : kFormats) {
    benchmark::RegisterBenchmark(("today/" + std::string(f.name) + "/6" + at).c_str(), today, f)
        ->Unit(benchmark::kMillisecond);
    for (int level = 0; level <= 9; ++level)
      benchmark::RegisterBenchmark(
          ("png/" + std::string(f.name) + "/" + std::to_string(level) + at).c_str(), encoder, f,
          level)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libpng/" + std::string(f.name) + "/" +
                                  std::to_string(veltrane::defaultPngLevel) + at)
                                     .c_str(),
                                 libpngRow, f, veltrane::defaultPngLevel)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Format& f : kFormats)
    for (int level : kFilterLevels)
      for (const FilterName& filter : kFilters)
        benchmark::RegisterBenchmark(("filter/" + std::string(f.name) + "/" +
                                      std::to_string(level) + "/" + filter.name + at)
                                         .c_str(),
                                     filterRow, f, level, filter.filter)
            ->Unit(benchmark::kMillisecond);
}

using ratio_rows::secondsOf;
using ratio_rows::split;
using ratio_rows::which;

// Each row set against today's of the same format: time_vs_today, how many
// times as fast, and size_vs_today, how many times the bytes; the targets are
// those of the default level, from the median where there are repetitions.
class TodayRatios {
public:
  void addTo(std::vector<std::vector<Run>>& held) {
    ratio_rows::inTwoPasses(held, [this](Run& run, bool measuring) {
      const std::vector<std::string> part = split(run.run_name.str());
      if (measuring) {
        if (part[0] == "today") todays[part[1] + "#" + which(run)] = &run;
        return;
      }
      if (part.size() < 4) return;
      const auto reference = todays.find(part[1] + "#" + which(run));
      if (reference == todays.end()) return;
      const double faster = secondsOf(*reference->second) / secondsOf(run);
      const double larger = run.counters.at("bytes_per_frame").value /
                            reference->second->counters.at("bytes_per_frame").value;
      run.counters["time_vs_today"] = benchmark::Counter(faster);
      run.counters["size_vs_today"] = benchmark::Counter(larger);
      if (part[0] != "png" || part[2] != defaultLevel) return;
      const std::string row = part[0] + "/" + part[1] + "/" + part[2] + "/" + part[3];
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (run.aggregate_name == "median" || (!aggregate && medians.count(row) == 0))
        targets[row] = {faster, larger};
      if (run.aggregate_name == "median") medians.insert(row);
    });
  }

  void printSummary(std::ostream& out) const {
    if (targets.empty()) return;
    out << "\nTargets: the default level (" << defaultLevel
        << ") against today's path of the same format, in this run\n";
    char line[200];
    for (const auto& [row, target] : targets) {
      const bool met = target.faster >= 3 && target.larger <= 1.5;
      std::snprintf(line, sizeof line,
                    "  %-26s %5.2f x as fast (target 3)  %5.2f x the size (target 1.5)  %s\n",
                    row.c_str(), target.faster, target.larger, met ? "met" : "NOT MET");
      out << line;
    }
  }

private:
  struct Target {
    double faster;
    double larger;
  };

  const std::string defaultLevel = std::to_string(veltrane::defaultPngLevel);
  std::map<std::string, const Run*> todays;
  std::map<std::string, Target> targets;
  std::set<std::string> medians;
};
}  // namespace

int main(int argc, char** argv) {
  const bool toFile = ratio_rows::writesFile(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchRoot root;
  makeFrames(root);
  registerRows();
  ratio_rows::runRows<TodayRatios>(toFile, true);
  benchmark::Shutdown();
  return 0;
}
